#include "config/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumaforge {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumaforge-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / config_file_name;
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static void put_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  // Names in the directory: a leftover temporary file shows up here.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path path_;
};

// Sets the process umask for one scope.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST_F(ConfigFileTest, WriteThenRead) {
  const std::string text = "API_KEY=ms-配置\nPORT=8080\n";
  ASSERT_TRUE(write_config_file(path_, text));
  EXPECT_EQ(read_config_file_text(path_), text);
  EXPECT_EQ(entries(), std::vector<std::string>{config_file_name});
}

TEST_F(ConfigFileTest, ReplacesTheWholeOldContent) {
  put_file(path_, "# my notes\nAPI_KEY=old-and-much-longer-than-the-new-one\nOTHER=1\nPORT=9090\n");
  ASSERT_TRUE(write_config_file(path_, "API_KEY=new\n"));
  EXPECT_EQ(file_bytes(path_), "API_KEY=new\n");
  ASSERT_TRUE(write_config_file(path_, ""));
  EXPECT_EQ(file_bytes(path_), "");
}

TEST_F(ConfigFileTest, ModeIsOwnerOnlyWhateverTheUmaskAndOldMode) {
  {
    const UmaskGuard permissive(0);
    ASSERT_TRUE(write_config_file(path_, "API_KEY=a\n"));
    EXPECT_EQ(mode_of(path_), 0600u);
  }
  {
    put_file(path_, "API_KEY=old\n");
    fs::permissions(path_, static_cast<fs::perms>(0644));
    ASSERT_EQ(mode_of(path_), 0644u);
    const UmaskGuard permissive(0);
    ASSERT_TRUE(write_config_file(path_, "API_KEY=b\n"));
    EXPECT_EQ(mode_of(path_), 0600u);
  }
  {
    // A umask that would strip the owner's write bit must not narrow the mode either.
    const UmaskGuard strict(0277);
    ASSERT_TRUE(write_config_file(path_, "API_KEY=c\n"));
    EXPECT_EQ(mode_of(path_), 0600u);
  }
  EXPECT_EQ(file_bytes(path_), "API_KEY=c\n");
}

// A process killed between creating its temporary file and renaming it leaves a file that may hold
// a key; only such files are removed, nothing that merely looks like one.
TEST_F(ConfigFileTest, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
  const std::string leaf = config_file_name;
  const std::vector<std::string> leftovers = {"." + leaf + ".AbC123", "." + leaf + ".000000", "." + leaf + ".zzzzzz"};
  const std::vector<std::string> kept = {
      leaf,                      // the file itself
      "." + leaf + ".AbC12",     // five characters
      "." + leaf + ".AbC1234",   // seven
      "." + leaf + ".AbC-12",    // not a letter or digit
      "." + leaf + "-AbC123",    // no dot before the suffix
      leaf + ".AbC123",          // no leading dot
      ".other.env.AbC123",       // another file's
      "x." + leaf + ".AbC123",
  };
  for (const auto& name : leftovers) put_file(dir_ / name, "API_KEY=old-key\n");
  for (const auto& name : kept) put_file(dir_ / name, "keep");
  // Not regular files: a directory and a link (whose target must survive too).
  fs::create_directory(dir_ / ("." + leaf + ".Dir123"));
  put_file(dir_ / "target", "target");
  fs::create_symlink(dir_ / "target", dir_ / ("." + leaf + ".Lnk123"));

  EXPECT_EQ(remove_leftover_config_temps(path_), 3);

  std::vector<std::string> expected = kept;
  expected.push_back("." + leaf + ".Dir123");
  expected.push_back("." + leaf + ".Lnk123");
  expected.push_back("target");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(file_bytes(dir_ / "target"), "target");
  EXPECT_EQ(remove_leftover_config_temps(path_), 0);

  // A write never leaves one of its own.
  ASSERT_TRUE(write_config_file(path_, "API_KEY=new\n"));
  EXPECT_EQ(remove_leftover_config_temps(path_), 0);
}

TEST_F(ConfigFileTest, RelativePathWritesIntoTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  const bool written = write_config_file(config_file_name, "API_KEY=rel\n");
  const std::string read_back = read_config_file_text(config_file_name);
  fs::current_path(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_back, "API_KEY=rel\n");
  EXPECT_EQ(file_bytes(path_), "API_KEY=rel\n");
}

TEST_F(ConfigFileTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old_text = "API_KEY=old\n";
  put_file(path_, old_text);
  // A file-size limit makes the write fail part-way, even for root. SIGXFSZ would end the process,
  // so it is ignored for the duration.
  const std::string big(64 * 1024, 'k');
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit limited = previous;
  limited.rlim_cur = 1024;
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool written = write_config_file(path_, "API_KEY=" + big + "\n");
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_FALSE(written);
  EXPECT_EQ(file_bytes(path_), old_text);
  EXPECT_EQ(entries(), std::vector<std::string>{config_file_name});
}

TEST_F(ConfigFileTest, FailsWhenThePathIsADirectoryOrTheDirectoryIsMissing) {
  fs::create_directory(path_);
  put_file(path_ / "inside", "kept");
  EXPECT_FALSE(write_config_file(path_, "API_KEY=x\n"));
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_EQ(file_bytes(path_ / "inside"), "kept");
  EXPECT_EQ(entries(), std::vector<std::string>{config_file_name});

  EXPECT_FALSE(write_config_file(dir_ / "missing" / config_file_name, "API_KEY=x\n"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(ConfigFileTest, UnusableFilesReadAsEmpty) {
  EXPECT_EQ(read_config_file_text(path_), "");  // missing

  put_file(path_, "API_KEY=\xFF\xFE\n");
  EXPECT_EQ(read_config_file_text(path_), "");  // not UTF-8

  put_file(path_, "API_KEY=\xED\xA0\x80\n");
  EXPECT_EQ(read_config_file_text(path_), "");  // encoded surrogate

  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(read_config_file_text(path_), "");  // a directory

  const fs::path fifo = dir_ / "fifo.env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_config_file_text(fifo), "");  // not a regular file; must not block
}

TEST_F(ConfigFileTest, ReadsLargeAndEmptyFilesWhole) {
  put_file(path_, "");
  EXPECT_EQ(read_config_file_text(path_), "");
  std::string large;
  while (large.size() < 200'000) large += "# 注释 comment line\n";
  large += "API_KEY=end";
  put_file(path_, large);
  EXPECT_EQ(read_config_file_text(path_), large);
}

}  // namespace
}  // namespace lumaforge
