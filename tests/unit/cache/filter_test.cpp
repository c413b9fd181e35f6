/*
 * Checks script-path filters from the setting's text to the verdict on a name. A setting is parsed
 * into a linked list of patterns, a matcher compares one pattern with one string, and the verdict
 * combines the matches of the whole list. Most cases sit in tables whose loops build a fresh list
 * per row, check it and free it. The checks are EXPECTs, so a failed row still reaches its free
 * and the remaining rows still run.
 */
#include "cache/filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Walks the list from its head, so the result shows the order of the nodes. A null list, which is
// what a setting without patterns yields, gives an empty vector.
std::vector<std::string> patterns_of(const lf::FilterPattern* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) {
    // The leading '!' of an exclusion is still part of the stored text, so the expected values
    // spell it out.
    out.emplace_back(list->pattern);
  }
  return out;
}

// The last pattern of the value becomes the head of the list: "  a   b  c " gives c, b, a, and
// runs of spaces produce no empty nodes.
TEST(ParseFilter, SplitsOnSpacesOnlyAndKeepsNodesInReverse) {
  const struct {
    const char* value;
    std::vector<std::string> nodes;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"*.php", {"*.php"}},
      {"*.php !*/test/*", {"!*/test/*", "*.php"}},
      {"  a   b  c ", {"c", "b", "a"}},
      {"a\tb c", {"c", "a\tb"}},  // a tab belongs to the pattern
  };
  for (const auto& c : cases) {
    lf::FilterPattern* list = lf::parse_filter(c.value);
    EXPECT_EQ(patterns_of(list), c.nodes) << '"' << c.value << '"';
    // For the rows without patterns this passes null, which the function must accept.
    lf::free_filter_list(list);
  }
}

// Patterns that can never match are left out and reported with the reason;
// the others are kept as they are.
TEST(ParseFilter, PatternsThatCanNeverMatchAreLeftOutAndSaid) {
  const struct {
    const char* value;
    std::vector<std::string> nodes;
    // Each expected text is the pattern, ": " and the reason, as the callback below joins them.
    std::vector<std::string> refused;
  } cases[] = {
      {"[", {}, {"[: a '[' is never closed"}},
      {"[!", {}, {"[!: a '[' is never closed"}},
      {"\\", {}, {"\\: it ends in a '\\' that escapes nothing"}},
      {"*.php [abc !*/t/*", {"!*/t/*", "*.php"}, {"[abc: a '[' is never closed"}},
      {"[\\]", {}, {"[\\]: a '[' is never closed"}},  // the ']' is escaped
      {"[]] [\\]] [a-] x\\y *.[ch]", {"*.[ch]", "x\\y", "[a-]", "[\\]]", "[]]"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> refused;
    // The callback captures nothing and reaches the vector through the context pointer passed as
    // the last argument.
    lf::FilterPattern* list = lf::parse_filter(
        c.value,
        [](const char* pattern, const char* why, void* context) {
          static_cast<std::vector<std::string>*>(context)->push_back(std::string(pattern) + ": " +
                                                                     why);
        },
        &refused);
    EXPECT_EQ(patterns_of(list), c.nodes) << '"' << c.value << '"';
    EXPECT_EQ(refused, c.refused) << '"' << c.value << '"';
    lf::free_filter_list(list);
  }
}

TEST(ParseFilter, LeavesTheValueUnchanged) {
  // A writable array rather than a literal, so that a parser cutting the string in place would
  // show up as a changed value.
  char value[] = "a b";
  lf::FilterPattern* list = lf::parse_filter(value);
  EXPECT_STREQ(value, "a b");
  lf::free_filter_list(list);
}

// The pattern has to consume the entire string: "ab" fails on "abc" because a character is left
// over.
TEST(PatternMatch, FollowsShellRulesOverTheWholeString) {
  const struct {
    const char* pattern;
    const char* string;
    bool matches;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"*.php", "lib/a.php", true},
      {"*.php", "C:\\www\\a.php", true},  // '*' crosses '/' and '\'
      {"*.php", "A.PHP", false},          // case-sensitive
      {"*.php", ".php", true},
      {"*.php", "a.php.bak", false},
      {"**x", "abx", true},  // a run of '*' is one
      {"a*", "a", true},
      {"*", "", true},
      {"*x", "", false},
      {"?", "/", true},
      {"?", "\\", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"\\*", "*", true},  // escaped '*'
      {"\\*", "a", false},
      {"a\\\\b", "a\\b", true},  // a backslash written twice
      {"a\\b", "ab", true},      // '\' escapes an ordinary character too
      {"a\\b", "a\\b", false},
      {"a\\", "a\\", true},  // '\' at the very end stands for itself
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]x", "x", false},
      {"[]x", "]x", false},
      {"[!]x", "qx", true},
      {"[!]x", "x", false},
      {"[abc", "a", false},  // unclosed class matches nothing
      {"[abc", "[abc", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[\\]]", "]", true},
      {"[a\\-c]", "b", false},  // escaped '-' is a member, not a range
      {"[a\\-c]", "-", true},
      {"[\x80-\xff]", "\xc3", true},  // ranges compare unsigned bytes
      {"*/test/*", "lib/test/a.php", true},
      {"*/test/*", "lib/tests/a.php", false},
  };
  for (const auto& c : cases) {
    // Zero means a match here, the reverse of filter_allows, which returns 1 for an allowed name.
    EXPECT_EQ(lf::pattern_match(c.pattern, c.string), c.matches ? 0 : 1)
        << "pattern \"" << c.pattern << "\" string \"" << c.string << '"';
  }
}

TEST(MatchClass, ReturnsThePositionBehindTheClass) {
  // The text starts just behind the '[', which the caller has already consumed.
  const char* klass = "a-c]rest";
  EXPECT_STREQ(lf::match_class(klass, 'b'), "rest");
  EXPECT_EQ(lf::match_class(klass, 'z'), nullptr);
  // 'a' is a member, but membership alone is not enough: without a closing ']' there is no
  // position to return.
  EXPECT_EQ(lf::match_class("a-", 'a'), nullptr);    // ends inside the class
  EXPECT_EQ(lf::match_class("a-\\", 'a'), nullptr);  // escaped end is zero
}

TEST(FilterAllows, CombinesPositiveAndNegativePatterns) {
  const struct {
    const char* setting;
    const char* name;
    bool allowed;
  } cases[] = {
      {"", "anything.inc", true},
      {"*.php !*/test/*", "lib/a.php", true},
      {"*.php !*/test/*", "lib/test/a.php", false},
      {"*.php !*/test/*", "a.inc", false},
      {"!*.inc", "a.php", true},
      {"!*.inc", "lib/b.inc", false},
      {"!*.inc", "noext", true},
      {"*.php *.inc", "x.inc", true},
      {"*.php *.inc", "x.txt", false},
      {"!a* a*", "abc", false},  // an exclusion wins over a match
  };
  for (const auto& c : cases) {
    // The empty setting yields a null list, and the check below expects that to allow the name.
    lf::FilterPattern* list = lf::parse_filter(c.setting);
    EXPECT_EQ(lf::filter_allows(list, c.name), c.allowed ? 1 : 0)
        << "setting \"" << c.setting << "\" name \"" << c.name << '"';
    lf::free_filter_list(list);
  }
}

}  // namespace
