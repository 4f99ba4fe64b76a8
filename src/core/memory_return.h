// Hands memory that large operations freed back to the system once they are over.
#pragma once

#include <chrono>

namespace orvanto {

// How long after the last request the free memory goes back: long enough for the reply of the
// operation that asked to be sent and dropped, short enough that nobody sees the peak linger.
inline constexpr std::chrono::milliseconds kMemoryReturnDelay{1500};

// Asks for the allocator's free pages to be returned kMemoryReturnDelay after the last such
// request, on a thread of its own; requests in the meantime are folded into one. Called after
// operations that build and drop many objects (a large index rebuild or offer, the totals of a
// large folder): without it the allocator keeps that memory for the life of the process. Never
// blocks the caller.
void return_memory_soon();

}  // namespace orvanto
