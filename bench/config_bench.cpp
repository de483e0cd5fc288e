// Decoding networks.json: every poll that sees a change decodes the whole file.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "config/config.h"

namespace {

std::string fileWith(int entries) {
  std::string ips, policies;
  for (int i = 0; i < entries; ++i) {
    std::string ip = fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256 + 1);
    // The comma goes before each entry but the first, as JSON allows none after the last.
    ips += fmt::format("{}\"{}\": {{\"ip\": \"{}\", \"container_name\": \"web-{}\"}}", i ? "," : "",
                       ip, ip, i);
    // Both ends of a policy come from its own ips entry: entry 2 gives svc2, from web-2, port
    // 1002.
    policies += fmt::format(
        "{}{{\"service_name\": \"svc{}\", \"from\": \"web-{}\", \"to\": \"{}\", \"port\": {}}}",
        i ? "," : "", i, i, ip, 1000 + i);
  }
  // Doubled braces print as single ones, so {{{}}} wraps the ips text in one pair.
  return fmt::format(
      R"({{"networks": {{"a": {{"network_name": "a", "subnet": "10.0.0.0/8"}}}},
          "ips": {{{}}}, "policies": [{}]}})",
      ips, policies);
}

void BM_Decode(benchmark::State& state) {
  std::string json = fileWith(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cfg = corvane::config::Decode(json);
    if (!cfg.ok()) state.SkipWithError(cfg.error().text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  // Counted in bytes, so the rates of the three file sizes can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_Decode)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
