// The portal's remote desktop against a portal of our own on a private session bus: nobody can
// approve a real portal's dialog here, so the test serves org.freedesktop.portal.Desktop itself
// and plays the local user from a table (approve, cancel, never answer, end the session later).
// Everything else is real: the dbus-daemon, the signals, the descriptors passed on the bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/tempdir_test.h"
#include "internal/platform/dbus_linux.h"
#include "internal/platform/wayland_linux.h"

namespace lv::platform {
namespace {

using namespace std::chrono_literals;

// What the viewer is shown, word for word.
constexpr const char* kRefused = "partage d'écran refusé sur le poste";
constexpr const char* kNotInTime =
    "partage d'écran non accepté à temps : personne n'a répondu à la demande d'autorisation sur le poste";
constexpr const char* kNoPortal = "aucun portail de bureau (xdg-desktop-portal) ne répond sur ce poste";
constexpr const char* kNoRemoteDesktop = "le portail de bureau de ce poste ne propose pas le bureau à distance";
constexpr const char* kEnded = "le portail de bureau a interrompu la demande de partage d'écran";
constexpr const char* kLost = "partage d'écran terminé par le portail de bureau (arrêté sur le poste ou session fermée)";

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// A session bus of our own: dbus-daemon started by the test, stopped by its pid.
class PrivateBus {
 public:
  // The daemon prints its address on the pipe. The parent closes its write end after the fork, so
  // a child that fails to exec shows up as end of file instead of a long wait. On any failure the
  // address stays empty, which SetUp checks.
  explicit PrivateBus(const std::string& dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string listen = "--address=unix:path=" + dir + "/bus";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 3);  // without O_CLOEXEC
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
              listen.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Its address, once it listens.
    std::string line;
    // The address may come in several pieces, so reading goes on until a newline. A poll that
    // times out after 10 s, an error or end of file stops it early.
    for (int i = 0; i < 1000 && line.find('\n') == std::string::npos; ++i) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Only a complete line counts; a cut-off address is dropped and Address() stays empty.
    if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  }
  ~PrivateBus() { Kill(); }
  // Can be called twice: the second call finds -1 and does nothing. That guard also matters when
  // the pipe or the fork failed, because kill(-1) would signal every process this user may signal.
  // The waitpid reaps the child, so the daemon is gone once this returns.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// How Start ends when the "user" is asked: approve sends response code 0, cancel 1 and end 2,
// while never returns the request handle but sends no Response.
enum class Ask { approve, cancel, never, end };

// One entry of the "streams" array in Start's answer: x and y become its "position", w and h its
// "size".
struct FakeStream {
  std::uint32_t node = 0;
  int x = 0, y = 0, w = 0, h = 0;
  std::string id;
};

struct FakeConfig {
  Ask ask = Ask::approve;          // what the "user" answers when asked
  bool remoteDesktop = true;       // serve org.freedesktop.portal.RemoteDesktop at all
  // A bit mask. With all three bits (7) the cases below expect the client to ask for cursor mode
  // 4, and with 1 | 2 for mode 2.
  std::uint32_t cursorModes = 1 | 2 | 4;
  bool rejectUnknownToken = false;  // SelectDevices fails on a token it never gave
  // Also turns the order round: the reply goes out before the Response, since the caller learns
  // the path only from the reply.
  bool ownRequestPaths = false;     // an older portal: request paths of its own choosing
  std::vector<FakeStream> streams = {{51, 0, 0, 1920, 1080, "0"}};
};

// Turns a unique bus name into one element of an object path, where ':' and '.' are not allowed:
// ":1.42" gives "1_42".
std::string senderElement(std::string_view unique) {
  std::string out;
  for (char c : unique) {
    if (c != ':') out.push_back(c == '.' ? '_' : c);
  }
  return out;
}

// org.freedesktop.portal.Desktop served on a thread of the test.
class FakePortal {
 public:
  // Each step runs only while r is not negative, so the first failure skips the rest and leaves
  // ok_ false. The objects are registered before the name is requested, so whoever sees the name
  // finds them already served. The thread starts last, because an sd_bus connection must not be
  // used from two threads at once.
  FakePortal(const std::string& address, FakeConfig config) : config_(std::move(config)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sd_bus* b = nullptr;
    int r = sd_bus_new(&b);
    bus_.reset(b);
    if (r >= 0) r = sd_bus_set_address(b, address.c_str());
    // Makes the connection say Hello to the daemon and get a unique name, without which it could
    // not own kPortal.
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
    if (r >= 0 && config_.remoteDesktop) r = addVtable("org.freedesktop.portal.RemoteDesktop", kRemoteDesktopVtable);
    if (r >= 0) r = addVtable("org.freedesktop.portal.ScreenCast", kScreenCastVtable);
    // Request and session paths are made up while the test runs, so a fallback handler on each
    // prefix serves all paths below it instead of one object per request.
    for (const char* prefix : {"/org/freedesktop/portal/desktop/request", "/org/freedesktop/portal/desktop/session"}) {
      sd_bus_slot* slot = nullptr;
      if (r >= 0) r = sd_bus_add_fallback(b, &slot, prefix, &FakePortal::onObject, this);
      if (r >= 0) slots_.emplace_back(slot);
    }
    if (r >= 0) r = sd_bus_request_name(b, kPortal, 0);
    ok_ = r >= 0;
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  // The thread must be joined before the slots and the bus are freed, since its loop uses both.
  // Tasks still queued when stop_ is set are not run.
  ~FakePortal() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wakeUp();
    if (thread_.joinable()) thread_.join();
    slots_.clear();
    bus_.reset();
    for (int fd : peers_) ::close(fd);
    if (wake_ >= 0) ::close(wake_);
  }
  bool ok() const { return ok_; }

