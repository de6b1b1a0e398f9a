/*
 * Checks the display order, the rectangle of a display, the clipping of capture regions and the
 * closed-desktop error. The larger tests are tables of cases run through one loop, with a label or
 * the expected values to identify a failure. Whole structures are compared, so a wrong ID or a
 * single wrong edge is enough to fail a case.
 */
#include "internal/platform/platform.h"

#include <gtest/gtest.h>

namespace lv::platform {
namespace {

TEST(SortDisplaysTest, PrimaryFirstThenLeftToRightTopToBottom) {
  struct Case {
    const char* what;
    std::vector<Display> in;
    std::vector<Display> want;
  };
  // The stacked displays all come in with ID 7, which shows that IDs are rewritten and not kept.
  // The two at equal positions differ in name and size, so a swap would be noticed.
  const Case cases[] = {
      {"empty", {}, {}},
      {"secondary left of the primary (virtual screen 3840 x 1080)",
       {{0, "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, false}, {0, "\\\\.\\DISPLAY1", 1920, 0, 1920, 1080, true}},
       {{0, "\\\\.\\DISPLAY1", 1920, 0, 1920, 1080, true}, {1, "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, false}}},
      {"stacked at the same left edge",
       {{7, "bas", 0, 1080, 1920, 1080, false}, {7, "haut", 0, 0, 1920, 1080, false}, {7, "p", 1920, 500, 800, 600, true}},
       {{0, "p", 1920, 500, 800, 600, true}, {1, "haut", 0, 0, 1920, 1080, false}, {2, "bas", 0, 1080, 1920, 1080, false}}},
      {"equal positions keep their order",
       {{0, "a", 0, 0, 10, 10, false}, {0, "b", 0, 0, 20, 20, false}},
       {{0, "a", 0, 0, 10, 10, false}, {1, "b", 0, 0, 20, 20, false}}},
      {"no primary: position alone",
       {{0, "c", 300, 0, 10, 10, false}, {0, "a", -100, 50, 10, 10, false}, {0, "b", 100, 0, 10, 10, false}},
       {{0, "a", -100, 50, 10, 10, false}, {1, "b", 100, 0, 10, 10, false}, {2, "c", 300, 0, 10, 10, false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(SortDisplays(c.in), c.want) << c.what;
}

TEST(DisplayTest, RectSpansThePosition) {
  const Display d{0, "x", 1920, 10, 1280, 1024, false};
  // The far edges are exclusive: 1920 + 1280 = 3200 and 10 + 1024 = 1034.
  EXPECT_EQ(d.GetRect(), (Rect{1920, 10, 3200, 1034}));
}

TEST(CaptureRegionTest, Cases) {
  struct Case {
    Rect r;
    int w, h;
    Rect want;
    const char* error;  // nullptr when it succeeds
  };
  // The region ending at (0, 0) only touches the screen's corner: cut to the screen, its MinX and
  // MaxX are both 0, so it counts as outside. With height -1 the size check fails before the
  // rectangle is looked at.
  const Case cases[] = {
      {Rect{}, 3840, 1080, Rect{0, 0, 3840, 1080}, nullptr},
      {Rect{10, 10, 10, 50}, 800, 600, Rect{0, 0, 800, 600}, nullptr},  // empty: whole screen
      {Rect{50, 60, 10, 70}, 800, 600, Rect{0, 0, 800, 600}, nullptr},  // reversed: empty too
      {Rect{1920, 0, 3840, 1080}, 3840, 1080, Rect{1920, 0, 3840, 1080}, nullptr},
      {Rect{700, 500, 900, 700}, 800, 600, Rect{700, 500, 800, 600}, nullptr},
      {Rect{-10, -20, 5, 6}, 800, 600, Rect{0, 0, 5, 6}, nullptr},
      {Rect{800, 0, 900, 100}, 800, 600, Rect{}, "écran introuvable (déconnecté ?)"},
      {Rect{-100, -100, 0, 0}, 800, 600, Rect{}, "écran introuvable (déconnecté ?)"},
      {Rect{}, 0, 600, Rect{}, "aucun écran"},
      {Rect{0, 0, 10, 10}, 800, -1, Rect{}, "aucun écran"},
  };
  for (const Case& c : cases) {
    auto got = CaptureRegion(c.r, c.w, c.h);
    if (c.error == nullptr) {
      // Stops before a failed result is dereferenced, and shows its message.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ClosedDesktopErrorTest, MessageAndKind) {
  const Error e = ClosedDesktopError();
  EXPECT_EQ(e.Message(), "bureau fermé");
  // The kind is checked apart from the text, so a caller can recognise a closed desktop without
  // comparing messages.
  EXPECT_TRUE(e.Is(base::ErrorKind::closed));
}

}  // namespace
}  // namespace lv::platform
