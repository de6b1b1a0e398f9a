// The agent program as shipped, run on a private Xvfb of 1920 x 1080 split into two monitors,
// watched by a viewer of the test's own over loopback TCP and by an X connection of our own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "internal/agent/testviewer_test.h"
#include "internal/net/tcp.h"
#include "internal/platform/x11_test_support.h"
#include "internal/proto/proto.h"
#include "internal/relay/client.h"
#include "internal/relay/endpoint.h"
#include "internal/secure/channel.h"
#include "internal/secure/identity.h"

// Runs the built agent as a child process and checks it from both ends: a viewer receives its
// frames and sends it input, while an X client draws on the same display and sees what arrives
// there. The suite setup starts the display, draws coloured patches, prepares the agent's
// configuration and launches it once; the tests share that agent and each opens its own viewer.
// Frames pass through decodeInto into a Picture, which patchesShow samples against the drawn
// patches. Setup failures are kept in static strings that SetUp turns into a skip or a failure.
// The relay test launches a second agent with its own configuration on the same display.
extern char** environ;

namespace lv::e2e {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;
using platform::testing::Observer;

using platform::testing::Xvfb;

// A frame payload decoded into one RGB picture of the frame's size; `painted` tells which
// pixels some rectangle covered.
struct Picture {
  int width = 0, height = 0;
  // Three bytes per pixel, row after row, so pixel (x, y) starts at 3 * (y * width + x); `painted`
  // uses the same index without the factor 3.
  std::vector<std::uint8_t> rgb;
  std::vector<bool> painted;
};

// Paints a frame's rectangles over what `pic` already holds, so frames that carry only part of the
// image add up over several calls. A frame that does not decode leaves `pic` as it was.
bool decodeInto(const base::Bytes& p, Picture& pic, std::string* why) {
  auto f = agent::testing::DecodeFrame(p, why);
  if (!f) return false;
  const int w = f->width, h = f->height;
  // A new size starts a blank picture with no pixel painted, since old pixels would sit at wrong
  // indices once the row length changes.
  if (pic.width != w || pic.height != h) {
    pic = Picture{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3),
                  std::vector<bool>(static_cast<std::size_t>(w) * h)};
  }
  for (const auto& r : f->rects) {
    for (int y = 0; y < r.h; ++y) {
      // Copies one row of the rectangle at a time, because its rows are r.w pixels long and the
      // picture's are w. With w = 960 and a rectangle at 10,2, its row 1 goes to byte (3 * 960 +
      // 10) * 3 = 8670.
      std::copy_n(&r.rgb[static_cast<std::size_t>(y) * r.w * 3], r.w * 3,
                  &pic.rgb[(static_cast<std::size_t>(r.y + y) * w + r.x) * 3]);
      for (int x = 0; x < r.w; ++x) pic.painted[static_cast<std::size_t>(r.y + y) * w + r.x + x] = true;
    }
  }
  return true;
}

// Mean colour (0xRRGGBB) of the w x h block at x, y; -1 when part of it was never painted.
long meanColor(const Picture& pic, int x, int y, int w, int h) {
  std::uint64_t sum[3] = {};
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) {
      std::size_t k = static_cast<std::size_t>(j) * pic.width + i;
      if (!pic.painted[k]) return -1;
      for (int c = 0; c < 3; ++c) sum[c] += pic.rgb[3 * k + c];
    }
  std::uint64_t n = static_cast<std::uint64_t>(w) * h;
  // Adding n / 2 rounds to the nearest value: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3.
  // The block must not be empty, as n is the divisor.
  auto m = [&](int c) { return static_cast<long>((sum[c] + n / 2) / n); };
  return m(0) << 16 | m(1) << 8 | m(2);
}

// Within what JPEG does to a flat colour.
bool near(long a, long b) {
  // Catches meanColor's -1 for unpainted pixels; without this, its bits would read as 0xff in each
  // channel and pass for white.
  if (a < 0) return false;
  for (int s = 0; s < 24; s += 8) {
    // Channels are compared one by one, so an error in one cannot carry into the next. For a red
    // of 0xd0, 0xda (10 more) still passes and 0xdb does not.
    long d = ((a >> s) & 0xff) - ((b >> s) & 0xff);
    if (d < -10 || d > 10) return false;
  }
  return true;
}

