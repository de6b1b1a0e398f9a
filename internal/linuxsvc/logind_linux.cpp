// logind through sd-bus: seat0's active session, a session's properties, and the signals that
// announce a change.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <tuple>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "internal/base/os.h"
#include "internal/linuxsvc/linuxsvc.h"

namespace lv::linuxsvc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeatIface = "org.freedesktop.login1.Seat";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";

std::string busError(const sd_bus_error& e, int r) {
  if (sd_bus_error_is_set(&e) && e.message != nullptr) return e.message;
  return base::ErrnoText(-r);
}

// A connection that goes away when the bus breaks and comes back at the next question.
class Connection {
 public:
  explicit Connection(std::string address) : address_(std::move(address)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Connection() {
    drop();
    if (wake_ >= 0) ::close(wake_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  base::Status connect() {
    if (bus_ != nullptr) return {};
    sd_bus* b = nullptr;
    int r = 0;
    if (address_.empty()) {
      r = sd_bus_open_system(&b);
    } else {
      r = sd_bus_new(&b);
      if (r >= 0) r = sd_bus_set_address(b, address_.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(b, 1);
      if (r >= 0) r = sd_bus_start(b);
    }
    if (r < 0) {
      if (b != nullptr) sd_bus_unref(b);
      return base::Failf("connexion au bus système : {}", base::ErrnoText(-r));
    }
    // No sender in the rules: a signal from someone else only costs a check, and the check
    // asks logind itself.
    for (auto [path, iface, member] : {std::tuple{kManagerPath, kManagerIface, "SessionNew"},
                                       std::tuple{kManagerPath, kManagerIface, "SessionRemoved"},
                                       std::tuple{kSeatPath, "org.freedesktop.DBus.Properties", "PropertiesChanged"}}) {
      r = sd_bus_match_signal(b, nullptr, nullptr, path, iface, member, &Connection::onSignal, this);
      if (r < 0) {
        sd_bus_flush_close_unref(b);
        return base::Failf("abonnement aux signaux de logind : {}", base::ErrnoText(-r));
      }
    }
    bus_ = b;
    // Whatever changed while we were not listening is looked at now.
    if (connectedBefore_) changed_ = true;
    connectedBefore_ = true;
    return {};
  }

  base::Result<std::string> activeSession() {
    if (auto st = connect(); !st) return base::Fail(st.error());
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, kLogin1, kSeatPath, kSeatIface, "ActiveSession", &err, &reply, "(so)");
    if (r < 0) return fail("ActiveSession", err, r);
    const char* id = nullptr;
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "(so)", &id, &path);
    std::string out = r >= 0 && id != nullptr ? id : "";
    sd_bus_message_unref(reply);
    if (r < 0) return base::Failf("ActiveSession : {}", base::ErrnoText(-r));
    return out;
  }

  base::Result<SessionInfo> session(const std::string& id) {
    if (auto st = connect(); !st) return base::Fail(st.error());
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kLogin1, kManagerPath, kManagerIface, "GetSession", &err, &reply, "s", id.c_str());
    if (r < 0) return fail("GetSession", err, r);
    const char* p = nullptr;
    r = sd_bus_message_read(reply, "o", &p);
    std::string path = r >= 0 && p != nullptr ? p : "";
    sd_bus_message_unref(reply);
    if (r < 0) return base::Failf("GetSession : {}", base::ErrnoText(-r));

    SessionInfo s;
    s.Id = id;
    for (auto [name, out] : {std::pair{"Type", &s.Type}, std::pair{"Class", &s.Class}, std::pair{"Display", &s.Display},
                             std::pair{"State", &s.State}, std::pair{"Name", &s.UserName}}) {
      char* v = nullptr;
      r = sd_bus_get_property_string(bus_, kLogin1, path.c_str(), kSessionIface, name, &err, &v);
      if (r < 0) return fail(name, err, r);
      *out = v != nullptr ? v : "";
      std::free(v);
    }
    reply = nullptr;
    r = sd_bus_get_property(bus_, kLogin1, path.c_str(), kSessionIface, "User", &err, &reply, "(uo)");
    if (r < 0) return fail("User", err, r);
    const char* userPath = nullptr;
    r = sd_bus_message_read(reply, "(uo)", &s.Uid, &userPath);
    sd_bus_message_unref(reply);
    if (r < 0) return base::Failf("User : {}", base::ErrnoText(-r));
    r = sd_bus_get_property_trivial(bus_, kLogin1, path.c_str(), kSessionIface, "Leader", &err, 'u', &s.Leader);
    if (r < 0) return fail("Leader", err, r);
    return s;
  }

  bool waitChange(const base::Context& ctx, base::Duration d) {
    const base::TimePoint deadline = base::Clock::now() + d;
    if (bus_ == nullptr || wake_ < 0) {
      // Reconnecting is the next question's business; until then only time and the context.
      (void)ctx.WaitUntil(deadline);
      return false;
    }
    const int wake = wake_;
    base::CancelHook hook(ctx, [wake] {
      std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    // Each turn either handles messages or sleeps until the bus, the context or the deadline
    // wakes it, so the count only guards against a bus that is always ready and never yields.
    for (int turn = 0; turn < 100000; ++turn) {
      for (int i = 0; i < 1000; ++i) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
          drop();
          return false;
        }
        if (r == 0) break;
      }
      if (changed_) {
        changed_ = false;
        return true;
      }
      if (ctx.Done()) return false;
      int ms = base::PollMillis(deadline, 2000ms);
      if (ms == 0) return false;
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        std::uint64_t left = until > nowUs ? (until - nowUs + 999) / 1000 : 0;
        if (left < static_cast<std::uint64_t>(ms)) ms = static_cast<int>(left);
      }
      int events = sd_bus_get_events(bus_);
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? POLLIN : events), 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, ms) < 0 && errno != EINTR) {
        drop();
        return false;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake, &n, sizeof n);
      }
    }
    return false;
  }

 private:
  static int onSignal(sd_bus_message* /*m*/, void* self, sd_bus_error* /*err*/) {
    static_cast<Connection*>(self)->changed_ = true;
    return 0;
  }

  // The error of a call; a broken connection is dropped so that the next question reconnects.
  base::Result<std::string> failText(const char* what, sd_bus_error& err, int r) {
    std::string text = fmt::format("{} : {}", what, busError(err, r));
    sd_bus_error_free(&err);
    if (bus_ != nullptr && sd_bus_is_open(bus_) <= 0) drop();
    return base::Fail(text);
  }
  std::unexpected<base::Error> fail(const char* what, sd_bus_error& err, int r) {
    return std::unexpected(failText(what, err, r).error());
  }

  void drop() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  std::string address_;
  sd_bus* bus_ = nullptr;
  int wake_ = -1;
  bool changed_ = false;
  bool connectedBefore_ = false;
};

}  // namespace

base::Result<Logind> OpenLogind(const std::string& address) {
  auto c = std::make_shared<Connection>(address);
  if (auto st = c->connect(); !st) return base::Fail(st.error());
  Logind l;
  l.ActiveSession = [c] { return c->activeSession(); };
  l.Session = [c](const std::string& id) { return c->session(id); };
  l.WaitChange = [c](const base::Context& ctx, base::Duration d) { return c->waitChange(ctx, d); };
  return l;
}

}  // namespace lv::linuxsvc
