#include "input/keys.h"

#include <linux/input-event-codes.h>

#include <span>

#include "base/utf8.h"
#include "input/internal/linux_keys.h"

namespace yvo::input {

namespace {

// scan and extended identify a key only together: 28 is Enter without the E0 prefix and
// NumpadEnter with it. evdev needs no such flag, as it gives the two keys separate codes, 28 and
// 96.
struct KeyRow {
  const char* name;
  uint16_t scan;
  bool extended;
  int evdev;
};

// One row per accepted key name. The evdev code equals the set-1 scan code
// for most keys, but not for the extended and international ones.
constexpr KeyRow kKeys[] = {
    {"Escape", 1, false, KEY_ESC},
    {"Digit1", 2, false, KEY_1},
    {"Digit2", 3, false, KEY_2},
    {"Digit3", 4, false, KEY_3},
    {"Digit4", 5, false, KEY_4},
    {"Digit5", 6, false, KEY_5},
    {"Digit6", 7, false, KEY_6},
    {"Digit7", 8, false, KEY_7},
    {"Digit8", 9, false, KEY_8},
    {"Digit9", 10, false, KEY_9},
    {"Digit0", 11, false, KEY_0},
    {"Minus", 12, false, KEY_MINUS},
    {"Equal", 13, false, KEY_EQUAL},
    {"Backspace", 14, false, KEY_BACKSPACE},
    {"Tab", 15, false, KEY_TAB},
    {"KeyQ", 16, false, KEY_Q},
    {"KeyW", 17, false, KEY_W},
    {"KeyE", 18, false, KEY_E},
    {"KeyR", 19, false, KEY_R},
    {"KeyT", 20, false, KEY_T},
    {"KeyY", 21, false, KEY_Y},
    {"KeyU", 22, false, KEY_U},
    {"KeyI", 23, false, KEY_I},
    {"KeyO", 24, false, KEY_O},
    {"KeyP", 25, false, KEY_P},
    {"BracketLeft", 26, false, KEY_LEFTBRACE},
    {"BracketRight", 27, false, KEY_RIGHTBRACE},
    {"Enter", 28, false, KEY_ENTER},
    {"ControlLeft", 29, false, KEY_LEFTCTRL},
    {"KeyA", 30, false, KEY_A},
    {"KeyS", 31, false, KEY_S},
    {"KeyD", 32, false, KEY_D},
    {"KeyF", 33, false, KEY_F},
    {"KeyG", 34, false, KEY_G},
    {"KeyH", 35, false, KEY_H},
    {"KeyJ", 36, false, KEY_J},
    {"KeyK", 37, false, KEY_K},
    {"KeyL", 38, false, KEY_L},
    {"Semicolon", 39, false, KEY_SEMICOLON},
    {"Quote", 40, false, KEY_APOSTROPHE},
    {"Backquote", 41, false, KEY_GRAVE},
    {"ShiftLeft", 42, false, KEY_LEFTSHIFT},
    {"Backslash", 43, false, KEY_BACKSLASH},
    {"KeyZ", 44, false, KEY_Z},
    {"KeyX", 45, false, KEY_X},
    {"KeyC", 46, false, KEY_C},
    {"KeyV", 47, false, KEY_V},
    {"KeyB", 48, false, KEY_B},
    {"KeyN", 49, false, KEY_N},
    {"KeyM", 50, false, KEY_M},
    {"Comma", 51, false, KEY_COMMA},
    {"Period", 52, false, KEY_DOT},
    {"Slash", 53, false, KEY_SLASH},
    {"ShiftRight", 54, false, KEY_RIGHTSHIFT},
    {"NumpadMultiply", 55, false, KEY_KPASTERISK},
    {"AltLeft", 56, false, KEY_LEFTALT},
    {"Space", 57, false, KEY_SPACE},
    {"CapsLock", 58, false, KEY_CAPSLOCK},
    {"F1", 59, false, KEY_F1},
    {"F2", 60, false, KEY_F2},
    {"F3", 61, false, KEY_F3},
    {"F4", 62, false, KEY_F4},
    {"F5", 63, false, KEY_F5},
    {"F6", 64, false, KEY_F6},
    {"F7", 65, false, KEY_F7},
    {"F8", 66, false, KEY_F8},
    {"F9", 67, false, KEY_F9},
    {"F10", 68, false, KEY_F10},
    {"NumLock", 69, false, KEY_NUMLOCK},
    {"ScrollLock", 70, false, KEY_SCROLLLOCK},
    {"Numpad7", 71, false, KEY_KP7},
    {"Numpad8", 72, false, KEY_KP8},
    {"Numpad9", 73, false, KEY_KP9},
    {"NumpadSubtract", 74, false, KEY_KPMINUS},
    {"Numpad4", 75, false, KEY_KP4},
    {"Numpad5", 76, false, KEY_KP5},
    {"Numpad6", 77, false, KEY_KP6},
    {"NumpadAdd", 78, false, KEY_KPPLUS},
    {"Numpad1", 79, false, KEY_KP1},
    {"Numpad2", 80, false, KEY_KP2},
    {"Numpad3", 81, false, KEY_KP3},
    {"Numpad0", 82, false, KEY_KP0},
    {"NumpadDecimal", 83, false, KEY_KPDOT},
    {"IntlBackslash", 86, false, KEY_102ND},
    {"F11", 87, false, KEY_F11},
    {"F12", 88, false, KEY_F12},
    {"IntlRo", 115, false, KEY_RO},
    {"IntlYen", 125, false, KEY_YEN},
    {"NumpadEnter", 28, true, KEY_KPENTER},
    {"ControlRight", 29, true, KEY_RIGHTCTRL},
    {"NumpadDivide", 53, true, KEY_KPSLASH},
    {"PrintScreen", 55, true, KEY_SYSRQ},
    {"AltRight", 56, true, KEY_RIGHTALT},
    {"Home", 71, true, KEY_HOME},
    {"ArrowUp", 72, true, KEY_UP},
    {"PageUp", 73, true, KEY_PAGEUP},
    {"ArrowLeft", 75, true, KEY_LEFT},
    {"ArrowRight", 77, true, KEY_RIGHT},
    {"End", 79, true, KEY_END},
    {"ArrowDown", 80, true, KEY_DOWN},
    {"PageDown", 81, true, KEY_PAGEDOWN},
    {"Insert", 82, true, KEY_INSERT},
    {"Delete", 83, true, KEY_DELETE},
    {"MetaLeft", 91, true, KEY_LEFTMETA},
    {"MetaRight", 92, true, KEY_RIGHTMETA},
    {"ContextMenu", 93, true, KEY_COMPOSE},
};

// V can't be deduced from a lambda, so callers name it, which lets a captureless lambda convert to
// the function pointer. emplace keeps the first row when a name repeats, so a duplicate row would
// be dropped without notice.
template <class V>
std::map<std::string, V, std::less<>> FromRows(V (*value)(const KeyRow&)) {
  std::map<std::string, V, std::less<>> out;
  for (const KeyRow& r : kKeys) out.emplace(r.name, value(r));
  return out;
}

constexpr size_t kMaxTextCodePoints = 4096;
constexpr int32_t kReplacement = 0xFFFD;

// Expects a code point that isn't negative: the first branch would cut a negative one down to a
// single stray byte. Shifts bind tighter than & and |, so the bits are moved into place before
// masking and marking. U+20AC takes the third branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give
// E2 82 AC.
void AppendUtf8(std::string& out, int32_t cp) {
  auto put = [&](int v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | cp >> 6), put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | cp >> 12), put(0x80 | (cp >> 6 & 0x3F)), put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | cp >> 18), put(0x80 | (cp >> 12 & 0x3F)), put(0x80 | (cp >> 6 & 0x3F)),
        put(0x80 | (cp & 0x3F));
  }
}