using Viewer = agent::testing::TestViewer;

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so WaitLogLine can start polling before
  // the log exists.
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Where things are drawn on the 1920 x 1080 screen: left monitor 0..959, right 960..1919.
struct Patch {
  int x, y, w, h;
  unsigned long rgb;
};
// Each patch lies wholly within one monitor and keeps clear of both monitors' top left corners,
// where patchesShow samples the background. A patch added here must do the same.
constexpr Patch kPatches[] = {
    {100, 100, 300, 200, 0xd02020},   // red, left monitor
    {500, 600, 240, 240, 0x20c040},   // green, left monitor
    {1100, 150, 400, 300, 0x2040e0},  // blue, right monitor
    {1500, 700, 300, 250, 0xf0e020},  // yellow, right monitor
};
constexpr unsigned long kBackground = 0x303030;

// Starts a program of ours with DISPLAY set to `display`; -1 on failure.
pid_t Spawn(std::vector<std::string> args, const std::string& display) {
  // The pointer arrays below point into this string and into `args`, so both must live until
  // posix_spawn returns.
  std::string display_env = "DISPLAY=" + display;
  std::vector<char*> envp;
  // Drops the inherited DISPLAY before adding ours: with two entries in the environment, a lookup
  // could find the old one first.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) envp.push_back(*e);
  envp.push_back(display_env.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument has to be the program's path.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Asks a process we started to stop, then insists; resets `pid`.
void Stop(pid_t& pid) {
  // Besides skipping a process that never started, this keeps kill from getting 0 or -1, which
  // would signal our own process group or every process we may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so this
  // poll also reaps it.
  bool gone = Eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 10s);
  if (!gone) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  pid = -1;
}

// Waits for `mark` followed by a full line in the log file; the text after the mark.
std::optional<std::string> WaitLogLine(const std::string& path, const std::string& mark, base::Duration limit = 20s) {
  std::string text;
  Eventually([&] {
    text = readFile(path);
    // The mark alone is not enough: the agent may still be writing the line, and an address could
    // be read cut short.
    auto at = text.find(mark);
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  }, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  auto at = text.find(mark);
  if (at == std::string::npos) return std::nullopt;
  // The length runs from the end of the mark to the newline: a 3-character mark at 10 and a
  // newline at 20 give 20 - 10 - 3 = 7 characters.
  return text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
}

// The display, the observer and the agent are static, so they outlive each test and are started
// once. What a test changes on the screen or in the agent can therefore be seen by the tests after
// it.
class X11AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Xvfb::Installed()) {
      skip_ = "Xvfb absent";
      return;
    }
    auto x = Xvfb::Start("1920x1080x24");
    if (!x) {
      setup_error_ = "Xvfb : " + x.error().Message();
      return;
    }
    xvfb_ = x->release();
    const std::string& dpy = xvfb_->Display();
    // Geometry is width/mm x height/mm + x + y, so the second monitor begins at 960, just where
    // the first ends.
    const char* monitors[][3] = {{"lv-gauche", "960/254x1080/286+0+0", "screen"},
                                 {"lv-droite", "960/254x1080/286+960+0", "none"}};
    for (auto& m : monitors) {
      auto r = platform::testing::Run({"xrandr", "--setmonitor", m[0], m[1], m[2]}, dpy);
      if (!r || r->status != 0) {
        setup_error_ = std::string("xrandr --setmonitor ") + m[0] + " a échoué";
        return;
      }
    }
    auto o = Observer::Open(dpy);
    if (!o) {
      setup_error_ = o.error().Message();
      return;
    }
    obs_ = o->release();
    // The background comes first because X stacks each new window above its siblings; drawn last,
    // it would hide the patches.
    obs_->Window(0, 0, 1920, 1080, kBackground);
    for (const Patch& p : kPatches) obs_->Window(p.x, p.y, p.w, p.h, p.rgb);
    obs_->Sync();

    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lv-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      setup_error_ = "mkdtemp";
      return;
    }
    root_ = tmpl;
    std::string cfg = root_ + "/config";
    viewer_keys_ = *secure::GenerateKeypair();
    // Port 0 lets the system pick a free port, which is why the real address has to be read from
    // the log below. Both commands finish before the agent is run on this configuration.
    auto init = platform::testing::Run({LV_AGENT_BIN, "init", "-listen", "127.0.0.1:0", "-config", cfg}, dpy);
    auto auth = platform::testing::Run({LV_AGENT_BIN, "authorize", secure::EncodeKey(viewer_keys_.Public), "e2e", "-config", cfg}, dpy);
    if (!init || init->status != 0 || !auth || auth->status != 0) {
      setup_error_ = "init/authorize de l'agent a échoué";
      return;
    }
    log_ = root_ + "/agent.log";
    agent_pid_ = Spawn({LV_AGENT_BIN, "run", "-config", cfg, "-log", log_}, dpy);
    if (agent_pid_ < 0) {
      setup_error_ = "posix_spawn";
      return;
    }
    // This text must match the agent's log message exactly; a change of wording there makes the
    // whole suite fail in setup.
    auto listening = WaitLogLine(log_, "écoute directe sur ");
    if (!listening) {
      setup_error_ = "l'agent n'écoute pas : " + readFile(log_);
      return;
    }
    addr_ = listening->substr(0, listening->find(' '));
  }

  static void TearDownTestSuite() {
    // Clients go before the server: first the agent, then the observer, then Xvfb. The directory
    // goes last, as the agent logs into it. After a setup that stopped early, the -1 pid and null
    // pointers make these steps do nothing.
    Stop(agent_pid_);
    delete obs_;
    obs_ = nullptr;
    delete xvfb_;  // stops it by its PID
    xvfb_ = nullptr;
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // A connected, welcomed viewer.
  std::unique_ptr<Viewer> Connect(proto::Welcome* wel) {
    // EXPECT is used throughout because ASSERT only works in functions returning void; failures
    // return null instead, and callers must check for it. `wel` is written only on success.
    auto v = std::make_unique<Viewer>(addr_, viewer_keys_);
    EXPECT_TRUE(v->err.empty()) << v->err;
    EXPECT_TRUE(v->Hello());
    auto m = v->Next(proto::TypeWelcome);
    EXPECT_TRUE(m) << v->last_error << "\n" << readFile(log_);
    if (!m) return nullptr;
    auto w = proto::Unmarshal<proto::Welcome>(m->payload);
    EXPECT_TRUE(w);
    if (!w) return nullptr;
    *wel = *w;
    return v;
  }

  // Frames until the picture is `w` x `h`, wholly painted, and `done` holds on it.
  template <typename F>
  bool WaitPicture(Viewer& v, Picture& pic, int w, int h, F done) {
    // One deadline covers the whole wait: each Next gets only the time left, so a steady flow of
    // unsuitable frames cannot prolong it.
    auto deadline = base::Clock::now() + 20s;
    for (int i = 0; i < 2000 && base::Clock::now() < deadline; ++i) {
      auto m = v.Next(proto::TypeFrame, deadline - base::Clock::now());
      if (!m) return false;
      std::string why;
      if (!decodeInto(m->payload, pic, &why)) {
        ADD_FAILURE() << why;
        return false;
      }
      // Frames still in the size of an earlier selection are passed over here, and `done` only
      // sees pictures without gaps.
      if (pic.width == w && pic.height == h && std::all_of(pic.painted.begin(), pic.painted.end(), [](bool b) { return b; }) &&
          done(pic))
        return true;
    }
    return false;
  }

  static inline std::string skip_, setup_error_, root_, log_, addr_;
  static inline Xvfb* xvfb_ = nullptr;
  static inline Observer* obs_ = nullptr;
  static inline pid_t agent_pid_ = -1;
  static inline secure::Keypair viewer_keys_;
};

