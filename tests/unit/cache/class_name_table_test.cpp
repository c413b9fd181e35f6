#include "cache/class_name_table.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_header.h"
#include "cache/directory_lock.h"
#include "shm/allocator.h"

namespace {

class ClassNameTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/tmp/lanternforge.unit-classnames." + std::to_string(getpid());
    ASSERT_EQ(lf::cache_setup(name_.c_str(), 4 << 20), 0);
    memory_.assign(lf::class_name_table_bytes(4), 0);
    table_ = lf::class_name_table_init(memory_.data(), 1000, 4);
  }
  void TearDown() override { lf::cache_teardown(); }

  int64_t slot(const std::string& name, uint64_t hash) {
    lf::DirectoryLock lock;
    return lf::class_name_slot(table_, lf::cache_header->arena, name.data(),
                               static_cast<uint32_t>(name.size()), hash);
  }

  std::string name_;
  std::vector<unsigned char> memory_;
  lf::ClassNameTable* table_ = nullptr;
};

// One slot per distinct name, the same one every time; names that share a
// hash are still told apart by their bytes; the range runs out, and then no
// new name gets a slot while the known ones keep theirs.
TEST_F(ClassNameTableTest, EachDistinctNameKeepsOneSlotOfTheRangeUntilItIsUsedUp) {
  EXPECT_EQ(slot("App\\Foo", 0x8000000000000001), 1000);
  EXPECT_EQ(slot("App\\Bar", 0x8000000000000001), 1001);  // same hash, other bytes
  EXPECT_EQ(slot("App\\Foo", 0x8000000000000001), 1000);
  EXPECT_EQ(slot("App\\Fo", 0x8000000000000001), 1002);   // a prefix is another name
  EXPECT_EQ(slot("App\\Baz", 0x8000000000000007), 1003);
  EXPECT_EQ(slot("App\\Qux", 0x8000000000000009), -1);    // the range is used up
  EXPECT_EQ(slot("App\\Bar", 0x8000000000000001), 1001);
  EXPECT_EQ(table_->used, 4u);
  EXPECT_EQ(lf::arena_check(lf::cache_header->arena), nullptr);
}

}  // namespace