  // Runs `fn` on the portal's thread and waits for it.
  void Run(std::function<void(sd_bus*)> fn) {
    // Shared because std::function needs a copyable callable and a promise can only be moved. It
    // also keeps the promise alive in the queued task if the wait below gives up first.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    {
      std::lock_guard lk(mu_);
      // The loop takes tasks off the queue before running them, so fn runs without mu_ held and
      // has the bus to itself.
      tasks_.push_back([fn = std::move(fn), done](sd_bus* b) {
        fn(b);
        done->set_value();
      });
    }
    wakeUp();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }
  // The local user ends the sharing: Closed on the session's handle.
  void CloseSession(const std::string& path) {
    // The signal has no destination, so it reaches every connection that matches on it. The entry
    // in sessions stays: only a Close call from the client removes it.
    Run([this, path](sd_bus* b) {
      sd_bus_message* m = nullptr;
      int r = sd_bus_message_new_signal(b, &m, path.c_str(), kSession, "Closed");
      dbus::Message owned(m);
      if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
      if (r >= 0) r = sd_bus_send(b, m, nullptr);
      EXPECT_GE(r, 0);
    });
  }
  // Only the well-known name goes away. The connection and its objects remain, which makes this a
  // different ending from a bus that dies.
  void ReleaseName() {
    Run([](sd_bus* b) { EXPECT_GE(sd_bus_release_name(b, kPortal), 0); });
  }

  // Waits (real time, bounded) until `pred` holds over the recorded state.
  bool Until(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, pred);
  }

  // The recorded state, read under the lock.
  template <typename F>
  auto With(F f) {
    std::lock_guard lk(mu_);
    return f();
  }

  // What the portal remembers between calls: CreateSession sets the sender, SelectDevices the
  // token and the persist mode, and Start reads those two to decide whether to ask and whether to
  // give a new token.
  struct Session {
    std::string sender;
    std::string restoreToken;
    std::uint32_t persistMode = 0;
  };

  // All of these under mu_.
  FakeConfig config_;
  int asked = 0;                              // times the "user" was asked
  // A token enters when an approved Start gives it and leaves when a later Start uses it, so each
  // one spares a single question.
  std::set<std::string> validTokens;          // tokens given and not used yet
  std::vector<std::string> tokensGiven;
  std::map<std::string, Session> sessions;    // open ones
  // Kept in the order of the calls. sessionsClosed grows only on a client's Close, so a session
  // that the portal ends by its own signal is not counted there.
  std::vector<std::string> sessionsCreated, sessionsClosed, requestsClosed;
  std::vector<std::string> devicesAsked, sourcesAsked;  // SelectDevices' and SelectSources' options, as text
  // Request paths, so that they can be compared directly with requestsClosed once the client
  // withdraws the question.
  std::vector<std::string> pendingStarts;     // Start requests never answered
  std::vector<std::string> input;             // the Notify* calls, as text
  // Entry i belongs to OpenPipeWireRemote call i, counted from 0. These descriptors are owned here
  // and closed by the destructor.
  std::vector<int> peers_;                    // our ends of the PipeWire "connections"

 private:
  static const sd_bus_vtable kRemoteDesktopVtable[];
  static const sd_bus_vtable kScreenCastVtable[];

