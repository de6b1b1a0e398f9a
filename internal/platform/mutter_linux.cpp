// GNOME's remote desktop: a session of org.gnome.Mutter.RemoteDesktop, its screen-cast
// session with one stream per monitor, and its clipboard, all on one bus connection served by
// a thread of its own. Mutter asks nobody: the session is what an unattended agent needs.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/dbus_linux.h"
#include "internal/platform/utf8.h"
#include "internal/platform/wayland_linux.h"
#include "internal/platform/worker.h"

namespace lv::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

constexpr std::uint32_t kCursorMetadata = 2;  // the cursor beside the picture, not in it
constexpr auto kStartTimeout = 5s;
constexpr auto kTransferTimeout = 5s;
// How long a paste may take to ask for the text before the clipboard gets its content back.
constexpr auto kPasteWait = std::chrono::milliseconds(1000);
constexpr auto kSettle = std::chrono::milliseconds(50);
constexpr auto kSettleLimit = std::chrono::milliseconds(300);
constexpr int kKeyLeftCtrl = 29;  // KEY_LEFTCTRL
constexpr int kKeyV = 47;         // KEY_V

// The text types offered and asked for, best first.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

const char* kLostMessage = "session Wayland terminée (GNOME fermé ou utilisateur déconnecté)";
// GNOME closes a remote-desktop session when the person at the machine stops the sharing from
// its top bar, or when a monitor it records goes away.
const char* kStoppedMessage = "partage d'écran arrêté sur le poste";

struct Monitor {
  std::string connector;
  int w = 0, h = 0;  // current mode
  int x = 0, y = 0;  // place in the layout
  bool primary = false;
};

// Mutter's monitors as DisplayConfig.GetCurrentState describes them: each active monitor with
// its current mode and the place of the logical monitor it belongs to.
base::Result<std::vector<Monitor>> currentMonitors(sd_bus* bus) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState", &e, &reply, "");
  dbus::Message owned(reply);
  if (r < 0) {
    auto err = dbus::Failure("liste des écrans de GNOME", &e, r);
    sd_bus_error_free(&e);
    return base::Fail(err);
  }
  auto bad = [](int rc) { return base::Fail(dbus::Failure("liste des écrans de GNOME illisible", nullptr, rc)); };
  std::uint32_t serial = 0;
  if ((r = sd_bus_message_read(reply, "u", &serial)) < 0) return bad(r);
  // monitors: a((ssss)a(siiddada{sv})a{sv})
  struct Mode {
    int w = 0, h = 0;
    bool current = false;
  };
  std::map<std::string, Mode> modes;
  if ((r = sd_bus_message_enter_container(reply, 'a', "((ssss)a(siiddada{sv})a{sv})")) < 0) return bad(r);
  for (int i = 0; i < 64; ++i) {
    r = sd_bus_message_enter_container(reply, 'r', "(ssss)a(siiddada{sv})a{sv}");
    if (r < 0) return bad(r);
    if (r == 0) break;
    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serialNo = nullptr;
    if ((r = sd_bus_message_read(reply, "(ssss)", &connector, &vendor, &product, &serialNo)) < 0) return bad(r);
    Mode found;
    if ((r = sd_bus_message_enter_container(reply, 'a', "(siiddada{sv})")) < 0) return bad(r);
    for (int k = 0; k < 1024; ++k) {
      r = sd_bus_message_enter_container(reply, 'r', "siiddada{sv}");
      if (r < 0) return bad(r);
      if (r == 0) break;
      const char* id = nullptr;
      std::int32_t w = 0, h = 0;
      double rate = 0, scale = 0;
      if ((r = sd_bus_message_read(reply, "siidd", &id, &w, &h, &rate, &scale)) < 0) return bad(r);
      if ((r = sd_bus_message_skip(reply, "ad")) < 0) return bad(r);
      auto props = dbus::ReadDict(reply);
      if (!props) return base::Fail(props.error());
      if (dbus::Get<bool>(*props, "is-current").value_or(false)) found = Mode{w, h, true};
      if ((r = sd_bus_message_exit_container(reply)) < 0) return bad(r);
    }
    if ((r = sd_bus_message_exit_container(reply)) < 0) return bad(r);
    if ((r = sd_bus_message_skip(reply, "a{sv}")) < 0) return bad(r);
    if ((r = sd_bus_message_exit_container(reply)) < 0) return bad(r);
    if (connector != nullptr && found.current) modes[connector] = found;
  }
  if ((r = sd_bus_message_exit_container(reply)) < 0) return bad(r);
  // logical monitors: a(iiduba(ssss)a{sv})
  std::vector<Monitor> out;
  if ((r = sd_bus_message_enter_container(reply, 'a', "(iiduba(ssss)a{sv})")) < 0) return bad(r);
  for (int i = 0; i < 64; ++i) {
    r = sd_bus_message_enter_container(reply, 'r', "iiduba(ssss)a{sv}");
    if (r < 0) return bad(r);
    if (r == 0) break;
    std::int32_t x = 0, y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    int primary = 0;
    if ((r = sd_bus_message_read(reply, "iidub", &x, &y, &scale, &transform, &primary)) < 0) return bad(r);
    if ((r = sd_bus_message_enter_container(reply, 'a', "(ssss)")) < 0) return bad(r);
    for (int k = 0; k < 64; ++k) {
      const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serialNo = nullptr;
      r = sd_bus_message_read(reply, "(ssss)", &connector, &vendor, &product, &serialNo);
      if (r < 0) return bad(r);
      if (r == 0) break;
      auto it = modes.find(connector != nullptr ? connector : "");
      if (it == modes.end()) continue;
      out.push_back(Monitor{it->first, it->second.w, it->second.h, x, y, primary != 0});
    }
    if ((r = sd_bus_message_exit_container(reply)) < 0) return bad(r);
    if ((r = sd_bus_message_skip(reply, "a{sv}")) < 0) return bad(r);
    if ((r = sd_bus_message_exit_container(reply)) < 0) return bad(r);
  }
  if ((r = sd_bus_message_exit_container(reply)) < 0) return bad(r);
  return out;
}

