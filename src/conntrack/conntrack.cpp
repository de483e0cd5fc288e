#include "conntrack/conntrack.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "common/safe_format.h"
#include "config/address.h"

namespace corvane::conntrack {
namespace {

constexpr std::string_view kDeletedSuffix = " flow entries have been deleted.";

// "10.1.2.0/24" as conntrack takes it: the address, and the mask unless it is one address.
void addAddress(std::vector<std::string>& args, const std::string& text, const char* addressFlag,
                const char* maskFlag) {
  Result<config::IPNetwork> block = config::ParseIPNetwork(text);
  if (!block.ok() || text.find('/') == std::string::npos) {
    args.insert(args.end(), {addressFlag, text});
    return;
  }
  const config::IPNetwork& n = block.value();
  args.insert(args.end(), {addressFlag, n.base.String()});
  if (n.prefixLength == (n.base.v6 ? 128 : 32)) return;
  config::IPAddress mask;
  mask.v6 = n.base.v6;
  for (int bit = 0; bit < n.prefixLength; ++bit) {
    mask.bytes[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  args.insert(args.end(), {maskFlag, mask.String()});
}

// How many entries conntrack's closing line ("conntrack v1.4.7 (conntrack-tools): 2 flow
// entries have been deleted.") says went; nothing when the output lacks it.
std::optional<int> deletedCount(std::string_view output) {
  size_t end = output.rfind(kDeletedSuffix);
  if (end == std::string_view::npos) return std::nullopt;
  size_t begin = end;
  while (begin > 0 && output[begin - 1] >= '0' && output[begin - 1] <= '9') --begin;
  if (begin == end || end - begin > 9) return std::nullopt;
  return std::stoi(std::string(output.substr(begin, end - begin)));
}

std::string joined(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

}  // namespace

std::vector<std::string> DeletionArgs(const Flow& flow, const Programs& programs) {
  std::vector<std::string> args;
  if (flow.pid != 0) {
    args = {programs.nsenter, "-t", std::to_string(flow.pid), "-n", "--"};
  }
  args.insert(args.end(), {programs.conntrack, "-D", "-p", flow.proto});
  if (!flow.natAddress.empty()) {
    // --dst-nat names the address alone: with a port it takes only the entries whose port the
    // DNAT changed, and ours keep theirs.
    args.insert(args.end(), {"--orig-port-dst", flow.port, "--reply-src", flow.natAddress,
                             "--reply-port-src", flow.natPort, "--dst-nat", flow.natAddress});
    return args;
  }
  if (!flow.source.empty()) addAddress(args, flow.source, "--orig-src", "--mask-src");
  if (!flow.destination.empty()) addAddress(args, flow.destination, "--orig-dst", "--mask-dst");
  args.insert(args.end(), {"--orig-port-dst", flow.port});
  return args;
}

Result<int> ConntrackProgram::End(const Flow& flow) {
  std::vector<std::string> argv = DeletionArgs(flow, programs_);
  ProcessResult r = runner_.Run(argv, Capture::kStdoutAndStderr);
  std::optional<int> count = deletedCount(r.output);
  // conntrack exits with status 1 when the filter matched no entry, and says so.
  if (count && (r.ok() || (r.exitStatus == 1 && *count == 0))) return *count;
  if (r.ok()) {
    return Errorf("{}: no count of deleted entries in its output:\n{}", joined(argv),
                  CapturedOutput{r.output});
  }
  return Wrapf(*r.failure, "{} failed: {}\noutput: {}", joined(argv), *r.failure,
               CapturedOutput{r.output});
}

}  // namespace corvane::conntrack
