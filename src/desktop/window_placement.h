// Where the dashboard goes when it is brought to the front: never where the bubble, which is
// kept above every window, would cover part of it (such as the pairing code the user has just
// asked for). The bubble itself stays where the user put it.
#pragma once

#include "core/shell.h"

namespace orvanto {

struct DashboardPlacement {
  enum class Kind {
    Stay,         // the dashboard is clear of the bubble where it is
    Move,         // to (x, y), beside the bubble inside the work area
    LowerBubble,  // no room beside the bubble: the bubble yields while the dashboard is active
  };
  Kind kind = Kind::Stay;
  double x = 0;
  double y = 0;
};

bool rects_overlap(const ScreenRect& a, const ScreenRect& b);

// Where the dashboard, whose frame would be `dashboard`, goes so that `bubble` covers none of it:
// where it is when they do not overlap, else the nearest place left of, right of, above or below
// the bubble that lies inside `work_area`, else nowhere.
DashboardPlacement place_dashboard(const ScreenRect& dashboard, const ScreenRect& bubble,
                                   const ScreenRect& work_area);

// Applies place_dashboard to the program's windows before the dashboard is shown: moves the
// dashboard, or lets the bubble stop being kept above while the dashboard is active. Nothing
// happens while the bubble is hidden or when the shell cannot tell where the windows are.
// Call it on the UI thread.
void make_room_for_dashboard(Shell& shell);

}  // namespace orvanto
