/*
 * Exercises the config's JSON form, the repair of blank or absent values, fresh identifiers, and
 * loading and saving on disk. Injected defaults keep the results independent of the machine, and
 * the file-mode helper checks that files are written privately and replaced only whole.
 */
#include "core/app_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orvanto {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::run_task;
using testing::write_file;

// Supplies a fixed host name, a fixed fallback name and a fixed storage folder, so the
// expectations below can name them.
ConfigDefaults fixed_defaults(std::string host_name = "studio-pc") {
  return {[host_name] { return host_name; }, [] { return std::string("Fiery Apple 🍎"); },
          [] { return std::string("/home/me/Pictures/Orvanto"); }};
}

// Returns just the permission bits; if stat fails, info stays zeroed and the result is 0, which
// fails the mode checks.
std::uint32_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Both layouts emit the same nine keys in one order; absent optional values come out as null, and
// the defaults give port 8765 and folder mode "album".
TEST(AppConfigJson, WritesAllNineKeysInOrderInBothLayouts) {
  AppConfig empty;
  EXPECT_EQ(serialize_app_config_compact(empty),
            R"({"serverPort":8765,"storagePath":"","deviceName":"","autoDeviceName":null,"folderMode":"album","autoStart":false,"deviceId":null,"authToken":null,"storageBookmark":null})");
  AppConfig config;
  // Backslashes must come out escaped, while non-ASCII text and emoji stay as raw UTF-8.
  config.storage_path = "C:\\Users\\me/图片";
  config.device_name = "Fiery Apple 🍎";
  EXPECT_EQ(serialize_app_config_pretty(config),
            "{\n  \"serverPort\": 8765,\n  \"storagePath\": \"C:\\\\Users\\\\me/图片\",\n"
            "  \"deviceName\": \"Fiery Apple 🍎\",\n  \"autoDeviceName\": null,\n"
            "  \"folderMode\": \"album\",\n  \"autoStart\": false,\n  \"deviceId\": null,\n"
            "  \"authToken\": null,\n  \"storageBookmark\": null\n}");
}

TEST(AppConfigJson, ReadsStrictlyAndRoundTrips) {
  AppConfig config;
  config.server_port = 9000;
  // An empty device id, unlike an absent one, must survive the round trip as "".
  config.device_id = "";
  config.storage_bookmark = "bm";
  auto back = deserialize_app_config(serialize_app_config_pretty(config));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, config);

  // An array fills fields by position in key order, and the fields it leaves out take their
  // defaults.
  auto positional = deserialize_app_config(R"([1234, "/s"])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->server_port, 1234);
  EXPECT_EQ(positional->folder_mode, "album");

  // Each refused text must yield an error whose message begins with the given text and also names
  // a position.
  struct Refused {
    std::string_view text, starts_with;
  } refused[] = {
      {R"({"serverPort":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"serverPort":"8765"})", "invalid type: string \"8765\", expected u16"},
      {R"({"deviceName":"a","deviceName":"b"})", "duplicate field `deviceName`"},
      {R"({"folderMode":null})", "invalid type: null, expected a string"},
      {R"({"autoStart":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"[1,2,3,4,5,6,7,8,9,10]", "trailing characters"},
      {"{} x", "trailing characters"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"42", "invalid type: integer `42`, expected struct AppConfig"},
  };
  for (const auto& r : refused) {
    auto result = deserialize_app_config(r.text);
    ASSERT_FALSE(result.ok()) << r.text;
    // rfind from position 0 returns 0 only when the message starts with the expected text.
    EXPECT_EQ(result.error().text().rfind(r.starts_with, 0), 0u) << result.error().text();
    EXPECT_NE(result.error().text().find(" at line "), std::string::npos);
  }
}

// normalize_config reports whether it changed anything: a blank name or one equal to the old
// automatic name takes the host name, while a name the user chose stays and only the automatic
// name is updated.
TEST(NormalizeConfig, RepairsOnlyWhatIsMissingOrBlank) {
  struct Case {
    const char* name;
    AppConfig before;
    std::string expected_name;
    std::string expected_auto;
  };
  AppConfig follows_blank;
  follows_blank.device_name = "  ";
  AppConfig follows_auto;
  follows_auto.device_name = "old-host";
  follows_auto.auto_device_name = "old-host";
  AppConfig user_chosen;
  user_chosen.device_name = "My PC";
  user_chosen.auto_device_name = "old-host";
  AppConfig no_auto;
  no_auto.device_name = "Kept";
  Case cases[] = {
      {"blank name follows the host", follows_blank, "studio-pc", "studio-pc"},
      {"automatic name follows the host", follows_auto, "studio-pc", "studio-pc"},
      {"user's name survives a host rename", user_chosen, "My PC", "studio-pc"},
      {"missing automatic name is filled, name kept", no_auto, "Kept", "studio-pc"},
  };
  for (auto& c : cases) {
    AppConfig config = c.before;
    EXPECT_TRUE(normalize_config(config, fixed_defaults())) << c.name;
    EXPECT_EQ(config.device_name, c.expected_name) << c.name;
    EXPECT_EQ(config.auto_device_name, c.expected_auto) << c.name;
  }

  // Port 0 is the one value to repair here; the padded but non-blank storage path and the empty id
  // and token strings are left as they are.
  AppConfig edge;
  edge.server_port = 0;
  edge.storage_path = "  /keep  ";
  edge.device_name = "studio-pc";
  edge.auto_device_name = "studio-pc";
  edge.device_id = "";
  edge.auth_token = "";
  EXPECT_TRUE(normalize_config(edge, fixed_defaults()));
  EXPECT_EQ(edge.server_port, 8765);
  EXPECT_EQ(edge.storage_path, "  /keep  ");
  EXPECT_EQ(edge.device_id, "");
  EXPECT_EQ(edge.auth_token, "");
  // With the port already repaired, the second call finds nothing to change and returns false.
  EXPECT_FALSE(normalize_config(edge, fixed_defaults()));

  AppConfig blank_storage = edge;
  // Storage text made only of whitespace counts as blank and is replaced by the default folder.
  blank_storage.storage_path = " \t";
  EXPECT_TRUE(normalize_config(blank_storage, fixed_defaults()));
  EXPECT_EQ(blank_storage.storage_path, "/home/me/Pictures/Orvanto");
}

// A device id is a hyphenated 36-character version-4 UUID and a token is 32 hex digits without
// hyphens, so the version digit sits at 14 or 12 and the variant digit (8, 9, a or b) at 19 or 16.
TEST(NewIdentifiers, AreVersion4UuidsFromFreshRandomness) {
  std::string id = new_device_id();
  std::string token = new_auth_token();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token[12], '4');
  EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two tokens in a row differ, so each call draws new randomness.
  EXPECT_NE(new_auth_token(), token);
}

