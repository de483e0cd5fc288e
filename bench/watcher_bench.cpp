// One watcher poll of an unchanged 11 MB networks.json: reading and hashing it whole, as every
// poll did, against the stats that let a poll skip the read.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "watcher/file_hash.h"
#include "watcher/stamped_hash.h"

namespace {

// An 11 MB file in a fresh folder of its own under /tmp, removed at the end.
class BigFile {
 public:
  BigFile() {
    char tmpl[] = "/tmp/corvane_watcher_bench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/networks.json";
    std::ofstream out(path_, std::ios::binary);
    std::string line(109, 'x');
    line += '\n';
    for (int i = 0; i < 100000; ++i) out << line;
  }
  ~BigFile() {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

void BM_PollUnchanged_HashWholeFile(benchmark::State& state) {
  BigFile file;
  for (auto _ : state) {
    auto digest = corvane::watcher::hashFile(file.path());
    if (!digest.ok()) state.SkipWithError(digest.error().text().c_str());
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_PollUnchanged_HashWholeFile)->Unit(benchmark::kMillisecond);

void BM_PollUnchanged_StatsFirst(benchmark::State& state) {
  BigFile file;
  corvane::watcher::StampedHash hash(corvane::watcher::hashFile);
  auto first = hash.Digest(file.path());
  if (!first.ok()) state.SkipWithError(first.error().text().c_str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash.Digest(file.path()));
  }
}
BENCHMARK(BM_PollUnchanged_StatsFirst)->Unit(benchmark::kMicrosecond);

}  // namespace
