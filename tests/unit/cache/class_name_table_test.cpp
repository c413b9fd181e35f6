#include "cache/class_name_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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
    table_ = lf::class_name_table_init(memory_.data(), 4);
  }
  void TearDown() override { lf::cache_teardown(); }

  int64_t slot(const std::string& name, uint64_t hash) {
    lf::DirectoryLock lock;
    return lf::class_name_slot(table_, lf::cache_header->arena, name.data(),
                               static_cast<uint32_t>(name.size()), hash, next_slot, this);
  }

  // Stands in for the segment's slot counter: 1000, 1001, ..., or none once
  // `exhausted` is set.
  static int64_t next_slot(void* context) {
    auto* self = static_cast<ClassNameTableTest*>(context);
    return self->exhausted_ ? -1 : self->counter_++;
  }

  std::string name_;
  int64_t counter_ = 1000;
  bool exhausted_ = false;
  std::vector<unsigned char> memory_;
  lf::ClassNameTable* table_ = nullptr;
};

// One slot per distinct name, the same one every time; names that share a
// hash are still told apart by their bytes; the range runs out, and then no
// new name gets a slot while the known ones keep theirs.
TEST_F(ClassNameTableTest, EachDistinctNameKeepsOneSlotOfTheRangeUntilItIsUsedUp) {
  EXPECT_EQ(table_->lowest, 0u);
  EXPECT_EQ(slot("App\\Foo", 0x8000000000000001), 1000);
  EXPECT_EQ(table_->lowest, 1000u);
  EXPECT_EQ(slot("App\\Bar", 0x8000000000000001), 1001);  // same hash, other bytes
  EXPECT_EQ(slot("App\\Foo", 0x8000000000000001), 1000);
  EXPECT_EQ(slot("App\\Fo", 0x8000000000000001), 1002);  // a prefix is another name
  EXPECT_EQ(slot("App\\Baz", 0x8000000000000007), 1003);
  EXPECT_EQ(slot("App\\Qux", 0x8000000000000009), -1);  // the range is used up
  EXPECT_EQ(slot("App\\Bar", 0x8000000000000001), 1001);
  EXPECT_EQ(table_->used, 4u);
  EXPECT_EQ(table_->lowest, 1000u);
  EXPECT_EQ(lf::arena_check(lf::cache_header->arena), nullptr);
}

// A new name takes the counter's next number, not a place in a range; when
// the counter gives none the name is not kept (nor its copy), and it gets a
// number once there is one again.
TEST_F(ClassNameTableTest, ANameWithoutANumberIsNotKept) {
  counter_ = 5000;
  EXPECT_EQ(slot("First", 0x11), 5000);
  counter_ = 7000;  // other blocks took numbers meanwhile
  exhausted_ = true;
  EXPECT_EQ(slot("Second", 0x22), -1);
  EXPECT_EQ(table_->used, 1u);
  EXPECT_EQ(slot("First", 0x11), 5000);  // a known name needs no number
  exhausted_ = false;
  EXPECT_EQ(slot("Second", 0x22), 7000);
  EXPECT_EQ(table_->used, 2u);
  EXPECT_EQ(table_->lowest, 5000u);
  EXPECT_EQ(lf::arena_check(lf::cache_header->arena), nullptr);
}

}  // namespace
