/*
 * Allocates the zeroed map with calloc, hence the matching free.
 */
#include "restore/block_units.h"

#include <cstdlib>

namespace lf {

void BlockUnits::FreeBits::operator()(uint64_t* bits) const { std::free(bits); }

// 4096 bytes are 512 units: 9 words per array.
BlockUnits::BlockUnits(size_t size)
    : size_(size),
      words_((size + 7) / 8 / 64 + 1),
      bits_(static_cast<uint64_t*>(std::calloc(2 * words_, sizeof(uint64_t)))) {}

}  // namespace lf
