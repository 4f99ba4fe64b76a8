// The two tray pictures compiled into the program (72 x 72 RGBA PNG): the normal one with a blue
// folder, the error one with a red folder. Drawn by icons/draw_tray_icons.py.
#pragma once

#include <string_view>

namespace orvanto {

std::string_view tray_icon_normal_png();
std::string_view tray_icon_error_png();

}  // namespace orvanto
