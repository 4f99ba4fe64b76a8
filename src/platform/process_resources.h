// The process's own resources: the open-files limit and the memory the allocator keeps.
#pragma once

#include <cstdint>
#include <optional>

namespace orvanto::platform {

// Raises the soft limit on open files to the hard limit. Gives the soft limit now in force;
// nothing when it cannot be read.
std::optional<std::uint64_t> raise_open_files_limit();
// The soft limit on open files that the program started with, before raise_open_files_limit
// raised it; nothing when it was never raised. The programs that the program starts get it back
// (process.h): the raised limit is often 524 288, and a program that uses select() breaks on
// descriptors past 1024.
std::optional<std::uint64_t> starting_open_files_limit();

// Has the allocator take blocks of 4 MiB and more straight from the system and give them
// straight back when they are freed: request bodies, replies and the tables of large offers.
// Left to itself, the allocator raises that size after each large block freed (up to 32 MiB)
// and then keeps such blocks inside its heaps, where freed ones hold their memory until the
// next release_free_memory; a burst of large offers then took twice its budget.
void return_large_blocks_at_once();

// Hands the pages the allocator holds free back to the system. Worth it after an operation
// that built and dropped a large amount of small objects (a big offer, an index rebuild): the
// allocator otherwise keeps them for the life of the process. It walks the whole heap (about
// 0.2 s for 450 MB of small blocks) and allocations from the part being walked wait meanwhile,
// so it is for the rare large operation, not for every request.
void release_free_memory();

}  // namespace orvanto::platform