// Writes all of `data` to `fd` (non-blocking), waiting for room at most until `end`.
bool writeAll(int fd, std::string_view data, std::chrono::steady_clock::time_point end) {
  std::size_t off = 0;
  for (int i = 0; i < 1'000'000 && off < data.size(); ++i) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) return false;
  }
  return off == data.size();
}

// Reads `fd` to its end, at most `limit` + 1 bytes, waiting for data at most until `end`.
base::Result<std::string> readAll(int fd, std::size_t limit, std::chrono::steady_clock::time_point end) {
  std::string out;
  char buf[65536];
  for (int i = 0; i < 1'000'000; ++i) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > limit) return base::Fail("texte trop long");
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Fail(base::SysError(errno, "lecture du presse-papiers"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return base::Fail("le presse-papiers ne répond pas");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) {
      return base::Fail(base::SysError(errno, "poll"));
    }
  }
  return base::Fail("le presse-papiers ne répond pas");
}

class MutterSession;

// The session's selection: text both ways. Changes of owner advance Seq, ours included, and
// ours are counted before Set returns.
class MutterClipboard final : public Clipboard {
 public:
  explicit MutterClipboard(MutterSession& s) : s_(s) {}
  base::Result<std::string> Get() override;
  std::uint32_t Seq() override { return seq_.load(); }
  base::Status Set(std::string_view text) override;

  std::atomic<std::uint32_t> seq_{0};
  std::mutex mu_;
  std::string owned_;       // what we offer while we own the selection
  bool ownedNow_ = false;
  std::uint32_t served_ = 0;  // transfers of what we offer, started so far
  std::vector<std::string> offered_;  // the types the current owner offers
  MutterSession& s_;
};

class MutterSession final : public WaylandSession {
 public:
  ~MutterSession() override { Close(); }

  static base::Result<std::unique_ptr<MutterSession>> Open() {
    auto s = std::unique_ptr<MutterSession>(new MutterSession());
    MutterSession* self = s.get();
    Worker::Options o;
    o.start = [self] { return self->start(); };
    o.finish = [self] { self->finish(); };
    o.watch = [self] { return self->bus_ ? sd_bus_get_fd(self->bus_.get()) : -1; };
    o.ready = [self] { self->pump(); };
    o.tick = 1s;
    o.on_tick = [self] { self->pump(); };
    if (auto st = s->worker_.Start(std::move(o)); !st) return base::Fail(st.error());
    return s;
  }

