// The Windows desktop's logic against a simulated system: desktop switching as the secure
// screen comes and goes, the SendInput records of each operation, the secure attention event.
#include "internal/platform/winlogic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/osthread.h"

namespace lv::platform::win {
namespace {

constexpr Handle kStartDesktop = 1;  // the desktop every thread begins on

// A small Windows: desktops by name, threads attached to them, and the records SendInput took.
class SimSys {
 public:
  // The functions capture this, so a SimSys must stay where it was built. They are called from the
  // test's thread and from the osThreads alike, which is why those touching shared state take mu;
  // a test holding mu must not call them.
  SimSys() {
    sys.ThreadDesktop = [this] {
      std::lock_guard lk(mu);
      auto it = attached_.find(std::this_thread::get_id());
      return it == attached_.end() ? kStartDesktop : it->second;
    };
    // Each call hands out a new handle, even for the desktop already open, so one that is not
    // closed stays visible in open. The handle keeps the name the input desktop had at that
    // moment, whatever setInputDesktop does later.
    sys.OpenInputDesktop = [this](std::uint32_t access) -> Handle {
      std::lock_guard lk(mu);
      if (access != kGenericAll) ++misuse;
      if (open_fails) return 0;
      Handle h = next_++;
      open[h] = input_desktop;
      return h;
    };
    sys.SetThreadDesktop = [this](Handle h) {
      std::lock_guard lk(mu);
      std::string name;
      // The starting desktop has no entry in open: a thread may go back to it, but passing it to
      // CloseDesktop counts as misuse.
      if (h == kStartDesktop) {
        name = "Default";
      } else if (auto it = open.find(h); it != open.end()) {
        name = it->second;
      } else {
        ++misuse;  // a closed or unknown handle
        return false;
      }
      // Tested after the handle, so a stale handle counts as misuse even in a case where attaching
      // is meant to fail.
      if (attach_fails) return false;
      attached_[std::this_thread::get_id()] = h;
      attaches[std::this_thread::get_id()].push_back(name);
      return true;
    };
    sys.CloseDesktop = [this](Handle h) {
      std::lock_guard lk(mu);
      if (open.erase(h) == 0) ++misuse;  // closed twice, or never opened
    };
    sys.GetUserObjectInformation = [this](Handle h, std::uint32_t index, void* buf, std::uint32_t bytes,
                                          std::uint32_t* needed) {
      std::lock_guard lk(mu);
      auto it = open.find(h);
      if (index != kUoiName || it == open.end() || names_fail) return false;
      std::u16string name = ToUTF16(it->second);
      name.push_back(0);
      *needed = static_cast<std::uint32_t>(2 * name.size());
      // The size is in bytes and includes the terminator: "Default" is 7 units plus a NUL, so 16.
      // It is stored before this check, so a caller whose buffer is too small still learns it.
      if (*needed > bytes) return false;
      std::memcpy(buf, name.data(), *needed);
      return true;
    };
    sys.GetSystemMetrics = [this](int i) {
      std::lock_guard lk(mu);
      return i == kSmCxVirtualScreen ? width : i == kSmCyVirtualScreen ? height : 0;
    };
    sys.SendInput = [this](const InputEvent& ev) -> std::uint32_t {
      std::lock_guard lk(mu);
      // Refused records are not stored, so sent keeps its size and the refusals go on until
      // takeSent empties it. With refuse_after at 2, the third record is the first refused.
      if (refuse_after >= 0 && static_cast<int>(sent.size()) >= refuse_after) return 0;
      sent.push_back(ev);
      return 1;
    };
    sys.MapVirtualKey = [](std::uint32_t code, std::uint32_t type) -> std::uint32_t {
      if (type != kMapVscToVkEx) return 0;
      // Extended keys carry the 0xE0 prefix, which tells ArrowUp (0xE048) from the keypad key at
      // 0x48. A key missing here maps to 0 and would be recorded with virtual key 0.
      static const std::map<std::uint32_t, std::uint32_t> vks = {
          {0x1E, 0x41}, {0x48, 0x68}, {0xE048, 0x26}, {0x0F, 0x09}, {0x1C, 0x0D}, {0xE01C, 0x0D}};
      auto it = vks.find(code);
      return it == vks.end() ? 0 : it->second;
    };
    sys.GetKeyState = [this](int vk) -> std::int16_t {
      std::lock_guard lk(mu);
      return vk == kVkCapital ? caps_state : vk == kVkNumLock ? num_state : 0;
    };
    sys.OpenEvent = [this](std::uint32_t access, bool inherit, std::u16string_view name) -> Handle {
      std::lock_guard lk(mu);
      // The name is spelled out instead of using kSASEventName, so changing the constant alone
      // makes the tests fail. A wrong access right or name looks just like an absent service.
      if (!sas_event || access != kEventModifyState || inherit || name != u"Global\\LumivantorSAS") return 0;
      ++events_open;
      return 77;
    };
    sys.SetEvent = [this](Handle h) {
      std::lock_guard lk(mu);
      if (h != 77 || set_event_fails) return false;
      ++sas_signals;
      return true;
    };
    sys.CloseHandle = [this](Handle h) {
      std::lock_guard lk(mu);
      // Brought back to 0 only when each successful OpenEvent is matched by one CloseHandle.
      if (h == 77) --events_open;
    };
    sys.LastError = [] { return std::string("Accès refusé."); };
  }

