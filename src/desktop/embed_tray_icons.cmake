# Writes the tray pictures as byte arrays into one C++ source: cmake -DOUTPUT=... -DNORMAL=... -DERROR=... -P
function(png_array name file out)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${out} "constexpr char ${name}[${size}] = {${bytes}};\n" PARENT_SCOPE)
endfunction()
png_array(kNormal "${NORMAL}" normal)
png_array(kError "${ERROR}" error)
file(WRITE "${OUTPUT}" "// Generated from icons/tray-normal.png and icons/tray-error.png; do not edit.
#include \"desktop/tray_icons.h\"

namespace orvanto {
namespace {
${normal}${error}}  // namespace

std::string_view tray_icon_normal_png() { return {kNormal, sizeof kNormal}; }
std::string_view tray_icon_error_png() { return {kError, sizeof kError}; }

}  // namespace orvanto
")
