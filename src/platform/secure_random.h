// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvanto::platform {

// Fills the buffer with cryptographically strong random bytes. Never fails: it retries
// interrupted calls and aborts the process if the kernel cannot give randomness at all.
void fill_secure_random(std::span<std::uint8_t> buffer);

}  // namespace orvanto::platform
