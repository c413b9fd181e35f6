#include "store/class_name_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ClassNameShape, TellsQualifiedClassNamesFromOtherStrings) {
  struct Case {
    std::string text;
    bool flagged;
  };
  const Case cases[] = {
      {"Bench\\App\\Support\\AbstractEntity", true},
      {"\\Symfony\\Component\\Yaml\\Yaml", true},
      {"App\\_Internal\\Käse", true},
      {"App\\Models\\\xC3\x9C" "ber", true},  // a non-ASCII first letter
      {"App\\V2\\Model9", true},
      // The compiler's lower-cased lookup key of a class name.
      {"bench\\app\\support\\abstractentity", false},
      // Namespaced function names, as INIT_NS_FCALL_BY_NAME spells them.
      {"Bench\\App\\Module00\\in_array", false},
      {"Bench\\App\\Support\\array_sum", false},
      {"Bench\\App\\Support\\_helper", false},
      // Not names at all.
      {"PlainClass", false},
      {"", false},
      {"\\", false},
      {"App\\", false},
      {"App\\\\Double", false},
      {"\\\\App\\Lead", false},
      {"App\\9Digit", false},
      {"App\\Has Space", false},
      {"C:\\Windows\\System32", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lf::looks_like_qualified_class_name(c.text.data(), c.text.size()), c.flagged)
        << c.text;
  }
}

}  // namespace
