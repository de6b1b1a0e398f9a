// The desktop portal's remote desktop (org.freedesktop.portal.RemoteDesktop with ScreenCast), for
// Wayland desktops other than GNOME. Unlike Mutter's own interface, the portal asks the local user:
// the first session waits for their approval, and the restore token it gives back lets the next
// ones start without asking until the user revokes it. Every call is a request answered later by a
// Response signal on the request's path (which we predict, and which the call's reply confirms);
// the answer may come before the reply, so we are subscribed before the first call.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/platform/dbus_linux.h"
#include "internal/platform/wayland_linux.h"
#include "internal/platform/worker.h"

namespace lv::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kRequestPrefix = "/org/freedesktop/portal/desktop/request/";

constexpr std::uint32_t kKeyboardAndPointer = 1 | 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;  // RemoteDesktop version 2 and later
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kCursorMetadata = 4;

constexpr std::uint32_t kResponseSuccess = 0;
constexpr std::uint32_t kResponseCancelled = 1;

// The steps that ask nobody answer at once; only Start waits for a person.
constexpr auto kStepTimeout = 10s;

// What the viewer reads: shown as it is.
constexpr const char* kRefused = "partage d'écran refusé sur le poste";
constexpr const char* kNotInTime =
    "partage d'écran non accepté à temps : personne n'a répondu à la demande d'autorisation sur le poste";
constexpr const char* kNoPortal = "aucun portail de bureau (xdg-desktop-portal) ne répond sur ce poste";
constexpr const char* kNoRemoteDesktop = "le portail de bureau de ce poste ne propose pas le bureau à distance";
constexpr const char* kNoScreenCast = "le portail de bureau de ce poste ne propose pas la capture d'écran";
constexpr const char* kEnded = "le portail de bureau a interrompu la demande de partage d'écran";
constexpr const char* kNoScreen = "partage accepté sans aucun écran";
constexpr const char* kLostMessage = "partage d'écran terminé par le portail de bureau (arrêté sur le poste ou session fermée)";

using OptionValue = std::variant<std::uint32_t, bool, std::string>;
using Options = std::vector<std::pair<std::string, OptionValue>>;

