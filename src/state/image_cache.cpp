/*
 * Keeps decoded images in a vector ordered from least to most recently used, all under one mutex,
 * with a running byte total and a removal counter that insert compares so an image read before an
 * erase is not stored.
 */
#include "state/image_cache.hpp"

#include <algorithm>

namespace lumaforge {

DecodedImageCache::DecodedImageCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

std::shared_ptr<const MemoryFile> DecodedImageCache::find(std::string_view id) {
  std::lock_guard guard(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return nullptr;
  // Rotating moves the hit to the back, the most recently used end, shifting the entries after it
  // forward by one.
  std::rotate(it, it + 1, entries_.end());
  return entries_.back().bytes;
}

std::uint64_t DecodedImageCache::generation() {
  std::lock_guard guard(mutex_);
  return generation_;
}

void DecodedImageCache::insert(std::string id, std::shared_ptr<const MemoryFile> bytes, std::uint64_t generation_seen) {
  const std::size_t size = bytes->size();
  std::lock_guard guard(mutex_);
  // With max_bytes of 24 MiB, an image over 12 MiB is refused, as is any image whose generation
  // was read before a later erase.
  if (generation_seen != generation_ || size > max_bytes_ / 2) return;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it != entries_.end()) return;  // another request kept it meanwhile
  while (!entries_.empty() && bytes_ + size > max_bytes_) {
    bytes_ -= entries_.front().bytes->size();
    entries_.erase(entries_.begin());
  }
  bytes_ += size;
  entries_.push_back(Entry{std::move(id), std::move(bytes)});
}

void DecodedImageCache::erase(std::string_view id) {
  std::lock_guard guard(mutex_);
  ++generation_;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return;
  bytes_ -= it->bytes->size();
  entries_.erase(it);
}

std::size_t DecodedImageCache::size_in_bytes() {
  std::lock_guard guard(mutex_);
  return bytes_;
}

}  // namespace lumaforge
