/*
 * Runs X11Clipboard against a live X server, with xclip as the other program on the clipboard.
 * Each test starts its own clip_ on the shared server; text goes out through Set and is read back
 * by xclip, or is served by an xclip child and read through Get. A separate observer connection
 * watches who owns the CLIPBOARD selection, so a test reads only after the new owner has taken
 * over.
 */
#include "internal/platform/clipboard_x11.h"

#include <gtest/gtest.h>

#include "internal/platform/desktop_x11.h"
#include "internal/platform/x11_test_support.h"

namespace lv::platform {
namespace {

using testing::Child;
using testing::Eventually;
using testing::Observer;
using testing::Xvfb;

class X11ClipboardTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests use clip_ and
  // obs_ without checking them for null.
  void SetUp() override {
    auto shared = testing::GetSharedServer();
    if (shared.skip) {
      GTEST_SKIP() << shared.why;
    }
    ASSERT_NE(shared.server, nullptr) << shared.why;
    xvfb_ = shared.server;
    clip_ = X11Clipboard::Start(xvfb_->Display());
    ASSERT_NE(clip_, nullptr);
    auto o = Observer::Open(xvfb_->Display());
    ASSERT_TRUE(o);
    obs_ = std::move(*o);
  }

  // What `xclip -o` reads from the clipboard.
  std::string xclipOut(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = testing::Run(argv, xvfb_->Display());
    // Expectations rather than assertions, since ASSERT_ macros need a void function; a failed run
    // is recorded and reads as empty text.
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->status, 0);
    return r->out;
  }

  // Starts xclip serving `text` (in the foreground, so that we hold its PID) and waits until
  // it owns the clipboard.
  std::unique_ptr<Child> xclipIn(std::string_view text, const std::vector<std::string>& extra = {}) {
    const ::Atom clipboard = XInternAtom(obs_->dpy(), "CLIPBOARD", False);
    // clip_ or an earlier xclip may own the clipboard already, so waiting for just any owner could
    // end before the new child has it.
    const ::Window before = XGetSelectionOwner(obs_->dpy(), clipboard);
    std::vector<std::string> argv = {"xclip", "-quiet", "-i", "-selection", "clipboard"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto c = Child::Start(argv, xvfb_->Display(), text);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    EXPECT_TRUE(Eventually([&] {
      const ::Window now = XGetSelectionOwner(obs_->dpy(), clipboard);
      return now != None && now != before;
    })) << "xclip never took the clipboard";
    return std::move(*c);
  }

  Xvfb* xvfb_ = nullptr;
  std::unique_ptr<X11Clipboard> clip_;
  std::unique_ptr<Observer> obs_;
};

std::string bigText(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i) s += "ligne " + std::to_string(i) + " : café crème\n";
  s.resize(n);
  return s;
}

TEST_F(X11ClipboardTest, SetIsReadByOtherPrograms) {
  const std::string cases[] = {"bonjour", "é€ 日本語 🙂", "deux\nlignes\tet une tabulation", std::string(1, 'x')};
  for (const std::string& text : cases) {
    ASSERT_TRUE(clip_->Set(text));
    EXPECT_EQ(xclipOut(), text);
  }
  // Latin-1 readers get what Latin-1 can say.
  ASSERT_TRUE(clip_->Set("café €"));
  // é is U+00E9 and fits in the single byte E9; € is U+20AC, beyond Latin-1, and turns into a
  // question mark.
  EXPECT_EQ(xclipOut({"-target", "STRING"}), "caf\xE9 ?");
  // The list of forms we offer.
  std::string targets = xclipOut({"-target", "TARGETS"});
  for (const char* t : {"UTF8_STRING", "STRING", "TARGETS"}) EXPECT_NE(targets.find(t), std::string::npos) << t;
}

TEST_F(X11ClipboardTest, GetReadsWhatOtherProgramsCopy) {
  const std::string cases[] = {"copié ailleurs", "a", "retour\r\nà la ligne", "∑ 🙂"};
  for (const std::string& text : cases) {
    // X keeps no copy of a selection, the owner hands it over on request, so the child has to live
    // until Get returns.
    auto owner = xclipIn(text);
    ASSERT_NE(owner, nullptr);
    auto got = clip_->Get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, text);
  }
}

