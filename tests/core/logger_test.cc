#include "core/logger.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orvanto {
namespace {

TEST(Logger, LineFormatIsUtcWithTargetAndCapitalLevel) {
  EXPECT_EQ(format_log_line(1740816902, LogLevel::Info, "app_lib", "HTTP server started on port 8765"),
            "[2025-03-01][08:15:02][app_lib][INFO] HTTP server started on port 8765");
  EXPECT_EQ(format_log_line(0, LogLevel::Warn, "app_lib::peers", "x"),
            "[1970-01-01][00:00:00][app_lib::peers][WARN] x");
  EXPECT_EQ(format_log_line(0, LogLevel::Error, "t", ""), "[1970-01-01][00:00:00][t][ERROR] ");
}

}  // namespace
}  // namespace orvanto
