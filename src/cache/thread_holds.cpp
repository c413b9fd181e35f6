/*
 * Allocates the thread's holds unconditionally; request_holds() calls it only on null.
 */
#include "cache/thread_holds.h"

#include "base/globals.h"

namespace lf {

RequestHolds* make_request_holds() {
  LF_G(holds) = new RequestHolds;
  return LF_G(holds);
}

}  // namespace lf