  std::vector<WaylandStream> Streams() override {
    std::lock_guard lk(mu_);
    return streams_;
  }
  base::Result<int> PipeWireFd() override { return -1; }

  base::Status PointerMotionAbsolute(const WaylandStream& on, double x, double y) override {
    return call("NotifyPointerMotionAbsolute", "sdd", on.Path.c_str(), x, y);
  }
  base::Status PointerMotionRelative(double dx, double dy) override {
    return call("NotifyPointerMotionRelative", "dd", dx, dy);
  }
  base::Status PointerButton(int evdevButton, bool down) override {
    return call("NotifyPointerButton", "ib", static_cast<std::int32_t>(evdevButton), down ? 1 : 0);
  }
  base::Status PointerAxisDiscrete(int axis, int steps) override {
    return call("NotifyPointerAxisDiscrete", "ui", static_cast<std::uint32_t>(axis), static_cast<std::int32_t>(steps));
  }
  base::Status KeyboardKeycode(int evdevKey, bool down) override {
    return call("NotifyKeyboardKeycode", "ub", static_cast<std::uint32_t>(evdevKey), down ? 1 : 0);
  }
  base::Status KeyboardKeysym(std::uint32_t keysym, bool down) override {
    return call("NotifyKeyboardKeysym", "ub", keysym, down ? 1 : 0);
  }
  base::Result<Injector::Locks> LockState() override {
    return worker_.Call<Injector::Locks>([&]() -> base::Result<Injector::Locks> {
      Injector::Locks l;
      for (auto [name, out] : {std::pair{"CapsLockState", &l.Caps}, std::pair{"NumLockState", &l.Num}}) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        int v = 0;
        const int r = sd_bus_get_property_trivial(bus_.get(), kRemoteDesktop, rdPath_.c_str(), kRdSession, name, &e, 'b', &v);
        if (r < 0) {
          auto err = dbus::Failure("état des verrouillages", &e, r);
          sd_bus_error_free(&e);
          return base::Fail(err);
        }
        *out = v != 0;
      }
      return l;
    });
  }

  Clipboard* GetClipboard() override { return clipboardOn_ ? &clip_ : nullptr; }

  base::Status PasteText(std::string_view text) override {
    if (!clipboardOn_) return WaylandSession::PasteText(text);
    // What the clipboard holds now, to give it back afterwards: our own text, or the owner's.
    std::optional<std::string> before;
    bool ours = false;
    {
      std::lock_guard lk(clip_.mu_);
      ours = clip_.ownedNow_;
      if (ours) before = clip_.owned_;
    }
    if (!ours) {
      auto now = clip_.Get();
      if (now && !now->empty()) before = *now;
    }
    std::uint32_t served = 0;
    {
      std::lock_guard lk(clip_.mu_);
      clip_.owned_ = SanitizeUTF8(text);
      clip_.ownedNow_ = true;
      served = clip_.served_;
    }
    // None of this is a change of the user's clipboard: Seq stays where it is.
    if (auto st = setSelection(); !st) return st;
    // A new selection is read at once by whoever keeps copies of it (GNOME's clipboard
    // manager, some clients): let those reads start before the paste, so that the read the
    // paste makes is the one counted after the keys.
    served = waitTransfers(served, kSettle, kSettleLimit);
    base::Status typed;
    for (auto [key, down] : {std::pair{kKeyLeftCtrl, true}, std::pair{kKeyV, true}, std::pair{kKeyV, false},
                             std::pair{kKeyLeftCtrl, false}}) {
      if (auto st = KeyboardKeycode(key, down); !st && typed) typed = st;
    }
    // The application reads the text when it handles the keys: wait for that, briefly. (Each
    // transfer takes its own copy of the text: giving the old content back does not cut it.)
    (void)waitTransfers(served, kPasteWait, kPasteWait, true);
    if (before) {
      {
        std::lock_guard lk(clip_.mu_);
        clip_.owned_ = *before;
      }
      (void)setSelection();
    }
    return typed;
  }

  bool Lost(std::string* why) override {
    if (!lost_.load()) return false;
    if (why != nullptr) *why = gone_.load() ? kLostMessage : kStoppedMessage;
    return true;
  }
  bool MonitorsChanged() override { return monitorsChanged_.load(); }

  void Close() override {
    std::lock_guard lk(closeMu_);
    worker_.Stop();
    std::vector<std::thread> writers;
    {
      std::lock_guard wl(writersMu_);
      writers.swap(writers_);
    }
    for (auto& t : writers) t.join();
  }

  // Waits until transfers beyond `from` have started and none more for `quiet` (or, with
  // `first`, until the first one), at most `limit`; the count then.
  std::uint32_t waitTransfers(std::uint32_t from, std::chrono::milliseconds quiet, std::chrono::milliseconds limit,
                              bool first = false) {
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    std::uint32_t seen = from;
    for (int i = 0; i < 10000; ++i) {
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lk(clip_.mu_);
        if (clip_.served_ != seen) {
          seen = clip_.served_;
          last = now;
          if (first) return seen;
        }
      }
      if (now - start >= limit || (!first && now - last >= quiet)) return seen;
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  }

  // The clipboard's bus work, on the bus thread.
  base::Result<int> selectionRead(const std::string& type) {
    return worker_.Call<int>([&]() -> base::Result<int> {
      sd_bus_error e = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      int r = sd_bus_call_method(bus_.get(), kRemoteDesktop, rdPath_.c_str(), kRdSession, "SelectionRead", &e, &reply, "s",
                                 type.c_str());
      dbus::Message owned(reply);
      if (r < 0) {
        auto err = dbus::Failure("lecture du presse-papiers", &e, r);
        sd_bus_error_free(&e);
        return base::Fail(err);
      }
      int fd = -1;
      if ((r = sd_bus_message_read(reply, "h", &fd)) < 0) return base::Fail(dbus::Failure("lecture du presse-papiers", nullptr, r));
      const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (mine < 0) return base::Fail(base::SysError(errno, "dup"));
      ::fcntl(mine, F_SETFL, ::fcntl(mine, F_GETFL) | O_NONBLOCK);
      return mine;
    });
  }
  base::Status setSelection() {
    return worker_.Do([&]() -> base::Status {
      sd_bus_message* m = nullptr;
      int r = sd_bus_message_new_method_call(bus_.get(), &m, kRemoteDesktop, rdPath_.c_str(), kRdSession, "SetSelection");
      dbus::Message owned(m);
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
      if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', "mime-types");
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
      for (const char* t : kTextTypes) {
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', t);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      sd_bus_error e = SD_BUS_ERROR_NULL;
      if (r >= 0) r = sd_bus_call(bus_.get(), m, 0, &e, nullptr);
      if (r < 0) {
        auto err = dbus::Failure("écriture du presse-papiers", &e, r);
        sd_bus_error_free(&e);
        return base::Fail(err);
      }
      return {};
    });
  }

 private:
  friend class MutterClipboard;
  MutterSession() = default;

  template <typename... Args>
  base::Status call(const char* method, const char* sig, Args... args) {
    return worker_.Do([&]() -> base::Status {
      if (lost_.load()) return base::Fail(base::Error(kLostMessage, base::ErrorKind::closed));
      sd_bus_error e = SD_BUS_ERROR_NULL;
      const int r = sd_bus_call_method(bus_.get(), kRemoteDesktop, rdPath_.c_str(), kRdSession, method, &e, nullptr, sig, args...);
      if (r < 0) {
        auto err = dbus::Failure(method, &e, r);
        sd_bus_error_free(&e);
        if (lost_.load()) return base::Fail(base::Error(kLostMessage, base::ErrorKind::closed));
        return base::Fail(err);
      }
      return {};
    });
  }

  base::Status fail(const std::string& what, sd_bus_error& e, int r) {
    auto err = dbus::Failure(what, &e, r);
    sd_bus_error_free(&e);
    return base::Fail(err);
  }

  base::Status match(const char* sender, const char* path, const char* iface, const char* member,
                     sd_bus_message_handler_t fn) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_match_signal(bus_.get(), &slot, sender, path, iface, member, fn, this);
    if (r < 0) return base::Fail(dbus::Failure("abonnement aux signaux de GNOME", nullptr, r));
    slots_.emplace_back(slot);
    return {};
  }

  base::Status start() {
    auto bus = dbus::OpenSessionBus();
    if (!bus) return base::Fail(bus.error());
    bus_ = std::move(*bus);
    sd_bus* b = bus_.get();
    sd_bus_error e = SD_BUS_ERROR_NULL;

    // Who Mutter is on the bus: its going away ends the session.
    {
      sd_bus_message* reply = nullptr;
      int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", &e,
                                 &reply, "s", kRemoteDesktop);
      dbus::Message owned(reply);
      if (r < 0) {
        const bool absent = sd_bus_error_has_name(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        auto err = dbus::Failure("GNOME (Mutter) ne propose pas le bureau à distance sur le bus de session", &e, r);
        sd_bus_error_free(&e);
        if (absent) return base::Fail("GNOME (Mutter) ne propose pas le bureau à distance sur le bus de session");
        return base::Fail(err);
      }
      const char* name = nullptr;
      if (sd_bus_message_read(reply, "s", &name) < 0 || name == nullptr) return base::Fail("propriétaire de Mutter illisible");
      mutterName_ = name;
    }
    if (auto st = match("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", &onNameOwner); !st) {
      return st;
    }
    if (auto st = match(mutterName_.c_str(), kDisplayConfigPath, kDisplayConfig, "MonitorsChanged", &onMonitors); !st) return st;

    auto monitors = currentMonitors(b);
    if (!monitors) return base::Fail(monitors.error());
    if (monitors->empty()) return base::Fail("aucun écran");

    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(b, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession", &e, &reply, "");
    if (r < 0) return fail("création de la session de bureau à distance", e, r);
    {
      dbus::Message owned(reply);
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return base::Fail("session de bureau à distance illisible");
      rdPath_ = path;
    }
    for (auto [member, fn] : {std::pair{"Closed", &onClosed}, std::pair{"SelectionOwnerChanged", &onOwnerChanged},
                              std::pair{"SelectionTransfer", &onTransfer}}) {
      if (auto st = match(mutterName_.c_str(), rdPath_.c_str(), kRdSession, member, fn); !st) return st;
    }
    char* sid = nullptr;
    r = sd_bus_get_property_string(b, kRemoteDesktop, rdPath_.c_str(), kRdSession, "SessionId", &e, &sid);
    if (r < 0) return fail("identifiant de la session de bureau à distance", e, r);
    std::string sessionId = sid;
    free(sid);

    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_call(b, &m, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession");
    dbus::Message create(m);
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s", sessionId.c_str());
    if (r >= 0) r = sd_bus_call(b, m, 0, &e, &reply);
    if (r < 0) return fail("création de la session de capture", e, r);
    {
      dbus::Message owned(reply);
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return base::Fail("session de capture illisible");
      scPath_ = path;
    }
    if (auto st = match(mutterName_.c_str(), scPath_.c_str(), kScSession, "Closed", &onClosed); !st) return st;

    std::vector<WaylandStream> streams;
    for (const Monitor& mon : *monitors) {
      sd_bus_message* rec = nullptr;
      r = sd_bus_message_new_method_call(b, &rec, kScreenCast, scPath_.c_str(), kScSession, "RecordMonitor");
      dbus::Message owned(rec);
      if (r >= 0) r = sd_bus_message_append(rec, "sa{sv}", mon.connector.c_str(), 1, "cursor-mode", "u", kCursorMetadata);
      if (r >= 0) r = sd_bus_call(b, rec, 0, &e, &reply);
      if (r < 0) return fail(fmt::format("capture de l'écran {}", mon.connector), e, r);
      dbus::Message got(reply);
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return base::Fail("flux de capture illisible");
      WaylandStream s;
      s.Name = mon.connector;
      s.X = mon.x;
      s.Y = mon.y;
      s.W = mon.w;
      s.H = mon.h;
      s.Primary = mon.primary;
      s.Path = path;
      streams.push_back(s);
      if (auto st = match(mutterName_.c_str(), path, kScStream, "PipeWireStreamAdded", &onStreamAdded); !st) return st;
    }
    {
      std::lock_guard lk(mu_);
      pending_ = std::move(streams);
    }

    r = sd_bus_call_method(b, kRemoteDesktop, rdPath_.c_str(), kRdSession, "Start", &e, nullptr, "");
    if (r < 0) return fail("démarrage de la session de bureau à distance", e, r);
    started_ = true;
    const bool all = dbus::WaitUntil(
        b,
        [&] {
          std::lock_guard lk(mu_);
          return lost_.load() || std::all_of(pending_.begin(), pending_.end(), [](const WaylandStream& s) { return s.Node != 0; });
        },
        kStartTimeout);
    if (lost_.load()) return base::Fail(base::Error(kLostMessage, base::ErrorKind::closed));
    if (!all) return base::Fail("GNOME n'a pas ouvert les flux de capture à temps");
    {
      std::lock_guard lk(mu_);
      streams_ = pending_;
    }
    // Text both ways; a Mutter without the clipboard still gives screen and input.
    r = sd_bus_call_method(b, kRemoteDesktop, rdPath_.c_str(), kRdSession, "EnableClipboard", &e, nullptr, "a{sv}", 0);
    if (r < 0) {
      sd_bus_error_free(&e);
    } else {
      clipboardOn_ = true;
    }
    return {};
  }

  void pump() {
    if (!bus_) return;
    for (int i = 0; i < 1000; ++i) {
      const int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) {
        gone_ = true;  // the bus went away, and the session with it
        lost_ = true;
        return;
      }
      if (r == 0) return;
    }
  }

  void finish() {
    if (bus_ && started_ && !lost_.load()) {
      sd_bus_error e = SD_BUS_ERROR_NULL;
      (void)sd_bus_call_method(bus_.get(), kRemoteDesktop, rdPath_.c_str(), kRdSession, "Stop", &e, nullptr, "");
      sd_bus_error_free(&e);
    }
    slots_.clear();
    bus_.reset();
  }

  static int onNameOwner(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<MutterSession*>(self);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || name == nullptr) return 0;
    if (s->mutterName_ == name || (std::strcmp(name, kRemoteDesktop) == 0 && (after == nullptr || *after == '\0'))) {
      s->gone_ = true;
      s->lost_ = true;
    }
    return 0;
  }
  static int onClosed(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<MutterSession*>(self)->lost_ = true;
    return 0;
  }
  static int onMonitors(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<MutterSession*>(self)->monitorsChanged_ = true;
    return 0;
  }
  static int onStreamAdded(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<MutterSession*>(self);
    std::uint32_t node = 0;
    if (sd_bus_message_read(m, "u", &node) < 0) return 0;
    const char* path = sd_bus_message_get_path(m);
    std::lock_guard lk(s->mu_);
    for (auto& st : s->pending_) {
      if (path != nullptr && st.Path == path) st.Node = node;
    }
    return 0;
  }
  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<MutterSession*>(self);
    auto opts = dbus::ReadDict(m);
    if (!opts) return 0;
    const bool ours = dbus::Get<bool>(*opts, "session-is-owner").value_or(false);
    std::lock_guard lk(s->clip_.mu_);
    if (ours) return 0;  // counted when we took it
    s->clip_.ownedNow_ = false;
    s->clip_.offered_ = dbus::Get<std::vector<std::string>>(*opts, "mime-types").value_or(std::vector<std::string>{});
    s->clip_.seq_.fetch_add(1);
    return 0;
  }
  // Someone pastes what we offer: write it on a thread of its own, so that a reader that takes
  // its time does not hold up the bus.
  static int onTransfer(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<MutterSession*>(self);
    const char* type = nullptr;
    std::uint32_t serial = 0;
    if (sd_bus_message_read(m, "su", &type, &serial) < 0) return 0;
    std::string text;
    {
      std::lock_guard lk(s->clip_.mu_);
      if (!s->clip_.ownedNow_) return 0;
      text = s->clip_.owned_;
      ++s->clip_.served_;
    }
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(s->bus_.get(), kRemoteDesktop, s->rdPath_.c_str(), kRdSession, "SelectionWrite", &e, &reply, "u",
                               serial);
    dbus::Message owned(reply);
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    if (r >= 0) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_error_free(&e);
    if (r < 0 || fd < 0) {
      (void)sd_bus_call_method(s->bus_.get(), kRemoteDesktop, s->rdPath_.c_str(), kRdSession, "SelectionWriteDone", nullptr,
                               nullptr, "ub", serial, 0);
      return 0;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard wl(s->writersMu_);
    s->writers_.emplace_back([s, fd, serial, text = std::move(text)] {
      const bool ok = writeAll(fd, text, std::chrono::steady_clock::now() + kTransferTimeout);
      ::close(fd);
      (void)s->worker_.Do([&]() -> base::Status {
        (void)sd_bus_call_method(s->bus_.get(), kRemoteDesktop, s->rdPath_.c_str(), kRdSession, "SelectionWriteDone", nullptr,
                                 nullptr, "ub", serial, ok ? 1 : 0);
        return {};
      });
    });
    return 0;
  }

  Worker worker_;
  dbus::Bus bus_;                      // on the worker's thread only
  std::vector<dbus::Slot> slots_;      // likewise
  std::string mutterName_, rdPath_, scPath_;
  bool started_ = false;
  std::atomic<bool> lost_{false};
  std::atomic<bool> gone_{false};  // Mutter itself (or the bus) went away, not only the session
  std::atomic<bool> monitorsChanged_{false};
  std::atomic<bool> clipboardOn_{false};
  std::mutex mu_;                      // guards the two stream lists
  std::vector<WaylandStream> pending_;  // filled in as Mutter announces each stream's node
  std::vector<WaylandStream> streams_;
  std::mutex closeMu_;
  std::mutex writersMu_;
  std::vector<std::thread> writers_;
  MutterClipboard clip_{*this};
};

