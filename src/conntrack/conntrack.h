#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"
#include "conntrack/flow.h"

namespace corvane::conntrack {

// The kernel's connection tracking, which keeps admitting a connection after the rule that let
// it in has gone. The pass ends the connections of revoked flows through it; tests put a fake
// in its place.
class ConnectionTable {
 public:
  virtual ~ConnectionTable() = default;
  // Deletes the tracking entries of exactly `flow`'s connections in its target (the host, or
  // the network namespace of its process), so that their next packet meets the rules again.
  // Returns how many went.
  virtual Result<int> End(const Flow& flow) = 0;
};

// The programs ConntrackProgram runs. Only the network namespace is entered, so the host's
// conntrack program runs inside a container's namespace under the same path.
struct Programs {
  std::string conntrack = "/usr/sbin/conntrack";
  std::string nsenter = "nsenter";
};

// The argument vector, program first, that deletes `flow`'s entries: "conntrack -D" with the
// protocol, the original source and destination (a block with its mask) and the original
// destination port; for a DNAT flow the original destination port and the DNAT target (address
// and port) as the reply's source, of entries whose destination the DNAT changed. In a container
// through nsenter.
std::vector<std::string> DeletionArgs(const Flow& flow, const Programs& programs = {});

// The real table: Debian's conntrack program, run through a ProcessRunner.
class ConntrackProgram final : public ConnectionTable {
 public:
  explicit ConntrackProgram(ProcessRunner& runner, Programs programs = {})
      : runner_(runner), programs_(std::move(programs)) {}

  // The count is the one conntrack reports. Deleting no entry is no failure, though conntrack
  // then exits with status 1.
  Result<int> End(const Flow& flow) override;

 private:
  ProcessRunner& runner_;
  Programs programs_;
};

}  // namespace corvane::conntrack
