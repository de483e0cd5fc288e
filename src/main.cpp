#include "daemon/daemon.h"

int main() { return corvane::daemon::Run(); }