TEST_F(X11ClipboardTest, GetOfNonTextIsEmpty) {
  auto owner = xclipIn("\x89PNG\r\n\x1a\n not really an image", {"-target", "image/png"});
  ASSERT_NE(owner, nullptr);
  auto got = clip_->Get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
}

TEST_F(X11ClipboardTest, GetStopsAtNul) {
  // The length is explicit because a plain literal would end at the NUL: 5 bytes, the NUL, then 6
  // more, as è takes two.
  auto owner = xclipIn(std::string("avant\0après", 12));
  ASSERT_NE(owner, nullptr);
  auto got = clip_->Get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "avant");
}

TEST_F(X11ClipboardTest, SeqAdvancesOnEveryChangeOfOwner) {
  std::uint32_t seq = clip_->Seq();
  ASSERT_TRUE(clip_->Set("un"));
  EXPECT_GT(clip_->Seq(), seq);  // already when Set returns
  seq = clip_->Seq();
  ASSERT_TRUE(clip_->Set("deux"));
  EXPECT_GT(clip_->Seq(), seq);
  seq = clip_->Seq();
  auto owner = xclipIn("trois");
  ASSERT_NE(owner, nullptr);
  // Another program's change is noticed some time after it happens, hence the wait.
  EXPECT_TRUE(Eventually([&] { return clip_->Seq() != seq; }));
  // Reading changes nothing.
  seq = clip_->Seq();
  ASSERT_TRUE(clip_->Get());
  ASSERT_TRUE(clip_->Get());
  ASSERT_TRUE(clip_->Set("quatre"));
  // Exactly one step: the two reads count for nothing and the Set counts once.
  EXPECT_EQ(clip_->Seq(), seq + 1);
}

TEST_F(X11ClipboardTest, LargeTextsGoBothWays) {
  const std::string text = bigText(600 * 1024);
  ASSERT_TRUE(clip_->Set(text));
  EXPECT_EQ(xclipOut(), text);

  const std::string other = bigText(700 * 1024 + 3);
  auto owner = xclipIn(other);
  ASSERT_NE(owner, nullptr);
  auto got = clip_->Get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), other.size());
  // A plain comparison keeps a mismatch from printing 700 KiB of text twice.
  EXPECT_TRUE(*got == other);
}

TEST_F(X11ClipboardTest, TwoDesktopsExchangeALargeText) {
  auto other = X11Clipboard::Start(xvfb_->Display());
  ASSERT_NE(other, nullptr);
  const std::string text = bigText(kMaxClipboardText);
  ASSERT_TRUE(clip_->Set(text));
  auto got = other->Get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == text);
  // Once the owner is gone, the clipboard is empty.
  clip_->Close();
  auto after = other->Get();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, "");
}

TEST_F(X11ClipboardTest, Limits) {
  EXPECT_TRUE(clip_->Set(std::string(kMaxClipboardText, 'a')));
  auto too_long = clip_->Set(std::string(kMaxClipboardText + 1, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "texte trop long");
  EXPECT_EQ(xclipOut().size(), kMaxClipboardText);  // the refused text changed nothing
  EXPECT_FALSE(clip_->Set(std::string("a\0b", 3)));
  EXPECT_TRUE(clip_->Set(""));
  EXPECT_EQ(xclipOut(), "");

  // Longer texts from elsewhere are cut to whole characters within the limit.
  std::string huge = "a";
  while (huge.size() < kMaxClipboardText + 10) huge += "é";
  auto owner = xclipIn(huge);
  ASSERT_NE(owner, nullptr);
  auto got = clip_->Get();
  ASSERT_TRUE(got) << got.error().Message();
  // Whole characters end at odd sizes here, 1 + 2k bytes, and the limit is even. With a limit of
  // 8, the a and three é fill 7 bytes and a fourth would end at 9, so 7 are kept.
  EXPECT_EQ(got->size(), kMaxClipboardText - 1);
  EXPECT_TRUE(*got == huge.substr(0, kMaxClipboardText - 1));
}

TEST_F(X11ClipboardTest, ClosedClipboard) {
  ASSERT_TRUE(clip_->Set("x"));
  const std::uint32_t seq = clip_->Seq();
  clip_->Close();
  clip_->Close();
  auto got = clip_->Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bureau fermé");
  auto set = clip_->Set("y");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "bureau fermé");
  // The counter still answers after Close, with its last value.
  EXPECT_EQ(clip_->Seq(), seq);
}

}  // namespace
}  // namespace lv::platform
