// The sd-bus half against a private D-Bus daemon on which a small org.freedesktop.login1 of our
// own (sd-bus objects with the Manager, Seat and Session members the service uses) plays logind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "internal/base/tempdir_test.h"
#include "internal/linuxsvc/fakelogin1_test.h"
#include "internal/linuxsvc/linuxsvc.h"

extern char** environ;

namespace lv::linuxsvc {
namespace {

using namespace std::chrono_literals;
using testing::FakeLogin1;
using testing::PrivateBus;

class LogindBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<PrivateBus>(dir.path());
    if (bus->Address().empty()) GTEST_SKIP() << "dbus-daemon indisponible";
    fake = std::make_unique<FakeLogin1>(bus->Address());
    ASSERT_TRUE(fake->Ok());
  }
  void TearDown() override {
    fake.reset();
    bus.reset();
  }

  base::testing::TempDir dir;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<FakeLogin1> fake;
  base::Context ctx = base::Context::Background();
};

TEST_F(LogindBus, ReadsTheActiveSessionAndFollowsItsChanges) {
  fake->Do([&] {
    fake->AddSession(SessionInfo{"c1", "x11", "greeter", ":0", "online", "lightdm", 113, 812});
    fake->Activate("c1");
  });
  auto l = OpenLogind(bus->Address());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  auto id = l->ActiveSession();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, "c1");
  auto s = l->Session("c1");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Id, "c1");
  EXPECT_EQ(s->Type, "x11");
  EXPECT_EQ(s->Class, "greeter");
  EXPECT_EQ(s->Display, ":0");
  EXPECT_EQ(s->State, "online");
  EXPECT_EQ(s->UserName, "lightdm");
  EXPECT_EQ(s->Uid, 113u);
  EXPECT_EQ(s->Leader, 812u);

  // Nothing happened: the wait runs out.
  EXPECT_FALSE(l->WaitChange(ctx, 50ms));

  // Each kind of change ends a long wait, and the new state is what the next questions see.
  // (The bound only keeps a broken build from hanging.)
  fake->Do([&] { fake->AddSession(SessionInfo{"2", "x11", "user", ":1", "online", "ana", 1000, 900}); });
  EXPECT_TRUE(l->WaitChange(ctx, 60s));
  fake->Do([&] { fake->Activate("2"); });
  EXPECT_TRUE(l->WaitChange(ctx, 60s));
  EXPECT_EQ(l->ActiveSession().value_or("?"), "2");
  fake->Do([&] { fake->RemoveSession("c1"); });
  EXPECT_TRUE(l->WaitChange(ctx, 60s));
  auto gone = l->Session("c1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "GetSession : No session 'c1' known");
  fake->Do([&] { fake->Activate(""); });
  EXPECT_TRUE(l->WaitChange(ctx, 60s));
  EXPECT_EQ(l->ActiveSession().value_or("?"), "");
}

TEST_F(LogindBus, CancellingTheContextEndsTheWait) {
  auto l = OpenLogind(bus->Address());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  base::Context c = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c] {
    std::this_thread::sleep_for(50ms);
    c.Cancel();
  });
  EXPECT_FALSE(l->WaitChange(c, 600s));
  EXPECT_TRUE(c.Done());
  canceller.join();
}

TEST_F(LogindBus, ALostBusIsReportedAndDoesNotStopTheWaits) {
  fake->Do([&] {
    fake->AddSession(SessionInfo{"2", "x11", "user", ":0", "online", "ana", 1000, 900});
    fake->Activate("2");
  });
  auto l = OpenLogind(bus->Address());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_EQ(l->ActiveSession().value_or("?"), "2");
  fake.reset();
  bus->Kill();
  // The wait notices the broken connection; the next question tries to reconnect and says why
  // it cannot.
  EXPECT_FALSE(l->WaitChange(ctx, 60s));
  auto id = l->ActiveSession();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message().rfind("connexion au bus système : ", 0), 0u) << id.error().Message();
  EXPECT_FALSE(l->WaitChange(ctx, 10ms));
}

}  // namespace
}  // namespace lv::linuxsvc
