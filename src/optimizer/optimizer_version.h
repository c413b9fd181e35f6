// The version of what the optimizer makes of an op array. Cache blocks carry
// it in their layout word, so that a cache file written by another optimizer
// is refused and its script compiled again. Raised whenever a change to the
// optimizer changes the ops it leaves behind.
#pragma once

#include <cstdint>

namespace lf::opt {

// A test build sets another version, to show that files of one optimizer
// are refused by the other.
#ifdef LF_OPTIMIZER_VERSION
constexpr uint32_t optimizer_version = LF_OPTIMIZER_VERSION;
#else
constexpr uint32_t optimizer_version = 2;
#endif

}  // namespace lf::opt
