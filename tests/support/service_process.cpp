/*
 * Starts test child processes (the service binary and the fake ModelScope) with stdout and stderr
 * sent to per-instance temporary files, and watches those files for readiness text. ChildProcess
 * forks and execs in its constructor, reaps the child without blocking in running(), caches the
 * exit status, and kills and reaps in its destructor before deleting the output files. Service and
 * FakeModelScope wrap a ChildProcess and learn their port before returning. TempDir owns a
 * directory that is removed recursively on destruction.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumaforge::testing {

namespace fs = std::filesystem;

// create_directory returns false when the name already exists, so a collision simply tries another
// random name; after 100 failures it throws.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("lumaforge-test-" + std::to_string(rd()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// Errors are swallowed through the error_code overload so the destructor cannot throw.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Binding port 0 on loopback lets the kernel choose an unused port, which getsockname reads back
// before the socket is closed.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

ChildProcess::ChildProcess(ProcessOptions options) : options_(std::move(options)) {
  static int counter = 0;
  // The pid plus a per-process counter keeps output file names distinct across concurrent test
  // processes and across instances within one process.
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  out_path_ = fs::temp_directory_path() / ("lumaforge-out-" + tag);
  err_path_ = options_.merge_output ? out_path_ : fs::temp_directory_path() / ("lumaforge-err-" + tag);

  // Inherited variables whose names are overridden in options_.env are dropped, then the overrides
  // are appended, so each name appears once; e.g. a PATH in env replaces the inherited PATH.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!options_.env.contains(name)) env_storage.push_back(entry);
  }
  for (const auto& [name, value] : options_.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // execve does no PATH search, so argv[0] must be the program's real path.
  std::vector<std::string> arg_storage{options_.program.string()};
  arg_storage.insert(arg_storage.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // With merge_output both descriptors are the same file, so stdout and stderr interleave in one
  // log.
  int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  int err_fd = options_.merge_output ? out_fd : ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  pid_ = ::fork();
  // In the child, 126 means chdir failed and 127 means execve failed; these show up through
  // wait_exit.
  if (pid_ == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (!options_.cwd.empty() && ::chdir(options_.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  if (err_fd != out_fd) ::close(err_fd);
}

ChildProcess::~ChildProcess() {
  if (running()) kill_now(SIGKILL);
  wait_exit(std::chrono::seconds(5));
  std::error_code ec;
  fs::remove(out_path_, ec);
  fs::remove(err_path_, ec);
}

// A child can be reaped only once, so the status is cached and later calls return from the cache.
// A signal death maps to 128 plus the signal, e.g. SIGKILL (9) gives 137.
bool ChildProcess::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    // The output is checked again after exit, so text written just before the child ended still
    // counts.
    if (!running()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns nothing when the limit passes with the child still running.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void ChildProcess::kill_now(int signal) {
  if (running()) ::kill(pid_, signal);
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

// VmRSS is read from /proc in kB; 0 when the line or the process is gone.
long ChildProcess::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

fs::path service_binary() { return LUMAFORGE_BINARY_PATH; }
fs::path fake_modelscope_binary() { return FAKE_MODELSCOPE_PATH; }

Service::Service(const fs::path& dir, std::vector<std::string> args, std::map<std::string, std::string> env) {
  // A port taken between free_port() and the bind is retried with another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::vector<std::string> full{"-port", std::to_string(port_)};
    full.insert(full.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(ProcessOptions{service_binary(), full, dir, env, false});
    // On failure the child is killed and reaped before the next port is tried; after five tries
    // the last child's stderr goes into the exception.
    if (process_->wait_for_output("服务启动: ")) return;
    process_->kill_now();
    process_->wait_exit();
  }
  throw std::runtime_error("the service did not start: " + process_->err());
}

FakeModelScope::FakeModelScope() {
  process_ = std::make_unique<ChildProcess>(ProcessOptions{fake_modelscope_binary(), {"0"}, {}, {}, false});
  if (!process_->wait_for_output("PORT ")) throw std::runtime_error("the fake ModelScope did not start");
  std::string out = process_->out();
  // "PORT " can be visible before the rest of its line is written; waiting up to 500 × 5 ms for
  // the newline keeps stoi from reading a partial number such as "4" of "45123".
  for (int i = 0; i < 500 && out.find('\n', out.find("PORT ")) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    out = process_->out();
  }
  port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("PORT ") + 5)));
}

std::string FakeModelScope::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace lumaforge::testing
