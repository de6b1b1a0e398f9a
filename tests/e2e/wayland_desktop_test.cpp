// The agent's Wayland desktop against a real headless GNOME session (Mutter with PipeWire and
// WirePlumber on a private bus), with a Wayland client of the test's own (lv_wlprobe) drawing
// known colours and reporting what reaches it.
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/dbus_linux.h"
#include "internal/platform/mutter_test_support.h"
#include "internal/platform/open_linux.h"
#include "internal/platform/pipewire_linux.h"
#include "internal/platform/wayland_linux.h"

namespace lv::e2e {
namespace {

using namespace std::chrono_literals;
using platform::testing::MutterOptions;
using platform::testing::MutterSession;
using platform::testing::SessionProcess;

// Holds until `ok` or `limit` (real time), checking every 20 ms.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A session of its own per test: this process talks to it through its environment, as the
// agent's worker does in a user's session.
class WaylandDesktopTest : public ::testing::Test {
 protected:
  void start(MutterOptions o = {}) {
    std::string missing;
    if (!MutterSession::Available(&missing)) GTEST_SKIP() << missing << " is not installed";
    // Tests run on the main thread: the session may end with it, and does if the test dies.
    o.end_with_parent = true;
    auto s = MutterSession::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    session = std::move(*s);
    for (const auto& [k, v] : session->ClientVars()) setenv(k.c_str(), v.c_str(), 1);
    unsetenv("DISPLAY");
  }
  // lv_wlprobe in the session, ready.
  void probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {LV_WLPROBE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = SessionProcess::Start(argv, session->ClientEnviron());
    ASSERT_TRUE(p) << p.error().Message();
    client = std::move(*p);
    auto ready = client->WaitLine("ready", 10s);
    ASSERT_TRUE(ready) << client->Stderr();
  }
  void open() {
    platform::LinuxDesktopOptions o;
    o.Log = [this](const std::string& line) { logged += line + "\n"; };
    auto d = platform::OpenLinuxDesktop(o);
    ASSERT_TRUE(d) << d.error().Message() << "\n" << session->MutterLog();
    desk = std::move(*d);
  }
  void TearDown() override {
    if (desk) desk->Close();
    desk.reset();
    client.reset();
    session.reset();
  }
  std::uint32_t pixel(const platform::Image& img, int x, int y) { return platform::PixelRGB(img, x, y); }
  // The colour at (x, y) of a whole-screen capture, once it is `want` (or the last one seen).
  std::uint32_t settledColour(int x, int y, std::uint32_t want) {
    std::uint32_t got = 0xFFFFFFFF;
    eventually([&] {
      auto img = desk->Screen().Capture({});
      if (!img) return false;
      got = pixel(**img, x, y);
      return got == want;
    });
    return got;
  }

  std::unique_ptr<MutterSession> session;
  std::unique_ptr<SessionProcess> client;
  platform::DesktopPtr desk;
  std::string logged;
};

TEST_F(WaylandDesktopTest, ScreenInputAndClipboardOfOneMonitor) {
  ASSERT_NO_FATAL_FAILURE(start());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(probe({"-bg", "203040", "0,0,100,80,ff0000", "1820,1000,100,80,00ff00", "900,500,40,40,0000ff"}));
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_NE(logged.find("bureau : gnome (XDG_SESSION_TYPE=wayland, GNOME (Mutter) répond)"), std::string::npos) << logged;

  // The picture: the client's colours where it drew them.
  auto img = desk->Screen().Capture({});
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ((*img)->Width, 1920);
  EXPECT_EQ((*img)->Height, 1080);
  struct Spot {
    int x, y;
    std::uint32_t rgb;
  };
  for (Spot s : {Spot{10, 10, 0xff0000}, Spot{1900, 1070, 0x00ff00}, Spot{920, 520, 0x0000ff}, Spot{500, 300, 0x203040}}) {
    EXPECT_EQ(settledColour(s.x, s.y, s.rgb), s.rgb) << s.x << "," << s.y;
  }
  auto displays = desk->Screen().Displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].GetRect(), (platform::Rect{0, 0, 1920, 1080}));
  // A region is cut from the screen.
  auto part = desk->Screen().Capture({1800, 990, 1920, 1080});
  ASSERT_TRUE(part);
  EXPECT_EQ((*part)->Width, 120);
  EXPECT_EQ(pixel(**part, 100, 70), 0x00ff00u);

