/*
 * Runs read_or_make_key_file against real files in a directory that each test gets for itself.
 * SetUp makes the directory and derives the key's path from it; a test then plants a file there,
 * or leaves the path empty, and calls read_key. The length that comes back is 0 for a refusal,
 * with the reason in the error string, so the tests check both.
 */
#include "platform/key_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The members are public because the plant functions of the refusal cases are plain function
// pointers: they capture nothing and reach the fixture through the pointer they get.
class KeyFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array. The
    // directory it makes has mode 0700.
    char dir_template[] = "/tmp/lf-key-file-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    path_ = dir_ + "/server.key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  size_t read_key(std::vector<uint8_t>* key, std::string* error) {
    // The buffer starts as 64 zero bytes, the full capacity passed below, and is cut to the
    // returned length afterwards. A refusal therefore leaves the key empty.
    key->assign(64, 0);
    const size_t n = lf::platform::read_or_make_key_file(path_.c_str(), key->data(), 64, 32, error);
    key->resize(n);
    return n;
  }

  void write_key(const std::string& bytes, mode_t mode) {
    std::ofstream(path_, std::ios::binary) << bytes;
    // The mode given at creation is subject to the umask, so the exact mode is set afterwards.
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KeyFileTest, FirstUseMakesARandomOwnerOnlyKeyThatLaterUsesRead) {
  std::vector<uint8_t> first, again;
  std::string error;
  ASSERT_EQ(read_key(&first, &error), 32u) << error;
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(read_key(&again, &error), 32u) << error;
  EXPECT_EQ(first, again);
  // read_key fills the buffer with zeros beforehand, so a length returned without any bytes
  // written would show up here.
  EXPECT_NE(first, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "the draft it was made under stays behind";

  // Another directory, another key.
  fs::remove(path_);
  ASSERT_EQ(read_key(&again, &error), 32u) << error;
  EXPECT_NE(first, again);
}

TEST_F(KeyFileTest, AnExistingKeyOfAnyFittingLengthIsRead) {
  write_key(std::string(20, 'a'), 0600);
  std::vector<uint8_t> key;
  std::string error;
  ASSERT_EQ(read_key(&key, &error), 20u) << error;
  EXPECT_EQ(key, std::vector<uint8_t>(20, 'a'));
}

// Files that someone else could have planted or could read are refused, with
// the reason.
TEST_F(KeyFileTest, UntrustedFilesAndDirectoriesAreRefused) {
  struct Case {
    const char* name;
    void (*plant)(KeyFileTest* t);
    const char* reason;
  };
  const Case cases[] = {
      {"readable by others", [](KeyFileTest* t) { t->write_key(std::string(32, 'k'), 0644); },
       "mode 0600"},
      {"group may write", [](KeyFileTest* t) { t->write_key(std::string(32, 'k'), 0620); },
       "mode 0600"},
      {"too short", [](KeyFileTest* t) { t->write_key("short", 0600); }, "5 bytes"},
      {"too long", [](KeyFileTest* t) { t->write_key(std::string(65, 'k'), 0600); },
       "65 bytes"},
      {"a link to a key",
       [](KeyFileTest* t) {
         // The link's target would be accepted by itself, with 32 bytes and mode 0600, so only the
         // link can be the reason for the refusal.
         std::ofstream(t->dir_ + "/real") << std::string(32, 'k');
         chmod((t->dir_ + "/real").c_str(), 0600);
         ASSERT_EQ(symlink((t->dir_ + "/real").c_str(), t->path_.c_str()), 0);
       },
       "symbolic link"},
      {"a directory", [](KeyFileTest* t) { fs::create_directory(t->path_); },
       "not a regular file"},
      {"directory writable by others",
       [](KeyFileTest* t) { ASSERT_EQ(chmod(t->dir_.c_str(), 0777), 0); }, "others may write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty directory of mode 0700; the umask and the mode left by
    // another case have no influence.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    chmod(dir_.c_str(), 0700);
    c.plant(this);
    std::vector<uint8_t> key;
    std::string error;
    EXPECT_EQ(read_key(&key, &error), 0u);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // A sticky directory that everyone may write to (as /tmp) is fine.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  std::vector<uint8_t> key;
  std::string error;
  EXPECT_EQ(read_key(&key, &error), 32u) << error;
}

TEST_F(KeyFileTest, AFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file away";
  }
  write_key(std::string(32, 'k'), 0600);
  // Length and mode are those of a good key, which leaves the owner as the only ground for
  // refusal.
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  std::vector<uint8_t> key;
  std::string error;
  EXPECT_EQ(read_key(&key, &error), 0u);
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

}  // namespace
