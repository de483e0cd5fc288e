// The daemon as its process-level tests run it: the same program, except that the packet
// filter runs stand-in programs from the folder named by CORVANE_TEST_PROGRAMS_DIR, so that no
// test touches the host's iptables or sysctls. Never installed.

#include <cstdlib>
#include <string>

#include "daemon/daemon.h"

int main() {
  const char* dir = std::getenv("CORVANE_TEST_PROGRAMS_DIR");
  if (dir == nullptr || *dir == '\0') std::_Exit(2);
  std::string d = dir;
  corvane::daemon::Options options;
  options.programs.legacy = d + "/iptables-legacy";
  options.programs.standard = d + "/iptables";
  options.programs.nsLegacy = d + "/iptables-legacy";
  options.programs.nsStandard = d + "/iptables";
  options.programs.nsenter = d + "/nsenter";
  options.programs.sh = d + "/sh";
  options.programs.legacySave = d + "/iptables-legacy-save";
  options.programs.nftSave = d + "/iptables-nft-save";
  options.programs.legacyTables = d + "/ip_tables_names";
  options.conntrackPrograms.conntrack = d + "/conntrack";
  options.conntrackPrograms.nsenter = d + "/nsenter";
  std::_Exit(corvane::daemon::Run(options));
}
