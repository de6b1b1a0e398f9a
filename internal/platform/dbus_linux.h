// Small pieces of sd-bus shared by the Wayland desktop's sessions: owned handles, errors as
// values, and reading the dictionaries (a{sv}) the desktop interfaces answer with.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace lv::platform::dbus {

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// "what : why", why being the bus's error message or the errno text of `r`.
base::Error Failure(const std::string& what, const sd_bus_error* e, int r);

// The user a root worker acts for in a user's session: the owner of `runtimeDir`
// (XDG_RUNTIME_DIR) when this process runs as root and the folder is another user's; nullopt
// otherwise.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<Owner> SessionOwner(const std::string& runtimeDir);

// While it lives, the calling thread alone acts as `owner` (its effective user and group; the
// rest of the process stays root): connections made meanwhile carry the user's credentials,
// which a user's session bus requires. Does nothing for nullopt.
class ActAs {
 public:
  explicit ActAs(const std::optional<Owner>& owner);
  ~ActAs();
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;
  bool ok() const { return ok_; }

 private:
  bool active_ = false;
  bool ok_ = true;
};

// The session bus at `address` (empty: DBUS_SESSION_BUS_ADDRESS, else XDG_RUNTIME_DIR/bus),
// connected as the owner of `runtimeDir` (empty: XDG_RUNTIME_DIR) when this process is root in
// another user's session.
base::Result<Bus> OpenSessionBus(const std::string& address = "", const std::string& runtimeDir = "");

// A value of a dictionary entry, as far as the desktop interfaces use them.
using Value = std::variant<std::monostate, bool, std::int32_t, std::uint32_t, double, std::string,
                           std::vector<std::string>, std::pair<std::int32_t, std::int32_t>>;
using Dict = std::map<std::string, Value>;

// Reads an a{sv} at the message's position; entries of other types are skipped.
base::Result<Dict> ReadDict(sd_bus_message* m);

template <typename T>
std::optional<T> Get(const Dict& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}

// Processes what the connection holds and waits for more, until `done` holds or `timeout`
// passes (real time); false on timeout or a broken connection.
bool WaitUntil(sd_bus* bus, const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace lv::platform::dbus