// Checks every patch lying in [ox, ox + w) against the picture (shifted by ox), sampling the
// inside of each so that JPEG ringing at the edges does not count.
bool patchesShow(const Picture& pic, int ox, std::string* report) {
  bool all = true;
  int seen = 0;
  for (const Patch& p : kPatches) {
    // Skips patches outside the shown range: with ox = 960 and a width of 960, red at 100 is left
    // out and blue, 1100 to 1500, is kept.
    if (p.x < ox || p.x + p.w > ox + pic.width) continue;
    ++seen;
    // Screen position becomes picture position by taking off ox: blue at 1100,150 with ox = 960 is
    // sampled from 156,166 over 368 x 268 pixels.
    long got = meanColor(pic, p.x - ox + 16, p.y + 16, p.w - 32, p.h - 32);
    if (!near(got, static_cast<long>(p.rgb))) {
      all = false;
      *report += fmt::format("{:06x} attendu à {},{}, {:06x} lu; ", p.rgb, p.x, p.y, got);
    }
  }
  long bg = meanColor(pic, 8, 8, 40, 40);
  if (!near(bg, kBackground)) {
    all = false;
    *report += fmt::format("fond {:06x}; ", bg);
  }
  // Without `seen`, a range holding no patch would pass on its background alone.
  return all && seen > 0;
}

