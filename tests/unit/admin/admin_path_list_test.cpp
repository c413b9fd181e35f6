/*
 * Checks, through a table of texts, that each ';' ends one entry and that text after the last ';'
 * adds one more only when it is not empty, so "/a;/b;;" gives three entries.
 */
#include "admin/admin_path_list.h"

#include <gtest/gtest.h>

namespace {

using Entries = std::vector<std::string>;

TEST(AdminPathList, SplitsOnSemicolonsKeepingEmptyEntriesButNoTrailingOne) {
  struct Case {
    const char* text;
    Entries entries;
  };
  const Case cases[] = {
      {"", {}},
      {"/srv/admin", {"/srv/admin"}},
      {"/a;/b", {"/a", "/b"}},
      {"/a;", {"/a"}},              // a trailing ';' adds nothing
      {"/a;;/b", {"/a", "", "/b"}},  // an empty entry between two
      {";/a", {"", "/a"}},           // before a leading ';'
      {";", {""}},
      {";;", {"", ""}},
      {"/a;/b;;", {"/a", "/b", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lf::split_admin_path_list(c.text), c.entries) << '"' << c.text << '"';
  }
  // A null pointer gives an empty list, as "" does.
  EXPECT_EQ(lf::split_admin_path_list(nullptr), Entries{});
}

}  // namespace
