// Fuzzes the discovery packet reader: a payload is refused with a positioned error, or read into
// a packet that writes back to a payload which reads back to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lan/discovery_packet.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto packet = orvanto::deserialize_discovery_packet(payload);
  if (!packet) {
    check(packet.error().line >= 1 && packet.error().column <= size);
    (void)packet.error().text_with_path();
    return 0;
  }
  auto written = orvanto::serialize_discovery_packet(*packet);
  check(written.ok());
  auto again = orvanto::deserialize_discovery_packet(*written);
  check(again.ok() && *again == *packet);
  return 0;
}
