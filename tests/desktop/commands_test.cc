// The command handler: names, argument rules and their refusal texts, and one reply per call.
#include "desktop/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include "core/clock.h"
#include "core/device_names.h"
#include "core/paired_phones.h"
#include "core/progress_bubble.h"
#include "core/runtime.h"
#include "core/storage_index.h"
#include "core/ui_language.h"
#include "http/http_server.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace orvanto {
namespace {

// The outcome of one invocation: whether the dispatcher claimed the name, how many times the reply
// callback ran, and the first reply only.
struct Call {
  bool known = false;
  int replies = 0;
  CommandReply reply;
};

class Dispatcher : public ::testing::Test {
 protected:
  // A complete state over a private folder; the storage folder is not set, so no command
  // reaches the desktop.
  Dispatcher() : runtime_(2), app_{shell_, runtime_, build_app_context(), nullptr} {
    // The parts are built before the control that takes them. AppState then holds all of them, so
    // commands see the same config, index, bubble and phone store as the server.
    auto config = std::make_shared<SharedConfig>(AppConfig{});
    auto index = storage_index_new("");
    auto bubble = progress_bubble_new(shell_, system_clock());
    auto phones = PairedPhoneStore::load(dir_ / "paired_phones.json");
    auto control = http_server_control_new(config, index, bubble, phones);
    app_.state = std::make_shared<AppState>(
        AppState{dir_ / "config.json", config, nullptr, control, index, bubble, phones});
  }
  // BytesPayloadAndMissingStateHaveTheirOwnTexts resets the state, so the server is stopped only
  // while a state and its control remain.
  ~Dispatcher() override {
    if (app_.state && app_.state->server_control) http_server_stop(app_.state->server_control);
  }

  // Invokes and waits for the reply (a task replies on the runtime); then waits a moment more
  // through a second round trip so a stray second reply would be counted too.
  Call call(std::string name, Json args = Json::object(), bool bytes = false) {
    // Shared pointers keep the counter and promise alive for a reply that runs on the runtime
    // after call() has returned.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto first = std::make_shared<std::promise<CommandReply>>();
    CommandInvocation invocation;
    invocation.name = std::move(name);
    invocation.args = std::move(args);
    invocation.args_are_bytes = bytes;
    invocation.window = "main";
    invocation.reply = [count, first](CommandReply reply) {
      // Only the first reply fulfils the promise, since a second set_value would throw. Later
      // replies only raise the count.
      if (count->fetch_add(1) == 0) first->set_value(std::move(reply));
    };
    Call result;
    result.known = invoke_dispatch(app_, std::move(invocation));
    // An unclaimed name gets no reply, so there is nothing to wait for. Any reply already made
    // still shows in the count.
    if (!result.known) {
      result.replies = count->load();
      return result;
    }
    auto future = first->get_future();
    // The timeout turns a command that never replies into a test failure instead of a stuck run.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return result;
    }
    result.reply = future.get();
    // Drained after the first reply, so a second reply posted later on the runtime is counted
    // before replies is read.
    drain_runtime();
    result.replies = count->load();
    return result;
  }

  void drain_runtime() {
    // Posts and awaits a no-op three times in a row. This gives work already queued on the
    // two-thread runtime, and work that it posts in turn, a chance to run before the count is
    // read.
    for (int i = 0; i < 3; ++i) {
      auto done = std::make_shared<std::promise<void>>();
      asio::post(runtime_.executor(), [done] { done->set_value(); });
      done->get_future().wait();
    }
  }

  // Members are built in declaration order: shell_ and runtime_ must exist before app_, which
  // takes both. The reverse order of destruction drops app_ first.
  testing::TempDir dir_;
  testing::RecordingShell shell_;
  Runtime runtime_;
  App app_;
};

TEST_F(Dispatcher, TableHoldsTheTwentySixCommandsAndEachCallGetsOneReply) {
  const std::set<std::string> expected = {
      "greet", "get_app_info", "random_device_name", "system_device_name", "get_config",
      "update_config", "select_storage_folder", "set_auto_start", "get_storage_stats",
      "rebuild_index", "recent_received", "thumb_data_url", "bubble_snapshot", "reveal_asset",
      "open_phone_folder", "open_storage_folder", "show_dashboard_window", "show_context_menu",
      "get_local_info", "get_pairing_qr", "get_server_status", "start_server", "stop_server",
      "device_stats", "set_phone_note", "forget_phone"};
  std::set<std::string> names;
  // Comparing sets catches both a missing name and an unexpected one in the table.
  for (const auto& spec : command_table()) names.insert(std::string(spec.name));
  EXPECT_EQ(names, expected);
  // Empty arguments: each call ends in exactly one reply, a refusal or a result.
  for (const auto& name : expected) {
    // With an empty object, commands with required keys refuse and the others run their bodies.
    // Either way the count must be exactly one.
    Call result = call(name);
    EXPECT_TRUE(result.known) << name;
    EXPECT_EQ(result.replies, 1) << name;
  }
}

