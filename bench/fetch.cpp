// One HTTP GET to 127.0.0.1: writes the body to a file and prints the status code. The benchmark
// driver uses it to check that a server and its reference serve the same bytes.
//
// Usage: fetch PORT TARGET OUTFILE
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

#include "bench_support.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fetch PORT TARGET OUTFILE\n");
    return 2;
  }
  try {
    const auto answer = lumaforge::bench::http_get(static_cast<std::uint16_t>(std::atoi(argv[1])), argv[2]);
    std::ofstream(argv[3], std::ios::binary)
        .write(answer.body.data(), static_cast<std::streamsize>(answer.body.size()));
    std::printf("%d\n", answer.status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fetch: %s\n", e.what());
    return 1;
  }
  return 0;
}
