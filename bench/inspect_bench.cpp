// Times COUNT container inspections made by the daemon's own Docker client, which keeps its
// connection to the Engine alive between requests. The first inspection opens the connection
// (and negotiates the API version) and is counted like the others.
//
//   corvane_inspect_bench CONTAINER COUNT     (DOCKER_HOST names the Engine)
//
// Prints the whole time in seconds on one line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/context.h"
#include "docker/client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONTAINER COUNT\n", argv[0]);
    return 2;
  }
  const std::string container = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  if (count <= 0) {
    std::fprintf(stderr, "COUNT must be a positive number, not %s\n", argv[2]);
    return 2;
  }
  auto client = corvane::docker::Client::NewClient();
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  const corvane::Context ctx = corvane::Context::Background();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    auto pid = client.value()->GetContainerPID(ctx, container);
    if (!pid.ok()) {
      std::fprintf(stderr, "inspection %ld: %s\n", i + 1, pid.error().text().c_str());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());
  return 0;
}
