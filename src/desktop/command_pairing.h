// How a phone reaches this PC: get_local_info for the dashboard, get_pairing_qr for the code
// the phone scans.
#pragma once

#include <string>

#include "desktop/commands.h"

namespace orvanto {

// A QR symbol as rows of modules, true for dark.
struct QrModules {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // size * size, row by row
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The edge of one module in pixels: the smallest that makes the image (with a quiet zone of
// four modules on each side) at least 220 pixels wide.
[[nodiscard]] int qr_module_pixels(int size);

// The symbol as an SVG document: white background, black modules, crisp edges.
[[nodiscard]] std::string qr_svg(const QrModules& symbol);

// The payload encoded at error-correction level L (never raised), in the smallest version that
// holds it; the encoder's error text when it does not fit.
[[nodiscard]] Result<QrModules, std::string> encode_qr(const std::string& payload);

Task<CommandReply> get_local_info_command(App& app, CommandArgs args);
Task<CommandReply> get_pairing_qr_command(App& app, CommandArgs args);

}  // namespace orvanto
