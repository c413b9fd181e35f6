// The request holds of the calling thread (its cache entries for the running
// request), kept in the thread's extension globals. Engine-facing.
#pragma once

#include "cache/request_holds.h"
#include "base/globals.h"

namespace lf {

RequestHolds* make_request_holds();

// This thread's request holds, made on first use and kept for later requests.
inline RequestHolds* request_holds() {
  RequestHolds* holds = LF_G(holds);
  return holds != nullptr ? holds : make_request_holds();
}

}  // namespace lf
