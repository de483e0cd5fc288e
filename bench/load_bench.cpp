// Loads a networks.json the way the daemon does (config::Load), or takes its digest the way the
// watcher does, and reports time and memory.
//
//   corvane_load_bench load PATH         one load: "seconds peak_kb before_kb"
//   corvane_load_bench stages PATH       the load's steps one by one: "step seconds peak_kb" lines
//   corvane_load_bench digest PATH RUNS  the median of RUNS digests: "seconds"
//   corvane_load_bench trim PATH         resident memory (VmRSS, kB) before a load, with the
//                                        model held, after a second load was freed, and after
//                                        the daemon's return of memory after a large pass
//
// peak_kb is the process's peak resident memory after the load (VmHWM), before_kb the same
// just before it, so that the load's own share is their difference.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/json_text.h"
#include "config/model_decoder.h"
#include "daemon/memory_return.h"
#include "watcher/file_hash.h"

namespace {

using Clock = std::chrono::steady_clock;

// The "VmHWM:" figure of /proc/self/status in kB, or -1.
long peakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The "VmRSS:" figure of /proc/self/status in kB, or -1.
long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The daemon keeps one model; a pass builds and drops as much again around it.
int trim(const std::string& path) {
  const long before = residentKb();
  auto kept = corvane::config::Load(path);
  if (!kept.ok()) {
    std::fprintf(stderr, "%s\n", kept.error().text().c_str());
    return 1;
  }
  const long withModel = residentKb();
  { auto dropped = corvane::config::Load(path); }
  const long afterFree = residentKb();
  corvane::daemon::ReturnMemoryAfterPass(corvane::daemon::kTrimAfterRules + 1);
  std::printf("before=%ld with_model=%ld after_free=%ld after_trim=%ld peak=%ld\n", before,
              withModel, afterFree, residentKb(), peakResidentKb());
  return 0;
}

int load(const std::string& path) {
  const long before = peakResidentKb();
  const auto start = Clock::now();
  auto cfg = corvane::config::Load(path);
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!cfg.ok()) {
    std::fprintf(stderr, "%s\n", cfg.error().text().c_str());
    return 1;
  }
  std::printf("%.6f %ld %ld\n", took.count(), peakResidentKb(), before);
  return 0;
}

// Where a load's time and memory go: reading, the framing check, the string repair copy, the
// decoding into the model; and, for comparison, the JSON reader alone on the same text (its
// syntax check, no values kept).
int stages(const std::string& path) {
  auto step = [](const char* name, auto&& fn) {
    const auto start = Clock::now();
    bool ok = fn();
    const std::chrono::duration<double> took = Clock::now() - start;
    std::printf("%s %.6f %ld\n", name, took.count(), peakResidentKb());
    return ok;
  };
  std::printf("start 0 %ld\n", peakResidentKb());
  std::string text;
  // Read as Load reads: 64 KiB at a time, appended to one string.
  if (!step("read", [&] {
        std::ifstream in(path, std::ios::binary);
        char buf[64 * 1024];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, in.gcount());
        return in.eof();
      })) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  if (!step("reader_only", [&] { return nlohmann::json::accept(text); })) {
    std::fprintf(stderr, "%s is not JSON\n", path.c_str());
    return 1;
  }
  if (!step("framing", [&] { return corvane::config::checkJsonFraming(text).ok(); })) return 1;
  std::string repaired;
  step("repair_copy", [&] {
    repaired = corvane::config::replaceInvalidStringText(text);
    return true;
  });
  corvane::config::NetworksConfig model;
  if (!step("decode", [&] { return corvane::config::decodeModel(repaired, model).ok(); })) return 1;
  return 0;
}

int digest(const std::string& path, long runs) {
  std::vector<double> times;
  for (long i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto sum = corvane::watcher::hashFile(path);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!sum.ok()) {
      std::fprintf(stderr, "%s\n", sum.error().text().c_str());
      return 1;
    }
    times.push_back(took.count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "load" && argc == 3) return load(argv[2]);
  if (what == "stages" && argc == 3) return stages(argv[2]);
  if (what == "trim" && argc == 3) return trim(argv[2]);
  if (what == "digest" && argc == 4) {
    const long runs = std::strtol(argv[3], nullptr, 10);
    if (runs > 0) return digest(argv[2], runs);
  }
  std::fprintf(stderr, "usage: %s load PATH | stages PATH | digest PATH RUNS | trim PATH\n",
               argv[0]);
  return 2;
}