  // The slot must be kept: releasing it would unregister the interface.
  int addVtable(const char* iface, const sd_bus_vtable* vt) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_vtable(bus_.get(), &slot, kPortalPath, iface, vt, this);
    if (r >= 0) slots_.emplace_back(slot);
    return r;
  }
  void wakeUp() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  // After construction only this thread touches the bus. Each turn handles incoming messages,
  // checks for the stop, runs queued tasks and then sleeps until the bus or wake_ has something.
  // The limits on turns and time end the thread even if stop_ is never set.
  void loop() {
    sd_bus* b = bus_.get();
    const auto end = std::chrono::steady_clock::now() + 10min;
    for (int i = 0; i < 10'000'000 && std::chrono::steady_clock::now() < end; ++i) {
      // Handles a backlog in one go, but at most 1000 steps, so a busy bus cannot keep the stop
      // flag and the tasks waiting. mu_ is not held here because the handlers lock it themselves.
      for (int k = 0; k < 1000; ++k) {
        if (sd_bus_process(b, nullptr) <= 0) break;
      }
      std::deque<std::function<void(sd_bus*)>> tasks;
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t(b);
      // A task may have queued messages on the connection, so the bus is processed again before
      // sleeping.
      if (!tasks.empty()) continue;
      const int events = sd_bus_get_events(b);
      // The bus says which events it waits for; if it reports an error, none are asked for and the
      // 100 ms limit below still brings the loop round.
      pollfd p[2] = {{sd_bus_get_fd(b), static_cast<short>(events < 0 ? 0 : events), 0}, {wake_, POLLIN, 0}};
      ::poll(p, 2, 100);
      // Reading sets the eventfd's counter back to zero. Otherwise it would stay readable and each
      // poll would return at once.
      if (p[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
      }
    }
  }

  static FakePortal* self(void* data) { return static_cast<FakePortal*>(data); }

  // Normally the caller can work the path out beforehand from its unique name and its
  // handle_token: ":1.5" with "t1" gives kPortalPath + "/request/1_5/t1". With ownRequestPaths it
  // is "/request/legacy_1", then "legacy_2", whatever the token. Called with mu_ held, which also
  // guards the counter.
  std::string requestPath(sd_bus_message* m, const std::string& handleToken) {
    const char* sender = sd_bus_message_get_sender(m);
    if (config_.ownRequestPaths) return fmt::format("{}/request/legacy_{}", kPortalPath, ++legacy_);
    return fmt::format("{}/request/{}/{}", kPortalPath, senderElement(sender != nullptr ? sender : ""), handleToken);
  }

  // Replies with the request's handle and sends its Response: before the reply, as a portal that
  // answers at once may (the caller must have subscribed first), unless it is an older portal
  // whose paths the caller cannot predict.
  int answer(sd_bus_message* call, const std::string& path, std::optional<std::uint32_t> code,
             const std::function<int(sd_bus_message*)>& results) {
    // With no code nothing is sent and the request stays open. With no results function the
    // Response carries an empty dictionary.
    auto respond = [&]() -> int {
      if (!code) return 0;
      sd_bus_message* sig = nullptr;
      int r = sd_bus_message_new_signal(bus_.get(), &sig, path.c_str(), kRequest, "Response");
      dbus::Message owned(sig);
      // Sent to the caller alone, as an answer to its request and not as a broadcast.
      if (r >= 0) r = sd_bus_message_set_destination(sig, sd_bus_message_get_sender(call));
      if (r >= 0) r = sd_bus_message_append_basic(sig, 'u', &*code);
      if (r >= 0) r = results ? results(sig) : sd_bus_message_append(sig, "a{sv}", 0);
      if (r >= 0) r = sd_bus_send(bus_.get(), sig, nullptr);
      return r;
    };
    int r = 0;
    // Exactly one of the two respond() calls runs, and it sets whether the Response comes before
    // or after the method's reply.
    if (!config_.ownRequestPaths) r = respond();
    if (r >= 0) r = sd_bus_reply_method_return(call, "o", path.c_str());
    if (r >= 0 && config_.ownRequestPaths) r = respond();
    // The handlers change the recorded state before they call answer, so one notification here
    // covers them all. Waiters go on once the handler has released mu_.
    cv_.notify_all();
    return r;
  }

  // The session named in a call, which must be the caller's.
  Session* sessionOf(sd_bus_message* m, const char* path, sd_bus_error* err) {
    auto it = sessions.find(path != nullptr ? path : "");
    const char* sender = sd_bus_message_get_sender(m);
    if (it == sessions.end() || sender == nullptr || it->second.sender != sender) {
      sd_bus_error_set(err, "org.freedesktop.portal.Error.NotFound", "session inconnue");
      return nullptr;
    }
    return &it->second;
  }

  // Creates the session without asking anyone. Both tokens are required: one names the request,
  // the other becomes the last element of the session's path, for example "/session/1_5/tok" below
  // kPortalPath for sender ":1.5".
  static int createSession(sd_bus_message* m, void* data, sd_bus_error* err) {
    auto* s = self(data);
    std::lock_guard lk(s->mu_);
    auto opts = dbus::ReadDict(m);
    if (!opts) return sd_bus_error_set(err, "org.freedesktop.DBus.Error.InvalidArgs", "options");
    const auto handle = dbus::Get<std::string>(*opts, "handle_token");
    const auto sessionToken = dbus::Get<std::string>(*opts, "session_handle_token");
    if (!handle || !sessionToken) return sd_bus_error_set(err, "org.freedesktop.DBus.Error.InvalidArgs", "jetons manquants");
    const char* sender = sd_bus_message_get_sender(m);
    const std::string session = fmt::format("{}/session/{}/{}", kPortalPath, senderElement(sender), *sessionToken);
    // Asking again with the same session token replaces the open entry, but still adds a line to
    // sessionsCreated.
    s->sessions[session] = Session{sender, "", 0};
    s->sessionsCreated.push_back(session);
    return s->answer(m, s->requestPath(m, *handle), 0u, [&](sd_bus_message* sig) {
      return sd_bus_message_append(sig, "a{sv}", 1, "session_handle", "o", session.c_str());
    });
  }

  // Stores the token and the persist mode for Start. The options are written down before the token
  // is checked, so a rejected attempt is recorded too: "vieux" on a rejecting portal leaves one
  // line with token=vieux and, after the client's retry, one with token=-.
  static int selectDevices(sd_bus_message* m, void* data, sd_bus_error* err) {
    auto* s = self(data);
    std::lock_guard lk(s->mu_);
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0) return -EINVAL;
    auto opts = dbus::ReadDict(m);
    if (!opts) return -EINVAL;
    Session* session = s->sessionOf(m, path, err);
    if (session == nullptr) return -ENOENT;
    const auto token = dbus::Get<std::string>(*opts, "restore_token");
    // A missing token is written as "-", which keeps it apart from an empty one.
    s->devicesAsked.push_back(fmt::format("types={} persist={} token={}", dbus::Get<std::uint32_t>(*opts, "types").value_or(0),
                                           dbus::Get<std::uint32_t>(*opts, "persist_mode").value_or(0), token.value_or("-")));
    // The call itself fails here, with no request and no Response. Since answer is not reached,
    // cv_ has to be notified separately.
    if (token && s->config_.rejectUnknownToken && !s->validTokens.contains(*token)) {
      s->cv_.notify_all();
      return sd_bus_error_set(err, "org.freedesktop.portal.Error.InvalidArgument", "jeton de restauration inconnu");
    }
    // A token that was never given is accepted silently when rejection is off; Start then finds it
    // is not valid and asks the user.
    session->restoreToken = token.value_or("");
    session->persistMode = dbus::Get<std::uint32_t>(*opts, "persist_mode").value_or(0);
    return s->answer(m, s->requestPath(m, dbus::Get<std::string>(*opts, "handle_token").value_or("")), 0u, nullptr);
  }

  // Records the options before checking them, so a call refused for its persist mode is still seen
  // by the test.
  static int selectSources(sd_bus_message* m, void* data, sd_bus_error* err) {
    auto* s = self(data);
    std::lock_guard lk(s->mu_);
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0) return -EINVAL;
    auto opts = dbus::ReadDict(m);
    if (!opts) return -EINVAL;
    if (s->sessionOf(m, path, err) == nullptr) return -ENOENT;
    s->sourcesAsked.push_back(fmt::format("types={} multiple={} cursor={}", dbus::Get<std::uint32_t>(*opts, "types").value_or(0),
                                           dbus::Get<bool>(*opts, "multiple").value_or(false),
                                           dbus::Get<std::uint32_t>(*opts, "cursor_mode").value_or(0)));
    // As the portal says: a remote desktop's screen cast cannot persist by itself.
    if (dbus::Get<std::uint32_t>(*opts, "persist_mode").value_or(0) != 0) {
      return sd_bus_error_set(err, "org.freedesktop.portal.Error.InvalidArgument", "Remote desktop sessions cannot persist");
    }
    return s->answer(m, s->requestPath(m, dbus::Get<std::string>(*opts, "handle_token").value_or("")), 0u, nullptr);
  }

  // Decides the outcome in three steps: a valid restore token skips the question, otherwise
  // config_.ask answers it, and an approval sends the streams with a new token if the session
  // asked to persist.
  static int start(sd_bus_message* m, void* data, sd_bus_error* err) {
    auto* s = self(data);
    std::lock_guard lk(s->mu_);
    const char *path = nullptr, *parent = nullptr;
    if (sd_bus_message_read(m, "os", &path, &parent) < 0) return -EINVAL;
    auto opts = dbus::ReadDict(m);
    if (!opts) return -EINVAL;
    Session* session = s->sessionOf(m, path, err);
    if (session == nullptr) return -ENOENT;
    const std::string request = s->requestPath(m, dbus::Get<std::string>(*opts, "handle_token").value_or(""));
    // A token it gave and that was not used yet restores the session without asking anyone.
    const bool restored = !session->restoreToken.empty() && s->validTokens.erase(session->restoreToken) > 0;
    // A restored session keeps this value, so it is approved even when config_.ask says cancel.
    Ask ask = Ask::approve;
    if (!restored) {
      ++s->asked;
      ask = s->config_.ask;
    }
    switch (ask) {
      case Ask::cancel:
        return s->answer(m, request, 1u, nullptr);
      case Ask::end:
        return s->answer(m, request, 2u, nullptr);
      // The caller still gets the request's handle, which it needs to close the question later.
      case Ask::never:
        s->pendingStarts.push_back(request);
        return s->answer(m, request, std::nullopt, nullptr);
      case Ask::approve:
        break;
    }
    std::string token;
    // Numbered by how many were given before: the first is "jeton-1", the next "jeton-2". A
    // session with another persist mode gets no token, and its answer has no "restore_token" key.
    if (session->persistMode == 2) {
      token = fmt::format("jeton-{}", s->tokensGiven.size() + 1);
      s->tokensGiven.push_back(token);
      s->validTokens.insert(token);
    }
    // Runs inside answer, while token and s are still alive. The dictionary is built by hand
    // because the number of streams varies. Containers must be closed in the reverse order of
    // opening: each stream's struct, then the array, the variant and the dictionary entry, and
    // last the dictionary itself, after the optional token.
    return s->answer(m, request, 0u, [&](sd_bus_message* sig) {
      int r = sd_bus_message_open_container(sig, 'a', "{sv}");
      // 3 is both device bits, 1 | 2, the same value the client is expected to ask for as types=3.
      if (r >= 0) r = sd_bus_message_append(sig, "{sv}", "devices", "u", 3u);
      if (r >= 0) r = sd_bus_message_open_container(sig, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append_basic(sig, 's', "streams");
      if (r >= 0) r = sd_bus_message_open_container(sig, 'v', "a(ua{sv})");
      if (r >= 0) r = sd_bus_message_open_container(sig, 'a', "(ua{sv})");
      for (const FakeStream& st : s->config_.streams) {
        if (r >= 0) r = sd_bus_message_open_container(sig, 'r', "ua{sv}");
        if (r >= 0) r = sd_bus_message_append_basic(sig, 'u', &st.node);
        if (r >= 0) {
          r = sd_bus_message_append(sig, "a{sv}", 4, "id", "s", st.id.c_str(), "position", "(ii)", st.x, st.y, "size", "(ii)",
                                    st.w, st.h, "source_type", "u", 1u);
        }
        if (r >= 0) r = sd_bus_message_close_container(sig);
      }
      if (r >= 0) r = sd_bus_message_close_container(sig);
      if (r >= 0) r = sd_bus_message_close_container(sig);
      if (r >= 0) r = sd_bus_message_close_container(sig);
      if (r >= 0 && !token.empty()) r = sd_bus_message_append(sig, "{sv}", "restore_token", "s", token.c_str());
      if (r >= 0) r = sd_bus_message_close_container(sig);
      return r;
    });
  }

  // A plain socket pair stands in for the PipeWire connection: the client gets one end and the
  // test reads from the other.
  static int openPipeWireRemote(sd_bus_message* m, void* data, sd_bus_error* err) {
    auto* s = self(data);
    std::lock_guard lk(s->mu_);
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0) return -EINVAL;
    if (s->sessionOf(m, path, err) == nullptr) return -ENOENT;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -errno;
    // Stored before the reply goes out, so a client that holds its descriptor can rely on the
    // matching entry being there.
    s->peers_.push_back(pair[0]);
    const int r = sd_bus_reply_method_return(m, "h", pair[1]);  // the message holds a copy
    ::close(pair[1]);
    s->cv_.notify_all();
    return r;
  }

  // Every Notify* call, written down with its session and arguments.
  static int notify(sd_bus_message* m, void* data, sd_bus_error* err) {
    auto* s = self(data);
    std::lock_guard lk(s->mu_);
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0) return -EINVAL;
    if (s->sessionOf(m, path, err) == nullptr) return -ENOENT;
    if (sd_bus_message_skip(m, "a{sv}") < 0) return -EINVAL;
    const std::string member = sd_bus_message_get_member(m);
    std::string args;
    // fmt writes a whole double without a decimal point, so (0, 1023) on node 71 is recorded as
    // "71 0 1023", and (12.5, 700.25) keeps its fractions.
    if (member == "NotifyPointerMotionAbsolute") {
      std::uint32_t stream = 0;
      double x = 0, y = 0;
      if (sd_bus_message_read(m, "udd", &stream, &x, &y) < 0) return -EINVAL;
      args = fmt::format("{} {} {}", stream, x, y);
    } else if (member == "NotifyPointerAxisDiscrete") {
      std::uint32_t axis = 0;
      std::int32_t steps = 0;
      if (sd_bus_message_read(m, "ui", &axis, &steps) < 0) return -EINVAL;
      args = fmt::format("{} {}", axis, steps);
    } else {
      // Buttons, keycodes and keysyms all carry a signed code and an unsigned state: button 0x110
      // pressed is recorded as "272 1".
      std::int32_t code = 0;
      std::uint32_t state = 0;
      if (sd_bus_message_read(m, "iu", &code, &state) < 0) return -EINVAL;
      args = fmt::format("{} {}", code, state);
    }
    s->input.push_back(fmt::format("{} {} {}", member, path, args));
    s->cv_.notify_all();
    return sd_bus_reply_method_return(m, "");
  }

  // Answers for both interfaces. "version" is the one name whose value depends on the interface: 2
  // for RemoteDesktop and 4 for ScreenCast. Only cursorModes needs the lock, the other values
  // being fixed.
  static int property(sd_bus*, const char*, const char* iface, const char* name, sd_bus_message* reply, void* data,
                      sd_bus_error*) {
    auto* s = self(data);
    std::uint32_t v = 0;
    const std::string i = iface, n = name;
    if (n == "version") v = i == "org.freedesktop.portal.RemoteDesktop" ? 2 : 4;
    if (n == "AvailableDeviceTypes") v = 1 | 2;
    if (n == "AvailableSourceTypes") v = 1 | 2;
    if (n == "AvailableCursorModes") {
      std::lock_guard lk(s->mu_);
      v = s->config_.cursorModes;
    }
    return sd_bus_message_append_basic(reply, 'u', &v);
  }

  // Request.Close and Session.Close on the objects below the portal's path.
  static int onObject(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* s = self(data);
    const std::string path = sd_bus_message_get_path(m);
    if (sd_bus_message_is_method_call(m, kRequest, "Close") > 0) {
      std::lock_guard lk(s->mu_);
      s->requestsClosed.push_back(path);
      s->cv_.notify_all();
      return sd_bus_reply_method_return(m, "");
    }
    if (sd_bus_message_is_method_call(m, kSession, "Close") > 0) {
      std::lock_guard lk(s->mu_);
      // From here on, calls that name this session get the NotFound error from sessionOf.
      s->sessions.erase(path);
      s->sessionsClosed.push_back(path);
      s->cv_.notify_all();
      return sd_bus_reply_method_return(m, "");
    }
    return 0;
  }

  dbus::Bus bus_;
  std::vector<dbus::Slot> slots_;
  bool ok_ = false;
  int wake_ = -1;
  int legacy_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<std::function<void(sd_bus*)>> tasks_;
  std::thread thread_;
};

