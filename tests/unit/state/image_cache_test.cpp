// The decoded-image cache of the image route: its byte bound, which entry goes first, and that an
// image read before its task was deleted is never kept.
#include "state/image_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/memory_file.hpp"

namespace lumaforge {
namespace {

std::shared_ptr<const MemoryFile> bytes(std::size_t n, char fill = 'x') {
  auto file = MemoryFile::create("test-image", std::string(n, fill));
  EXPECT_NE(file, nullptr);
  return file;
}

std::string content_of(const MemoryFile& file) {
  std::string out(file.size(), '\0');
  EXPECT_EQ(::pread(file.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(DecodedImageCache, KeepsWithinItsBoundDroppingTheLeastRecentlyUsed) {
  DecodedImageCache cache(10);
  EXPECT_EQ(cache.find("a"), nullptr);
  auto a = bytes(4, 'a');
  cache.insert("a", a, cache.generation());
  cache.insert("b", bytes(4, 'b'), cache.generation());
  EXPECT_EQ(cache.find("a"), a);  // "a" becomes the most recently used
  cache.insert("c", bytes(4, 'c'), cache.generation());
  EXPECT_EQ(cache.find("b"), nullptr) << "the least recently used entry should have gone";
  EXPECT_EQ(cache.find("a"), a);
  ASSERT_NE(cache.find("c"), nullptr);
  EXPECT_EQ(content_of(*cache.find("c")), "cccc");
  EXPECT_EQ(cache.size_in_bytes(), 8u);

  // More than half the bound is never kept, and keeps what is there.
  cache.insert("big", bytes(6), cache.generation());
  EXPECT_EQ(cache.find("big"), nullptr);
  EXPECT_EQ(cache.size_in_bytes(), 8u);

  // A second insert for a kept id leaves the first.
  cache.insert("a", bytes(1, 'z'), cache.generation());
  EXPECT_EQ(cache.find("a"), a);

  // Empty images are kept too.
  cache.insert("empty", bytes(0), cache.generation());
  ASSERT_NE(cache.find("empty"), nullptr);
  EXPECT_EQ(cache.find("empty")->size(), 0u);
}

TEST(DecodedImageCache, ErasedEntriesAndImagesReadBeforeAnErasureAreGone) {
  DecodedImageCache cache(100);
  cache.insert("kept", bytes(10), cache.generation());
  const std::uint64_t before = cache.generation();
  cache.erase("kept");
  EXPECT_EQ(cache.find("kept"), nullptr);
  EXPECT_EQ(cache.size_in_bytes(), 0u);

  // An image read before a deletion (of any task) may belong to the deleted task: not kept.
  cache.insert("late", bytes(10), before);
  EXPECT_EQ(cache.find("late"), nullptr);
  cache.erase("never-kept");
  EXPECT_NE(cache.generation(), before);

  // Read after the deletions: kept.
  cache.insert("late", bytes(10), cache.generation());
  EXPECT_NE(cache.find("late"), nullptr);
}

// The bytes of a memory file are the ones given, and nothing can change them afterwards.
TEST(MemoryFile, HoldsItsBytesSealed) {
  for (const std::string& bytes : {std::string(), std::string("\xFF\xD8\0tail", 7), std::string(3 << 20, 'q')}) {
    auto file = MemoryFile::create("test", bytes);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size(), bytes.size());
    EXPECT_TRUE(content_of(*file) == bytes) << bytes.size() << " bytes";
    EXPECT_EQ(::pwrite(file->fd(), "x", 1, 0), -1) << "a memory file can be written to";
    EXPECT_EQ(::ftruncate(file->fd(), static_cast<off_t>(bytes.size()) + 1), -1) << "a memory file can grow";
    if (!bytes.empty()) {
      EXPECT_EQ(::ftruncate(file->fd(), 0), -1) << "a memory file can be shrunk";
    }
  }
}

}  // namespace
}  // namespace lumaforge
