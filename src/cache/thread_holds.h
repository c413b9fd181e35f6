// The request holds of the calling thread (its cache entries for the running
// request), kept in the thread's extension globals. Engine-facing.
#pragma once

#include "cache/request_holds.h"

namespace lf {

// This thread's request holds, made on first use and kept for later requests.
RequestHolds* request_holds();

}  // namespace lf