TEST_F(X11AgentTest, MonitorsFramesAndDisplaySelection) {
  proto::Welcome wel;
  auto v = Connect(&wel);
  ASSERT_TRUE(v);
  ASSERT_EQ(wel.Displays.List.size(), 2u);
  EXPECT_EQ(wel.Displays.Current, 0);
  struct Want {
    std::int64_t x, w, h;
  };
  const Want want[] = {{0, 960, 1080}, {960, 960, 1080}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wel.Displays.List[i].X, want[i].x);
    EXPECT_EQ(wel.Displays.List[i].Y, 0);
    EXPECT_EQ(wel.Displays.List[i].W, want[i].w);
    EXPECT_EQ(wel.Displays.List[i].H, want[i].h);
  }
  EXPECT_EQ(wel.Width, 960);
  EXPECT_EQ(wel.Height, 1080);

  // Each selection: the image is that monitor (or the whole screen) with the patches drawn on
  // it where they are. The picture is refined over a few frames at automatic quality.
  struct Step {
    std::int64_t select;
    int ox, w, h;
  };
  // The viewer starts on display 0, so every step is a real change, the last one back to where it
  // began. -1 selects the whole screen.
  const Step steps[] = {{1, 960, 960, 1080}, {-1, 0, 1920, 1080}, {0, 0, 960, 1080}};
  Picture pic;
  std::string report;
  ASSERT_TRUE(WaitPicture(*v, pic, 960, 1080, [&](const Picture& p) {
    // The check runs again on each complete picture; clearing keeps only the last one's mismatches
    // for the failure message.
    report.clear();
    return patchesShow(p, 0, &report);
  })) << report;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.select);
    v->Send(proto::TypeSelectDisplay, proto::SelectDisplay{s.select});
    auto d = v->Next(proto::TypeDisplays);
    ASSERT_TRUE(d);
    EXPECT_EQ(proto::Unmarshal<proto::Displays>(d->payload)->Current, s.select);
    // Both monitors are 960 x 1080, so decodeInto would not notice the switch and would keep the
    // old monitor's pixels as painted. Emptying the picture makes the new frames cover all of it.
    pic = Picture{};
    EXPECT_TRUE(WaitPicture(*v, pic, s.w, s.h, [&](const Picture& p) {
      report.clear();
      return patchesShow(p, s.ox, &report);
    })) << report;
  }
}

