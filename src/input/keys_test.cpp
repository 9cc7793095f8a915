/*
 * Checks the key tables against each other and against sample codes, then the order of the key
 * calls a combination makes and the filtering of typed text. KeyRecorder takes the place of a real
 * injector, so no display is needed: it logs key calls and can refuse one chosen press.
 */
#include "input/keys.h"

#include <gtest/gtest.h>

#include "input/internal/linux_keys.h"

namespace yvo::input {
namespace {

TEST(KeysTest, ScanCodesAndValidCode) {
  // Adding a row with a new name, or removing one, changes this count, so it must be updated along
  // with the table.
  EXPECT_EQ(ScanCodes.size(), 106u);
  struct Case {
    const char* name;
    uint16_t code;
    bool extended;
  };
  for (const Case& c :
       {Case{"Escape", 1, false}, Case{"KeyA", 30, false}, Case{"IntlRo", 115, false},
        Case{"IntlYen", 125, false}, Case{"NumpadEnter", 28, true}, Case{"PrintScreen", 55, true},
        Case{"ContextMenu", 93, true}, Case{"MetaRight", 92, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ValidCode(c.name));
    EXPECT_EQ(ScanCodes.at(c.name).Code, c.code);
    EXPECT_EQ(ScanCodes.at(c.name).Extended, c.extended);
  }
  for (const char* bad : {"keya", "KEYA", "", "ctrl_alt_del", "KeyA "}) EXPECT_FALSE(ValidCode(bad)) << bad;
}

TEST(KeysTest, CombosNameValidKeys) {
  EXPECT_EQ(Combos.size(), 11u);
  EXPECT_EQ(Combos.at("ctrl_shift_esc"), (std::vector<std::string>{"ControlLeft", "ShiftLeft", "Escape"}));
  EXPECT_EQ(Combos.at("print_screen"), (std::vector<std::string>{"PrintScreen"}));
  EXPECT_FALSE(Combos.contains("ctrl_alt_del"));
  // PressCombo hands these names straight to the injector, so a misspelled one would otherwise
  // show only when its combination is used.
  for (const auto& [name, keys] : Combos)
    for (const std::string& k : keys) EXPECT_TRUE(ValidCode(k)) << name << ": " << k;
}

TEST(KeysTest, LinuxKeysCoverEveryNameWithEvdevCodes) {
  for (const auto& [name, scan] : ScanCodes) EXPECT_TRUE(linuxKeys.contains(name)) << name;
  // With each scan code name found above, equal sizes prove that linuxKeys has no extra names.
  EXPECT_EQ(linuxKeys.size(), ScanCodes.size());
  struct Case {
    const char* name;
    int evdev;
  };
  // The scan code differs from the evdev code for the extended and international keys.
  for (const Case& c : {Case{"KeyA", 30}, Case{"F12", 88}, Case{"ScrollLock", 70}, Case{"PrintScreen", 99},
                        Case{"ContextMenu", 127}, Case{"IntlRo", 89}, Case{"IntlYen", 124},
                        Case{"NumpadEnter", 96}, Case{"ControlRight", 97}, Case{"AltRight", 100},
                        Case{"ArrowUp", 103}, Case{"Delete", 111}, Case{"MetaLeft", 125}}) {
    EXPECT_EQ(linuxKeys.at(c.name), c.evdev) << c.name;
  }
  // A misspelled modifier would match no held key, and the real one would then be released along
  // with the ordinary keys.
  for (const std::string& m : linuxMods) EXPECT_TRUE(ValidCode(m)) << m;
}

// Records key calls; fails the press of one chosen key.
class KeyRecorder : public Injector {
 public:
  std::string failOn;
  std::vector<std::string> calls;  // "+Name" for a press, "-Name" for a release

  Result<> Key(const std::string& name, bool down) override {
    // A refused press is not logged, so calls holds only what took effect. Releases succeed even
    // for the key in failOn.
    if (down && name == failOn) return Fail("unknown key");
    calls.push_back((down ? "+" : "-") + name);
    return Ok();
  }
  Result<> Move(const Rect&, double, double) override { return Ok(); }
  Result<> Button(int, bool) override { return Ok(); }
  Result<> Wheel(int, int) override { return Ok(); }
  Result<> Text(const std::string&) override { return Ok(); }
  void ReleaseAll() override {}
};

TEST(KeysTest, PressCombo) {
  struct Case {
    const char* combo;
    const char* failOn;
    const char* err;  // empty for success
    std::vector<std::string> calls;
  };
  // Refusing Escape leaves two keys to release, while refusing the only key of print_screen leaves
  // none, so no calls are expected there. An unknown combination must fail before a key is
  // touched.
  const Case cases[] = {
      {"win_r", "", "", {"+MetaLeft", "+KeyR", "-KeyR", "-MetaLeft"}},
      {"ctrl_shift_esc",
       "",
       "",
       {"+ControlLeft", "+ShiftLeft", "+Escape", "-Escape", "-ShiftLeft", "-ControlLeft"}},
      {"ctrl_shift_esc",
       "Escape",
       "unknown key",
       {"+ControlLeft", "+ShiftLeft", "-ShiftLeft", "-ControlLeft"}},
      {"print_screen", "PrintScreen", "unknown key", {}},
      {"ctrl_alt_del", "", "unknown key combination", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.combo) + " failing on " + c.failOn);
    KeyRecorder rec;
    rec.failOn = c.failOn;
    Result<> r = PressCombo(rec, c.combo);
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    EXPECT_EQ(rec.calls, c.calls);
  }
}

TEST(KeysTest, CleanText) {
  struct Case {
    std::string in, want;
  };
  // The explicit length of 6 keeps the embedded NUL from ending the string. Some literals are
  // split because a, b and c are hex digits and would be read as part of the escape before them.
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"tab\there", "tab\there"},
      {std::string("x\0\x01\x1f\x7fy", 6), "xy"},
      {"\xc2\x80\xc2\x9f|\xc2\xa0", "|\xc2\xa0"},  // C1 controls go, U+00A0 stays
      {"\xe2\x80\xae"
       "abc",
       "\xe2\x80\xae"
       "abc"},  // direction controls stay
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                     // an invalid byte reads as U+FFFD
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated: one U+FFFD per byte
      {"\xf0\x9f\x98\x80 \xd0\xb6", "\xf0\x9f\x98\x80 \xd0\xb6"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanText(c.in), c.want);
}

TEST(KeysTest, CleanTextKeepsAtMost4096CodePoints) {
  EXPECT_EQ(CleanText(std::string(5000, 'a')), std::string(4096, 'a'));
  // Removed characters do not count toward the limit.
  EXPECT_EQ(CleanText(std::string(100, '\r') + std::string(4096, 'b') + "c"), std::string(4096, 'b'));
  // 4,100 three-byte characters go in and 4,096 come out, which is 12,288 bytes: the limit counts
  // code points, not bytes.
  std::string euros;
  for (int i = 0; i < 4100; ++i) euros += "\xe2\x82\xac";
  EXPECT_EQ(CleanText(euros).size(), 4096u * 3);
}

}  // namespace
}  // namespace yvo::input
