#include "internal/platform/dbus_linux.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <functional>

#include "internal/base/os.h"

namespace lv::platform::dbus {

base::Error Failure(const std::string& what, const sd_bus_error* e, int r) {
  if (e != nullptr && sd_bus_error_is_set(e) && e->message != nullptr) return base::Error(what + " : " + e->message);
  return base::Error(what + " : " + base::ErrnoText(-r));
}

std::optional<Owner> SessionOwner(const std::string& runtimeDir) {
  if (::geteuid() != 0 || runtimeDir.empty()) return std::nullopt;
  struct stat st{};
  if (::stat(runtimeDir.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

// Raw system calls: glibc's setresuid changes every thread of the process, these only this one.
ActAs::ActAs(const std::optional<Owner>& owner) {
  if (!owner) return;
  active_ = true;
  ok_ = ::syscall(SYS_setresgid, -1, owner->gid, -1) == 0 && ::syscall(SYS_setresuid, -1, owner->uid, -1) == 0;
}

ActAs::~ActAs() {
  if (!active_) return;
  // Back to root: the saved user is still root, so this cannot be refused.
  (void)::syscall(SYS_setresuid, -1, 0, -1);
  (void)::syscall(SYS_setresgid, -1, 0, -1);
}

namespace {

std::string envOr(const char* name, const std::string& given) {
  if (!given.empty()) return given;
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

base::Result<Bus> OpenSessionBus(const std::string& address0, const std::string& runtimeDir0) {
  const std::string runtimeDir = envOr("XDG_RUNTIME_DIR", runtimeDir0);
  std::string address = envOr("DBUS_SESSION_BUS_ADDRESS", address0);
  if (address.empty() && !runtimeDir.empty()) address = "unix:path=" + runtimeDir + "/bus";
  if (address.empty()) return base::Fail("connexion au bus de session : ni DBUS_SESSION_BUS_ADDRESS ni XDG_RUNTIME_DIR");
  ActAs as(SessionOwner(runtimeDir));
  if (!as.ok()) return base::Fail(base::SysError(errno, "changement d'utilisateur pour le bus de session"));
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  Bus bus(b);
  if (r >= 0) r = sd_bus_set_address(b, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(b, 1);
  if (r >= 0) r = sd_bus_start(b);
  if (r < 0) return base::Fail(Failure("connexion au bus de session", nullptr, r));
  // The whole handshake as that user: the bus reads who we are from the socket.
  sd_bus_error e = SD_BUS_ERROR_NULL;
  r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", &e, nullptr, "");
  if (r < 0) {
    auto err = Failure("connexion au bus de session", &e, r);
    sd_bus_error_free(&e);
    return base::Fail(err);
  }
  return bus;
}

namespace {

int readVariant(sd_bus_message* m, Value& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
  if (r < 0) return r;
  const std::string sig = contents != nullptr ? contents : "";
  if (sig == "b") {
    int v = 0;
    r = sd_bus_message_read_basic(m, 'b', &v);
    out = v != 0;
  } else if (sig == "i") {
    std::int32_t v = 0;
    r = sd_bus_message_read_basic(m, 'i', &v);
    out = v;
  } else if (sig == "u") {
    std::uint32_t v = 0;
    r = sd_bus_message_read_basic(m, 'u', &v);
    out = v;
  } else if (sig == "d") {
    double v = 0;
    r = sd_bus_message_read_basic(m, 'd', &v);
    out = v;
  } else if (sig == "s" || sig == "o") {
    const char* v = nullptr;
    r = sd_bus_message_read_basic(m, sig[0], &v);
    out = std::string(v != nullptr ? v : "");
  } else if (sig == "as") {
    char** list = nullptr;
    r = sd_bus_message_read_strv(m, &list);
    std::vector<std::string> v;
    for (char** p = list; p != nullptr && *p != nullptr; ++p) {
      v.emplace_back(*p);
      free(*p);
    }
    free(list);
    out = std::move(v);
  } else if (sig == "(ii)") {
    std::int32_t a = 0, b = 0;
    r = sd_bus_message_read(m, "(ii)", &a, &b);
    out = std::pair{a, b};
  } else {
    r = sd_bus_message_skip(m, contents);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

base::Result<Dict> ReadDict(sd_bus_message* m) {
  Dict d;
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return base::Fail(Failure("réponse du bus illisible", nullptr, r));
  for (int i = 0; i < 10000; ++i) {
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0) return base::Fail(Failure("réponse du bus illisible", nullptr, r));
    if (r == 0) break;
    const char* key = nullptr;
    r = sd_bus_message_read_basic(m, 's', &key);
    Value v;
    if (r >= 0) r = readVariant(m, v);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return base::Fail(Failure("réponse du bus illisible", nullptr, r));
    if (key != nullptr && !std::holds_alternative<std::monostate>(v)) d[key] = std::move(v);
  }
  r = sd_bus_message_exit_container(m);
  if (r < 0) return base::Fail(Failure("réponse du bus illisible", nullptr, r));
  return d;
}

bool WaitUntil(sd_bus* bus, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < 100000; ++i) {
    for (int k = 0; k < 1000; ++k) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) return false;
      if (r == 0) break;
    }
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now);
    if (sd_bus_wait(bus, static_cast<std::uint64_t>(std::min<std::int64_t>(left.count(), 100'000))) < 0) return false;
  }
  return done();
}

}  // namespace lv::platform::dbus
