// Plays malware of the customer's for the administrator copy's tests: owns
// the display's XSETTINGS and publishes Gtk/Modules, which every GTK
// program on the display loads. Prints "ready" once published, then holds
// the selection until killed.
//   xsettings_owner MODULE-PATH
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff);  // least significant byte first
}

void putPadded(std::vector<unsigned char>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  while (out.size() % 4) out.push_back(0);
}

// One string setting in the XSETTINGS wire format.
std::vector<unsigned char> settings(const std::string& name, const std::string& value) {
  std::vector<unsigned char> out = {0 /* LSBFirst */, 0, 0, 0};
  put32(out, 1);  // serial
  put32(out, 1);  // one setting
  out.insert(out.end(), {1 /* string */, 0, static_cast<unsigned char>(name.size() & 0xff),
                         static_cast<unsigned char>(name.size() >> 8)});
  putPadded(out, name);
  put32(out, 0);  // last change
  put32(out, uint32_t(value.size()));
  putPadded(out, value);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE-PATH\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(d, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False);
  const Atom prop = XInternAtom(d, "_XSETTINGS_SETTINGS", False);
  const std::vector<unsigned char> data = settings("Gtk/Modules", argv[1]);
  XChangeProperty(d, w, prop, prop, 8, PropModeReplace, data.data(), int(data.size()));
  XSetSelectionOwner(d, selection, w, CurrentTime);
  if (XGetSelectionOwner(d, selection) != w) {
    std::fprintf(stderr, "could not take %s\n", ("_XSETTINGS_S" + std::to_string(screen)).c_str());
    return 1;
  }
  // The manager announcement that tells running programs to read it again.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = root;
  e.xclient.message_type = XInternAtom(d, "MANAGER", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = long(selection);
  e.xclient.data.l[2] = long(w);
  XSendEvent(d, root, False, StructureNotifyMask, &e);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionClear) return 1;
  }
}
