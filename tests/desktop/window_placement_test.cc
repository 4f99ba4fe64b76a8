// Where the dashboard goes when it comes to the front, beside the bubble where there is room,
// and the bubble, kept above every window, yielding to it whenever the user works in it.
#include "desktop/window_placement.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/app_context.h"
#include "desktop/command_windows.h"
#include "support/recording_shell.h"

namespace orvanto {
namespace {

using Kind = DashboardPlacement::Kind;

struct PlacementCase {
  const char* name;
  ScreenRect dashboard;
  ScreenRect bubble;
  ScreenRect work_area;
  Kind kind;
  double x = 0;
  double y = 0;
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class PlaceDashboard : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlaceDashboard, KeepsTheDashboardClearOfTheBubble) {
  const PlacementCase& c = GetParam();
  DashboardPlacement placement = place_dashboard(c.dashboard, c.bubble, c.work_area);
  ASSERT_EQ(placement.kind, c.kind);
  if (c.kind != Kind::Move) return;
  EXPECT_DOUBLE_EQ(placement.x, c.x);
  EXPECT_DOUBLE_EQ(placement.y, c.y);
  ScreenRect moved{placement.x, placement.y, c.dashboard.width, c.dashboard.height};
  EXPECT_FALSE(rects_overlap(moved, c.bubble));
  EXPECT_GE(moved.x, c.work_area.x);
  EXPECT_GE(moved.y, c.work_area.y);
  EXPECT_LE(moved.x + moved.width, c.work_area.x + c.work_area.width);
  EXPECT_LE(moved.y + moved.height, c.work_area.y + c.work_area.height);
}

// Frames as dashboard, bubble, work area. The bubble starts centred across and two thirds down;
// the dashboard (900 x 620 and its frame) starts centred on the work area.
// clang-format off
const std::vector<PlacementCase> kPlacementCases{
    // On common laptop and desktop screens there is no room beside the bubble at its start.
    {"laptop_1366x768", {229, 54, 908, 656}, {506, 335, 354, 354}, {0, 0, 1366, 768},
     Kind::NoRoom},
    {"small_1280x720", {186, 30, 908, 656}, {463, 303, 354, 354}, {0, 0, 1280, 720},
     Kind::NoRoom},
    {"full_hd_1920x1080", {506, 212, 908, 656}, {783, 543, 354, 354}, {0, 0, 1920, 1080},
     Kind::NoRoom},
    // A maximized dashboard fills the work area: it stays.
    {"maximized", {0, 0, 1920, 1080}, {783, 543, 354, 354}, {0, 0, 1920, 1080},
     Kind::NoRoom},
    // A panel takes the top of the screen: too little room above the bubble, so to its left.
    {"panel_above", {800, 300, 900, 600}, {1200, 640, 354, 354}, {0, 60, 2560, 1000},
     Kind::Move, 300, 300},
    // The user moved the bubble near an edge: the dashboard goes to the other side, at its height.
    {"bubble_right", {506, 212, 908, 656}, {1400, 300, 354, 354}, {0, 0, 1920, 1080},
     Kind::Move, 492, 212},
    {"bubble_left", {506, 212, 908, 656}, {400, 300, 354, 354}, {0, 0, 1920, 1080},
     Kind::Move, 754, 212},
    // Bubble low on a tall screen: the dashboard moves up, not sideways.
    {"bubble_low", {300, 900, 908, 656}, {500, 1400, 354, 354}, {0, 0, 1600, 1900},
     Kind::Move, 300, 744},
    // Partly off the work area: brought inside while it moves to the nearer side.
    {"off_the_top", {1000, -100, 800, 600}, {1200, 300, 354, 354}, {0, 0, 2560, 1440},
     Kind::Move, 1554, 0},
    // On a second monitor's work area.
    {"second_monitor", {2300, 200, 908, 656}, {2400, 500, 354, 354}, {1920, 0, 2560, 1440},
     Kind::Move, 2754, 200},
    // Apart already, or only touching: nothing moves.
    {"apart", {0, 0, 900, 620}, {1000, 700, 354, 354}, {0, 0, 1920, 1080},
     Kind::Stay},
    {"touching", {0, 0, 900, 620}, {900, 620, 354, 354}, {0, 0, 1920, 1080},
     Kind::Stay},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PlaceDashboard, ::testing::ValuesIn(kPlacementCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A shell that knows where its two windows are and writes down what is done to them.
class PlacedShell final : public testing::RecordingShell {
 public:
  std::vector<std::string> calls;
  std::map<std::string, WindowFrame, std::less<>> frames;

  Result<void, std::string> emit(std::string_view event, const Json&) override {
    return add("emit", event);
  }
  bool has_window(std::string_view w) const override { return w == "main" || w == "dashboard"; }
  Result<void, std::string> show_window(std::string_view w) override { return add("show", w); }
  Result<void, std::string> hide_window(std::string_view w) override { return add("hide", w); }
  Result<void, std::string> focus_window(std::string_view w) override { return add("focus", w); }
  Result<void, std::string> unminimize_window(std::string_view w) override {
    return add("unminimize", w);
  }
  Result<void, std::string> set_window_position(std::string_view w, double x, double y) override {
    return add("position", std::string(w) + " " + std::to_string(static_cast<int>(x)) + " " +
                               std::to_string(static_cast<int>(y)));
  }
  std::optional<WindowFrame> window_frame(std::string_view w) const override {
    auto found = frames.find(w);
    if (found == frames.end()) return std::nullopt;
    return found->second;
  }
  Result<void, std::string> lower_while_active(std::string_view w,
                                               std::string_view active) override {
    return add("lower", std::string(w) + " for " + std::string(active));
  }

 private:
  Result<void, std::string> add(const char* what, std::string_view w) {
    calls.push_back(std::string(what) + " " + std::string(w));
    return {};
  }
};

constexpr ScreenRect kScreen{0, 0, 1366, 768};

TEST(ShowDashboard, TheBubbleYieldsToTheDashboardBeforeItComesUp) {
  PlacedShell shell;
  shell.frames["main"] = {{506, 335, 354, 354}, kScreen, true};
  shell.frames["dashboard"] = {{229, 54, 908, 656}, kScreen, false};
  ASSERT_TRUE(show_dashboard(shell, std::string("pair")));
  EXPECT_EQ(shell.calls,
            (std::vector<std::string>{"lower main for dashboard", "show dashboard",
                                      "focus dashboard", "unminimize dashboard",
                                      "emit dashboard-nav", "emit dashboard-refresh"}));
}

TEST(ShowDashboard, MovesTheDashboardBesideABubbleThatLeavesRoom) {
  PlacedShell shell;
  shell.frames["main"] = {{1000, 100, 354, 354}, kScreen, true};
  shell.frames["dashboard"] = {{229, 54, 908, 656}, kScreen, false};
  ASSERT_TRUE(show_dashboard(shell, std::nullopt));
  EXPECT_EQ(shell.calls,
            (std::vector<std::string>{"lower main for dashboard", "position dashboard 92 54",
                                      "show dashboard", "focus dashboard", "unminimize dashboard",
                                      "emit dashboard-refresh"}));
}

TEST(ShowDashboard, MovesNothingWhenNothingIsCovered) {
  // A hidden bubble covers nothing, but may be shown while the dashboard is up: it yields all
  // the same. A shell that cannot tell where its windows are moves none.
  PlacedShell hidden_bubble;
  hidden_bubble.frames["main"] = {{506, 335, 354, 354}, kScreen, false};
  hidden_bubble.frames["dashboard"] = {{229, 54, 908, 656}, kScreen, false};
  PlacedShell unknown;
  for (PlacedShell* shell : {&hidden_bubble, &unknown}) {
    ASSERT_TRUE(show_dashboard(*shell, std::nullopt));
    EXPECT_EQ(shell->calls.at(0), "lower main for dashboard");
    EXPECT_EQ(shell->calls.at(1), "show dashboard");
  }
}

}  // namespace
}  // namespace orvanto