  void setInputDesktop(std::string name) {
    std::lock_guard lk(mu);
    input_desktop = std::move(name);
  }
  std::vector<std::string> attachesOf(std::thread::id id) {
    std::lock_guard lk(mu);
    // A thread that never attached gets an empty list here, which is what the failing cases
    // compare with. The copy is made under the lock.
    return attaches[id];
  }
  std::vector<InputEvent> takeSent() {
    std::lock_guard lk(mu);
    // Takes the records and leaves none behind, so a second call returns only what was sent in
    // between.
    return std::exchange(sent, {});
  }

  WinSys sys;
  std::mutex mu;
  std::string input_desktop = "Default";
  // The tests set these switches before starting a thread, or without one, so they write them
  // without taking mu.
  bool open_fails = false, attach_fails = false, names_fail = false;
  int width = 1280, height = 800;
  int refuse_after = -1;  // SendInput refuses once this many records went through
  std::int16_t caps_state = 0, num_state = 0;
  bool sas_event = false, set_event_fails = false;
  int events_open = 0, sas_signals = 0;
  int misuse = 0;
  std::map<Handle, std::string> open;  // desktop handles not closed yet
  // Successful attaches in order, by desktop name and not by handle, so a test can state the
  // expected path without knowing handle numbers.
  std::map<std::thread::id, std::vector<std::string>> attaches;
  std::vector<InputEvent> sent;

 private:
  Handle next_ = 100;
  std::map<std::thread::id, Handle> attached_;
};

// The thread calls into sim until it ends, so sim must be declared before the returned pointer and
// thus destroyed after it. A failed start is reported here and gives null, which callers must
// check before using the thread.
std::unique_ptr<osThread> startThread(SimSys& sim, bool sync = true, std::function<void()> idle = nullptr,
                                      osThread::Op startup = nullptr) {
  auto t = osThread::newOSThread(sim.sys, sync, std::move(idle), std::move(startup));
  EXPECT_TRUE(t) << t.error().Message();
  return t ? std::move(*t) : nullptr;
}

std::thread::id threadId(osThread& t) {
  std::thread::id id;
  // Only code running on the thread can read its id. Do returns once the operation has run, so
  // writing to a local by reference is fine.
  EXPECT_TRUE(t.Do([&]() -> Status {
    id = std::this_thread::get_id();
    return {};
  }));
  return id;
}

TEST(OSThreadTest, FollowsTheInputDesktopAttachingOncePerChange) {
  SimSys sim;
  auto cap = startThread(sim);
  auto in = startThread(sim);
  ASSERT_TRUE(cap && in);
  winInput input(sim.sys, *in);
  const auto cap_id = threadId(*cap), in_id = threadId(*in);
  // MouseMove follows the desktop by itself; the capture thread has no injector here and must ask
  // for it.
  auto syncCapture = [&] { return cap->Do([&]() -> Status { cap->syncDesktop(); return {}; }); };

  for (const char* desk : {"Default", "Winlogon", "Default"}) {
    sim.setInputDesktop(desk);
    // The second and third rounds find the desktop unchanged: they may open it to look, but must
    // not attach again.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(syncCapture());
      ASSERT_TRUE(input.MouseMove(10, 10));
    }
    // Released at the end of each turn of the loop; setInputDesktop takes the same mutex and would
    // otherwise block forever.
    std::lock_guard lk(sim.mu);
    // One desktop held per thread: the one replaced and every extra open were closed.
    EXPECT_EQ(sim.open.size(), 2u);
    for (const auto& [h, name] : sim.open) EXPECT_EQ(name, desk);
  }
  // The first "Default" is an attach too: the thread takes a handle of its own even when the input
  // desktop is the one it began on.
  const std::vector<std::string> want = {"Default", "Winlogon", "Default"};
  EXPECT_EQ(sim.attachesOf(cap_id), want);
  EXPECT_EQ(sim.attachesOf(in_id), want);
  // Three desktops with three moves each; the capture thread sends nothing.
  EXPECT_EQ(sim.takeSent().size(), 9u);