  // A click at the bottom-right corner lands on its last pixel.
  platform::Injector& in = desk->Input();
  ASSERT_TRUE(in.MouseButton(0, true, 1919, 1079));
  ASSERT_TRUE(in.MouseButton(0, false, 1919, 1079));
  auto click = client->WaitLine("button", 5s);
  ASSERT_TRUE(click) << ::testing::PrintToString(client->Lines()) << client->Stderr();
  EXPECT_EQ(*click, "button 1 1919 1079");
  ASSERT_TRUE(in.MouseButton(2, true, 10, 20));
  ASSERT_TRUE(in.MouseButton(2, false, 10, 20));
  click = client->WaitLine("button", 5s);
  ASSERT_TRUE(click);
  EXPECT_EQ(*click, "button 3 10 20");

  // Keys by position, then text of any script. A headless Mutter has no keyboard until the
  // first key arrives (a machine with one has it from the start): a tap of Shift brings it and
  // the client's keyboard focus.
  ASSERT_TRUE(in.Key("ShiftLeft", true));
  ASSERT_TRUE(in.Key("ShiftLeft", false));
  ASSERT_TRUE(client->WaitLine("focus", 5s)) << ::testing::PrintToString(client->Lines());
  ASSERT_TRUE(in.Key("KeyA", true));
  ASSERT_TRUE(in.Key("KeyA", false));
  auto key = client->WaitLine("key", 5s);
  ASSERT_TRUE(key) << client->Stderr();
  EXPECT_EQ(*key, "key a a");
  ASSERT_TRUE(in.Key("ShiftLeft", true));
  ASSERT_TRUE(in.Key("Digit1", true));
  ASSERT_TRUE(in.Key("Digit1", false));
  ASSERT_TRUE(in.Key("ShiftLeft", false));
  key = client->WaitLine("key exclam", 5s);
  EXPECT_TRUE(key) << ::testing::PrintToString(client->Lines());
  // The clipboard both ways: what the agent sets reaches the client, what the client copies
  // reaches the agent and advances the sequence.
  platform::Clipboard* clip = desk->GetClipboard();
  ASSERT_NE(clip, nullptr);
  ASSERT_TRUE(clip->Set("bonjour à tous"));
  auto seen = client->WaitLine("clip", 5s);
  ASSERT_TRUE(seen) << ::testing::PrintToString(client->Lines());
  EXPECT_EQ(*seen, "clip bonjour à tous");
  const std::uint32_t before = clip->Seq();
  ASSERT_TRUE(client->Write("copy salut 中\n"));
  ASSERT_TRUE(client->WaitLine("copied", 5s)) << client->Stderr();
  EXPECT_TRUE(eventually([&] { return clip->Seq() != before; }));
  auto text = clip->Get();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "salut 中");

  // Text of any script: what the keyboard map lacks is pasted, the rest typed; the clipboard
  // then holds what it held, and the session sees no change of it.
  const std::uint32_t seq = clip->Seq();
  const std::size_t from = client->Lines().size();
  ASSERT_TRUE(in.Text("é中 ok"));
  // The paste is read while the keys after it arrive: its line may come among theirs.
  std::vector<std::string> keys;
  bool pasted = false;
  for (int i = 0; i < 50 && !(pasted && !keys.empty() && keys.back() == "key k k"); ++i) {
    auto line = client->ReadLine(5s);
    if (!line) break;
    if (*line == "paste é中") pasted = true;
    if (line->starts_with("key ") && !line->starts_with("key Control") && !line->starts_with("key v ")) keys.push_back(*line);
  }
  EXPECT_TRUE(pasted) << ::testing::PrintToString(std::vector<std::string>(client->Lines().begin() + from, client->Lines().end()));
  EXPECT_EQ(keys, (std::vector<std::string>{"key space  ", "key o o", "key k k"}));
  text = clip->Get();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "salut 中");
  EXPECT_EQ(clip->Seq(), seq);
}

