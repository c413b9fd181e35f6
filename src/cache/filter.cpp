/*
 * Turns a space-separated setting into a linked list of shell-style patterns and decides by that
 * list whether a name passes. parse_filter keeps the patterns in which pattern_fault finds nothing
 * wrong, filter_allows walks them, and pattern_match compares one with the name, handing each '['
 * to match_class. pattern_fault and match_class each scan the class syntax on their own, so a
 * change to it belongs in both.
 */
#include "cache/filter.h"

#include <cstdlib>
#include <cstring>

namespace lf {

const char* pattern_fault(const char* pattern) {
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p == '\\') {
      if (p[1] == '\0') {
        return "it ends in a '\\' that escapes nothing";
      }
      // Steps over the escaped character, so the bracket in "\[" opens no class.
      ++p;
    } else if (*p == '[') {
      // The class's end as match_class finds it: a leading negation, escaped
      // characters and ranges inside; none means the class never closes.
      const char* k = p + 1;
      if (*k == '!' || *k == '^') {
        ++k;
      }
      while (*k != ']') {
        if (*k == '\\') {
          ++k;
        }
        // Tested after the escape step: a '\' that ends the text leaves k on the terminating zero,
        // which must not be stepped over.
        if (*k == '\0') {
          return "a '[' is never closed";
        }
        ++k;
      }
      p = k;
    }
  }
  return nullptr;
}

FilterPattern* parse_filter(const char* value,
                            void (*refused)(const char* pattern, const char* why, void* context),
                            void* context) {
  FilterPattern* head = nullptr;
  const char* p = value;
  while (*p != '\0') {
    while (*p == ' ') {
      ++p;
    }
    if (*p == '\0') {
      break;
    }
    const char* start = p;
    while (*p != '\0' && *p != ' ') {
      ++p;
    }
    const size_t length = static_cast<size_t>(p - start);
    auto* node = static_cast<FilterPattern*>(std::malloc(sizeof(FilterPattern)));
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (node == nullptr || text == nullptr) {
      std::free(node);
      std::free(text);
      break;  // out of process memory: keep the patterns read so far
    }
    std::memcpy(text, start, length);
    text[length] = '\0';
    if (const char* why = pattern_fault(text)) {
      // `text` is freed right after this call, so the callback has to copy what it wants to keep.
      if (refused != nullptr) {
        refused(text, why, context);
      }
      std::free(node);
      std::free(text);
      continue;
    }
    node->pattern = text;
    // Prepending reverses the order, which is harmless because the result of filter_allows does
    // not depend on it.
    node->next = head;
    head = node;
  }
  return head;
}

void free_filter_list(FilterPattern* list) {
  while (list != nullptr) {
    FilterPattern* next = list->next;
    std::free(list->pattern);
    std::free(list);
    list = next;
  }
}

int filter_allows(const FilterPattern* list, const char* name) {
  if (list == nullptr) {
    return 1;
  }
  bool has_positive = false;
  bool positive_matched = false;
  for (const FilterPattern* node = list; node != nullptr; node = node->next) {
    const char* pattern = node->pattern;
    if (pattern[0] == '!') {
      if (pattern_match(pattern + 1, name) == 0) {
        return 0;
      }
    } else {
      has_positive = true;
      if (!positive_matched && pattern_match(pattern, name) == 0) {
        positive_matched = true;
      }
    }
  }
  return (!has_positive || positive_matched) ? 1 : 0;
}

const char* match_class(const char* klass, char c) {
  // Compared as unsigned, so that bytes from 0x80 up sort above ASCII in ranges even where char is
  // signed.
  const auto uc = static_cast<unsigned char>(c);
  bool negated = false;
  if (*klass == '!' || *klass == '^') {
    negated = true;
    ++klass;
  }
  bool matched = false;
  while (*klass != ']') {
    unsigned char first = static_cast<unsigned char>(*klass);
    if (first == '\\') {
      ++klass;
      first = static_cast<unsigned char>(*klass);
    }
    if (first == '\0') {
      return nullptr;
    }
    ++klass;
    // A '-' right before the ']' is no range: "[a-]" matches 'a' or '-'.
    if (klass[0] == '-' && klass[1] != '\0' && klass[1] != ']') {
      ++klass;
      unsigned char last = static_cast<unsigned char>(*klass);
      if (last == '\\') {
        ++klass;
        last = static_cast<unsigned char>(*klass);
      }
      if (last == '\0') {
        return nullptr;
      }
      ++klass;
      // The loop goes on after a match because the caller needs the position behind the ']'. A
      // reversed range such as "[z-a]" matches nothing.
      if (uc >= first && uc <= last) {
        matched = true;
      }
    } else if (uc == first) {
      matched = true;
    }
  }
  // klass points at the closing ']'.
  return matched != negated ? klass + 1 : nullptr;
}

int pattern_match(const char* pattern, const char* string) {
  for (;;) {
    switch (*pattern) {
      case '\0':
        return *string == '\0' ? 0 : 1;
      case '?':
        if (*string == '\0') {
          return 1;
        }
        ++pattern;
        ++string;
        break;
      case '*':
        while (*pattern == '*') {
          ++pattern;
        }
        if (*pattern == '\0') {
          return 0;
        }
        if (*string == '\0') {
          return 1;
        }
        // Tries the rest of the pattern at each position: for "*.php" and "a.b.php", ".php" fails
        // at 0 to 2 and matches at 3.
        for (; *string != '\0'; ++string) {
          if (pattern_match(pattern, string) == 0) {
            return 0;
          }
        }
        return 1;
      case '[': {
        if (*string == '\0') {
          return 1;
        }
        const char* after = match_class(pattern + 1, *string);
        if (after == nullptr) {
          return 1;
        }
        pattern = after;
        ++string;
        break;
      }
      case '\\':
        // A '\' at the very end stands for itself.
        if (pattern[1] != '\0') {
          ++pattern;
        }
        [[fallthrough]];
      default:
        if (*pattern != *string) {
          return 1;
        }
        ++pattern;
        ++string;
        break;
    }
  }
}

}  // namespace lf
