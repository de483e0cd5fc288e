// The checks of values from the file: any text is taken or refused, never a crash, and what is
// taken can be written into an iptables-restore line as the one word it is meant to be.
#include "validate/validate.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/address.h"
#include "iptables/batch.h"

namespace {

[[noreturn]] void failed(std::string_view what, std::string_view input, std::string_view got) {
  std::fprintf(stderr, "%.*s: input \"%.*s\", got \"%.*s\"\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(input.size()), input.data(),
               static_cast<int>(got.size()), got.data());
  std::abort();
}

// A word that iptables-restore takes as it stands: no quoting needed.
bool plainWord(std::string_view w) {
  corvane::Result<std::string> word = corvane::iptables::RestoreWord(w);
  return word.ok() && word.value() == w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<std::string> address = validate::RuleAddress(text);
  if (address.ok()) {
    const std::string& a = address.value();
    bool parses = config::ParseIPAddress(a).has_value() || config::ParseIPNetwork(a).ok();
    if (!parses || !plainWord(a)) failed("a taken address is no plain IPv4 word", text, a);
    Result<std::string> again = validate::RuleAddress(a);
    if (!again.ok() || again.value() != a) failed("a taken address changes again", text, a);
  }

  if (!validate::CommentProblem(text)) {
    if (text.size() > validate::kMaxCommentBytes || !iptables::RestoreWord(text).ok()) {
      failed("a taken comment cannot be written", text, "");
    }
  }

  // A name may hold what iptables-restore quotes ("#"), but nothing that would split or end the
  // word.
  if (!validate::InterfaceNameProblem(text)) {
    if (text.empty() || text.size() > 15 || text.front() == '-' ||
        !iptables::RestoreWord(text).ok() ||
        text.find_first_of(" \t\"'\\") != std::string_view::npos) {
      failed("a taken interface name is not one word", text, "");
    }
  }

  if (!validate::ProtoProblem(text) && !text.empty() && !plainWord(text)) {
    failed("a taken protocol is no plain word", text, "");
  }

  // The same text in every field of a policy: a policy without problems carries only values
  // that each check takes.
  config::PolicyConfig p;
  p.ServiceName = p.Name = p.Proto = p.Iface = p.To = std::string(text);
  p.From = text.empty() ? "x" : std::string(text);
  p.Nat = "dnat";
  if (size >= 8) std::memcpy(&p.Port, data, sizeof p.Port);
  if (validate::CheckPolicy(p).empty()) {
    if (validate::CommentProblem(p.Name + "-" + p.ServiceName) || validate::PortProblem(p.Port) ||
        validate::ProtoProblem(p.Proto)) {
      failed("a policy without problems carries a refused value", text, "");
    }
  }
  return 0;
}
