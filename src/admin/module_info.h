// The module's section of the engine's information page (phpinfo()).
// Engine-facing.
#pragma once

extern "C" {
#include "php.h"
}

namespace lf {

// The information function of the module record: whether the cache is on,
// its version and switches, the memory figures and script counts when this
// process has a segment, then the module's settings.
void lanternforge_module_info(zend_module_entry* module);

}  // namespace lf