TEST_F(Dispatcher, UnknownNamesAreLeftToTheShellWithoutAReply) {
  // Names match exactly: a change of case, a leading or trailing space, or an empty name makes the
  // call unknown to the dispatcher.
  for (const char* name : {"get_Config", " get_config", "get_config ", "", "Greet"}) {
    Call result = call(name);
    EXPECT_FALSE(result.known) << '"' << name << '"';
    EXPECT_EQ(result.replies, 0) << '"' << name << '"';
  }
  EXPECT_EQ(command_not_found_text("get_Config"), "Command get_Config not found");
}

// One parameter of ArgumentRefusals: name only labels the generated test, command and args are
// sent, and text is the exact error expected.
struct Refusal {
  const char* name;
  const char* command;
  Json args;
  std::string text;
};

// Lets gtest label a failing parameter by its name instead of printing the struct's bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class ArgumentRefusals : public Dispatcher, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ArgumentRefusals, ReplyTheFixedTextAndRunNoBody) {
  const Refusal& refusal = GetParam();
  Call result = call(refusal.command, refusal.args);
  ASSERT_TRUE(result.known);
  EXPECT_EQ(result.replies, 1);
  EXPECT_FALSE(result.reply.ok);
  EXPECT_EQ(result.reply.error, refusal.text);
}

// Every recent_received refusal starts with this prefix naming the argument and the command; the
// cause follows it.
const std::string kLimit = "invalid args `limit` for command `recent_received`: ";