// sd-bus checks a call's arguments against these signatures before calling the handler, so they
// must agree with what the handler reads. The table is static because the registered slot keeps
// using it.
const sd_bus_vtable FakePortal::kRemoteDesktopVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", &FakePortal::createSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", &FakePortal::selectDevices, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "osa{sv}", "o", &FakePortal::start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerMotionAbsolute", "oa{sv}udd", "", &FakePortal::notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerButton", "oa{sv}iu", "", &FakePortal::notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerAxisDiscrete", "oa{sv}ui", "", &FakePortal::notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeycode", "oa{sv}iu", "", &FakePortal::notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", &FakePortal::notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// Registered even when remoteDesktop is false, which gives a portal that can share the screen but
// not take input.
const sd_bus_vtable FakePortal::kScreenCastVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SelectSources", "oa{sv}", "o", &FakePortal::selectSources, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenPipeWireRemote", "oa{sv}", "h", &FakePortal::openPipeWireRemote, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableSourceTypes", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableCursorModes", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", &FakePortal::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// A private bus in this process's environment, and the portal on it when the test starts one.
class Portal : public ::testing::Test {
 protected:
  // A skip or a failed start leaves before the environment is touched; saved is then empty and
  // TearDown restores nothing.
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    bus.emplace(dir.path());
    ASSERT_FALSE(bus->Address().empty()) << "dbus-daemon did not start";
    // An empty optional means the variable was not set, so that TearDown can remove it again
    // rather than leave it as an empty string.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      saved[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->Address().c_str(), 1);
    // Our own folder: a root test must not take another user's credentials for this bus.
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  // The portal goes first, so its thread and connection are finished before the daemon is stopped.
  void TearDown() override {
    portal.reset();
    bus.reset();
    for (const auto& [name, v] : saved) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Reset an earlier portal before calling this. The new one is built, and requests the name,
  // before the assignment would free the old one, which would still own it.
  void StartPortal(FakeConfig config = {}) {
    portal = std::make_unique<FakePortal>(bus->Address(), std::move(config));
    ASSERT_TRUE(portal->ok());
  }

  // Opens a session with `token`; the tokens it saves go to `saved`.
  base::Result<std::unique_ptr<WaylandSession>> Open(const std::string& token, std::vector<std::string>& savedTokens,
                                                     std::chrono::milliseconds approval = 30s) {
    PortalOptions o;
    o.restoreToken = token;
    o.saveToken = [&savedTokens](const std::string& t) { savedTokens.push_back(t); };
    o.approvalTimeout = approval;
    return OpenPortalSession(o);
  }

  // Empty when no session or more than one was created, which the callers notice as a missing
  // handle.
  std::string OnlySession() {
    return portal->With([&] { return portal->sessionsCreated.size() == 1 ? portal->sessionsCreated[0] : std::string(); });
  }

  base::testing::TempDir dir;
  std::optional<PrivateBus> bus;
  std::unique_ptr<FakePortal> portal;
  std::map<std::string, std::optional<std::string>> saved;
};

// Each case gets a new portal, so token numbers start again at "jeton-1" and the counters at zero.
TEST_F(Portal, AnswersOfTheLocalUser) {
  struct Case {
    std::string name;
    FakeConfig config;
    std::string token;  // what the agent kept from last time
    std::string error;  // "" when the session opens
    // Compared only when an error is expected.
    base::ErrorKind kind = base::ErrorKind::other;
    int asked = 1;
    // An empty string here means the agent was told to drop the token it kept. It is expected when
    // a token was presented and the user then refused.
    std::vector<std::string> saved;
    std::vector<std::string> devices;  // SelectDevices' options, each attempt
    std::string sources = "types=1 multiple=true cursor=4";
  };
  auto with = [](Ask ask, bool reject = false, std::uint32_t cursors = 7, bool own = false) {
    FakeConfig c;
    c.ask = ask;
    c.rejectUnknownToken = reject;
    c.cursorModes = cursors;
    c.ownRequestPaths = own;
    return c;
  };
  const Case cases[] = {
      {"first time, approved", with(Ask::approve), "", "", {}, 1, {"jeton-1"}, {"types=3 persist=2 token=-"}},
      {"first time, refused", with(Ask::cancel), "", kRefused, base::ErrorKind::refused, 1, {}, {"types=3 persist=2 token=-"}},
      {"ended by the portal", with(Ask::end), "", kEnded, base::ErrorKind::refused, 1, {}, {"types=3 persist=2 token=-"}},
      // A token the portal ignores: the user is asked as the first time, and it is dropped.
      {"stale token, approved", with(Ask::approve), "vieux", "", {}, 1, {"jeton-1"}, {"types=3 persist=2 token=vieux"}},
      {"stale token, refused", with(Ask::cancel), "vieux", kRefused, base::ErrorKind::refused, 1, {""},
       {"types=3 persist=2 token=vieux"}},
      // A token the portal rejects outright: dropped, and the whole request made again without it.
      {"rejected token, approved", with(Ask::approve, true), "vieux", "", {}, 1, {"jeton-1"},
       {"types=3 persist=2 token=vieux", "types=3 persist=2 token=-"}},
      {"rejected token, refused", with(Ask::cancel, true), "vieux", kRefused, base::ErrorKind::refused, 1, {""},
       {"types=3 persist=2 token=vieux", "types=3 persist=2 token=-"}},
      {"no cursor metadata", with(Ask::approve, false, 1 | 2), "", "", {}, 1, {"jeton-1"}, {"types=3 persist=2 token=-"},
       "types=1 multiple=true cursor=2"},
      {"an older portal's own request paths", with(Ask::approve, false, 7, true), "", "", {}, 1, {"jeton-1"},
       {"types=3 persist=2 token=-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPortal(c.config);
    std::vector<std::string> savedTokens;
    {
      // Lives in its own block so that the session is destroyed, and thereby closed on the portal,
      // before the checks on sessions below.
      auto s = Open(c.token, savedTokens);
      if (c.error.empty()) {
        ASSERT_TRUE(s) << s.error().Message();
        EXPECT_FALSE((*s)->Lost());
        EXPECT_EQ((*s)->Streams().size(), 1u);
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), c.error);
        EXPECT_EQ(s.error().Kind(), c.kind);
      }
    }
    EXPECT_EQ(savedTokens, c.saved);
    portal->With([&] {
      EXPECT_EQ(portal->asked, c.asked);
      EXPECT_EQ(portal->devicesAsked, c.devices);
      if (c.error.empty() || c.error == kRefused || c.error == kEnded) {
        ASSERT_FALSE(portal->sourcesAsked.empty());
        EXPECT_EQ(portal->sourcesAsked.back(), c.sources);
      }
      // Whatever the outcome, no session is left open on the portal.
      EXPECT_TRUE(portal->sessions.empty());
      EXPECT_EQ(portal->sessionsClosed.size(), portal->sessionsCreated.size());
    });
    // Gives the name back before the next case asks for it.
    portal.reset();
  }
}

TEST_F(Portal, RestoreTokenSparesTheQuestionOnce) {
  StartPortal();
  std::vector<std::string> savedTokens;
  {
    auto first = Open("", savedTokens);
    ASSERT_TRUE(first) << first.error().Message();
  }
  ASSERT_EQ(savedTokens, std::vector<std::string>{"jeton-1"});
  EXPECT_EQ(portal->With([&] { return portal->asked; }), 1);

  // The next session with that token: nobody is asked, and the next token replaces it.
  {
    // Open copies the token into its options first, so the reference from back() is no longer used
    // when the callback makes this vector grow.
    auto second = Open(savedTokens.back(), savedTokens);
    ASSERT_TRUE(second) << second.error().Message();
  }
  EXPECT_EQ(savedTokens, (std::vector<std::string>{"jeton-1", "jeton-2"}));
  EXPECT_EQ(portal->With([&] { return portal->asked; }), 1) << "the token should have spared the question";

  // The first token was good once: with it, the user is asked again (and says no here).
  portal->With([&] { portal->config_.ask = Ask::cancel; });
  auto third = Open("jeton-1", savedTokens);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), kRefused);
  EXPECT_EQ(portal->With([&] { return portal->asked; }), 2);
  // The refused attempt adds the empty string: the used token did not spare the question, so it is
  // dropped.
  EXPECT_EQ(savedTokens, (std::vector<std::string>{"jeton-1", "jeton-2", ""}));
}

