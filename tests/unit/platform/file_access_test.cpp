#include "platform/file_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using lf::ReadAccess;

// A script file of its own in a directory of its own, removed at the end.
struct ScratchScript {
  explicit ScratchScript(const std::string& name)
      : dir(std::filesystem::temp_directory_path() /
            (name + "-" + std::to_string(getpid()))),
        file(dir + "/f.php") {
    std::filesystem::create_directories(dir);
    std::ofstream(file) << "<?php";
  }
  ~ScratchScript() { std::filesystem::remove_all(dir); }

  // Its stat data, with an owner other than the process: the kernel decides.
  lf::Stat32 stat_of_another_owner() const {
    lf::Stat32 st{};
    EXPECT_EQ(lf::platform::stat32(file.c_str(), &st), 0);
    st.uid = lf::platform::effective_uid() + 1;
    return st;
  }

  const std::string dir;
  const std::string file;
};

// Only the owner's read bit of a file the process owns decides without the
// kernel; every other case, and stat data not taken, is the kernel's.
TEST(FileAccessTest, StatDataDecideOnlyTheOwnersReadBit) {
  struct Case {
    uint32_t mode, owner, euid;
    ReadAccess expected;
  } cases[] = {
      {0100600, 1000, 1000, ReadAccess::allowed},
      {0100200, 1000, 1000,
       ReadAccess::denied},  // owner without r, even if others have it
      {0100204, 1000, 1000, ReadAccess::denied},
      {0100644, 1000, 1001, ReadAccess::ask_kernel},  // group, others, ACLs: the kernel's
      {0100600, 1000, 1001, ReadAccess::ask_kernel},
      {0100600, 0, 0, ReadAccess::ask_kernel},  // the super-user
      {0, 1000, 1000, ReadAccess::ask_kernel},  // no stat taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " owner "
                                    << c.owner << " euid " << c.euid);
    lf::Stat32 st{c.mode, 10, 100};
    st.uid = c.owner;
    EXPECT_EQ(lf::read_access_from_stat(st, c.euid), c.expected);
  }
}

// The kernel's answer is the process's own: a file it owns and may not
// read is refused (unless it is the super-user), a missing file too.
TEST(FileAccessTest, MayReadAsksTheKernelWithoutStatData) {
  const ScratchScript scratch("lf-access");
  const std::string& file = scratch.file;
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(lf::platform::may_read(file.c_str(), nullptr));
  ASSERT_EQ(chmod(file.c_str(), 0200), 0);
  EXPECT_EQ(lf::platform::may_read(file.c_str(), nullptr), geteuid() == 0);
  EXPECT_FALSE(lf::platform::may_read((scratch.dir + "/missing.php").c_str(), nullptr));
}

// A "yes" of the kernel is given again only for the same inode with the
// same change time: a stat that shows another change time asks again.
TEST(FileAccessTest, AKernelYesHoldsOnlyWhileTheInodeIsUnchanged) {
  const ScratchScript scratch("lf-access-memo");
  const std::string& file = scratch.file;
  const lf::Stat32 st = scratch.stat_of_another_owner();
  EXPECT_TRUE(lf::platform::may_read(file.c_str(), &st));
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_TRUE(
      lf::platform::may_read(file.c_str(), &st));  // the same stat data: remembered
  struct Change {
    const char* what;
    int64_t ctime_sec, ctime_nsec;
    uint64_t dev, ino;
  } changes[] = {
      {"nanoseconds", 0, 1, 0, 0},
      {"seconds", 1, 0, 0, 0},
      {"a second for nanoseconds", 1, -static_cast<int64_t>(st.ctime_nsec), 0, 0},
      {"inode", 0, 0, 0, 1},
      {"device", 0, 0, 1, 0},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    lf::Stat32 changed = st;
    changed.ctime_sec += c.ctime_sec;
    changed.ctime_nsec += c.ctime_nsec;
    changed.dev += c.dev;
    changed.ino += c.ino;
    EXPECT_FALSE(lf::platform::may_read(file.c_str(), &changed));
  }
  EXPECT_TRUE(lf::platform::may_read(file.c_str(), &st));  // still remembered
}

// The unremembered check decides as may_read does but leaves the thread's
// memo alone: a yes it got is not given again by may_read once the file is
// gone.
TEST(FileAccessTest, AnUnrememberedYesIsNotGivenAgain) {
  const ScratchScript scratch("lf-access-unremembered");
  const std::string& file = scratch.file;
  const lf::Stat32 st = scratch.stat_of_another_owner();
  EXPECT_TRUE(lf::platform::may_read_unremembered(file.c_str(), &st));
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_FALSE(lf::platform::may_read_unremembered(file.c_str(), &st));
  EXPECT_FALSE(lf::platform::may_read(file.c_str(), &st));
}

}  // namespace

TEST(IdsCannotChange, OnlyForAProcessWithOneSetOfIdsAndNoCapabilityToSetThem) {
  struct Case {
    lf::ProcessIds ids;
    bool may_set_ids;
    bool cannot_change;
  };
  const Case cases[] = {
      {{33, 33, 33, 33, 33, 33}, false, true},     // a pool worker after start-up
      {{33, 33, 33, 33, 33, 33}, true, false},     // the same, able to set ids
      {{0, 0, 0, 0, 0, 0}, false, false},          // the super-user
      {{1000, 33, 33, 33, 33, 33}, false, false},  // may go back to its real user
      {{33, 33, 0, 33, 33, 33}, false, false},     // may go back to its saved user
      {{33, 33, 33, 1000, 33, 33}, false, false},  // may go back to its real group
      {{33, 33, 33, 33, 33, 0}, false, false},     // may go back to its saved group
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lf::ids_cannot_change(c.ids, c.may_set_ids), c.cannot_change)
        << c.ids.ruid << "/" << c.ids.euid << "/" << c.ids.suid << " " << c.ids.rgid
        << "/" << c.ids.egid << "/" << c.ids.sgid << " " << c.may_set_ids;
  }
}
