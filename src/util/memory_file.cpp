/*
 * Copies a byte string into a sealed anonymous memfd and hands out a MemoryFile that owns the
 * descriptor. create writes all the bytes, adds the seals and returns a shared_ptr. The destructor
 * closes the descriptor once the last owner lets go.
 */
#include "util/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace lumaforge {

std::shared_ptr<const MemoryFile> MemoryFile::create(const char* name, std::string_view bytes) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also counts as failure, so the loop cannot spin without making
    // progress.
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    written += static_cast<std::size_t>(n);
  }
  // Sealed: nothing, in this process or another holding the descriptor, can change the bytes.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // The constructor is private, so the object is made with new here rather than with make_shared.
  return std::shared_ptr<const MemoryFile>(new MemoryFile(fd, bytes.size()));
}

MemoryFile::~MemoryFile() {
  ::close(fd_);
}

}  // namespace lumaforge
