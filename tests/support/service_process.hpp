// Test support: runs the real lumaforge binary (or the fake ModelScope) as a child process in a
// directory of the test's choosing, with its output captured in files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumaforge::testing {

// A fresh empty directory under the system temp directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TCP port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port();

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  bool merge_output = false;               // stdout and stderr into one file, in write order
};

class ChildProcess {
 public:
  explicit ChildProcess(ProcessOptions options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output contains `text`; false on time-out or when the child ended first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Waits for the child to end; its exit status (or 128 + signal), nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15));
  void kill_now(int signal = 9);
  bool running();
  int pid() const { return pid_; }
  std::string out() const;  // standard output (both streams when merged)
  std::string err() const;
  // Resident memory in KiB from /proc, 0 when unknown.
  long resident_kib() const;

 private:
  ProcessOptions options_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  int pid_ = -1;
  std::optional<int> status_;
};

// Sanitizer builds add shadow memory and hold freed blocks back for a while, so resident sizes say
// nothing about the service's own use there; memory bounds are checked in normal builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memory_is_measured = false;
#else
inline constexpr bool memory_is_measured = true;
#endif

// Path of the service binary and of the fake ModelScope, passed in by the build.
std::filesystem::path service_binary();
std::filesystem::path fake_modelscope_binary();

// The running service in a temp dir: starts it with `-port <free port>` plus `args` and waits for the
// start-up line.
class Service {
 public:
  explicit Service(const std::filesystem::path& dir, std::vector<std::string> args = {},
                   std::map<std::string, std::string> env = {});
  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

// The fake ModelScope server on a free port.
class FakeModelScope {
 public:
  FakeModelScope();
  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>/"
  ChildProcess& process() { return *process_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace lumaforge::testing
