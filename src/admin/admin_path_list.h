// The entries of the lanternforge.allowed_admin_path setting. Host-independent.
#pragma once

#include <string>
#include <vector>

namespace lf {

// Splits a ';'-separated list. Every entry runs to the next ';' or to the
// end; the walk stops where the next entry would begin at the end of the
// text, so a trailing ';' adds no entry, while an empty entry between two
// ';' or before a leading ';' is kept (as an empty name). Null or empty
// text gives no entries.
std::vector<std::string> split_admin_path_list(const char* text);

}  // namespace lf
