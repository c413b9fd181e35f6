#include "cache/script_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

bool real_resolve(const char* path, char* resolved) { return realpath(path, resolved) != nullptr; }

int stat_calls = 0;
int counting_stat(const char* path, lf::Stat32* out) {
  ++stat_calls;
  return lf::platform::stat32(path, out);
}

// A tree of real files:
//   root/inc1/            (first include_path element, holds no lib/a.php)
//   root/inc2/lib/a.php   (found along include_path)
//   root/inc1/lib/dir.php/  (a directory named like a script)
//   root/inc2/lib/dir.php   (a regular file of the same name further along)
//   root/app/beside.php   (only beside the including script)
//   root/app/lib/a.php    (the same relative name under the current directory)
class IdentifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/lf-identify-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir_template, resolved), nullptr);
    root_ = resolved;
    for (const char* d : {"/inc1", "/inc1/lib", "/inc1/lib/dir.php", "/inc2", "/inc2/lib",
                          "/app", "/app/lib"}) {
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0) << d;
    }
    for (const char* f : {"/inc2/lib/a.php", "/inc2/lib/dir.php", "/app/beside.php",
                          "/app/lib/a.php"}) {
      std::ofstream(root_ + f) << "<?php\n";
    }
    ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
    ASSERT_EQ(chdir((root_ + "/app").c_str()), 0);
    stat_calls = 0;
  }
  void TearDown() override {
    ASSERT_EQ(chdir(saved_cwd_), 0);
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Identifies and returns the key, or "" for -1.
  std::string identify(const lf::ScriptName& name, lf::Stat32* st = nullptr) {
    char key[lf::key_buffer_size];
    lf::Stat32 ignored{};
    if (lf::identify_script_name(name, real_resolve, counting_stat, key, st ? st : &ignored) != 0) {
      return "";
    }
    return key;
  }

  lf::ScriptName named(const std::string& filename, bool check_mtime = true) {
    names_.push_back(filename);
    include_path_ = ".:" + root_ + "/inc1:" + root_ + "/inc2";
    return lf::ScriptName{nullptr, names_.back().c_str(), include_path_.c_str(), ':', check_mtime};
  }

  std::string root_;
  std::string include_path_;
  std::vector<std::string> names_;
  char saved_cwd_[PATH_MAX];
};

TEST_F(IdentifyTest, NamesAreKeyedAsTheEngineWouldOpenThem) {
  const struct {
    std::string filename;
    std::string key;  // relative to root; "" when not identified
  } cases[] = {
      // "." comes first along include_path: the current directory's copy.
      {"lib/a.php", "/app/lib/a.php"},
      // Anchored names are resolved directly, never searched.
      {"./lib/a.php", "/app/lib/a.php"},
      {"./beside.php", "/app/beside.php"},
      {"../inc2/lib/a.php", "/inc2/lib/a.php"},
      {root_ + "/inc2/lib/a.php", "/inc2/lib/a.php"},
      {"//" + root_.substr(1) + "/inc2/lib/a.php", "/inc2/lib/a.php"},
      // A directory along the way is not a script; the file further on is.
      {"lib/dir.php", "/inc2/lib/dir.php"},
      {"lib/missing.php", ""},
      {root_ + "/inc1/lib/dir.php", ""},  // a directory, resolved directly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identify(named(c.filename)), c.key.empty() ? "" : root_ + c.key) << c.filename;
  }
}

TEST_F(IdentifyTest, ANameFoundOnlyBesideTheIncluderIsNotIdentified) {
  // Along an include_path without ".", beside.php (in the current directory
  // only) is not found.
  const std::string include_path = root_ + "/inc1:" + root_ + "/inc2";
  lf::ScriptName name{nullptr, "beside.php", include_path.c_str(), ':', true};
  EXPECT_EQ(identify(name), "");
  // lib/a.php is found along the second element even so.
  lf::ScriptName other{nullptr, "lib/a.php", include_path.c_str(), ':', true};
  EXPECT_EQ(identify(other), root_ + "/inc2/lib/a.php");
}