// On first start the file and its folder are created with owner-only modes 0600 and 0700, the text
// equals the pretty layout, and no temporary file remains.
TEST(LoadOrInitConfig, FirstStartCreatesAPrivateFile) {
  TempDir dir;
  auto path = dir / "com.kestrune.app" / "config.json";
  auto loaded = run_task(load_or_init_config(path, fixed_defaults()));
  ASSERT_TRUE(loaded.ok()) << fmt_app_error(loaded.error());
  const AppConfig& config = loaded->first;
  EXPECT_EQ(config.device_name, "studio-pc");  // the random first name follows the host at once
  EXPECT_EQ(config.auto_device_name, "studio-pc");
  EXPECT_EQ(config.storage_path, "/home/me/Pictures/Orvanto");
  EXPECT_EQ(read_file(path), serialize_app_config_pretty(config));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir / "com.kestrune.app" / "config.json.tmp"));
}

// A readable file is left byte for byte even with an unknown key and several keys absent; only its
// mode is tightened from 0644 to 0600.
TEST(LoadOrInitConfig, LeavesAGoodFileByteForByteAndTightensItsMode) {
  TempDir dir;
  auto path = dir / "config.json";
  std::string text =
      "{ \"serverPort\": 9001, \"storagePath\": \"/data\", \"deviceName\": \"studio-pc\",\n"
      "  \"autoDeviceName\": \"studio-pc\", \"deviceId\": \"id\", \"authToken\": \"t\", \"future\": 1 }";
  write_file(path, text);
  ::chmod(path.c_str(), 0644);
  auto loaded = run_task(load_or_init_config(path, fixed_defaults()));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->first.server_port, 9001);
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(mode_of(path), 0600u);
}

// A parse failure stops loading, names the position in its message, and leaves the file as it was
// instead of replacing it with defaults.
TEST(LoadOrInitConfig, AnUnparsableFileStopsStartUpUntouched) {
  TempDir dir;
  auto path = dir / "config.json";
  std::string text = R"({"serverPort": 8765, "serverPort": 1})";
  write_file(path, text);
  auto loaded = run_task(load_or_init_config(path, fixed_defaults()));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(fmt_app_error(loaded.error()),
            "Failed to parse config: duplicate field `serverPort` at line 1 column 33");
  EXPECT_EQ(read_file(path), text);
}

TEST(SaveConfig, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  auto path = dir / "config.json";
  write_file(path, "old");
  // A folder where the temporary file should go makes the write fail before any rename.
  std::filesystem::create_directory(dir / "config.json.tmp");
  auto saved = run_task(save_config(path, AppConfig{}));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(fmt_app_error(saved.error()).rfind("I/O error: ", 0), 0u);
  EXPECT_EQ(read_file(path), "old");

  // Once the folder is gone, the same save succeeds, writes the pretty layout and leaves no
  // temporary file.
  std::filesystem::remove(dir / "config.json.tmp");
  ASSERT_TRUE(run_task(save_config(path, AppConfig{})).ok());
  EXPECT_EQ(read_file(path), serialize_app_config_pretty(AppConfig{}));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

}  // namespace
}  // namespace orvanto