TEST_F(WaylandDesktopTest, TwoMonitorsSideBySide) {
  MutterOptions o;
  o.monitors = {{1280, 720}, {800, 600}};
  ASSERT_NO_FATAL_FAILURE(start(o));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(open());
  auto list = desk->Screen().Displays();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].Primary);
  EXPECT_EQ((*list)[0].GetRect(), (platform::Rect{0, 0, 1280, 720}));
  EXPECT_EQ((*list)[1].GetRect(), (platform::Rect{1280, 0, 2080, 600}));
  // All displays as one picture, and each on its own.
  auto all = desk->Screen().Capture({});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ((*all)->Width, 2080);
  EXPECT_EQ((*all)->Height, 720);
  auto second = desk->Screen().Capture((*list)[1].GetRect());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Width, 800);
  EXPECT_EQ((*second)->Height, 600);
}

// A monitor that comes while the desktop is open: a screen-cast session of the test's own asks
// Mutter for a virtual monitor (as a second-screen tool does) and consumes its stream.
class VirtualMonitor {
 public:
  base::Status Start(const std::string& busAddress) {
    auto bus = platform::dbus::OpenSessionBus(busAddress, "");
    if (!bus) return base::Fail(bus.error());
    bus_ = std::move(*bus);
    sd_bus* b = bus_.get();
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(b, "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                               "CreateSession", nullptr, &reply, "a{sv}", 0);
    if (r < 0) return base::Fail("CreateSession");
    const char* path = nullptr;
    sd_bus_message_read(reply, "o", &path);
    session_ = path;
    sd_bus_message_unref(reply);
    r = sd_bus_call_method(b, "org.gnome.Mutter.ScreenCast", session_.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                           "RecordVirtual", nullptr, &reply, "a{sv}", 1, "cursor-mode", "u", 1u);
    if (r < 0) return base::Fail("RecordVirtual");
    sd_bus_message_read(reply, "o", &path);
    const std::string stream = path;
    sd_bus_message_unref(reply);
    r = sd_bus_match_signal(b, nullptr, nullptr, stream.c_str(), "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                            [](sd_bus_message* m, void* self, sd_bus_error*) {
                              sd_bus_message_read(m, "u", &static_cast<VirtualMonitor*>(self)->node_);
                              return 0;
                            },
                            this);
    if (r < 0) return base::Fail("match");
    r = sd_bus_call_method(b, "org.gnome.Mutter.ScreenCast", session_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start",
                           nullptr, nullptr, "");
    if (r < 0) return base::Fail("Start");
    if (!platform::dbus::WaitUntil(b, [&] { return node_ != 0; }, 5s)) return base::Fail("no node");
    auto core = platform::PipeWireCore::Connect();
    if (!core) return base::Fail(core.error());
    core_ = std::move(*core);
    auto s = platform::PipeWireStream::Open(*core_, node_);
    if (!s) return base::Fail(s.error());
    stream_ = std::move(*s);
    return stream_->WaitFirstFrame(5s);
  }
  ~VirtualMonitor() {
    stream_.reset();
    core_.reset();
    if (bus_) {
      (void)sd_bus_call_method(bus_.get(), "org.gnome.Mutter.ScreenCast", session_.c_str(),
                               "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr, nullptr, "");
    }
  }

 private:
  platform::dbus::Bus bus_;
  std::string session_;
  std::uint32_t node_ = 0;
  std::unique_ptr<platform::PipeWireCore> core_;
  std::unique_ptr<platform::PipeWireStream> stream_;
};

TEST_F(WaylandDesktopTest, AMonitorThatComesJoinsTheList) {
  ASSERT_NO_FATAL_FAILURE(start());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(open());
  auto list = desk->Screen().Displays();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  auto more = std::make_unique<VirtualMonitor>();
  auto st = more->Start(session->BusAddress());
  ASSERT_TRUE(st) << st.error().Message() << session->MutterLog();
  EXPECT_TRUE(eventually([&] {
    list = desk->Screen().Displays();
    return list && list->size() == 2;
  })) << (list ? ::testing::PrintToString(list->size()) : list.error().Message()) << session->MutterLog();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].GetRect(), (platform::Rect{0, 0, 1920, 1080}));
  auto all = desk->Screen().Capture({});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_GT((*all)->Width, 1920);
  // The desktop lets go of the new monitor before its owner ends it.
  desk->Close();
  desk.reset();
}

