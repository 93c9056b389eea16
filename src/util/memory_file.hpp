// Bytes kept in an anonymous in-memory file (memfd), so that a response can hand them to a socket
// with sendfile: the kernel passes the file's pages on without copying them through user memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace lumaforge {

class MemoryFile {
 public:
  // A file holding `bytes`; null when one cannot be made (no memfd support, out of descriptors or
  // memory). The content never changes afterwards: sockets may still hold its pages after a send.
  static std::shared_ptr<const MemoryFile> create(const char* name, std::string_view bytes);

  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  std::size_t size() const { return size_; }

 private:
  MemoryFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
};

}  // namespace lumaforge
