/*
 * Exercises lf::make_cache_dirs and lf::clear_disk_cache against real directories, files and
 * links. Each test starts from a fresh temporary root_, builds its own tree beneath it and checks
 * what is left on disk as well as any returned count. The clearing tests need the hash directories
 * to exist before they put files in them. TearDown then removes root_ with everything below it.
 */
#include "cache/disk_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class DiskTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/lf-disk-tree-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir_template, resolved), nullptr);
    root_ = resolved;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every entry below `dir`: (inode, mode, modification time) by path.
  static std::map<std::string, std::tuple<ino_t, mode_t, time_t, long>> snapshot(
      const std::string& dir) {
    std::map<std::string, std::tuple<ino_t, mode_t, time_t, long>> entries;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
      struct stat st;
      // lstat describes a link itself, where stat would describe its target.
      lstat(item.path().c_str(), &st);
      entries[item.path().string()] = {st.st_ino, st.st_mode, st.st_mtim.tv_sec,
                                       st.st_mtim.tv_nsec};
    }
    return entries;
  }

  // The temporary stream is closed at the end of the statement, so the one-byte file is complete
  // on return. The parent directory must already exist.
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }

  std::string root_;
};

TEST_F(DiskTreeTest, TwoLevelsOfSixteenOwnerOnlyDirectoriesAndIdempotent) {
  const std::string cache = root_ + "/cache";
  lf::make_cache_dirs((cache + "/").c_str(), 2);
  const auto first = snapshot(cache);
  // 16 first-level directories plus 16 * 16 below them. The iterator does not yield the starting
  // directory, so its mode is checked separately below.
  EXPECT_EQ(first.size(), 16u + 256u);
  const char digits[] = "0123456789abcdef";
  for (char a : std::string(digits)) {
    for (char b : std::string(digits)) {
      const std::string dir = cache + "/" + a + "/" + b;
      ASSERT_TRUE(first.count(dir)) << dir;
      EXPECT_EQ(std::get<1>(first.at(dir)), S_IFDIR | 0700) << dir;
    }
  }
  struct stat st;
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Again, with and without the trailing slash: nothing changes.
  lf::make_cache_dirs((cache + "/").c_str(), 2);
  lf::make_cache_dirs(cache.c_str(), 2);
  // A directory deleted and made again would normally show a new inode or time, even with the same
  // path and mode.
  EXPECT_EQ(snapshot(cache), first);
}

TEST_F(DiskTreeTest, NoLevelsCreatesNothing) {
  const std::string cache = root_ + "/cache";
  lf::make_cache_dirs(cache.c_str(), 0);
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(DiskTreeTest, ClearingDeletesOnlyCacheFilesInHashDirectories) {
  const std::string cache = root_ + "/cache";
  lf::make_cache_dirs(cache.c_str(), 2);
  const std::string outside = root_ + "/outside";
  fs::create_directory(outside);
  touch(outside + "/lanternforge-victim");
  const std::string deleted[] = {cache + "/0/0/lanternforge-00aa", cache + "/f/3/lanternforge-f3bb",
                                 cache + "/f/3/lanternforge-f3cc"};
  for (const std::string& f : deleted) {
    touch(f);
  }
  const std::string kept[] = {
      cache + "/lanternforge-at-the-root",   // not in a hash directory
      cache + "/7/lanternforge-one-level",   // one level down only
      cache + "/7/7/readme",                 // not named like a cache file
      cache + "/zz/lanternforge-not-a-hash-dir",
  };
  fs::create_directory(cache + "/zz");
  for (const std::string& f : kept) {
    touch(f);
  }
  // Links are neither followed nor deleted: one named like a cache file, and
  // a hash directory that is a link to a directory elsewhere.
  fs::create_symlink(outside + "/lanternforge-victim", cache + "/1/1/lanternforge-link");
  // The link needs this name, and remove succeeds because the directory is still empty.
  fs::remove(cache + "/2/2");
  fs::create_directory_symlink(outside, cache + "/2/2");
  // A directory named like a cache file is not a file.
  fs::create_directory(cache + "/3/3/lanternforge-dir");

  // One file from 0/0 and two from f/3. Following the 2/2 link would delete the victim too and
  // give 4.
  EXPECT_EQ(lf::clear_disk_cache(cache.c_str()), 3);
  for (const std::string& f : deleted) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  for (const std::string& f : kept) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  EXPECT_TRUE(fs::exists(outside + "/lanternforge-victim"));
  EXPECT_TRUE(fs::is_symlink(cache + "/1/1/lanternforge-link"));
  EXPECT_TRUE(fs::is_directory(cache + "/3/3/lanternforge-dir"));
  EXPECT_EQ(lf::clear_disk_cache(cache.c_str()), 0);
}

TEST_F(DiskTreeTest, PathsBeyondTheBufferAreRefused) {
  // 208 characters of directory: with "/x/y//lanternforge-" and 32 digits,
  // 259 fit the 260-byte buffer; one more does not.
  std::string dir = root_;
  while (dir.size() < 208) {
    // From 24 characters the size goes 75, 126, 177, then min(50, 30) plus the slash gives 208.
    dir += "/" + std::string(std::min<size_t>(50, 207 - dir.size()), 'd');
  }
  ASSERT_EQ(dir.size(), 208u);
  fs::create_directories(dir);
  lf::make_cache_dirs(dir.c_str(), 2);
  touch(dir + "/a/b/lanternforge-abcd");
  EXPECT_EQ(lf::clear_disk_cache(dir.c_str()), 1);

  // At 209 characters the longest name needs 260 plus the terminator. The short name used here
  // would fit (232), so the refusal depends on the directory's length, not on the files found.
  const std::string longer = dir + "e";
  fs::create_directories(longer + "/a/b");
  touch(longer + "/a/b/lanternforge-abcd");
  EXPECT_EQ(lf::clear_disk_cache(longer.c_str()), -1);
  EXPECT_TRUE(fs::exists(longer + "/a/b/lanternforge-abcd"));
  // A missing directory gives -1, unlike an existing tree with nothing to delete, which gives 0.
  EXPECT_EQ(lf::clear_disk_cache((root_ + "/missing").c_str()), -1);
}

}  // namespace
