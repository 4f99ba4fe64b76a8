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

// Hands the pages the allocator holds free back to the system. Worth it after an operation
// that built and dropped a large amount of small objects (a big offer, an index rebuild): the
// allocator otherwise keeps them for the life of the process. It walks the whole heap (about
// 0.2 s for 450 MB of small blocks) and allocations from the part being walked wait meanwhile,
// so it is for the rare large operation, not for every request.
void release_free_memory();

}  // namespace orvanto::platform
