// Drives the pointer and keyboard the way a user does, through the XTEST extension:
//   x_input right-click <x> <y>     moves the pointer there and clicks the right button
//   x_input keys <keysym>...        presses and releases each key in turn ("Down", "Return")
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  bool click = argc == 4 && std::strcmp(argv[1], "right-click") == 0;
  bool keys = argc >= 3 && std::strcmp(argv[1], "keys") == 0;
  if (!click && !keys) {
    fprintf(stderr, "usage: x_input right-click <x> <y> | x_input keys <keysym>...\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    fprintf(stderr, "x_input: cannot open the display\n");
    return 1;
  }
  if (click) {
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    XSync(display, False);
    usleep(100 * 1000);
    XTestFakeButtonEvent(display, 3, True, CurrentTime);
    XSync(display, False);
    usleep(50 * 1000);
    XTestFakeButtonEvent(display, 3, False, CurrentTime);
    XSync(display, False);
  } else {
    for (int i = 2; i < argc; ++i) {
      KeySym symbol = XStringToKeysym(argv[i]);
      KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
      if (code == 0) {
        fprintf(stderr, "x_input: unknown key %s\n", argv[i]);
        return 2;
      }
      XTestFakeKeyEvent(display, code, True, CurrentTime);
      XSync(display, False);
      usleep(50 * 1000);
      XTestFakeKeyEvent(display, code, False, CurrentTime);
      XSync(display, False);
      usleep(100 * 1000);
    }
  }
  XCloseDisplay(display);
  return 0;
}
