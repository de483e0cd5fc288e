#include <cstdlib>

#include "daemon/daemon.h"

// Ends the process at once with the daemon's status: the watcher's worker may still be running
// a pass, which must not meet the teardown of static objects.
int main() { std::_Exit(corvane::daemon::Run()); }
