#include "cache/include_path_elements.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Kind = lf::IncludePathElementKind;
using Elements = std::vector<std::pair<std::string, Kind>>;

Elements read_all(const char* include_path) {
  Elements out;
  lf::IncludePathReader reader(include_path);
  lf::IncludePathElement element;
  while (reader.next(&element)) {
    out.emplace_back(std::string(element.text), element.kind);
  }
  return out;
}

TEST(IncludePathReader, SplitsAsTheEnginesSearchDoes) {
  const struct {
    const char* include_path;
    Elements elements;
  } cases[] = {
      {".:/usr/share/php",
       {{".", Kind::current_directory}, {"/usr/share/php", Kind::absolute}}},
      {"/a:.:/b",
       {{"/a", Kind::absolute}, {".", Kind::current_directory}, {"/b", Kind::absolute}}},
      // The search stops at an empty remainder, not at an empty element.
      {"/a:", {{"/a", Kind::absolute}}},
      {"/a::/b", {{"/a", Kind::absolute}, {"", Kind::other}, {"/b", Kind::absolute}}},
      {"", {}},
      // A wrapper's "://" does not split its element; its later ':' does.
      {"phar:///app/lib.phar:/b",
       {{"phar:///app/lib.phar", Kind::other}, {"/b", Kind::absolute}}},
      {"file:///srv/lib", {{"file:///srv/lib", Kind::other}}},
      // A one-letter scheme and "..://" are no wrappers: split at the ':'.
      {"x:///a", {{"x", Kind::other}, {"///a", Kind::absolute}}},
      {"..://a", {{"..", Kind::other}, {"//a", Kind::absolute}}},
      // Only "." itself is the working directory.
      {"./:./lib:lib:..",
       {{"./", Kind::other},
        {"./lib", Kind::other},
        {"lib", Kind::other},
        {"..", Kind::other}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.include_path), c.elements) << c.include_path;
  }
}

TEST(IncludePathReader, NullSettingHasNoElements) {
  lf::IncludePathReader reader(nullptr);
  lf::IncludePathElement element;
  EXPECT_FALSE(reader.next(&element));
}

}  // namespace