  // Ending the threads makes them go back and close their handles, which needs mu, so the lock is
  // taken only afterwards.
  cap.reset();
  in.reset();
  std::lock_guard lk(sim.mu);
  EXPECT_TRUE(sim.open.empty());
  EXPECT_EQ(sim.misuse, 0);
  // Each thread went back to the desktop it began on before ending.
  for (auto id : {cap_id, in_id}) {
    // Three attaches while following, and one for the return.
    ASSERT_EQ(sim.attaches[id].size(), 4u);
    EXPECT_EQ(sim.attaches[id].back(), "Default");
  }
}

TEST(OSThreadTest, StaysPutWhenTheInputDesktopCannotBeHad) {
  struct Case {
    const char* what;
    bool open_fails, attach_fails, names_fail;
    std::vector<std::string> attaches;
  };
  const Case cases[] = {
      {"OpenInputDesktop fails", true, false, false, {}},
      {"SetThreadDesktop fails", false, true, false, {}},
      {"the name cannot be read: attached once all the same", false, false, true, {"Default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimSys sim;
    sim.open_fails = c.open_fails;
    sim.attach_fails = c.attach_fails;
    sim.names_fail = c.names_fail;
    // Starting must succeed in all three cases: a desktop that cannot be followed is not a startup
    // error.
    auto in = startThread(sim);
    ASSERT_TRUE(in);
    const auto id = threadId(*in);
    winInput input(sim.sys, *in);
    // The operation runs all the same, on whatever desktop the thread has.
    ASSERT_TRUE(input.MouseMove(0, 0));
    ASSERT_TRUE(input.MouseMove(1, 1));
    EXPECT_EQ(sim.takeSent().size(), 2u);
    EXPECT_EQ(sim.attachesOf(id), c.attaches);
    in.reset();
    std::lock_guard lk(sim.mu);
    // Covers both ways a handle can be left over: one that was opened but could not be attached,
    // and one held until the thread ended.
    EXPECT_TRUE(sim.open.empty());
    EXPECT_EQ(sim.misuse, 0);
  }
}

TEST(OSThreadTest, FailedStartupRestoresTheDesktopAndEndsTheThread) {
  SimSys sim;
  std::thread::id id;
  auto t = osThread::newOSThread(sim.sys, true, nullptr, [&]() -> Status {
    // The startup operation already runs on the new thread, so its id is known even though no
    // osThread is returned to ask.
    id = std::this_thread::get_id();
    return base::Fail("CreateWindowEx : refusé");
  });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "CreateWindowEx : refusé");
  const std::vector<std::string> want = {"Default", "Default"};  // attached, then back
  EXPECT_EQ(sim.attachesOf(id), want);
  std::lock_guard lk(sim.mu);
  EXPECT_TRUE(sim.open.empty());
  EXPECT_EQ(sim.misuse, 0);
}

TEST(OSThreadTest, StoppedThreadRefusesOperations) {
  SimSys sim;
  auto t = startThread(sim, false);
  ASSERT_TRUE(t);
  // One operation holds the thread while a second waits for it; the stop comes in between.
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return t->Do([&]() -> Status {
      entered.set_value();
      release_f.wait();
      return base::Fail("première");
    });
  });
  // Without this wait the second operation could reach the thread first, and the stop would not
  // find one running and one queued.
  entered.get_future().wait();
  std::atomic<bool> second_ran{false};
  auto second = std::async(std::launch::async, [&] {
    return t->Do([&]() -> Status {
      second_ran = true;
      return {};
    });
  });
  // Nothing signals that the second Do has queued its operation, so the test polls, for at most
  // 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && t->queued() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t->queued(), 1u);  // (no early return: the futures would wait forever)
  // The first operation is still blocked until release is set below, so stop must return without
  // waiting for it. Calling it twice must do no harm.
  t->stop();
  t->stop();
  release.set_value();
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(), "première");  // the running one finished
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  // An operation still queued at the stop is answered with the closed error, so its caller does
  // not hang, and its body is not run.
  EXPECT_EQ(r2.error(), ClosedDesktopError());
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(t->stopped());

  // Asking after the stop must give the same answer as being queued before it.
  bool ran = false;
  auto r3 = t->Do([&]() -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), ClosedDesktopError());
  EXPECT_FALSE(ran);
}

