// vesk-test-window: a titled top-level window for the X11 backends' tests.
//
//   vesk-test-window --title TITLE --record FILE [--class CLASS] [--border PIXELS] [--anonymous 1]
//                    [--paste-delay FILE]
//
// Appends one line to FILE per key pressed in it: the modifiers held
// ("Control+", "Alt+", "Shift+", "Super+", in that order) and the key's
// unshifted keysym name ("Return", "Shift+a", "Control+v"); modifier keys
// alone are not recorded. A pointer button pressed in it is recorded as
// "Button1" (with the same modifier prefix), the wheel as "Button4" to
// "Button7". On Control+V it asks for the CLIPBOARD selection as
// UTF8_STRING and records "pasted TEXT", or "paste refused" when the owner
// gives nothing. Each line is flushed as it is written, so a test reading the
// file sees it at once. The window carries WM_CLASS ("vesk-test-window",
// and CLASS, by default "VeskTestWindow") and _NET_WM_PID, unless it is
// anonymous: then, as xev's, only its name (WM_NAME and _NET_WM_NAME). It
// is made with an X border of PIXELS (by default none), as Xt programs
// (xclock, xmessage) make theirs.
//
// With --paste-delay it reads the paste only when told to, as a busy window
// reads it late or never: at each Control+V it reads the delay FILE, and
// "never" (or no file) asks for nothing, while a number of milliseconds asks
// for the CLIPBOARD selection that long after the key; each key's read is
// kept, in order, however many wait.
//
// Each key is handled when the window gets to it, as any X client handles
// them: a window stopped (SIGSTOP) keeps its keys in its connection, and on
// waking handles each in turn, asking for the selection then, whatever it
// holds then. Each paste is read into a property of its own, so that two
// answered back to back are both recorded.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>

#include <sys/select.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string modifierPrefix(unsigned state) {
  std::string prefix;
  if (state & ControlMask)
    prefix += "Control+";
  if (state & Mod1Mask)
    prefix += "Alt+";
  if (state & ShiftMask)
    prefix += "Shift+";
  if (state & Mod4Mask)
    prefix += "Super+";
  return prefix;
}

void record(std::FILE *file, const std::string &line) {
  std::fputs(line.c_str(), file);
  std::fputc('\n', file);
  std::fflush(file);
}

// The delay the file asks for; none for "never" (or no file).
std::optional<std::chrono::milliseconds> delayAsked(const char *path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word) || word == "never")
    return std::nullopt;
  return std::chrono::milliseconds(std::stol(word));
}

} // namespace

int main(int argc, char **argv) {
  std::string title = "Test Window";
  const char *recordPath = nullptr;
  std::string className = "VeskTestWindow";
  unsigned border = 0;
  bool anonymous = false;
  const char *delayPath = nullptr;
  for (int index = 1; index + 1 < argc; index += 2) {
    if (std::strcmp(argv[index], "--title") == 0)
      title = argv[index + 1];
    else if (std::strcmp(argv[index], "--record") == 0)
      recordPath = argv[index + 1];
    else if (std::strcmp(argv[index], "--class") == 0)
      className = argv[index + 1];
    else if (std::strcmp(argv[index], "--border") == 0)
      border = static_cast<unsigned>(std::atoi(argv[index + 1]));
    else if (std::strcmp(argv[index], "--anonymous") == 0)
      anonymous = std::strcmp(argv[index + 1], "0") != 0;
    else if (std::strcmp(argv[index], "--paste-delay") == 0)
      delayPath = argv[index + 1];
  }
  if (!recordPath) {
    std::fprintf(stderr,
                 "usage: vesk-test-window --title TITLE --record FILE [--class CLASS] [--border PIXELS] "
                 "[--anonymous 1] [--paste-delay FILE]\n");
    return 2;
  }
  std::FILE *file = std::fopen(recordPath, "a");
  if (!file) {
    std::perror(recordPath);
    return 1;
  }
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "vesk-test-window: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 100, 100, 480, 320, border,
                                      BlackPixel(display, screen), WhitePixel(display, screen));
  XSelectInput(display, window, KeyPressMask | ButtonPressMask | FocusChangeMask | StructureNotifyMask);

  const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  // One property a paste, so that an answer does not overwrite the one
  // before it unread.
  unsigned long pastes = 0;
  auto convert = [&](Time time) {
    const std::string name = "VESK_TEST_PASTE_" + std::to_string(pastes++ % 64);
    XConvertSelection(display, clipboard, utf8String, XInternAtom(display, name.c_str(), False), window, time);
  };
  const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);

  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, netWmName, utf8String, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(title.data()), static_cast<int>(title.size()));
  if (!anonymous) {
    XClassHint classHint;
    std::string instanceName = "vesk-test-window";
    classHint.res_name = instanceName.data();
    classHint.res_class = className.data();
    XSetClassHint(display, window, &classHint);
    long pid = static_cast<long>(getpid());
    XChangeProperty(display, window, netWmPid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pid), 1);
  }
  XSetWMProtocols(display, window, const_cast<Atom *>(&deleteWindow), 1);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display, window, &hints);
  XMapWindow(display, window);
  XFlush(display);

  // When each paste asked for late is due, in order.
  std::deque<Clock::time_point> readsAt;
  const int descriptor = ConnectionNumber(display);
  for (;;) {
    if (XPending(display) == 0) {
      if (!readsAt.empty() && Clock::now() >= readsAt.front()) {
        readsAt.pop_front();
        convert(CurrentTime);
        XFlush(display);
        continue;
      }
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(descriptor, &readable);
      timeval wait{};
      const bool waiting = !readsAt.empty();
      if (waiting) {
        const auto left = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(readsAt.front() - Clock::now()).count());
        wait.tv_sec = static_cast<long>(left / 1000000);
        wait.tv_usec = static_cast<long>(left % 1000000);
      }
      select(descriptor + 1, &readable, nullptr, nullptr, waiting ? &wait : nullptr);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == KeyPress) {
      KeySym keysym = XLookupKeysym(&event.xkey, 0);
      if (IsModifierKey(keysym) || keysym == NoSymbol)
        continue;
      const char *name = XKeysymToString(keysym);
      record(file, modifierPrefix(event.xkey.state) + (name ? name : "unknown"));
      if (keysym != XK_v || !(event.xkey.state & ControlMask))
        continue;
      if (!delayPath)
        convert(event.xkey.time);
      else if (auto delay = delayAsked(delayPath))
        readsAt.push_back(std::max(Clock::now() + *delay, readsAt.empty() ? Clock::now() : readsAt.back()));
    } else if (event.type == ButtonPress) {
      record(file, modifierPrefix(event.xbutton.state) + "Button" + std::to_string(event.xbutton.button));
    } else if (event.type == SelectionNotify) {
      if (event.xselection.property == None) {
        record(file, "paste refused");
        continue;
      }
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long remaining = 0;
      unsigned char *data = nullptr;
      // Test texts are small: one read of up to 1 MiB, no INCR transfers.
      XGetWindowProperty(display, window, event.xselection.property, 0, 1 << 18, True, AnyPropertyType, &type, &format,
                         &count, &remaining, &data);
      if (data && format == 8)
        record(file, "pasted " + std::string(reinterpret_cast<char *>(data), count));
      else
        record(file, "paste refused");
      if (data)
        XFree(data);
    } else if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
      break;
    }
  }
  XCloseDisplay(display);
  std::fclose(file);
  return 0;
}
