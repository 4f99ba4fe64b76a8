/*
 * Checks the user-facing text of each application error: a fixed phrase, with any payload appended
 * after a colon and a space.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>

namespace orvanto {
namespace {

// Every kind must format exactly; an empty payload still leaves the colon and trailing space.
TEST(AppError, MessagesCarryTheirPayloadInThePlaceholder) {
  struct Case {
    AppError error;
    std::string message;
  } cases[] = {
      {AppError::config_dir_unavailable(), "Config directory unavailable"},
      {AppError::io(std::string()), "I/O error: "},
      {AppError::config_parse("expected value at line 1 column 1"),
       "Failed to parse config: expected value at line 1 column 1"},
      {AppError::config_serialize("x"), "Failed to serialize config: x"},
      {AppError::invalid_config("y"), "Invalid config value: y"},
      {AppError::storage_not_configured(), "Storage path is not configured"},
      {AppError::storage_path_missing("/p"), "Storage path does not exist: /p"},
      {AppError::dialog_closed(), "Dialog channel closed before completing"},
      {AppError::auto_start("denied"), "Auto-start error: denied"},
      {AppError::file_manager("no parent dir"), "Failed to launch file manager: no parent dir"},
      {AppError::discovery_encode("bad"), "Failed to encode discovery packet: bad"},
      {AppError::http_bind("taken"), "Failed to bind HTTP server: taken"},
      {AppError::unauthorized(), "Unauthorized access"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_app_error(c.error), c.message);
}

TEST(AppError, IoErrorsUseTheSystemText) {
  // An error code built from a standard errc is rendered as the system's message followed by its
  // errno value in parentheses, which is 98 for this code on Linux.
  auto text = fmt_app_error(AppError::io(std::make_error_code(std::errc::address_in_use)));
  EXPECT_EQ(text, "I/O error: Address already in use (os error 98)");
}

}  // namespace
}  // namespace orvanto
