// The engine's path resolution for include_once and require_once, taken
// from its own realpath cache when it holds the path. Engine-facing.
//
// An absolute path whose last element is a name is resolved by the engine
// through one lookup of its realpath cache under the whole path, after
// copying and scanning the path; this does that lookup directly (same cache,
// same expiry) and leaves every other path to the engine.
#pragma once

extern "C" {
#include "php.h"
}

namespace lf {

void install_resolve_path();
void remove_resolve_path();

}  // namespace lf