int appendOptions(sd_bus_message* m, const Options& opts) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [key, value] : opts) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', key.c_str());
    if (r >= 0) {
      if (const auto* u = std::get_if<std::uint32_t>(&value)) {
        r = sd_bus_message_append(m, "v", "u", *u);
      } else if (const auto* b = std::get_if<bool>(&value)) {
        r = sd_bus_message_append(m, "v", "b", *b ? 1 : 0);
      } else {
        r = sd_bus_message_append(m, "v", "s", std::get<std::string>(value).c_str());
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// A unique name as the portal writes it in request paths: ":1.42" → "1_42".
std::string senderElement(std::string_view unique) {
  std::string out;
  for (char c : unique) {
    if (c == ':') continue;
    out.push_back(c == '.' ? '_' : c);
  }
  return out;
}

// The portal asks tokens that others cannot guess: they name our requests and session.
std::string newToken() {
  static std::atomic<std::uint32_t> counter{0};
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format("lumivantor_{:016x}_{}", random, counter.fetch_add(1));
}

// What Start's Response carries: the streams and the next restore token.
struct StartResults {
  std::vector<WaylandStream> streams;
  std::string restoreToken;
};

base::Result<StartResults> readStartResults(sd_bus_message* m) {
  auto bad = [](int r) { return base::Fail(dbus::Failure("réponse du portail de bureau illisible", nullptr, r)); };
  StartResults out;
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return bad(r);
  for (int i = 0; i < 1000; ++i) {
    r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r < 0) return bad(r);
    if (r == 0) break;
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return bad(r);
    const std::string k = key != nullptr ? key : "";
    if (k == "streams" && sd_bus_message_verify_type(m, 'v', "a(ua{sv})") > 0) {
      if ((r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})")) < 0) return bad(r);
      if ((r = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return bad(r);
      for (int s = 0; s < 64; ++s) {
        r = sd_bus_message_enter_container(m, 'r', "ua{sv}");
        if (r < 0) return bad(r);
        if (r == 0) break;
        std::uint32_t node = 0;
        if ((r = sd_bus_message_read_basic(m, 'u', &node)) < 0) return bad(r);
        auto props = dbus::ReadDict(m);
        if (!props) return base::Fail(props.error());
        if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
        WaylandStream st;
        st.Node = node;
        // The portal names no connector: the monitors are numbered in the order it gives them.
        st.Name = fmt::format("{}", out.streams.size() + 1);
        st.Path = dbus::Get<std::string>(*props, "id").value_or("");
        const auto pos = dbus::Get<std::pair<std::int32_t, std::int32_t>>(*props, "position").value_or(std::pair{0, 0});
        const auto size = dbus::Get<std::pair<std::int32_t, std::int32_t>>(*props, "size").value_or(std::pair{0, 0});
        st.X = pos.first;
        st.Y = pos.second;
        st.W = size.first;
        st.H = size.second;
        out.streams.push_back(std::move(st));
      }
      if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
      if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
    } else if (k == "restore_token" && sd_bus_message_verify_type(m, 'v', "s") > 0) {
      const char* token = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &token)) < 0) return bad(r);
      out.restoreToken = token != nullptr ? token : "";
    } else {
      if ((r = sd_bus_message_skip(m, "v")) < 0) return bad(r);
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
  }
  if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
  // Nor which monitor is the primary one: the one at the origin, else the first.
  bool primary = false;
  for (auto& s : out.streams) {
    if (!primary && s.X == 0 && s.Y == 0) s.Primary = primary = true;
  }
  if (!primary && !out.streams.empty()) out.streams.front().Primary = true;
  return out;
}

class PortalSession final : public WaylandSession {
 public:
  ~PortalSession() override {
    Close();
    if (pwFd_ >= 0) ::close(pwFd_);
  }

  static base::Result<std::unique_ptr<WaylandSession>> Open(const PortalOptions& o) {
    auto s = std::unique_ptr<PortalSession>(new PortalSession(o));
    PortalSession* self = s.get();
    Worker::Options wo;
    wo.start = [self] { return self->start(); };
    wo.finish = [self] { self->finish(); };
    // Once lost, a broken connection would wake the thread for ever: it is not watched any more.
    wo.watch = [self] { return self->bus_ && !self->lost_.load() ? sd_bus_get_fd(self->bus_.get()) : -1; };
    wo.ready = [self] { self->pump(); };
    wo.tick = 1s;
    wo.on_tick = [self] { self->pump(); };
    const base::Status st = s->worker_.Start(std::move(wo));
    // Told here rather than on the bus thread: what the caller does with it is its own business.
    if (s->tokenChange_ && o.saveToken) o.saveToken(*s->tokenChange_);
    if (!st) return base::Fail(st.error());
    return std::unique_ptr<WaylandSession>(std::move(s));
  }

  std::vector<WaylandStream> Streams() override { return streams_; }

  base::Result<int> PipeWireFd() override {
    {
      std::lock_guard lk(fdMu_);
      if (pwFd_ >= 0) return std::exchange(pwFd_, -1);
    }
    return worker_.Call<int>([&] { return openRemote(); });
  }

  base::Status PointerMotionAbsolute(const WaylandStream& on, double x, double y) override {
    return notify("NotifyPointerMotionAbsolute", "oa{sv}udd", on.Node, x, y);
  }
  base::Status PointerMotionRelative(double dx, double dy) override {
    return notify("NotifyPointerMotion", "oa{sv}dd", dx, dy);
  }
  base::Status PointerButton(int evdevButton, bool down) override {
    return notify("NotifyPointerButton", "oa{sv}iu", static_cast<std::int32_t>(evdevButton), down ? 1u : 0u);
  }
  base::Status PointerAxisDiscrete(int axis, int steps) override {
    return notify("NotifyPointerAxisDiscrete", "oa{sv}ui", static_cast<std::uint32_t>(axis), static_cast<std::int32_t>(steps));
  }
  base::Status KeyboardKeycode(int evdevKey, bool down) override {
    return notify("NotifyKeyboardKeycode", "oa{sv}iu", static_cast<std::int32_t>(evdevKey), down ? 1u : 0u);
  }
  base::Status KeyboardKeysym(std::uint32_t keysym, bool down) override {
    return notify("NotifyKeyboardKeysym", "oa{sv}iu", static_cast<std::int32_t>(keysym), down ? 1u : 0u);
  }
  // The portal does not say whether Caps Lock or Num Lock is on: both are reported off.
  base::Result<Injector::Locks> LockState() override { return Injector::Locks{}; }
  // This version of the portal has no clipboard for a remote desktop.
  Clipboard* GetClipboard() override { return nullptr; }

  bool Lost(std::string* why) override {
    if (!lost_.load()) return false;
    if (why != nullptr) *why = kLostMessage;
    return true;
  }

  void Close() override {
    std::lock_guard lk(closeMu_);
    worker_.Stop();
  }

 private:
  explicit PortalSession(PortalOptions o) : opts_(std::move(o)) {}

  // A request's answer: the Response signal, kept until read.
  struct Pending {
    std::string paths[2];  // the one predicted, the one the call returned
    bool done = false;
    std::uint32_t code = 2;
    dbus::Message msg;  // positioned at the results once taken
  };
  enum class Outcome { answered, timedOut, lost };

  static base::Error callError(const std::string& what, sd_bus_error& e, int r) {
    auto err = dbus::Failure(what, &e, r);
    sd_bus_error_free(&e);
    return err;
  }
  base::Error lostError() const { return base::Error(kLostMessage, base::ErrorKind::closed); }

  base::Status addMatch(const std::string& rule, sd_bus_message_handler_t fn, void* data, std::vector<dbus::Slot>& into) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_match(bus_.get(), &slot, rule.c_str(), fn, data);
    if (r < 0) return base::Fail(dbus::Failure("abonnement aux signaux du portail de bureau", nullptr, r));
    into.emplace_back(slot);
    return {};
  }

  // Whether `name` has an owner on the bus: a portal there that lacks an interface, rather
  // than no portal at all (nor one that the bus could start).
  bool nameOwned(const char* name) {
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", nullptr, &reply, "s", name);
    dbus::Message owned(reply);
    int has = 0;
    return r >= 0 && sd_bus_message_read(reply, "b", &has) >= 0 && has != 0;
  }

  base::Status start() {
    auto bus = dbus::OpenSessionBus();
    if (!bus) return base::Fail(bus.error());
    bus_ = std::move(*bus);
    sd_bus* b = bus_.get();
    (void)sd_bus_set_method_call_timeout(b, std::chrono::duration_cast<std::chrono::microseconds>(kStepTimeout).count());
    const char* unique = nullptr;
    if (int r = sd_bus_get_unique_name(b, &unique); r < 0 || unique == nullptr) {
      return base::Fail(dbus::Failure("nom sur le bus de session", nullptr, r));
    }
    requestPrefix_ = kRequestPrefix + senderElement(unique) + "/";

    // Asking the version starts a portal that the bus activates on demand.
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(b, kPortal, kPortalPath, kRemoteDesktop, "version", &e, 'u', &rdVersion_);
    sd_bus_error_free(&e);
    if (r < 0) return base::Fail(nameOwned(kPortal) ? kNoRemoteDesktop : kNoPortal);
    std::uint32_t scVersion = 0;
    r = sd_bus_get_property_trivial(b, kPortal, kPortalPath, kScreenCast, "version", &e, 'u', &scVersion);
    sd_bus_error_free(&e);
    if (r < 0) return base::Fail(nameOwned(kPortal) ? kNoScreenCast : kNoPortal);
    std::uint32_t cursorModes = 0;
    if (scVersion >= 2) {
      r = sd_bus_get_property_trivial(b, kPortal, kPortalPath, kScreenCast, "AvailableCursorModes", &e, 'u', &cursorModes);
      sd_bus_error_free(&e);
      if (r < 0) cursorModes = 0;
    }
    {
      sd_bus_message* reply = nullptr;
      r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", &e,
                             &reply, "s", kPortal);
      dbus::Message owned(reply);
      sd_bus_error_free(&e);
      const char* name = nullptr;
      if (r < 0 || sd_bus_message_read(reply, "s", &name) < 0 || name == nullptr) return base::Fail(kNoPortal);
      portalName_ = name;
    }
    // The portal going away (or being replaced) ends what it granted.
    for (const std::string& name : {std::string(kPortal), portalName_}) {
      const std::string rule = fmt::format(
          "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
          "member='NameOwnerChanged',arg0='{}'",
          name);
      if (auto st = addMatch(rule, &onNameOwner, this, slots_); !st) return st;
    }
    // Every answer to our requests, subscribed to before any call: a match made after a signal
    // came is not applied to it, and an older portal names its requests only in its reply.
    const std::string responses = fmt::format(
        "type='signal',sender='{}',interface='{}',member='Response',path_namespace='{}'", portalName_, kRequest,
        std::string_view(kRequestPrefix).substr(0, std::strlen(kRequestPrefix) - 1));  // without the final '/'
    if (auto st = addMatch(responses, &onResponse, this, slots_); !st) return st;

    const std::uint32_t cursor = (cursorModes & kCursorMetadata) != 0 ? kCursorMetadata : kCursorEmbedded;
    std::string token = opts_.restoreToken;
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool tokenRefused = false;
      auto st = establish(token, scVersion >= 2 ? std::optional(cursor) : std::nullopt, tokenRefused);
      if (st) return {};
      closeSession();
      if (tokenRefused && attempt == 0) {
        // A token the portal no longer takes: dropped, and the user is asked as the first time.
        tokenChange_ = "";
        token.clear();
        continue;
      }
      return st;
    }
    return base::Fail(kEnded);
  }

  base::Status establish(const std::string& token, std::optional<std::uint32_t> cursor, bool& tokenRefused) {
    // The session.
    auto created = request(kRemoteDesktop, "CreateSession", false, nullptr, {{"session_handle_token", newToken()}}, kStepTimeout);
    if (!created) return base::Fail(created.error());
    if (created->code != kResponseSuccess) return base::Failf("le portail de bureau n'a pas ouvert de session (réponse {})", created->code);
    {
      auto results = dbus::ReadDict(created->msg.get());
      if (!results) return base::Fail(results.error());
      session_ = dbus::Get<std::string>(*results, "session_handle").value_or("");
      if (session_.empty()) return base::Fail("le portail de bureau n'a pas donné de session");
    }
    const std::string closedRule =
        fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Closed'", portalName_, session_, kSession);
    if (auto st = addMatch(closedRule, &onClosed, this, sessionSlots_); !st) return st;

    // Keyboard and pointer, kept until revoked when the portal can.
    Options devices{{"types", kKeyboardAndPointer}};
    if (rdVersion_ >= 2) {
      devices.emplace_back("persist_mode", kPersistUntilRevoked);
      if (!token.empty()) devices.emplace_back("restore_token", token);
    }
    auto selected = request(kRemoteDesktop, "SelectDevices", true, nullptr, devices, kStepTimeout);
    if (!selected || selected->code != kResponseSuccess) {
      if (lost_.load()) return base::Fail(lostError());
      tokenRefused = !token.empty() && rdVersion_ >= 2;
      if (!selected) return base::Fail(selected.error().Wrap("choix du clavier et de la souris : "));
      return base::Failf("le portail de bureau refuse le clavier et la souris (réponse {})", selected->code);
    }

    // Every monitor. A remote desktop's screen cast does not persist by itself: the devices' token covers it.
    Options sources{{"types", kSourceMonitor}, {"multiple", true}};
    if (cursor) sources.emplace_back("cursor_mode", *cursor);
    auto chosen = request(kScreenCast, "SelectSources", true, nullptr, sources, kStepTimeout);
    if (!chosen) return base::Fail(chosen.error().Wrap("choix des écrans : "));
    if (chosen->code != kResponseSuccess) return base::Failf("le portail de bureau refuse les écrans (réponse {})", chosen->code);

    // The local user's answer, unless the token spares them the question.
    auto started = request(kRemoteDesktop, "Start", true, "", {}, opts_.approvalTimeout);
    if (!started) {
      if (!token.empty() && started.error().Is(base::ErrorKind::timeout)) tokenChange_ = "";
      return base::Fail(started.error());
    }
    if (started->code != kResponseSuccess) {
      if (!token.empty()) tokenChange_ = "";  // it did not restore the session: the user was asked
      if (started->code == kResponseCancelled) return base::Fail(base::Error(kRefused, base::ErrorKind::refused));
      return base::Fail(base::Error(kEnded, base::ErrorKind::refused));
    }
    auto results = readStartResults(started->msg.get());
    if (!results) return base::Fail(results.error());
    // A token is good once: the new one replaces it, and none at all leaves nothing to keep.
    if (results->restoreToken != token) tokenChange_ = results->restoreToken;
    if (results->streams.empty()) return base::Fail(kNoScreen);
    streams_ = std::move(results->streams);

    auto fd = openRemote();
    if (!fd) return base::Fail(fd.error());
    std::lock_guard lk(fdMu_);
    pwFd_ = *fd;
    return {};
  }

  // A portal call whose answer comes as a Response signal on the request's path, waited for
  // until `timeout` (on base::Clock). The answer's message is positioned at the results.
  struct Answer {
    std::uint32_t code = 2;
    dbus::Message msg;
  };
  base::Result<Answer> request(const char* iface, const char* method, bool withSession, const char* parentWindow,
                               Options opts, base::Duration timeout) {
    sd_bus* b = bus_.get();
    const std::string token = newToken();
    // The answer may come before the call returns: it is looked for on the path we predict,
    // and on the one the call returns.
    Pending pending;
    pending.paths[0] = requestPrefix_ + token;
    current_ = &pending;
    struct Reset {
      Pending*& p;
      ~Reset() { p = nullptr; }
    } reset{current_};

    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(b, &m, portalName_.c_str(), kPortalPath, iface, method);
    dbus::Message call(m);
    if (r >= 0 && withSession) r = sd_bus_message_append_basic(m, 'o', session_.c_str());
    if (r >= 0 && parentWindow != nullptr) r = sd_bus_message_append_basic(m, 's', parentWindow);
    opts.insert(opts.begin(), {"handle_token", token});
    if (r >= 0) r = appendOptions(m, opts);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(b, m, 0, &e, &reply);
    dbus::Message owned(reply);
    if (r < 0) {
      if (lost_.load()) {
        sd_bus_error_free(&e);
        return base::Fail(lostError());
      }
      return base::Fail(callError(method, e, r));
    }
    const char* handle = nullptr;
    if ((r = sd_bus_message_read(reply, "o", &handle)) < 0 || handle == nullptr) {
      return base::Fail(dbus::Failure(fmt::format("{} : réponse illisible", method), nullptr, r));
    }
    // An older portal chooses its own path.
    pending.paths[1] = handle;
    const std::string path = handle;

    const Outcome out = waitFor([&] { return pending.done; }, base::Clock::now() + timeout);
    if (out == Outcome::lost) return base::Fail(lostError());
    if (out == Outcome::timedOut) {
      // Withdraw the question (the dialog) that nobody answered.
      (void)sd_bus_call_method(b, portalName_.c_str(), path.c_str(), kRequest, "Close", nullptr, nullptr, "");
      if (std::strcmp(method, "Start") == 0) return base::Fail(base::Error(kNotInTime, base::ErrorKind::timeout));
      return base::Fail(base::Error(fmt::format("le portail de bureau ne répond pas ({})", method), base::ErrorKind::timeout));
    }
    Answer a;
    a.code = pending.code;
    a.msg = std::move(pending.msg);
    if (a.msg) {
      // Past the response code, at the results.
      if ((r = sd_bus_message_rewind(a.msg.get(), 1)) >= 0) r = sd_bus_message_skip(a.msg.get(), "u");
      if (r < 0) return base::Fail(dbus::Failure("réponse du portail de bureau illisible", nullptr, r));
    } else if (a.code == kResponseSuccess) {
      return base::Fail("réponse du portail de bureau illisible");
    }
    return a;
  }

  // Processes the bus until `done`, the deadline (base::Clock, so that a test can move it) or the
  // loss of the session.
  Outcome waitFor(const std::function<bool()>& done, base::TimePoint end) {
    const base::ShownDeadline shown(end);
    for (int i = 0; i < 1'000'000; ++i) {
      pump();
      if (done()) return Outcome::answered;
      if (lost_.load()) return Outcome::lost;
      const auto now = base::Clock::now();
      if (now >= end) return Outcome::timedOut;
      // Slices of real time at most 100 ms: a moved test clock is seen within one.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
      if (sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(std::min<std::int64_t>(left, 100'000))) < 0) {
        lost_ = true;
        return Outcome::lost;
      }
    }
    return done() ? Outcome::answered : Outcome::timedOut;
  }

  base::Result<int> openRemote() {
    if (lost_.load()) return base::Fail(lostError());
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), portalName_.c_str(), kPortalPath, kScreenCast, "OpenPipeWireRemote", &e, &reply,
                               "oa{sv}", session_.c_str(), 0);
    dbus::Message owned(reply);
    if (r < 0) return base::Fail(callError("connexion à PipeWire par le portail de bureau", e, r));
    int fd = -1;
    if ((r = sd_bus_message_read(reply, "h", &fd)) < 0) {
      return base::Fail(dbus::Failure("connexion à PipeWire par le portail de bureau", nullptr, r));
    }
    // The message owns its descriptor: ours is a copy.
    const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (mine < 0) return base::Fail(base::SysError(errno, "dup"));
    return mine;
  }

  template <typename... Args>
  base::Status notify(const char* method, const char* sig, Args... args) {
    return worker_.Do([&]() -> base::Status {
      if (lost_.load()) return base::Fail(lostError());
      sd_bus_error e = SD_BUS_ERROR_NULL;
      const int r = sd_bus_call_method(bus_.get(), portalName_.c_str(), kPortalPath, kRemoteDesktop, method, &e, nullptr, sig,
                                       session_.c_str(), 0, args...);
      if (r < 0) {
        if (lost_.load()) {
          sd_bus_error_free(&e);
          return base::Fail(lostError());
        }
        return base::Fail(callError(method, e, r));
      }
      return {};
    });
  }

  void closeSession() {
    if (bus_ && !session_.empty() && !lost_.load()) {
      (void)sd_bus_call_method(bus_.get(), portalName_.c_str(), session_.c_str(), kSession, "Close", nullptr, nullptr, "");
    }
    sessionSlots_.clear();
    session_.clear();
  }

  void pump() {
    if (!bus_) return;
    for (int i = 0; i < 1000; ++i) {
      const int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) {
        lost_ = true;  // the bus went away, and the session with it
        return;
      }
      if (r == 0) return;
    }
  }

  void finish() {
    closeSession();
    slots_.clear();
    bus_.reset();
  }

  static int onResponse(sd_bus_message* m, void* self, sd_bus_error*) {
    Pending* p = static_cast<PortalSession*>(self)->current_;
    const char* path = sd_bus_message_get_path(m);
    if (p == nullptr || p->done || path == nullptr || (p->paths[0] != path && p->paths[1] != path)) return 0;
    std::uint32_t code = 2;
    if (sd_bus_message_read_basic(m, 'u', &code) >= 0) p->msg.reset(sd_bus_message_ref(m));
    p->code = code;
    p->done = true;
    return 0;
  }
  static int onClosed(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<PortalSession*>(self)->lost_ = true;
    return 0;
  }
  static int onNameOwner(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<PortalSession*>(self);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || name == nullptr) return 0;
    if (after == nullptr || s->portalName_ != after) s->lost_ = true;
    return 0;
  }

  PortalOptions opts_;
  Worker worker_;
  dbus::Bus bus_;                        // on the worker's thread only
  std::vector<dbus::Slot> slots_;        // likewise
  std::vector<dbus::Slot> sessionSlots_;  // the session's Closed
  std::string requestPrefix_, portalName_, session_;
  Pending* current_ = nullptr;  // the request being waited for
  std::uint32_t rdVersion_ = 0;
  std::optional<std::string> tokenChange_;  // set by the start step, told to saveToken by Open
  std::vector<WaylandStream> streams_;     // set by the start step, read-only after it
  std::atomic<bool> lost_{false};
  std::mutex fdMu_;
  int pwFd_ = -1;  // the first PipeWire connection, until handed over
  std::mutex closeMu_;
};

}  // namespace

base::Result<std::unique_ptr<WaylandSession>> OpenPortalSession(const PortalOptions& o) { return PortalSession::Open(o); }

bool PortalAnswers() {
  auto bus = dbus::OpenSessionBus();
  if (!bus) return false;
  (void)sd_bus_set_method_call_timeout(bus->get(), std::chrono::duration_cast<std::chrono::microseconds>(kStepTimeout).count());
  std::uint32_t version = 0;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  const int r = sd_bus_get_property_trivial(bus->get(), kPortal, kPortalPath, kRemoteDesktop, "version", &e, 'u', &version);
  sd_bus_error_free(&e);
  return r >= 0;
}

}  // namespace lv::platform
