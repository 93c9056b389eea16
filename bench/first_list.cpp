// Time from opening a fresh WebSocket connection (TCP connect included) to the last byte of the first
// message, which for lumaforge is the starting "task_list". The same client measures every server,
// round by round, with one receive buffer allocated and touched before any timing.
//
// Usage:
//   first_list --probe PORT                       prints "SIZE <bytes> TYPE <type>" of the first message
//   first_list --rounds N NAME=PORT [NAME=PORT...] prints "SAMPLE <name> <ms> <bytes>" per connection,
//                                                  servers interleaved, after one warm-up each
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace bench = lumaforge::bench;

namespace {

struct Target {
  std::string name;
  std::uint16_t port = 0;
};

struct Sample {
  double ms = 0;
  bench::MessageInfo info;
};

Sample measure(std::uint16_t port, std::vector<char>& storage) {
  const std::int64_t start = bench::now_ns();
  bench::WsClient client(port);
  Sample sample;
  sample.info = client.read_message(storage, 64);
  sample.ms = static_cast<double>(bench::now_ns() - start) / 1e6;
  client.close();
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) {
      std::vector<char> storage;
      const Sample sample = measure(static_cast<std::uint16_t>(std::atoi(argv[2])), storage);
      std::printf("SIZE %zu TYPE %s\n", sample.info.size, std::string(bench::message_type(sample.info.head)).c_str());
      return 0;
    }
    if (argc < 4 || std::strcmp(argv[1], "--rounds") != 0) {
      std::fprintf(stderr, "usage: first_list --probe PORT | first_list --rounds N NAME=PORT...\n");
      return 2;
    }
    const int rounds = std::atoi(argv[2]);
    std::vector<Target> targets;
    for (int i = 3; i < argc; ++i) {
      const std::string word = argv[i];
      const std::size_t equals = word.find('=');
      if (equals == std::string::npos) return 2;
      targets.push_back({word.substr(0, equals), static_cast<std::uint16_t>(std::atoi(word.c_str() + equals + 1))});
    }
    // The warm-up connections size the buffer; every later message fits, so no timed read touches
    // fresh memory.
    std::vector<char> storage;
    for (const Target& target : targets) measure(target.port, storage);
    std::memset(storage.data(), 0, storage.size());
    for (int round = 0; round < rounds; ++round) {
      for (const Target& target : targets) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last connection wind down
        const Sample sample = measure(target.port, storage);
        if (bench::message_type(sample.info.head) != "task_list") {
          std::fprintf(stderr, "first_list: %s sent %s first\n", target.name.c_str(), sample.info.head.c_str());
          return 1;
        }
        std::printf("SAMPLE %s %.3f %zu\n", target.name.c_str(), sample.ms, sample.info.size);
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first_list: %s\n", e.what());
    return 1;
  }
  return 0;
}