TEST_F(X11AgentTest, PointerLandsWhereAskedOnTheSelectedMonitor) {
  proto::Welcome wel;
  auto v = Connect(&wel);
  ASSERT_TRUE(v);
  struct Case {
    std::int64_t display;
    std::int64_t x, y;
    int want_x, want_y;
  };
  // Input positions are relative to the selected display and expected ones to the screen: on
  // display 1, x = 100 becomes 960 + 100 = 1060, and 5000 stops at the last column, 1919.
  const Case cases[] = {
      {0, 200, 300, 200, 300},
      {1, 100, 50, 1060, 50},
      {1, 5000, -20, 1919, 0},  // kept on the monitor
      {-1, 1500, 900, 1500, 900},
  };
  std::int64_t current = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {},{}", c.display, c.x, c.y));
    // Selects only on a change, so that two cases in a row on one monitor do not wait for another
    // Displays message.
    if (c.display != current) {
      v->Send(proto::TypeSelectDisplay, proto::SelectDisplay{c.display});
      ASSERT_TRUE(v->Next(proto::TypeDisplays));
      current = c.display;
    }
    v->Send(proto::TypeInput, proto::Input{.T = "mm", .X = c.x, .Y = c.y});
    std::pair<int, int> at;
    // The viewer gets no answer to wait for here, so the pointer is polled until it arrives.
    EXPECT_TRUE(Eventually([&] {
      at = obs_->Pointer();
      return at == std::pair{c.want_x, c.want_y};
    }, 5s)) << at.first << "," << at.second;
  }
}

TEST_F(X11AgentTest, KeysAndTextReachTheFocusedWindow) {
  ::Window win = obs_->Window(300, 300, 200, 100, 0x808080, KeyPressMask | KeyReleaseMask);
  ASSERT_TRUE(obs_->Focus(win));
  // The locale is set before XOpenIM, because an input method is bound to the locale current when
  // it is opened.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  XIM im = XOpenIM(obs_->dpy(), nullptr, nullptr, nullptr);
  ASSERT_NE(im, nullptr);
  XIC ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win, XNFocusWindow, win,
                     nullptr);
  ASSERT_NE(ic, nullptr);

  proto::Welcome wel;
  auto v = Connect(&wel);
  ASSERT_TRUE(v);

  struct KeyCase {
    const char* code;
    unsigned keycode;
  };
  const KeyCase keys[] = {{"KeyA", 38}, {"Enter", 36}, {"ArrowLeft", 113}, {"Digit1", 10}};
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.code);
    v->Send(proto::TypeInput, proto::Input{.T = "kd", .Code = k.code});
    v->Send(proto::TypeInput, proto::Input{.T = "ku", .Code = k.code});
    auto press = obs_->Next(win, {KeyPress});
    ASSERT_TRUE(press);
    // Compares the keycode and not the character, so this checks which key was pressed, whatever
    // the layout makes of it.
    EXPECT_EQ(press->xkey.keycode, k.keycode);
    auto release = obs_->Next(win, {KeyRelease});
    ASSERT_TRUE(release);
    EXPECT_EQ(release->xkey.keycode, k.keycode);
  }

  // Covers UTF-8 lengths of 2, 3, 1 and 4 bytes: 10 bytes in all, but four characters.
  const std::string text = "é€ 😀";
  v->Send(proto::TypeInput, proto::Input{.T = "text", .Text = text});
  // Four characters, one key press each.
  EXPECT_EQ(obs_->ReadTyped(win, ic, 4).text, text);
  // The context belongs to the input method, so it is destroyed first.
  XDestroyIC(ic);
  XCloseIM(im);
}

// The state letter of a process (R, S, T…), from /proc/PID/stat; 0 when unreadable.
char ProcessState(pid_t pid) {
  std::string st = readFile(fmt::format("/proc/{}/stat", pid));
  auto close = st.rfind(')');
  return close == std::string::npos || close + 2 >= st.size() ? '\0' : st[close + 2];
}

// The lines of the log that start with `mark`, each reduced to what follows it.
std::vector<std::string> LogLines(const std::string& path, const std::string& mark) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(mark);
    if (at != std::string::npos) out.push_back(line.substr(at + mark.size()));
  }
  return out;
}

