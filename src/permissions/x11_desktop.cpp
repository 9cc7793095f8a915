#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>

#include "permissions/readiness.h"

namespace yvo::permissions {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* img) const { XDestroyImage(img); }
};

// A fresh connection each time: the checks run once per session, or every
// poll while something is missing, and must see the display as it is now.
DisplayPtr open() { return DisplayPtr(XOpenDisplay(nullptr)); }

class x11Desktop final : public Desktop {
 public:
  bool ScreenGranted() override {
    DisplayPtr d = open();
    if (!d) return false;
    std::unique_ptr<XImage, ImageDestroyer> pixel(
        XGetImage(d.get(), DefaultRootWindow(d.get()), 0, 0, 1, 1, AllPlanes, ZPixmap));
    return pixel != nullptr;
  }

  bool ControlGranted() override {
    DisplayPtr d = open();
    if (!d) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(d.get(), &event, &error, &major, &minor) != 0;
  }

  void RequestScreen() override {}
  void RequestControl() override {}
  void OpenScreenSettings() override {}
  void OpenControlSettings() override {}
};

}  // namespace

std::shared_ptr<Desktop> X11Desktop() { return std::make_shared<x11Desktop>(); }

}  // namespace yvo::permissions
