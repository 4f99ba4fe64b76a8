// Moves the pointer to a point of the screen and clicks the right button there, as a user does.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: x_right_click <x> <y>\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    fprintf(stderr, "x_right_click: cannot open the display\n");
    return 1;
  }
  XTestFakeMotionEvent(display, -1, std::atoi(argv[1]), std::atoi(argv[2]), CurrentTime);
  XSync(display, False);
  usleep(100 * 1000);
  XTestFakeButtonEvent(display, 3, True, CurrentTime);
  XSync(display, False);
  usleep(50 * 1000);
  XTestFakeButtonEvent(display, 3, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
