// The kind of package that delivered the program ("DEB"), kept in a small data section of its
// own so tools can read it from the file.
#pragma once

#include <string_view>

namespace orvanto {

std::string_view installer_kind_marker();

}  // namespace orvanto