base::Result<std::string> MutterClipboard::Get() {
  std::vector<std::string> types;
  {
    std::lock_guard lk(mu_);
    if (ownedNow_) return owned_;
    for (const char* want : kTextTypes) {
      if (offered_.empty() || std::find(offered_.begin(), offered_.end(), want) != offered_.end()) types.emplace_back(want);
    }
  }
  // Mutter 43 does not say which types the owner offers: the text types are asked for in turn
  // until one is there.
  for (const std::string& type : types) {
    auto fd = s_.selectionRead(type);
    if (!fd) continue;  // not offered in this type
    auto text = readAll(*fd, kMaxClipboardText, std::chrono::steady_clock::now() + kTransferTimeout);
    ::close(*fd);
    if (!text) return text;
    return SanitizeUTF8(*text);
  }
  return std::string();  // no text form: an image, files, ...
}

base::Status MutterClipboard::Set(std::string_view text) {
  if (text.size() > kMaxClipboardText) return base::Fail("texte trop long");
  if (text.find('\0') != std::string_view::npos) return base::Fail("texte invalide : caractère NUL");
  {
    std::lock_guard lk(mu_);
    owned_ = SanitizeUTF8(text);
    ownedNow_ = true;
    seq_.fetch_add(1);
  }
  if (auto st = s_.setSelection(); !st) {
    std::lock_guard lk(mu_);
    ownedNow_ = false;
    return st;
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<WaylandSession>> OpenMutterSession() {
  auto s = MutterSession::Open();
  if (!s) return base::Fail(s.error());
  return std::unique_ptr<WaylandSession>(std::move(*s));
}

bool MutterAnswers() {
  auto bus = dbus::OpenSessionBus();
  if (!bus) return false;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &e, &reply, "s", kRemoteDesktop);
  dbus::Message owned(reply);
  sd_bus_error_free(&e);
  int has = 0;
  return r >= 0 && sd_bus_message_read(reply, "b", &has) >= 0 && has != 0;
}

}  // namespace lv::platform
