// Memory that large operations take: room in a budget shared with others, what strings cost on
// the heap, and handing memory that they freed back to the system once they are over.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanto {

// Room for the memory one piece of work holds (a request's body and what is made of it), in a
// budget shared with other work. May be called from any thread.
class MemoryHold {
 public:
  virtual ~MemoryHold() = default;
  // Takes room for `bytes` more; false, and nothing taken, when the budget cannot hold them.
  virtual bool take(std::uint64_t bytes) = 0;
  // Gives back room taken before, once the memory it stood for is freed.
  virtual void give_back(std::uint64_t bytes) = 0;
};

// A hold with no budget behind it: there is always room.
MemoryHold& unlimited_memory();

// The room one growing piece of work has taken from a hold: counted as it grows, taken in steps
// (not allocation by allocation), given back when the work drops what it built or ends.
class MemoryRoom {
 public:
  explicit MemoryRoom(MemoryHold& hold, std::uint64_t taken = 0)
      : hold_(hold), counted_(taken), taken_(taken) {}
  ~MemoryRoom() { release(); }
  MemoryRoom(const MemoryRoom&) = delete;
  MemoryRoom& operator=(const MemoryRoom&) = delete;

  // Counts `bytes` more and takes room once a step's worth is counted; false when the hold
  // cannot give it (the bytes stay counted: the work should stop and drop what it built).
  bool grow(std::uint64_t bytes);
  // Counts `bytes` less, freed by the work.
  void shrink(std::uint64_t bytes) { counted_ -= std::min(bytes, counted_); }
  // Takes room for all that is counted, and gives back what is taken beyond it.
  bool settle();
  // Gives back all the room taken; nothing is counted any more.
  void release();
  // Hands the room taken over to the caller, who gives it back to the hold itself.
  std::uint64_t keep();

 private:
  static constexpr std::uint64_t kStep = 1 << 20;
  MemoryHold& hold_;
  std::uint64_t counted_;
  std::uint64_t taken_;
};

// What an allocation of `bytes` takes from the allocator, with its bookkeeping and rounding.
constexpr std::size_t allocated_bytes(std::size_t bytes) {
  std::size_t chunk = (bytes + sizeof(std::size_t) + 15) & ~std::size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// The longest text a string keeps inside its own object, without a heap allocation.
inline const std::size_t kInlineTextCapacity = std::string().capacity();

// What a string holds on the heap beyond its own object: nothing for a short one kept inline.
inline std::size_t heap_bytes(const std::string& text) {
  return text.capacity() <= kInlineTextCapacity ? 0 : allocated_bytes(text.capacity() + 1);
}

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
