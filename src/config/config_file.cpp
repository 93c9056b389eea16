#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/text.hpp"

namespace lumaforge {
namespace {

// Closes a descriptor on scope exit unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now and reports whether the close succeeded (a deferred write error may surface here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int fsync_retrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

std::string read_config_file_text(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO in place of the file from blocking start-up; it is rejected below.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};

  std::string text;
  if (info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(text)) return {};
  return text;
}

bool write_config_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // mkostemp creates the file with O_CREAT | O_EXCL under a unique name.
  std::string temp_leaf = ".";
  temp_leaf.append(path.filename().string());
  temp_leaf.append(".XXXXXX");
  std::string temp_name = (directory / temp_leaf).string();
  FileDescriptor fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd.valid()) return false;

  const auto fail = [&] {
    if (fd.valid()) fd.close();
    ::unlink(temp_name.c_str());
    return false;
  };

  // Set the mode explicitly so that the umask can neither widen nor narrow it.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail();
  if (!write_all(fd.get(), text)) return fail();
  if (fsync_retrying(fd.get()) != 0) return fail();
  if (!fd.close()) return fail();
  if (::rename(temp_name.c_str(), path.c_str()) != 0) return fail();

  // Make the rename itself durable. File systems that cannot sync a directory report EINVAL.
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  if (fsync_retrying(dir.get()) != 0 && errno != EINVAL) return false;
  return true;
}

bool is_config_temp_name(std::string_view config_name, std::string_view name) {
  constexpr std::size_t suffix = 6;
  if (name.size() != config_name.size() + 2 + suffix) return false;
  if (name.front() != '.' || name.substr(1, config_name.size()) != config_name) return false;
  if (name[1 + config_name.size()] != '.') return false;
  for (char c : name.substr(name.size() - suffix)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

int remove_leftover_config_temps(const std::filesystem::path& path) {
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string config_name = path.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  int removed = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_config_temp_name(config_name, name)) continue;
    std::error_code status_ec;
    // symlink_status: a link with such a name is not ours and is left alone.
    if (!std::filesystem::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace lumaforge
