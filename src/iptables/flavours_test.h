#pragma once

// The two iptables flavours that tests run for real inside network namespaces of their own.

#include <sys/stat.h>

#include <ostream>
#include <string>

namespace corvane::iptables::testing {

struct Flavour {
  const char* name;
  std::string host;   // the host program the Manager must choose
  std::string ns;     // its twin inside a namespace
  std::string chain;  // the forwarding chain the daemon uses with it
};

inline void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

inline const Flavour kFlavours[] = {
    {"nft", "/usr/sbin/iptables", "/sbin/iptables", "FORWARD"},
    {"legacy", "/usr/sbin/iptables-legacy", "/sbin/iptables-legacy", "DOCKER-USER"},
};

// The inode of a namespace file, which tells namespaces apart; 0 when it cannot be read.
inline ino_t NetnsInode(const char* path) {
  struct stat st = {};
  if (::stat(path, &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace corvane::iptables::testing
