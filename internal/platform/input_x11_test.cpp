// Text typed through keycodes borrowed for the characters the keyboard map lacks, as an
// application with the keyboard focus reads it while it arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/platform/desktop_x11.h"
#include "internal/platform/x11_test_support.h"

namespace lv::platform {
namespace {

using testing::Observer;
using testing::TypingClient;

// The keyboard map as the core protocol shows it, and the keycodes with no symbol at all.
struct CoreMap {
  int min = 0, max = 0, per = 0;
  std::vector<KeySym> syms;
  std::vector<KeyCode> modifiers;

  static CoreMap Read(::Display* d) {
    CoreMap m;
    XDisplayKeycodes(d, &m.min, &m.max);
    KeySym* s = XGetKeyboardMapping(d, static_cast<KeyCode>(m.min), m.max - m.min + 1, &m.per);
    if (s != nullptr) {
      m.syms.assign(s, s + static_cast<std::size_t>(m.max - m.min + 1) * m.per);
      XFree(s);
    }
    if (XModifierKeymap* mods = XGetModifierMapping(d)) {
      m.modifiers.assign(mods->modifiermap, mods->modifiermap + 8 * mods->max_keypermod);
      XFreeModifiermap(mods);
    }
    return m;
  }
  KeySym at(int kc, int i) const { return syms[static_cast<std::size_t>(kc - min) * per + i]; }
  // On a key by itself or with Shift: what typing can reach without borrowing a keycode.
  bool typable(KeySym sym) const {
    for (int kc = min; kc <= max; ++kc)
      for (int i = 0; i < std::min(per, 2); ++i)
        if (at(kc, i) == sym) return true;
    return false;
  }
  // No symbol at all and no modifier: what can be borrowed.
  bool empty(int kc) const {
    bool e = std::find(modifiers.begin(), modifiers.end(), kc) == modifiers.end();
    for (int i = 0; i < per && e; ++i) e = at(kc, i) == NoSymbol;
    return e;
  }
  int emptyKeycodes() const {
    int n = 0;
    for (int kc = min; kc <= max; ++kc) n += empty(kc) ? 1 : 0;
    return n;
  }
  friend bool operator==(const CoreMap&, const CoreMap&) = default;
};

KeySym keysymOf(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

std::u32string decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string encode(char32_t cp) {
  std::string s;
  lv::base::AppendRune(s, cp);
  return s;
}

// ASCII, accented Latin, CJK, emoji and other astral characters, characters repeated next to
// each other and a little later, a line break; far more distinct characters missing from the
// map than there are free keycodes.
std::string mixedText() {
  std::string s = "Hello, World! éèàçù âêîôû ëïüÿ ñøåæœß łőűşğžčřďťňěů ÀÉÎÕÜ\n";
  for (int i = 0; i < 90; ++i) {
    s += encode(U'\u4E00' + static_cast<char32_t>(37 * i % 1000));
    if (i % 10 == 3) s += encode(U'\u4E00' + static_cast<char32_t>(37 * i % 1000));  // twice in a row
    if (i % 15 == 14) s += " ok ";
  }
  s += " 日本語 日日 本本本 🙂😀🚀👍 🙂 𝔸𝔹 𠀀𠀁 ああいい 日本 ñ é\n";
  s += "Fin: ÀÉÎ 🚀 " + encode(U'\u4E00');
  return s;
}

class X11TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = testing::GetSharedServer();
    if (shared.skip) {
      GTEST_SKIP() << shared.why;
    }
    ASSERT_NE(shared.server, nullptr) << shared.why;
    display_ = shared.server->Display();
    auto o = Observer::Open(display_);
    ASSERT_TRUE(o) << o.error().Message();
    obs_ = std::move(*o);
    auto c = TypingClient::Start(display_);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    auto d = X11Desktop::Open(display_);
    ASSERT_TRUE(d) << d.error().Message();
    desk_ = std::move(*d);
  }
  void TearDown() override {
    if (desk_) {
      EXPECT_TRUE(desk_->Close());
    }
  }

  std::string display_;
  std::unique_ptr<Observer> obs_;
  std::unique_ptr<TypingClient> client_;
  std::unique_ptr<X11Desktop> desk_;
};

// Every character arrives, in order, although the free keycodes must carry several rounds of
// characters; and the keyboard map changes once per round of free keycodes, not once per
// character (every application hears of each change and fetches the map again).
TEST_F(X11TextTest, TextBeyondTheFreeKeycodesArrivesIntactWithFewMapChanges) {
  const std::string text = mixedText();
  const CoreMap before = CoreMap::Read(obs_->dpy());
  std::set<char32_t> missing;
  for (char32_t cp : decode(text))
    if (cp != '\n' && !before.typable(keysymOf(cp))) missing.insert(cp);
  const int empty = before.emptyKeycodes();
  ASSERT_GT(empty, 0);
  const int k = static_cast<int>(missing.size());
  ASSERT_GT(k, 3 * empty) << "the text must need several rounds of free keycodes";

  ASSERT_TRUE(desk_->Input().Text(text));
  const std::string got = client_->WaitFor(decode(text).size(), std::chrono::seconds(30));
  EXPECT_EQ(got, text);
  EXPECT_LE(client_->MapChanges(), (k + empty - 1) / empty + 1)
      << k << " characters missing from the map, " << empty << " free keycodes";
}

// Borrowed keycodes are given back at close: the map is as it was, core symbols, modifiers and
// the keyboard description of every named key alike.
TEST_F(X11TextTest, KeyboardMapIsAsBeforeAfterClose) {
  auto description = [&] {
    auto out = testing::Run({"xkbcomp", "-xkb", display_, "-"}, display_);
    return out && out->status == 0 ? out->out : std::string();
  };
  const std::string xkb_before = description();
  ASSERT_FALSE(xkb_before.empty()) << "xkbcomp";
  const CoreMap before = CoreMap::Read(obs_->dpy());

  const std::string text = mixedText();
  ASSERT_TRUE(desk_->Input().Text(text));
  EXPECT_EQ(client_->WaitFor(decode(text).size(), std::chrono::seconds(30)), text);
  EXPECT_NE(CoreMap::Read(obs_->dpy()), before);  // keycodes are borrowed while typing

  ASSERT_TRUE(desk_->Close());
  desk_.reset();
  EXPECT_EQ(CoreMap::Read(obs_->dpy()), before);
  EXPECT_EQ(description(), xkb_before);
}

}  // namespace
}  // namespace lv::platform
