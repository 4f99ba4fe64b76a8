// The login entry's Exec value and what is refused before anything is written.
#include "platform/start_at_login.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/test_support.h"

namespace orvanto::platform {
namespace {

// The expected values show the rules: a path with a space is wrapped in double quotes; inside
// quotes a quote, dollar or backtick gets a backslash that is then doubled, and a backslash
// becomes four; a percent sign is doubled without quoting; a tab is written as \t inside quotes;
// an empty argument becomes "".
TEST(StartAtLogin, ExecValueQuotesByTheDesktopEntryRules) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  const Case cases[] = {
      {{"/usr/bin/orvanto", "--hidden"}, "/usr/bin/orvanto --hidden"},
      {{"/opt/My App/orvanto", "--hidden"}, "\"/opt/My App/orvanto\" --hidden"},
      {{"/a\"b", ""}, "\"/a\\\\\"b\" \"\""},
      {{"/a$b`c"}, "\"/a\\\\$b\\\\`c\""},
      {{"/a\\b"}, "\"/a\\\\\\\\b\""},
      {{"/100%/x"}, "/100%%/x"},
      {{"/tab\there"}, "\"/tab\\there\""},
  };
  for (const auto& c : cases) {
    auto value = desktop_exec_value(c.argv);
    ASSERT_TRUE(value) << c.argv[0];
    EXPECT_EQ(*value, c.exec) << c.argv[0];
  }
  // A line break yields no value at all, since it would end the Exec line and let the rest start a
  // key of its own.
  EXPECT_FALSE(desktop_exec_value({"/a\nExec=/bin/evil"}));
  EXPECT_FALSE(desktop_exec_value({"/a\rb"}));
}

TEST(StartAtLogin, AProgramPathWithALineBreakWritesNothing) {
  testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto failure =
      enable_start_at_login("com.example.test", "Test", "/opt/x\nX-Forged=1/orvanto", {"--hidden"});
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("line break"), std::string::npos) << *failure;
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / "com.example.test.desktop"));

  // No error text means success; the text below is the whole file written for a plain path.
  EXPECT_FALSE(enable_start_at_login("com.example.test", "Test", "/opt/orvanto", {"--hidden"}));
  EXPECT_EQ(testing::read_file(dir / "autostart" / "com.example.test.desktop"),
            "[Desktop Entry]\nType=Application\nName=Test\nExec=/opt/orvanto --hidden\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Disabling reports no error and removes the same file.
  EXPECT_FALSE(disable_start_at_login("com.example.test"));
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / "com.example.test.desktop"));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace orvanto::platform