// Keys typed while the agent was held still (SIGSTOP) wait in its socket; when it runs again
// they are stale, and the page may have ended the session meanwhile: none of them may reach the
// desktop. A key typed once the agent is back does, and is the first thing the window gets.
TEST_F(X11AgentTest, KeysQueuedWhileTheAgentWasStoppedAreDropped) {
  const std::string mark = "entrées en attente ignorées après un arrêt de l'agent : ";
  struct Case {
    const char* name;
    bool viewerLeaves;  // the viewer ends the session before the agent runs again
  };
  const Case cases[] = {{"la visionneuse reste", false}, {"la visionneuse est partie", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::Window win = obs_->Window(600, 300, 200, 100, 0x707070, KeyPressMask | KeyReleaseMask);
    ASSERT_TRUE(obs_->Focus(win));
    proto::Welcome wel;
    auto v = Connect(&wel);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->Next(proto::TypeFrame));
    const std::size_t before = LogLines(log_, mark).size();

    ASSERT_EQ(::kill(agent_pid_, SIGSTOP), 0);
    // The signal takes effect a moment later: until then the agent could still read a key.
    EXPECT_TRUE(Eventually([&] { return ProcessState(agent_pid_) == 'T'; }, 10s));
    bool resumed = false;
    auto resume = [&] {
      if (!resumed) ::kill(agent_pid_, SIGCONT);
      resumed = true;
    };
    struct Guard {
      std::function<void()> f;
      ~Guard() { f(); }
    } guard{resume};
    for (int i = 0; i < 3; ++i) {
      v->Send(proto::TypeInput, proto::Input{.T = "kd", .Code = "KeyA"});
      v->Send(proto::TypeInput, proto::Input{.T = "ku", .Code = "KeyA"});
    }
    // Held longer than input may wait (a few seconds): that is the situation under test.
    std::this_thread::sleep_for(4s);
    if (c.viewerLeaves) v.reset();
    resume();

    // The agent tells what it dropped once it has read what piled up.
    std::vector<std::string> lines;
    EXPECT_TRUE(Eventually([&] {
      lines = LogLines(log_, mark);
      return lines.size() > before;
    }, 20s)) << readFile(log_);
    if (lines.size() > before) {
      EXPECT_EQ(lines.back(), "6");
    }

    if (c.viewerLeaves) {
      v = Connect(&wel);
      ASSERT_TRUE(v);
    }
    v->Send(proto::TypeInput, proto::Input{.T = "kd", .Code = "Digit1"});
    v->Send(proto::TypeInput, proto::Input{.T = "ku", .Code = "Digit1"});
    // Every press up to the one typed afterwards: none but it may come.
    int stale = 0;
    bool marker = false;
    for (int i = 0; i < 10 && !marker; ++i) {
      auto press = obs_->Next(win, {KeyPress}, 10s);
      ASSERT_TRUE(press);
      marker = press->xkey.keycode == 10u;
      if (!marker) ++stale;
    }
    EXPECT_TRUE(marker);
    EXPECT_EQ(stale, 0) << "touches tapées pendant l'arrêt et appliquées après";
  }
}

TEST_F(X11AgentTest, ClipboardFromTheViewerIsReadableOnTheMachine) {
  proto::Welcome wel;
  auto v = Connect(&wel);
  ASSERT_TRUE(v);
  const std::string text = "copié depuis la visionneuse — ✓";
  v->Send(proto::TypeClipboard, proto::Clipboard{text});
  std::string got;
  EXPECT_TRUE(Eventually([&] {
    auto r = platform::testing::Run({"xclip", "-o", "-selection", "clipboard"}, xvfb_->Display(), {}, 5s);
    // A failed xclip run counts as empty text, so the poll simply tries again until the clipboard
    // holds the text.
    got = r && r->status == 0 ? r->out : "";
    return got == text;
  }, 10s)) << got;
}