TEST_F(Portal, StreamsInputAndPipeWire) {
  FakeConfig config;
  // The first stream lies to the right of the second, and the second 56 pixels down, so a mix-up
  // of order, position or size would show.
  config.streams = {{71, 1920, 0, 1280, 1024, "a"}, {64, 0, 56, 1920, 1080, "b"}};
  StartPortal(config);
  std::vector<std::string> savedTokens;
  auto s = Open("", savedTokens);
  ASSERT_TRUE(s) << s.error().Message();
  WaylandSession& session = **s;
  const std::string handle = OnlySession();
  ASSERT_FALSE(handle.empty());

  const auto streams = session.Streams();
  ASSERT_EQ(streams.size(), 2u);
  struct Want {
    std::uint32_t node;
    int x, y, w, h;
    std::string name, path;
  };
  // Names are the streams' places in the portal's list, counted from 1, while the portal's own ids
  // "a" and "b" arrive as Path.
  const Want want[] = {{71, 1920, 0, 1280, 1024, "1", "a"}, {64, 0, 56, 1920, 1080, "2", "b"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(streams[i].Node, want[i].node) << i;
    EXPECT_EQ(streams[i].X, want[i].x) << i;
    EXPECT_EQ(streams[i].Y, want[i].y) << i;
    EXPECT_EQ(streams[i].W, want[i].w) << i;
    EXPECT_EQ(streams[i].H, want[i].h) << i;
    EXPECT_EQ(streams[i].Name, want[i].name) << i;
    EXPECT_EQ(streams[i].Path, want[i].path) << i;
  }
  // Neither is at the origin: the first one stands for the primary monitor.
  EXPECT_TRUE(streams[0].Primary);
  EXPECT_FALSE(streams[1].Primary);

  // Coordinates are relative to the stream and pass unchanged: although this one starts at y = 56,
  // 700.25 is recorded as 700.25. The stream is named by its node, 64.
  ASSERT_TRUE(session.PointerMotionAbsolute(streams[1], 12.5, 700.25));
  ASSERT_TRUE(session.PointerMotionAbsolute(streams[0], 0, 1023));
  ASSERT_TRUE(session.PointerButton(0x110, true));   // BTN_LEFT
  ASSERT_TRUE(session.PointerButton(0x111, false));  // BTN_RIGHT
  ASSERT_TRUE(session.PointerAxisDiscrete(0, -2));
  ASSERT_TRUE(session.PointerAxisDiscrete(1, 3));
  ASSERT_TRUE(session.KeyboardKeycode(30, true));  // KEY_A
  ASSERT_TRUE(session.KeyboardKeycode(30, false));
  ASSERT_TRUE(session.KeyboardKeysym(0xe9, true));  // eacute
  ASSERT_TRUE(session.KeyboardKeysym(0x1000152, false));
  // The hexadecimal codes above come back in decimal: 0x110 is 272, 0xe9 is 233 and 0x1000152 is
  // 16777554.
  const std::vector<std::string> wantInput = {
      "NotifyPointerMotionAbsolute " + handle + " 64 12.5 700.25",
      "NotifyPointerMotionAbsolute " + handle + " 71 0 1023",
      "NotifyPointerButton " + handle + " 272 1",
      "NotifyPointerButton " + handle + " 273 0",
      "NotifyPointerAxisDiscrete " + handle + " 0 -2",
      "NotifyPointerAxisDiscrete " + handle + " 1 3",
      "NotifyKeyboardKeycode " + handle + " 30 1",
      "NotifyKeyboardKeycode " + handle + " 30 0",
      "NotifyKeyboardKeysym " + handle + " 233 1",
      "NotifyKeyboardKeysym " + handle + " 16777554 0",
  };
  EXPECT_EQ(portal->With([&] { return portal->input; }), wantInput);

  auto locks = session.LockState();
  ASSERT_TRUE(locks);
  EXPECT_FALSE(locks->Caps);
  EXPECT_FALSE(locks->Num);
  EXPECT_EQ(session.GetClipboard(), nullptr);

  // Each descriptor is a connection of its own that the portal opened: what we write there
  // comes out at the portal's end.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto fd = session.PipeWireFd();
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_GE(*fd, 0);
    const std::string hello = fmt::format("bonjour {}", i);
    ASSERT_EQ(::write(*fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    ::close(*fd);
    // Call i made entry i, so each message must come out at its own peer. What was written stays
    // readable there even though the client's end is already closed.
    const int peer = portal->With([&] { return static_cast<int>(portal->peers_.size()) > i ? portal->peers_[i] : -1; });
    ASSERT_GE(peer, 0);
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[64];
    const ssize_t n = ::read(peer, buf, sizeof buf);
    // A failed read returns -1; the max turns that into an empty string, which fails the
    // comparison instead of asking for a huge length.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), hello);
  }

  // An explicit Close must reach the portal once, and the object stays usable afterwards only to
  // report failure.
  session.Close();
  EXPECT_EQ(portal->With([&] { return portal->sessionsClosed; }), std::vector<std::string>{handle});
  EXPECT_FALSE(session.PointerButton(0x110, true)) << "input after Close";
}

// Nobody at the machine: the question is withdrawn once the approval time has passed, on the
// clock the code reads (a fake one here, moved by the test).
TEST_F(Portal, ApprovalTimeOutWithdrawsTheQuestion) {
  FakeConfig config;
  config.ask = Ask::never;
  StartPortal(config);
  base::FakeClock clock;
  constexpr auto kApproval = 45s;
  std::vector<std::string> savedTokens;
  // Open blocks until the question is settled, so it runs on another thread while this one plays
  // the clock.
  auto pending = std::async(std::launch::async, [&] { return Open("vieux", savedTokens, kApproval); });
  ASSERT_TRUE(portal->Until([&] { return !portal->pendingStarts.empty(); })) << "Start never came";
  // Waits until something is really waiting for now + 45 s. Moving the clock before that would let
  // Open compute its deadline from the later time and never reach it.
  ASSERT_TRUE(clock.AwaitDeadlineNear(clock.Now() + kApproval, base::Duration::zero()))
      << "no wait ends at the approval time";
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  clock.Advance(kApproval);
  // This limit is real time, unlike the 45 s, which pass only on the fake clock.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto s = pending.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), kNotInTime);
  EXPECT_EQ(s.error().Kind(), base::ErrorKind::timeout);
  EXPECT_EQ(savedTokens, std::vector<std::string>{""}) << "a token that did not spare the question is dropped";
  portal->With([&] {
    // The path that Start left unanswered must be the very one closed, and closed once.
    EXPECT_EQ(portal->requestsClosed, portal->pendingStarts) << "the unanswered question is withdrawn";
    EXPECT_TRUE(portal->sessions.empty());
  });
}

TEST_F(Portal, LostWhenThePortalEndsIt) {
  enum class How { closed, nameGone, busGone };
  const std::pair<const char*, How> cases[] = {
      {"Closed signal", How::closed}, {"portal left the bus", How::nameGone}, {"bus gone", How::busGone}};
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    // A case that took the bus down leaves it empty; the next one needs a new daemon and its
    // address in the environment.
    if (!bus) {
      bus.emplace(dir.path());
      ASSERT_FALSE(bus->Address().empty());
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->Address().c_str(), 1);
    }
    StartPortal();
    std::vector<std::string> savedTokens;
    auto s = Open("", savedTokens);
    ASSERT_TRUE(s) << s.error().Message();
    std::string why;
    EXPECT_FALSE((*s)->Lost(&why));
    switch (how) {
      case How::closed:
        portal->CloseSession(OnlySession());
        break;
      case How::nameGone:
        portal->ReleaseName();
        break;
      case How::busGone:
        // The portal's thread is stopped while its bus still runs; the client then sees the
        // connection itself break.
        portal.reset();
        bus.reset();
        break;
    }
    bool lost = false;
    // The ending arrives asynchronously, so Lost is asked again every 5 ms, for up to about 10 s.
    for (int i = 0; i < 2000 && !(lost = (*s)->Lost(&why)); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(lost);
    EXPECT_EQ(why, kLost);
    // Input after the end must fail on the client's side with the same reason that Lost gave.
    auto st = (*s)->KeyboardKeycode(30, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), kLost);
    EXPECT_EQ(st.error().Kind(), base::ErrorKind::closed);
    // In the bus case the portal is already gone, so there is no record to look at.
    if (portal) {
      EXPECT_TRUE(portal->With([&] { return portal->input.empty(); })) << "no input after the end";
    }
    // Frees the session held in the result before its portal goes away.
    s->reset();
    portal.reset();
  }
}

// Goes from nothing to everything: no name on the bus, then a portal with ScreenCast only, then a
// full one. PortalAnswers is true only for the last, so owning the name is not enough.
TEST_F(Portal, NoPortalOrNoRemoteDesktop) {
  std::vector<std::string> savedTokens;
  EXPECT_FALSE(PortalAnswers());
  auto none = Open("", savedTokens);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kNoPortal);

  FakeConfig screenOnly;
  screenOnly.remoteDesktop = false;
  StartPortal(screenOnly);
  EXPECT_FALSE(PortalAnswers());
  auto without = Open("", savedTokens);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(), kNoRemoteDesktop);
  portal.reset();

  StartPortal();
  EXPECT_TRUE(PortalAnswers());
  // Neither failed attempt had a token to drop, so nothing may be saved, not even the empty
  // string.
  EXPECT_TRUE(savedTokens.empty());
}

}  // namespace
}  // namespace lv::platform
