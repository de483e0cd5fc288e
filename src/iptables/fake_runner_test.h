#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.h"

namespace corvane::iptables {

// A child that exited with `status`, having written `output`.
inline ProcessResult Exited(int status, std::string output = "") {
  ProcessResult r;
  r.output = std::move(output);
  r.exitStatus = status;
  if (status != 0) r.failure = Error("exit status " + std::to_string(status));
  return r;
}

// A child that a signal ended ("killed", "terminated").
inline ProcessResult Signaled(const std::string& name, std::string output = "") {
  ProcessResult r;
  r.output = std::move(output);
  r.failure = Error("signal: " + name);
  return r;
}

// A program that could not be started.
inline ProcessResult NotStarted(const std::string& text) {
  ProcessResult r;
  r.failure = Error(text);
  return r;
}

// An iptables-legacy-save listing that holds Docker's DOCKER-USER chain and nothing else of
// Docker's: with an nft flavour that shows nothing, the Manager chooses legacy.
inline const char* kLegacyDockerUserSave =
    "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
    ":DOCKER-USER - [0:0]\nCOMMIT\n";

// Records every run and answers from a script: the first rule whose argv prefix matches
// gives the result; without one, the child exits with status 0 and writes nothing.
class FakeRunner : public ProcessRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    Capture capture;
    std::optional<std::string> input;  // set for a run with standard input
  };

  void On(std::vector<std::string> argvPrefix, ProcessResult result) {
    rules_.push_back({std::move(argvPrefix), std::move(result), false});
  }
  // The same for this argument vector alone, not for longer ones that begin with it.
  void OnExactly(std::vector<std::string> argv, ProcessResult result) {
    rules_.push_back({std::move(argv), std::move(result), true});
  }

  // Forgets the answers given so far, so that later ones are not shadowed by them.
  void ClearAnswers() { rules_.clear(); }

  ProcessResult Run(const std::vector<std::string>& argv, Capture capture) override {
    return answer({argv, capture, std::nullopt});
  }
  ProcessResult RunWithInput(const std::vector<std::string>& argv, Capture capture,
                             std::string_view input) override {
    return answer({argv, capture, std::string(input)});
  }

  // The argument vectors run so far, program first.
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const Call& c : calls) out.push_back(c.argv);
    return out;
  }

  std::vector<Call> calls;

 private:
  ProcessResult answer(Call call) {
    calls.push_back(std::move(call));
    const std::vector<std::string>& argv = calls.back().argv;
    for (const Rule& r : rules_) {
      if (r.exact ? argv == r.argv
                  : argv.size() >= r.argv.size() &&
                        std::equal(r.argv.begin(), r.argv.end(), argv.begin())) {
        return r.result;
      }
    }
    return Exited(0);
  }

  struct Rule {
    std::vector<std::string> argv;
    ProcessResult result;
    bool exact;
  };
  std::vector<Rule> rules_;
};

}  // namespace corvane::iptables