// A machine reachable only through a relay: the relay program with its own certificate, the
// agent registered on it through the relay's connection string, and a viewer that meets the
// agent there over TLS pinned to that certificate, checking the agent's identity.
TEST_F(X11AgentTest, MeetsAViewerThroughTheRelayProgram) {
  const std::string& dpy = xvfb_->Display();
  // Listening on port 0 finds a free port; it is closed again so that the relay can take it. The
  // number is needed beforehand because `init` is given the full address.
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe) << probe.error().Message();
  const std::string relay_addr = fmt::format("127.0.0.1:{}", (*probe)->Port());
  (void)(*probe)->Close();

  const std::string rdir = root_ + "/relais";
  auto rinit = platform::testing::Run({LV_RELAY_BIN, "init", "-config", rdir, "-addr", relay_addr}, dpy);
  ASSERT_TRUE(rinit && rinit->status == 0);
  auto info = platform::testing::Run({LV_RELAY_BIN, "info", "-config", rdir}, dpy);
  ASSERT_TRUE(info && info->status == 0);
  const std::string cs = info->out.substr(0, info->out.find('\n'));
  auto ep = relay::ParseEndpoint(cs);
  ASSERT_TRUE(ep) << cs;
  EXPECT_TRUE(ep->Pin.starts_with("sha256/")) << cs;
  auto relay_proc = platform::testing::Child::Start({LV_RELAY_BIN, "run", "-config", rdir}, dpy, {});
  ASSERT_TRUE(relay_proc) << relay_proc.error().Message();

  const std::string cfg = root_ + "/agent-relais";
  auto init = platform::testing::Run({LV_AGENT_BIN, "init", "-relay", cs, "-config", cfg}, dpy);
  ASSERT_TRUE(init && init->status == 0) << (init ? init->out : init.error().Message());
  auto auth = platform::testing::Run({LV_AGENT_BIN, "authorize", secure::EncodeKey(viewer_keys_.Public), "e2e", "-config", cfg}, dpy);
  ASSERT_TRUE(auth && auth->status == 0);
  const std::string log = root_ + "/agent-relais.log";
  pid_t agent = Spawn({LV_AGENT_BIN, "run", "-config", cfg, "-log", log}, dpy);
  ASSERT_GT(agent, 0);
  // A failed ASSERT returns from the test at once; this destructor still stops the agent then.
  // Being declared after relay_proc, it runs before that is destroyed.
  struct Stopper {
    pid_t& pid;
    ~Stopper() { Stop(pid); }
  } stop_agent{agent};

  // "en ligne sur le relais 127.0.0.1:PORT (identifiant XXXX-…)"
  auto online = WaitLogLine(log, "en ligne sur le relais ");
  ASSERT_TRUE(online) << readFile(log);
  EXPECT_TRUE(online->starts_with(relay_addr)) << *online;
  const auto open = online->find("(identifiant ");
  ASSERT_NE(open, std::string::npos) << *online;
  // 13 is the length of "(identifiant ", so the identifier runs from there to the closing bracket.
  const std::string id = online->substr(open + 13, online->find(')', open) - open - 13);
  auto keys = secure::LoadKeypair(cfg + "/agent.key");
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(secure::Fingerprint(keys->Public), id);

  auto ctx = base::Context::Background();
  Viewer v(relay::Connect(*ep, ctx, id), viewer_keys_, id, keys->Public);
  ASSERT_TRUE(v.err.empty()) << v.err;
  ASSERT_TRUE(v.Hello());
  auto m = v.Next(proto::TypeWelcome);
  ASSERT_TRUE(m) << v.last_error << "\n" << readFile(log);
  Picture pic;
  std::string report;
  EXPECT_TRUE(WaitPicture(v, pic, 960, 1080, [&](const Picture& p) {
    report.clear();
    return patchesShow(p, 0, &report);
  })) << report;
  EXPECT_NE(readFile(log).find("relais " + relay_addr), std::string::npos) << readFile(log);

  // Another machine is not there; a relay presenting another certificate is not believed.
  auto other = relay::Connect(*ep, ctx, secure::Fingerprint(secure::GenerateKeypair()->Public));
  // A freshly generated key gives an identity that no agent has registered on this relay.
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("hors ligne sur ce relais"), std::string::npos) << other.error().Message();
  // Only the pin differs from the endpoint that worked above, so the refusal comes from the
  // certificate check and not from the address or the identifier.
  relay::Endpoint forged = *ep;
  forged.Pin = "sha256/" + std::string(64, 'a');
  auto refused = relay::Connect(forged, ctx, id);
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace lv::e2e
