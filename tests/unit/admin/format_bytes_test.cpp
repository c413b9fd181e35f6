/*
 * Checks that numbers are written with a comma between groups of three digits, and that a last
 * argument of 1 appends " Bytes".
 */
#include "admin/format_bytes.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(FormatBytes, GroupsDigitsInThreesWithOrWithoutTheUnit) {
  struct Case {
    uint32_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},           {7, "7"},
      {999, "999"},       {1000, "1,000"},
      {12345, "12,345"},  {999999, "999,999"},
      {1000000, "1,000,000"}, {33554432, "33,554,432"},
      {4294967295u, "4,294,967,295"},
  };
  for (const Case& c : cases) {
    // The longest text here, "4,294,967,295 Bytes", has 19 characters, so the buffer needs at
    // least 20 with the terminator.
    char buffer[lf::format_bytes_buffer_size];
    lf::format_bytes(buffer, c.value, 0);
    EXPECT_EQ(std::string(buffer), c.text) << c.value;
    lf::format_bytes(buffer, c.value, 1);
    EXPECT_EQ(std::string(buffer), std::string(c.text) + " Bytes") << c.value;
  }
}

}  // namespace
