// The process's own resources: the open-files limit and the memory the allocator keeps.
#pragma once

#include <cstdint>
#include <optional>

namespace orvanto::platform {

// Raises the soft limit on open files to the hard limit. Gives the soft limit now in force;
// nothing when it cannot be read.
std::optional<std::uint64_t> raise_open_files_limit();

// Hands the pages the allocator holds free back to the system. Worth it after an operation
// that built and dropped a large amount of small objects (a big offer, an index rebuild): the
// allocator otherwise keeps them for the life of the process. Takes a few milliseconds.
void release_free_memory();

}  // namespace orvanto::platform
