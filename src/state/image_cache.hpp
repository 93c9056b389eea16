// A small cache of decoded task images for the image route, so a picture asked for again is sent
// without reading and decoding its multi-megabyte text once more. The bytes are kept in memory
// files, which responses send without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/memory_file.hpp"

namespace lumaforge {

class DecodedImageCache {
 public:
  // Holds at most `max_bytes` of images; an image larger than half of that is never kept.
  explicit DecodedImageCache(std::size_t max_bytes);

  // The bytes kept for task `id`, or null. A hit becomes the most recently used entry.
  std::shared_ptr<const MemoryFile> find(std::string_view id);

  // The current removal count. Read it under the db lock together with the image, and pass it to
  // insert: an image read before a removal of its task is then never kept.
  std::uint64_t generation();

  // Keeps `bytes` for `id` unless a removal happened since `generation_seen`; drops the least
  // recently used entries to stay within the bound.
  void insert(std::string id, std::shared_ptr<const MemoryFile> bytes, std::uint64_t generation_seen);

  // Forgets task `id` (its row is gone). Call it under the db lock, after the row was deleted.
  void erase(std::string_view id);

  std::size_t size_in_bytes();

 private:
  struct Entry {
    std::string id;
    std::shared_ptr<const MemoryFile> bytes;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // most recently used last; a handful of entries, searched linearly
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace lumaforge
