/*
 * Works out where the dashboard window should go so the bubble, kept above other windows, does not
 * cover it, and applies that through the shell. place_dashboard is pure geometry: it builds up to
 * four positions flush against the bubble's sides inside the work area and picks the nearest.
 * make_room_for_dashboard lowers the bubble, reads both frames and moves the dashboard only on a
 * Move result. Shell failures are logged and never stop the steps after them.
 */
#include "desktop/window_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/app_context.h"
#include "core/logger.h"

namespace orvanto {
namespace {

double right(const ScreenRect& r) { return r.x + r.width; }
double bottom(const ScreenRect& r) { return r.y + r.height; }

// `start` moved as little as possible to keep [start, start + size) inside [low, high); nothing
// when it does not fit at all.
std::optional<double> clamp_into(double start, double size, double low, double high) {
  // Example: size 300 in [0, 1000) from start 800 clamps to 700; size 1200 returns nothing.
  if (size > high - low) return std::nullopt;
  return std::clamp(start, low, high - size);
}

}  // namespace

// Edges are exclusive, so a dashboard placed flush against the bubble's side counts as clear of
// it.
bool rects_overlap(const ScreenRect& a, const ScreenRect& b) {
  return a.x < right(b) && b.x < right(a) && a.y < bottom(b) && b.y < bottom(a);
}

DashboardPlacement place_dashboard(const ScreenRect& dashboard, const ScreenRect& bubble,
                                   const ScreenRect& work_area) {
  if (!rects_overlap(dashboard, bubble)) return {};

  // Two rectangles are apart exactly when one lies wholly to a side of the other: the four
  // sides of the bubble are all the places there are.
  std::optional<double> free_y =
      clamp_into(dashboard.y, dashboard.height, work_area.y, bottom(work_area));
  std::optional<double> free_x =
      clamp_into(dashboard.x, dashboard.width, work_area.x, right(work_area));
  struct Candidate {
    double x, y;
  };
  std::vector<Candidate> candidates;
  // Side places keep the dashboard's clamped y, so none exist when it is taller than the work
  // area.
  if (free_y) {
    double left_x = bubble.x - dashboard.width;
    // Example: bubble.x 100 and dashboard width 300 give -200, dropped when the work area starts
    // at 0.
    if (left_x >= work_area.x) candidates.push_back({left_x, *free_y});
    double right_x = right(bubble);
    if (right_x + dashboard.width <= right(work_area)) candidates.push_back({right_x, *free_y});
  }
  if (free_x) {
    double above_y = bubble.y - dashboard.height;
    if (above_y >= work_area.y) candidates.push_back({*free_x, above_y});
    double below_y = bottom(bubble);
    if (below_y + dashboard.height <= bottom(work_area)) candidates.push_back({*free_x, below_y});
  }

  DashboardPlacement best{DashboardPlacement::Kind::NoRoom, dashboard.x, dashboard.y};
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& candidate : candidates) {
    // Distance is between top-left corners; the strict comparison keeps the earliest candidate on
    // ties (left, right, above, below).
    double distance = std::hypot(candidate.x - dashboard.x, candidate.y - dashboard.y);
    if (distance < best_distance) {
      best_distance = distance;
      best = {DashboardPlacement::Kind::Move, candidate.x, candidate.y};
    }
  }
  return best;
}

void make_room_for_dashboard(Shell& shell) {
  // The bubble yields first, even when it is hidden or its frame is unknown.
  if (auto yielding = shell.lower_while_active(kMainWindow, kDashboardWindow); !yielding) {
    log_warn(log_target::app, "letting the dashboard above the bubble failed: {}",
             yielding.error());
  }
  std::optional<WindowFrame> bubble = shell.window_frame(kMainWindow);
  if (!bubble || !bubble->visible) return;
  std::optional<WindowFrame> dashboard = shell.window_frame(kDashboardWindow);
  if (!dashboard) return;
  DashboardPlacement placement =
      place_dashboard(dashboard->frame, bubble->frame, bubble->work_area);
  if (placement.kind != DashboardPlacement::Kind::Move) return;
  if (auto moved = shell.set_window_position(kDashboardWindow, placement.x, placement.y); !moved) {
    log_warn(log_target::app, "moving the dashboard beside the bubble failed: {}", moved.error());
  }
}

}  // namespace orvanto
