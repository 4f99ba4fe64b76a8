/*
 * Embeds the installer kind ("DEB" unless the build defines ORVANTO_INSTALLER_KIND) in its own
 * .orvanto_installer section and returns it as a string_view.
 */
#include "shell/installer_kind.h"

#ifndef ORVANTO_INSTALLER_KIND
#define ORVANTO_INSTALLER_KIND "DEB"
#endif

extern "C" {
// The used attribute keeps the array in the binary even though only this file reads it, and extern
// "C" leaves its symbol name unmangled.
__attribute__((used, section(".orvanto_installer"))) const char orvanto_installer_kind[] =
    ORVANTO_INSTALLER_KIND;
}

namespace orvanto {

std::string_view installer_kind_marker() { return orvanto_installer_kind; }

}  // namespace orvanto