TEST_F(IdentifyTest, AnEmptyElementIsTriedLikeAnyOther) {
  // "::" holds an empty element: the candidate "/lib/a.php" does not exist.
  const std::string include_path = "::" + root_ + "/inc2";
  lf::ScriptName name{nullptr, "lib/a.php", include_path.c_str(), ':', true};
  EXPECT_EQ(identify(name), root_ + "/inc2/lib/a.php");
}

TEST_F(IdentifyTest, AnOpenedPathIsTheKeyUnchanged) {
  const std::string opened = root_ + "/inc2/lib/a.php";
  lf::ScriptName name{opened.c_str(), "lib/a.php", ".", ':', true};
  lf::Stat32 st{};
  EXPECT_EQ(identify(name, &st), opened);
  EXPECT_TRUE(lf::is_regular_file(st));
  EXPECT_EQ(st.size, 6);
  // With checks on, the opened path must be a regular file.
  const std::string directory = root_ + "/inc1/lib/dir.php";
  lf::ScriptName dir{directory.c_str(), nullptr, nullptr, ':', true};
  EXPECT_EQ(identify(dir), "");
}

// The in-place form of the opened-path rule keys what identify_script_name
// keys, and stats only when checking.
TEST_F(IdentifyTest, AResolvedPathIsJudgedInPlaceAsAnOpenedPath) {
  struct Case {
    std::string path;
    bool check_mtime;
    bool keyed;
    int stats;
  };
  const Case cases[] = {
      {root_ + "/inc2/lib/a.php", true, true, 1},
      {root_ + "/inc1/lib/dir.php", true, false, 1},
      {root_ + "/inc1/lib/dir.php", false, true, 0},
      {root_ + "/app/missing.php", true, false, 1},
      {root_ + "/app/missing.php", false, true, 0},
      {"/" + std::string(258, 'p'), false, true, 0},
      {"/" + std::string(259, 'p'), false, false, 0},
  };
  for (const Case& c : cases) {
    stat_calls = 0;
    lf::Stat32 st{};
    EXPECT_EQ(lf::identify_opened_path(c.path.c_str(), c.path.size(), c.check_mtime,
                                       counting_stat, &st),
              c.keyed)
        << c.path;
    EXPECT_EQ(stat_calls, c.stats) << c.path;
    lf::ScriptName name{c.path.c_str(), nullptr, nullptr, ':', c.check_mtime};
    EXPECT_EQ(identify(name), c.keyed ? c.path : "") << c.path;
    if (c.keyed && c.check_mtime) {
      EXPECT_EQ(st.size, 6) << c.path;
    }
  }
}

TEST_F(IdentifyTest, PathsOf260CharactersOrMoreAreRefused) {
  for (size_t length : {259u, 260u, 300u}) {
    const std::string opened = "/" + std::string(length - 1, 'p');
    lf::ScriptName name{opened.c_str(), nullptr, nullptr, ':', false};
    EXPECT_EQ(identify(name), length < 260 ? opened : "") << length;
  }
  // A resolved name that grows past the limit is refused too.
  std::string deep = root_;
  while (deep.size() < 270) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::ofstream(deep + "/x.php") << "<?php\n";
  EXPECT_EQ(identify(named(deep + "/x.php")), "");
}

TEST_F(IdentifyTest, WithBothChecksOffADirectNameTakesNoStat) {
  lf::Stat32 st{12345, 678, 91011};
  EXPECT_EQ(identify(named("./beside.php", false), &st), root_ + "/app/beside.php");
  EXPECT_EQ(stat_calls, 0);
  EXPECT_EQ(st.mode, 12345u);  // untouched
  // Along include_path the stat is always taken.
  EXPECT_EQ(identify(named("lib/a.php", false)), root_ + "/app/lib/a.php");
  EXPECT_GT(stat_calls, 0);
  // Without checks a directory resolved directly still gets a key.
  stat_calls = 0;
  EXPECT_EQ(identify(named(root_ + "/inc1/lib/dir.php", false)), root_ + "/inc1/lib/dir.php");
  EXPECT_EQ(stat_calls, 0);
}

TEST_F(IdentifyTest, NoNameNoKey) {
  lf::ScriptName name{nullptr, nullptr, ".", ':', true};
  EXPECT_EQ(identify(name), "");
}

}  // namespace
