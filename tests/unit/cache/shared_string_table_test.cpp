/*
 * Checks a table that keeps one record per distinct string in a bounded region of the cache's
 * arena. The fixture sets up a cache before each test and tears it down after, and holds the
 * directory lock around each lookup and each check. A callback defined here fills the records and
 * counts its own runs, so a string found again can be told from one written a second time.
 */
#include "cache/shared_string_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>

#include "cache/cache_header.h"
#include "cache/directory_lock.h"
#include "shm/allocator.h"

namespace {

// Records as the engine lays them out in spirit: a header, then the bytes.
constexpr uint32_t header_bytes = 24;

// Takes 16 of the 24 header bytes; the string's bytes start at offset 24, past the end of this
// struct.
struct Record {
  uint64_t hash;
  uint32_t length;
  uint32_t writes;  // how often `write` filled this record
};

// Raises `writes` instead of setting it, so the count is right only if the record's memory arrives
// zeroed. It writes no '\0' after the bytes either, though the first test expects one there.
void write_record(void* memory, const char* bytes, uint32_t length, uint64_t hash,
                  void*) {
  auto* record = static_cast<Record*>(memory);
  record->hash = hash;
  record->length = length;
  ++record->writes;
  std::memcpy(static_cast<char*>(memory) + header_bytes, bytes, length);
}

std::string text_of(const void* record) {
  const auto* r = static_cast<const Record*>(record);
  return {static_cast<const char*>(record) + header_bytes, r->length};
}

class SharedStringTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from using one name.
    name_ = "/tmp/lanternforge.unit-strings." + std::to_string(getpid());
    ASSERT_EQ(lf::cache_setup(name_.c_str(), 4 << 20), 0);
  }
  void TearDown() override { lf::cache_teardown(); }

  lf::SharedStringTable* make(uint32_t byte_limit) {
    return lf::shared_string_table_create(lf::cache_header->arena, byte_limit,
                                          header_bytes);
  }

  // Returns the string's record, or null when the table refuses it. The lock is held for this one
  // call only, so callers need not take it.
  void* intern(lf::SharedStringTable* table, const std::string& s, uint64_t hash) {
    lf::DirectoryLock lock;
    return lf::shared_string(table, lf::cache_header->arena, s.data(),
                             static_cast<uint32_t>(s.size()), hash, write_record,
                             nullptr);
  }

  const char* check(const lf::SharedStringTable* table) {
    lf::DirectoryLock lock;
    return lf::shared_string_table_check(table, lf::cache_header->arena);
  }

  std::string name_;
};

// One record per distinct string, the same every time; equal hashes are
// told apart by the bytes, a prefix is another string; strings beyond the
// length limit are refused.
TEST_F(SharedStringTableTest, EachDistinctStringHasOneRecord) {
  lf::SharedStringTable* table = make(1 << 20);
  ASSERT_NE(table, nullptr);
  struct Case {
    std::string text;
    uint64_t hash;
  };
  // The first three share a hash: "setName" differs from "getName" only in its bytes, "getNam"
  // only in its length. The empty string is a valid entry, and 128 bytes is the longest accepted,
  // as the refusal of 129 below shows.
  const Case cases[] = {
      {"getName", 0x8000000000000011}, {"setName", 0x8000000000000011},
      {"getNam", 0x8000000000000011},  {"", 0x8000000000000001},
      {"x", 0x8000000000000002},       {std::string(128, 'a'), 0x8000000000000003}};
  void* first[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    first[i] = intern(table, cases[i].text, cases[i].hash);
    ASSERT_NE(first[i], nullptr) << i;
    EXPECT_EQ(text_of(first[i]), cases[i].text);
    // Record starts with a uint64_t, so its address must be a multiple of 8.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first[i]) % 8, 0u);
    EXPECT_EQ(static_cast<const char*>(first[i])[header_bytes + cases[i].text.size()],
              '\0');
  }
  // A second lookup must give the same address without running the callback again, hence a count
  // still at 1.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(intern(table, cases[i].text, cases[i].hash), first[i]) << i;
    EXPECT_EQ(static_cast<Record*>(first[i])->writes, 1u) << i;
  }
  EXPECT_EQ(intern(table, std::string(129, 'a'), 0x8000000000000004), nullptr);
  for (void* record : first) {
    EXPECT_TRUE(lf::in_shared_string_region(table, lf::cache_header->arena, record));
  }
  // The table's own address and the arena's start lie outside the string region, though both
  // belong to the same arena.
  EXPECT_FALSE(lf::in_shared_string_region(table, lf::cache_header->arena, table));
  EXPECT_FALSE(lf::in_shared_string_region(table, lf::cache_header->arena,
                                           lf::cache_header->arena));
  EXPECT_EQ(check(table), nullptr);
  EXPECT_EQ(lf::arena_check(lf::cache_header->arena), nullptr);
}

// Many strings: the place array grows (twice) and every string keeps its
// record through the growth; the region fills up, after which new strings
// are refused while known ones are still found.
TEST_F(SharedStringTableTest, GrowsAndStopsAtItsLimitKeepingWhatItHas) {
  const uint32_t limit = 512u << 10;
  lf::SharedStringTable* table = make(limit);
  ASSERT_NE(table, nullptr);
  std::mt19937_64 random(7);
  std::unordered_map<std::string, void*> seen;
  std::vector<std::string> order;
  size_t refused_at = 0;
  // Starts at 1 so that refused_at == 0 can mean "not refused yet". The strings have at most 5 + 5
  // + 23 = 33 bytes, far below the length limit, so a null here comes from a full region.
  for (size_t i = 1; i < 200000 && refused_at == 0; ++i) {
    std::string s =
        "name_" + std::to_string(random() % 100000) + std::string(random() % 24, 'z');
    const uint64_t hash = std::hash<std::string>{}(s) | 0x8000000000000000;
    void* record = intern(table, s, hash);
    if (record == nullptr) {
      refused_at = i;
      break;
    }
    // emplace leaves an existing entry alone, so for a repeated string this compares the new
    // answer with the record first handed out.
    auto [it, fresh] = seen.emplace(s, record);
    EXPECT_EQ(it->second, record) << s;
    if (fresh) {
      order.push_back(s);
    }
  }
  ASSERT_GT(refused_at, 0u) << "the limit was never reached";
  EXPECT_GT(seen.size(), 8192u) << "the place array never had to grow twice";
  for (const std::string& s : order) {
    const uint64_t hash = std::hash<std::string>{}(s) | 0x8000000000000000;
    ASSERT_EQ(intern(table, s, hash), seen[s]) << s;
  }
  EXPECT_EQ(check(table), nullptr);
  EXPECT_EQ(lf::arena_check(lf::cache_header->arena), nullptr);
}

// A region too small for one string refuses everything and breaks nothing.
TEST_F(SharedStringTableTest, ATableWithoutRoomRefusesStrings) {
  // 16 bytes cannot hold even the 24-byte header, yet creating the table still succeeds; only the
  // strings are refused.
  lf::SharedStringTable* table = make(16);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(intern(table, "getName", 0x8000000000000011), nullptr);
  EXPECT_EQ(check(table), nullptr);
}

}  // namespace
