/*
 * Renders AppError values as text. io_error_text turns an error code into the system message,
 * adding the number for OS codes. fmt_app_error maps each Kind to a fixed English message,
 * appending the payload where that kind carries one.
 */
#include "core/app_error.h"

#include <fmt/format.h>

namespace orvanto {

AppError AppError::io(const std::error_code& error) { return {Kind::Io, io_error_text(error)}; }

std::string io_error_text(const std::error_code& error) {
  // Codes from other categories, such as stream or future errors, return just their message
  // without an os error number.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

std::string fmt_app_error(const AppError& error) {
  const std::string& p = error.payload();
  switch (error.kind()) {
    case AppError::Kind::ConfigDirUnavailable: return "Config directory unavailable";
    case AppError::Kind::Io: return "I/O error: " + p;
    case AppError::Kind::ConfigParse: return "Failed to parse config: " + p;
    case AppError::Kind::ConfigSerialize: return "Failed to serialize config: " + p;
    case AppError::Kind::InvalidConfig: return "Invalid config value: " + p;
    case AppError::Kind::StorageNotConfigured: return "Storage path is not configured";
    case AppError::Kind::StoragePathMissing: return "Storage path does not exist: " + p;
    case AppError::Kind::DialogClosed: return "Dialog channel closed before completing";
    case AppError::Kind::AutoStart: return "Auto-start error: " + p;
    case AppError::Kind::FileManager: return "Failed to launch file manager: " + p;
    case AppError::Kind::DiscoveryEncode: return "Failed to encode discovery packet: " + p;
    case AppError::Kind::HttpBind: return "Failed to bind HTTP server: " + p;
    case AppError::Kind::Unauthorized: return "Unauthorized access";
  }
  // Reached only for a Kind value outside the listed enumerators, which falls back to the Io
  // wording.
  return "I/O error: " + p;
}

}  // namespace orvanto