TEST(OSThreadTest, IdleRunsOnTheThreadWhileItWaits) {
  SimSys sim;
  std::mutex mu;
  std::set<std::thread::id> idle_threads;
  int idles = 0;
  auto t = startThread(sim, false, [&] {
    // The idle function runs on the osThread while the test reads the counter, hence a mutex of
    // its own.
    std::lock_guard lk(mu);
    idle_threads.insert(std::this_thread::get_id());
    ++idles;
  });
  ASSERT_TRUE(t);
  const auto id = threadId(*t);
  bool enough = false;
  for (int i = 0; i < 500 && !enough; ++i) {  // at most about 5 s
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lk(mu);
    enough = idles >= 3;
  }
  ASSERT_TRUE(enough);
  // Once the thread has ended nothing else touches idle_threads, so the set can be read without
  // the lock.
  t.reset();
  EXPECT_EQ(idle_threads, std::set<std::thread::id>{id});
}

TEST(WinInputTest, AfterStopOnlyWhatNeedsNoThreadAnswers) {
  SimSys sim;
  sim.sas_event = true;
  auto t = startThread(sim);
  ASSERT_TRUE(t);
  winInput input(sim.sys, *t);
  t->stop();
  auto locks = input.LockState();
  // Wheel(0, 0) has nothing to send but still goes through the thread, so it is refused like the
  // others. LockState returns a Result, so its error is rewrapped as a Status to fit the list.
  const std::vector<std::pair<const char*, Status>> refused = {
      {"MouseMove", input.MouseMove(1, 1)},
      {"MouseButton", input.MouseButton(0, true, 1, 1)},
      {"Key", input.Key("KeyA", true)},
      {"Text", input.Text("a")},
      {"Wheel", input.Wheel(0, 0)},
      {"LockState", locks ? Status{} : base::Fail(locks.error())},
  };
  for (const auto& [what, st] : refused) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ClosedDesktopError());
  }
  EXPECT_TRUE(input.Key("F13", true));           // not a key we know: dropped at once
  EXPECT_TRUE(input.MouseButton(3, true, 1, 1));  // not a button we press
  EXPECT_TRUE(input.SendSAS());
  EXPECT_TRUE(sim.takeSent().empty());
  EXPECT_EQ(sim.sas_signals, 1);
}

using Ev = InputEvent;

