// Where the dashboard goes when it is brought to the front, and which of it and the bubble is
// above: the bubble, kept above every window, never covers the dashboard while the user works in
// it (such as the pairing code the user has just asked for), and the dashboard comes up beside
// the bubble where there is room, so both can be seen. The bubble stays where the user put it.
#pragma once

#include "core/shell.h"

namespace orvanto {

struct DashboardPlacement {
  enum class Kind {
    Stay,    // the dashboard is clear of the bubble where it is
    Move,    // to (x, y), beside the bubble inside the work area
    NoRoom,  // nowhere beside the bubble: it stays where it is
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

// Before the dashboard is shown: the bubble yields to the dashboard whenever the dashboard is
// the active window (however the user comes back to it), and the dashboard moves where
// place_dashboard puts it. It is not moved while the bubble is hidden or when the shell cannot
// tell where the windows are. Call it on the UI thread.
void make_room_for_dashboard(Shell& shell);

}  // namespace orvanto
