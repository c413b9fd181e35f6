// The version of what the optimizer makes of an op array. Cache blocks carry
// it in their layout word, so that a cache file written by another optimizer
// is refused and its script compiled again. Raised whenever a change to the
// optimizer changes the ops it leaves behind.
#pragma once

#include <cstdint>

namespace lf::opt {

constexpr uint32_t optimizer_version = 1;

}  // namespace lf::opt
