#include "cache/thread_holds.h"

#include "base/globals.h"

namespace lf {

RequestHolds* request_holds() {
  if (LF_G(holds) == nullptr) {
    LF_G(holds) = new RequestHolds;
  }
  return LF_G(holds);
}

}  // namespace lf