// The texts separate missing keys from wrong types and out-of-range values: -1 and 70000 are
// invalid values for u64 and u16, while 1.5 and null are invalid types. An array of arguments is
// treated as having no keys, and keys are case-sensitive. When several arguments fail, deviceName
// is reported even though storagePath is also missing.
INSTANTIATE_TEST_SUITE_P(
    Texts, ArgumentRefusals,
    ::testing::Values(
        Refusal{"missing_key", "update_config",
                {{"deviceName", "pc"}, {"folderMode", "date"}},
                "invalid args `storagePath` for command `update_config`: command update_config "
                "missing required key storagePath"},
        Refusal{"missing_limit", "recent_received", Json::object(),
                kLimit + "command recent_received missing required key limit"},
        Refusal{"limit_string", "recent_received", {{"limit", "5"}},
                kLimit + "invalid type: string \"5\", expected u64"},
        Refusal{"limit_negative", "recent_received", {{"limit", -1}},
                kLimit + "invalid value: integer `-1`, expected u64"},
        Refusal{"limit_fraction", "recent_received", {{"limit", 1.5}},
                kLimit + "invalid type: floating point `1.5`, expected u64"},
        Refusal{"limit_null", "recent_received", {{"limit", nullptr}},
                kLimit + "invalid type: null, expected u64"},
        Refusal{"args_not_object", "recent_received", Json::array({5}),
                kLimit + "command recent_received missing required key limit"},
        Refusal{"key_case_matters", "recent_received", {{"Limit", 5}},
                kLimit + "command recent_received missing required key limit"},
        Refusal{"name_number", "greet", {{"name", 5}},
                "invalid args `name` for command `greet`: invalid type: integer `5`, expected a "
                "string"},
        Refusal{"enabled_string", "set_auto_start", {{"enabled", "true"}},
                "invalid args `enabled` for command `set_auto_start`: invalid type: string "
                "\"true\", expected a boolean"},
        Refusal{"port_too_large", "start_server", {{"port", 70000}},
                "invalid args `port` for command `start_server`: invalid value: integer `70000`, "
                "expected u16"},
        Refusal{"locale_number", "random_device_name", {{"locale", 1}},
                "invalid args `locale` for command `random_device_name`: invalid type: integer "
                "`1`, expected a string"},
        Refusal{"first_refusal_wins", "update_config",
                {{"deviceName", 1}, {"folderMode", 2}},
                "invalid args `deviceName` for command `update_config`: invalid type: integer "
                "`1`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatcher, BytesPayloadAndMissingStateHaveTheirOwnTexts) {
  // A bytes payload has no keys to read, so greet reports its name argument with a text of its
  // own.
  Call bytes = call("greet", Json(nullptr), true);
  EXPECT_EQ(bytes.reply.error,
            "invalid args `name` for command `greet`: command greet expected a value for key name "
            "but the IPC call used a bytes payload");

  // Before the setup hook registers the state, the state argument refuses first, unwrapped.
  app_.state.reset();
  // Without a state the refusal is not wrapped in the invalid args prefix, yet it still arrives as
  // exactly one reply.
  Call config = call("update_config", Json::object());
  EXPECT_EQ(config.reply.error,
            "state not managed for field `state` on command `update_config`. You must call "
            "`.manage()` before using this command");
  EXPECT_EQ(config.replies, 1);
}

TEST_F(Dispatcher, PassingArgumentsReachTheBody) {
  // Port 0 and extra keys pass the rules; the body's own answer comes back.
  Call server = call("start_server", {{"port", 0}, {"extra", true}});
  // Only the argument check is asserted here: whatever the server start answers, it must not be an
  // argument refusal.
  EXPECT_EQ(server.reply.error.rfind("invalid args", 0), std::string::npos) << server.reply.error;

  // An empty name is still a string and passes unchanged into the greeting, which is why the
  // expected reply reads "Hello, !".
  Call greet = call("greet", {{"name", ""}, {"unused", 1}});
  ASSERT_TRUE(greet.reply.ok);
  EXPECT_EQ(greet.reply.value, "Hello, ! Welcome to Orvanto (Desktop Version)");

  Call info = call("get_app_info");
  ASSERT_TRUE(info.reply.ok);
  EXPECT_EQ(to_compact_json(info.reply.value),
            R"({"version":"0.1.0","website":"https://orvanto.app","description":"Orvanto - Desktop Version"})");
}

TEST_F(Dispatcher, BubbleSnapshotReadsTheProgressRecord) {
  // A fresh bubble, so the snapshot is the idle record with zero counts and null fields.
  app_.state->progress_bubble = progress_bubble_new(shell_, system_clock());
  Call snapshot = call("bubble_snapshot", {{"ignored", 1}});
  ASSERT_TRUE(snapshot.reply.ok) << snapshot.reply.error;
  EXPECT_EQ(to_compact_json(snapshot.reply.value),
            R"({"state":"idle","total":0,"done":0,"currentFile":null,"deviceName":null,)"
            R"("speedBps":0,"etaSeconds":null,"sessionTotalBytes":0,"sessionBytesSent":0,)"
            R"("lastSyncAt":null})");
}

// The names one language can give: its eight adjectives with its eight fruits.
std::set<std::string> names_of_language(int index) {
  // Eight adjectives by eight fruits gives at most 64 names for one language.
  std::set<std::string> names;
  for (int adjective = 0; adjective < 8; ++adjective) {
    for (int fruit = 0; fruit < 8; ++fruit) {
      names.insert(device_name_from_rows(index, adjective, fruit));
    }
  }
  return names;
}

TEST_F(Dispatcher, RandomDeviceNameLanguage) {
  // Japanese is set as the current language, so a missing, null or empty locale must draw from its
  // names.
  reset_ui_language_for_tests();
  set_ui_language("ja");
  const int current = current_language_index();
  struct Case {
    Json args;
    int language;
  };
  // "en" picks index 2, while " en" with a leading space and the unknown "xx" both fall to index
  // 0, so the locale is not trimmed before lookup.
  const Case cases[] = {
      {Json::object(), current},         {{{"locale", nullptr}}, current},
      {{{"locale", ""}}, current},       {{{"locale", "en"}}, 2},
      {{{"locale", " en"}}, 0},          {{{"locale", "xx"}}, 0},
  };
  for (const auto& c : cases) {
    Call result = call("random_device_name", c.args);
    ASSERT_TRUE(result.reply.ok) << c.args.dump();
    // One random name cannot show its language by itself, so the test checks that it is among the
    // 64 names the expected language can produce.
    EXPECT_TRUE(names_of_language(c.language).count(result.reply.value.get<std::string>()))
        << c.args.dump() << " gave " << result.reply.value;
  }
  reset_ui_language_for_tests();
}

}  // namespace
}  // namespace orvanto