TEST_F(WaylandDesktopTest, AStillScreenGivesTheSameImageAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(probe({"-bg", "336699"}));
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_EQ(settledColour(100, 100, 0x336699), 0x336699u);
  auto a = desk->Screen().Capture({});
  ASSERT_TRUE(a);
  const std::uint64_t first = (*a)->Serial;
  ASSERT_NE(first, 0u);
  auto b = desk->Screen().Capture({});
  ASSERT_TRUE(b);
  ASSERT_NE((*b)->Changes, nullptr);
  auto since = (*b)->Changes->Since(first, (*b)->Serial);
  ASSERT_TRUE(since.has_value());
  // Nothing moved: nothing to compare (the pointer, if it moved, is all there is).
  for (const auto& r : *since) EXPECT_LE(static_cast<long>(r.Dx()) * r.Dy(), 256L * 256L);
}

TEST_F(WaylandDesktopTest, MutterGoneEndsTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(start());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(desk->Screen().Capture({}));
  session->KillMutter();
  base::Error last;
  EXPECT_TRUE(eventually([&] {
    auto img = desk->Screen().Capture({});
    if (img) return false;
    last = img.error();
    return last.Is(base::ErrorKind::closed);
  }));
  EXPECT_EQ(last.Message(), "session Wayland terminée (GNOME fermé ou utilisateur déconnecté)");
  EXPECT_FALSE(desk->Input().MouseMove(5, 5));
}

TEST(DesktopChoice, FromTheSessionAndWhatAnswers) {
  struct Case {
    const char* name;
    std::string forced;
    platform::SessionEnv env;
    bool mutter, portal;
    std::string want;
  };
  const Case cases[] = {
      {"x11 session", "", {"x11", "", ":0"}, true, true, "x11"},
      {"wayland session on GNOME", "", {"wayland", "wayland-0", ":0"}, true, true, "gnome"},
      {"wayland session elsewhere", "", {"wayland", "wayland-0", ""}, false, true, "portal"},
      {"wayland session, nothing answers", "", {"wayland", "wayland-0", ""}, false, false, ""},
      {"no session type, a Wayland socket", "", {"", "wayland-1", ""}, true, false, "gnome"},
      {"no session type, only DISPLAY", "", {"tty", "", ":1"}, true, true, "x11"},
      {"forced x11 in a Wayland session", "x11", {"wayland", "wayland-0", ":0"}, true, true, "x11"},
      {"forced portal on GNOME", "portal", {"wayland", "wayland-0", ""}, true, true, "portal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::ChooseDesktop(c.forced, c.env, [&] { return c.mutter; }, [&] { return c.portal; });
    EXPECT_EQ(got.Kind, c.want) << got.Why;
    EXPECT_FALSE(got.Why.empty());
  }
}

}  // namespace
}  // namespace lv::e2e