// Line feed and tab are let through first because the range test would reject them with the other
// codes below 32. U+FFFD passes, so replaced bytes stay in the text.
bool Typeable(int32_t cp) {
  if (cp == '\n' || cp == '\t') return true;
  return cp >= 32 && cp != 127 && !(cp >= 128 && cp <= 159);
}

}  // namespace

const std::map<std::string, Scan, std::less<>> ScanCodes = FromRows<Scan>([](const KeyRow& r) {
  return Scan{r.scan, r.extended};
});

const std::map<std::string, int, std::less<>> linuxKeys =
    FromRows<int>([](const KeyRow& r) { return r.evdev; });

const std::set<std::string, std::less<>> linuxMods = {
    "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight"};

// Where a list has several keys, the modifiers come first, so that they are already down when the
// last key is pressed.
const std::map<std::string, std::vector<std::string>, std::less<>> Combos = {
    {"ctrl_shift_esc", {"ControlLeft", "ShiftLeft", "Escape"}},
    {"win", {"MetaLeft"}},
    {"win_r", {"MetaLeft", "KeyR"}},
    {"win_e", {"MetaLeft", "KeyE"}},
    {"win_d", {"MetaLeft", "KeyD"}},
    {"win_l", {"MetaLeft", "KeyL"}},
    {"win_i", {"MetaLeft", "KeyI"}},
    {"win_x", {"MetaLeft", "KeyX"}},
    {"alt_tab", {"AltLeft", "Tab"}},
    {"alt_f4", {"AltLeft", "F4"}},
    {"print_screen", {"PrintScreen"}},
};

bool ValidCode(std::string_view name) { return ScanCodes.contains(name); }

Result<> PressCombo(Injector& inj, std::string_view name) {
  auto it = Combos.find(name);
  if (it == Combos.end()) return Fail("unknown key combination");
  const std::vector<std::string>& keys = it->second;
  // Counts only the presses that succeeded, since the break skips the increment. If Escape fails
  // in ctrl_shift_esc it stops at 2, and the release loop lets go of ShiftLeft, then ControlLeft,
  // but not Escape.
  size_t pressed = 0;
  Result<> failed;
  for (; pressed < keys.size(); ++pressed) {
    failed = inj.Key(keys[pressed], true);
    if (!failed) break;
  }
  // Release in reverse: all keys after success, the pressed ones after a
  // failure. A release that fails has nothing left to try: the press is what
  // the caller hears of.
  for (size_t i = pressed; i > 0; --i) (void)inj.Key(keys[i - 1], false);
  // The result of the last press tried, which is success when the loop ran to its end. Errors from
  // the releases are discarded, so they can't replace it.
  return failed;
}

std::string CleanText(std::string_view s) {
  std::string out;
  size_t kept = 0;
  // There is no increment because NextCodePoint moves i forward, also for characters that are then
  // skipped. Text past the limit is cut off without an error.
  for (size_t i = 0; i < s.size() && kept < kMaxTextCodePoints;) {
    int32_t cp = NextCodePoint(s, i);
    // Must come before the Typeable test, which would drop a negative value instead of letting
    // U+FFFD take its place.
    if (cp < 0) cp = kReplacement;
    if (!Typeable(cp)) continue;
    AppendUtf8(out, cp);
    ++kept;
  }
  return out;
}

}  // namespace yvo::input