TEST(WinInputTest, SendsTheRecordsOfEachOperation) {
  struct Case {
    const char* what;
    int width, height;
    std::function<Status(Injector&)> op;
    std::vector<Ev> want;
  };
  // The first case writes 0xC001 in full to pin the constant's value; the later ones can then rely
  // on the name.
  const std::uint32_t move = kMouseAbsMove;  // 0xC001
  // Key flags add up: 0x1 extended, 0x2 release, 0x4 Unicode, 0x8 scan code. The ArrowUp release
  // is therefore 0xB and the release of a typed character 0x6. The line end in "a\r\nb" yields a
  // single Enter, as \r is dropped and \n becomes scan code 0x1C, for which the simulated table
  // gives virtual key 0x0D.
  const Case cases[] = {
      {"move to the origin", 1280, 800, [](Injector& i) { return i.MouseMove(0, 0); }, {Ev::Mouse(0, 0, 0, 0xC001)}},
      {"move to the last pixel", 1280, 800, [](Injector& i) { return i.MouseMove(1279, 799); },
       {Ev::Mouse(65535, 65535, 0, move)}},
      {"move off the screen is clamped", 1280, 800, [](Injector& i) { return i.MouseMove(-5, 810); },
       {Ev::Mouse(0, 65535, 0, move)}},
      {"move on a wide screen rounds to nearest", 3840, 1080, [](Injector& i) { return i.MouseMove(1920, 540); },
       {Ev::Mouse(32776, 32798, 0, move)}},
      {"a one-pixel screen maps everything to 0", 1, 800, [](Injector& i) { return i.MouseMove(500, 500); },
       {Ev::Mouse(0, 0, 0, move)}},
      {"left press", 1280, 800, [](Injector& i) { return i.MouseButton(0, true, 1279, 0); },
       {Ev::Mouse(65535, 0, 0, 0x2 | move)}},
      {"middle release", 1280, 800, [](Injector& i) { return i.MouseButton(1, false, 0, 0); },
       {Ev::Mouse(0, 0, 0, 0x40 | move)}},
      {"right press", 1280, 800, [](Injector& i) { return i.MouseButton(2, true, 0, 0); },
       {Ev::Mouse(0, 0, 0, 0x8 | move)}},
      {"right release", 1280, 800, [](Injector& i) { return i.MouseButton(2, false, 0, 0); },
       {Ev::Mouse(0, 0, 0, 0x10 | move)}},
      {"extra buttons press nothing", 1280, 800,
       [](Injector& i) -> Status {
         if (auto st = i.MouseButton(3, true, 5, 5); !st) return st;
         return i.MouseButton(4, false, 5, 5);
       },
       {}},
      {"no wheel", 1280, 800, [](Injector& i) { return i.Wheel(0, 0); }, {}},
      {"both wheels, vertical first", 1280, 800, [](Injector& i) { return i.Wheel(120, -240); },
       {Ev::Mouse(0, 0, -240, 0x0800), Ev::Mouse(0, 0, 120, 0x1000)}},
      {"NumLock by its virtual key, extended", 1280, 800, [](Injector& i) { return i.Key("NumLock", true); },
       {Ev::Key(0x90, 0x45, 0x1)}},
      {"Pause by its virtual key", 1280, 800, [](Injector& i) { return i.Key("Pause", false); },
       {Ev::Key(0x13, 0x45, 0x2)}},
      {"ArrowUp release by extended scan code", 1280, 800, [](Injector& i) { return i.Key("ArrowUp", false); },
       {Ev::Key(0x26, 0x48, 0xB)}},
      {"KeyA press by scan code", 1280, 800, [](Injector& i) { return i.Key("KeyA", true); },
       {Ev::Key(0x41, 0x1E, 0x8)}},
      {"unknown keys send nothing", 1280, 800,
       [](Injector& i) -> Status {
         // Key names are matched with their case, so "keya" is as unknown as "F13"; both must
         // succeed without a record.
         if (auto st = i.Key("F13", true); !st) return st;
         return i.Key("keya", true);
       },
       {}},
      {"text with a line end", 1280, 800, [](Injector& i) { return i.Text("a\r\nb"); },
       {Ev::Key(0, 'a', 0x4), Ev::Key(0, 'a', 0x6), Ev::Key(0x0D, 0x1C, 0x8), Ev::Key(0x0D, 0x1C, 0xA),
        Ev::Key(0, 'b', 0x4), Ev::Key(0, 'b', 0x6)}},
      {"a tab is the Tab key", 1280, 800, [](Injector& i) { return i.Text("\t"); },
       {Ev::Key(0x09, 0x0F, 0x8), Ev::Key(0x09, 0x0F, 0xA)}},
      {"empty text", 1280, 800, [](Injector& i) { return i.Text(""); }, {}},
      {"NUL is not typed, astral characters go as surrogates", 1280, 800,
       [](Injector& i) { return i.Text(std::string_view("\0\xF0\x9F\x98\x80", 5)); },
       {Ev::Key(0, 0xD83D, 0x4), Ev::Key(0, 0xD83D, 0x6), Ev::Key(0, 0xDE00, 0x4), Ev::Key(0, 0xDE00, 0x6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new system for each case, so neither records nor screen size carry over.
    SimSys sim;
    sim.width = c.width;
    sim.height = c.height;
    auto t = startThread(sim);
    ASSERT_TRUE(t);
    winInput input(sim.sys, *t);
    auto st = c.op(input);
    ASSERT_TRUE(st) << st.error().Message();
    // Compares whole lists, so an extra record, a missing one or a changed order fails as much as
    // a wrong field.
    EXPECT_EQ(sim.takeSent(), c.want);
  }
}

TEST(WinInputTest, RefusedRecordsStopTheOperation) {
  struct Case {
    const char* what;
    int refuse_after;
    std::function<Status(Injector&)> op;
    std::size_t sent;
  };
  // In "abc" with two records allowed, the press and release of a go through, the press of b is
  // refused and the operation ends there.
  const Case cases[] = {
      {"move", 0, [](Injector& i) { return i.MouseMove(3, 3); }, 0},
      {"key", 0, [](Injector& i) { return i.Key("KeyA", false); }, 0},
      {"text stops at the first refused character", 2, [](Injector& i) { return i.Text("abc"); }, 2},
      {"vertical wheel refused: no horizontal one", 0, [](Injector& i) { return i.Wheel(120, 120); }, 0},
      {"horizontal wheel refused", 1, [](Injector& i) { return i.Wheel(120, 120); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimSys sim;
    sim.refuse_after = c.refuse_after;
    auto t = startThread(sim);
    ASSERT_TRUE(t);
    winInput input(sim.sys, *t);
    auto st = c.op(input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "SendInput : Accès refusé.");
    EXPECT_EQ(sim.takeSent().size(), c.sent);
  }
  // Tab and Enter inside text are typed on a best-effort basis; the characters are not.
  SimSys sim;
  sim.refuse_after = 0;
  auto t = startThread(sim);
  winInput input(sim.sys, *t);
  // Tab and \n are refused but their results are dropped, and \r sends nothing, so the whole text
  // succeeds. In the next line x is a character, and its refusal is returned.
  EXPECT_TRUE(input.Text("\t\n\r"));
  EXPECT_FALSE(input.Text("\tx"));
}

TEST(WinInputTest, LockStateReadsTheToggleBits) {
  struct Case {
    std::int16_t caps, num;
    bool want_caps, want_num;
  };
  // Only the lowest bit tells whether the lock is on; the sign bit means the key is held down. So
  // -127 (0xFF81) is held and on, -128 (0xFF80) held but off, and 0x0100 has its lowest bit clear.
  const Case cases[] = {{0, 0, false, false}, {1, 0, true, false}, {-127, 1, true, true}, {-128, 0x0100, false, false}};
  for (const auto& c : cases) {
    SimSys sim;
    sim.caps_state = c.caps;
    sim.num_state = c.num;
    auto t = startThread(sim);
    ASSERT_TRUE(t);
    winInput input(sim.sys, *t);
    auto l = input.LockState();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Caps, c.want_caps) << c.caps;
    EXPECT_EQ(l->Num, c.want_num) << c.num;
  }
}

TEST(SendSASTest, SignalsTheServiceEvent) {
  struct Case {
    const char* what;
    bool event, set_fails;
    const char* error;  // nullptr: success
    int signals;
  };
  const Case cases[] = {
      {"no service", false, false, "Ctrl+Alt+Suppr nécessite l'agent installé en service (lumivantor-agent install)", 0},
      {"service listening", true, false, nullptr, 1},
      {"event refuses the signal", true, true, "SetEvent : Accès refusé.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimSys sim;
    sim.sas_event = c.event;
    sim.set_event_fails = c.set_fails;
    // Called directly with the system table: the request needs neither an osThread nor a desktop.
    auto st = sendSAS(sim.sys);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(sim.sas_signals, c.signals);
    EXPECT_EQ(sim.events_open, 0);  // closed whatever happened
  }
}

TEST(DesktopNameTest, ReadsUpToTheFirstNul) {
  SimSys sim;
  Handle h = sim.sys.OpenInputDesktop(kGenericAll);
  EXPECT_EQ(desktopName(sim.sys, h), "Default");
  {
    // desktopName calls into the simulation, which takes mu, so the lock must be gone before the
    // next check.
    std::lock_guard lk(sim.mu);
    // The explicit length keeps the NUL and what follows it; built from the bare literal, the
    // string would end at "Écran" and prove nothing.
    sim.open[h] = std::string("Écran\0sécurisé", sizeof("Écran\0sécurisé") - 1);
  }
  EXPECT_EQ(desktopName(sim.sys, h), "Écran");
  {
    std::lock_guard lk(sim.mu);
    // 300 units and a terminator need 602 bytes against the 512 of 256 units, so the query fails
    // and the name reads as empty.
    sim.open[h] = std::string(300, 'x');  // more than the 256 units asked for
  }
  EXPECT_EQ(desktopName(sim.sys, h), "");
  sim.names_fail = true;
  EXPECT_EQ(desktopName(sim.sys, h), "");
}

TEST(UTF16Test, ConvertsBothWays) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"été €", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  // Valid text must survive in both directions. Bad input is tested one way only, since U+FFFD
  // does not tell what it replaced.
  for (const auto& c : cases) {
    EXPECT_EQ(FromUTF16(c.utf16), c.utf8);
    EXPECT_EQ(ToUTF16(c.utf8), c.utf16);
  }
  // Unpaired surrogates, alone or in the wrong order, read as U+FFFD each.
  EXPECT_EQ(FromUTF16(std::u16string{0xD83D, u'a', 0xDE00, 0xDE00, 0xD83D}),
            "\xEF\xBF\xBD" "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToUTF16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
}

}  // namespace
}  // namespace lv::platform::win
