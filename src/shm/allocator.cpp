/*
 * Splits one span of shared memory into blocks, hands them out and takes them back. arena_init
 * makes a single free block; arena_alloc_unlocked takes the smallest free block that fits and cuts
 * off the rest, and arena_free_unlocked puts a block back in address order and joins it to free
 * neighbours. Both keep the free list, the block sizes and `available` in step, which arena_check
 * tests by walking the heap. The locking forms wrap these in arena_lock and arena_unlock.
 */
#include "shm/allocator.h"

#include "base/log.h"

namespace lf {
namespace {

constexpr uint32_t header_size = sizeof(ShmBlock);

constexpr uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

char* arena_bytes(const ShmArena* arena) {
  return reinterpret_cast<char*>(const_cast<ShmArena*>(arena));
}

}  // namespace

void (*halfway_hook)(HalfwaySite) = nullptr;

ShmBlock* block_at(const ShmArena* arena, uint32_t offset) {
  return reinterpret_cast<ShmBlock*>(arena_bytes(arena) + offset);
}

uint32_t offset_of(const ShmArena* arena, const void* p) {
  return static_cast<uint32_t>(static_cast<const char*>(p) - arena_bytes(arena));
}

ShmBlock* block_of(void* p) {
  return reinterpret_cast<ShmBlock*>(static_cast<char*>(p) - header_size);
}

// creator_pid is not written here: create_segment sets it before the call, so clearing the whole
// record here would lose it.
ShmArena* arena_init(void* memory, uint32_t size) {
  auto* arena = static_cast<ShmArena*>(memory);
  arena->size = size;
  arena->base_address = memory;
  // The lock slot sits just past the arena record, the heap just past it.
  const uint64_t lock_slot = align8(sizeof(ShmArena));
  // With a 48-byte arena record the lock slot is at 48 and the first block at align8(52) = 56, so
  // a 4096-byte segment starts with 4040 available.
  const uint64_t first_block = align8(lock_slot + 4);
  arena->lock_slot = arena_bytes(arena) + lock_slot;
  arena->first_block = static_cast<uint32_t>(first_block);
  // published_root in segment.cpp takes a root equal to the arena as not yet published and keeps
  // waiting.
  arena->root = arena;
  arena->damaged = 0;
  arena->available = size - static_cast<uint32_t>(first_block);
  ShmBlock* block = block_at(arena, arena->first_block);
  block->size = arena->available;
  block->next_free = 0;
  arena->free_list = arena->first_block;
  return arena;
}

void* arena_alloc_unlocked(ShmArena* arena, size_t n) {
  // The upper bound on n also keeps align8 from wrapping round for a huge request.
  if (n == 0 || n > arena->size) {
    return nullptr;
  }
  // A request for 20 bytes becomes 24 after rounding and 32 with the header.
  const uint64_t needed = align8(n) + header_size;
  // `available` is a total over scattered blocks, so passing this test does not mean that one
  // block fits.
  if (needed > arena->available) {
    return nullptr;
  }
  const auto need = static_cast<uint32_t>(needed);

  uint32_t previous = 0;  // offset of the block before `current`, 0 = head
  uint32_t candidate = 0, candidate_previous = 0;
  uint32_t exact = 0, exact_previous = 0;
  for (uint32_t current = arena->free_list; current != 0;
       current = block_at(arena, current)->next_free) {
    const uint32_t size = block_at(arena, current)->size;
    if (size == need) {
      exact = current;
      exact_previous = previous;
      break;
    }
    // The strict comparison keeps the lowest of equally small blocks.
    if (size > need && (candidate == 0 || size < block_at(arena, candidate)->size)) {
      candidate = current;
      candidate_previous = previous;
    }
    previous = current;
  }

  auto relink = [arena](uint32_t before, uint32_t next) {
    if (before == 0) {
      arena->free_list = next;
    } else {
      block_at(arena, before)->next_free = next;
    }
  };

  ShmBlock* taken;
  if (exact != 0) {
    taken = block_at(arena, exact);
    relink(exact_previous, taken->next_free);
  } else if (candidate != 0) {
    taken = block_at(arena, candidate);
    // Sizes and `need` are multiples of 8, so the rest has at least 8 bytes, enough for its header
    // even without a payload: 40 split for 32 leaves 8.
    const uint32_t rest_offset = candidate + need;
    ShmBlock* rest = block_at(arena, rest_offset);
    rest->size = taken->size - need;
    rest->next_free = taken->next_free;
    relink(candidate_previous, rest_offset);
    // The list already links the rest while taken->size still spans it, so a walk by sizes steps
    // over the rest and arena_check reports a link that is not a block boundary.
    if (halfway_hook != nullptr) {
      halfway_hook(HalfwaySite::alloc_split);
    }
    taken->size = need;
  } else {
    return nullptr;
  }
  taken->next_free = 0;
  arena->available -= need;
  return reinterpret_cast<char*>(taken) + header_size;
}

void arena_free_unlocked(ShmArena* arena, void* p) {
  if (p == nullptr) {
    return;
  }
  const char* bytes = static_cast<const char*>(p);
  const char* start = arena_bytes(arena);
  if (bytes < start + arena->first_block + header_size || bytes >= start + arena->size) {
    return;
  }
  const uint32_t offset = offset_of(arena, bytes) - header_size;
  ShmBlock* block = block_at(arena, offset);
  if (offset % 8 != 0 || block->size < header_size || block->size % 8 != 0 ||
      uint64_t{offset} + block->size > arena->size) {
    return;
  }
  // Saved now because a merge with the block above enlarges block->size, and that block's bytes
  // are already in `available`.
  const uint32_t released = block->size;

  // The last free block below the block, and the first one above it.
  uint32_t predecessor = 0;
  uint32_t successor = arena->free_list;
  while (successor != 0 && successor < offset) {
    predecessor = successor;
    successor = block_at(arena, successor)->next_free;
  }
  // A block that is free already (or lies inside a free one) would link the
  // free list into a cycle: the next allocation would walk it for ever.
  if (successor == offset ||
      (predecessor != 0 && uint64_t{predecessor} + block_at(arena, predecessor)->size > offset)) {
    log_debug("LANTERNFORGE: a shared-memory block at offset %u was released twice; the second "
              "release is ignored\n",
              offset);
    return;
  }
  block->next_free = 0;

  // before->next_free already names the successor, so only the size has to grow. Blocks at 56 (32
  // bytes) and 88 (24 bytes) become one of 56 bytes ending at 112.
  if (predecessor != 0 && predecessor + block_at(arena, predecessor)->size == offset) {
    ShmBlock* before = block_at(arena, predecessor);
    before->size += block->size;
    // `available` has not been raised yet, so at this point it disagrees with the free list's sum.
    if (halfway_hook != nullptr) {
      halfway_hook(HalfwaySite::free_merge);
    }
    if (successor != 0 && offset + block->size == successor) {
      ShmBlock* after = block_at(arena, successor);
      before->size += after->size;
      before->next_free = after->next_free;
    }
  } else {
    if (successor != 0 && offset + block->size == successor) {
      ShmBlock* after = block_at(arena, successor);
      block->size += after->size;
      block->next_free = after->next_free;
    } else {
      block->next_free = successor;
    }
    if (predecessor == 0) {
      arena->free_list = offset;
    } else {
      block_at(arena, predecessor)->next_free = offset;
    }
  }
  arena->available += released;
}

void* arena_alloc(ShmArena* arena, size_t n) {
  if (arena_lock(arena, 1) == 0) {
    return nullptr;
  }
  void* p = arena_alloc_unlocked(arena, n);
  arena_unlock(arena);
  return p;
}

void arena_free(ShmArena* arena, void* p) {
  if (arena_lock(arena, 1) == 0) {
    return;
  }
  arena_free_unlocked(arena, p);
  arena_unlock(arena);
}

uint32_t arena_available(ShmArena* arena) {
  if (arena == nullptr || arena_lock(arena, 0) == 0) {
    return 0;
  }
  const uint32_t available = arena->available;
  arena_unlock(arena);
  return available;
}

const char* arena_check(const ShmArena* arena) {
  if (arena->first_block % 8 != 0) {
    return "first block is not 8-byte aligned";
  }
  uint64_t free_sum = 0;
  uint32_t expected_free = arena->free_list;
  bool previous_was_free = false;
  uint64_t offset = arena->first_block;
  while (offset < arena->size) {
    const ShmBlock* block = block_at(arena, static_cast<uint32_t>(offset));
    if (block->size < header_size || block->size % 8 != 0) {
      return "block size is not a multiple of 8 of at least 8";
    }
    if (offset + block->size > arena->size) {
      return "block reaches beyond the segment";
    }
    // Blocks carry no free flag, so a block counts as free only when its offset is the next link
    // due from the list.
    const bool is_free = offset == expected_free;
    if (is_free) {
      if (previous_was_free) {
        return "two free blocks are adjacent";
      }
      if (block->next_free != 0 && block->next_free <= offset) {
        return "free list is not in ascending address order";
      }
      free_sum += block->size;
      expected_free = block->next_free;
    }
    previous_was_free = is_free;
    offset += block->size;
  }
  if (offset != arena->size) {
    return "blocks do not tile the heap to the segment's end";
  }
  if (expected_free != 0) {
    return "free list links a block that is not a block boundary";
  }
  if (free_sum != arena->available) {
    return "available differs from the free list's sum";
  }
  return nullptr;
}

}  // namespace lf
