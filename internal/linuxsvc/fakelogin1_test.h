// A private D-Bus daemon and a small org.freedesktop.login1 of our own on it, for the tests of
// the service's logind side.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "internal/linuxsvc/host.h"

extern char** environ;

namespace lv::linuxsvc::testing {

using namespace std::chrono_literals;

// A bus daemon of our own, ended by its pid.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                                     "--address=unix:path=" + dir + "/bus"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    int r = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (r != 0) {
      pid_ = 0;
      ::close(out[0]);
      return;
    }
    // The daemon prints its address once it listens; a read ends at that line or at its exit.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
};

// login1 as far as the service asks it: Manager.GetSession and its session signals, seat0's
// ActiveSession, and each session's properties. Its bus lives on a thread of its own; the test
// changes it through Do, which runs on that thread.
class FakeLogin1 {
 public:
  struct Session {
    SessionInfo info;
    sd_bus_slot* slot = nullptr;
  };

  explicit FakeLogin1(const std::string& address) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                             kManager, this);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/seat/seat0",
                                             "org.freedesktop.login1.Seat", kSeat, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.login1", 0);
    ok_ = r >= 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeLogin1() {
    stop_ = true;
    thread_.join();
    for (auto& [id, s] : sessions_) sd_bus_slot_unref(s.slot);
    sd_bus_flush_close_unref(bus_);
  }
  bool Ok() const { return ok_; }

  void Do(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    bool done = false;
    queue_.push_back([&] {
      fn();
      std::lock_guard l2(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.wait_for(lk, 30s, [&] { return done; });
  }

  // On the bus thread (inside Do):
  void AddSession(const SessionInfo& s) {
    Session& e = sessions_[s.Id];
    e.info = s;
    std::string path = pathOf(s.Id);
    sd_bus_add_object_vtable(bus_, &e.slot, path.c_str(), "org.freedesktop.login1.Session", kSession, &e.info);
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionNew", "so",
                       s.Id.c_str(), path.c_str());
  }
  void RemoveSession(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    sd_bus_slot_unref(it->second.slot);
    sessions_.erase(it);
    std::string path = pathOf(id);
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionRemoved", "so",
                       id.c_str(), path.c_str());
  }
  void Activate(const std::string& id) {
    active_ = id;
    sd_bus_emit_properties_changed(bus_, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                                   "ActiveSession", nullptr);
  }

 private:
  static std::string pathOf(const std::string& id) { return "/org/freedesktop/login1/session/_3" + id; }

  void serve() {
    // Each turn waits at most 20 ms; the bound is far beyond any test's life.
    for (int turn = 0; turn < 60000 && !stop_; ++turn) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lk(mu_);
        work.swap(queue_);
      }
      for (auto& w : work) w();
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 20000);
    }
  }

  static int getSession(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* f = static_cast<FakeLogin1*>(self);
    const char* id = nullptr;
    if (int r = sd_bus_message_read(m, "s", &id); r < 0) return r;
    if (f->sessions_.count(id) == 0) {
      return sd_bus_error_setf(err, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", id);
    }
    return sd_bus_reply_method_return(m, "o", pathOf(id).c_str());
  }
  static int activeSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                           sd_bus_error*) {
    auto* f = static_cast<FakeLogin1*>(self);
    std::string path = f->active_.empty() ? "/" : pathOf(f->active_);
    return sd_bus_message_append(reply, "(so)", f->active_.c_str(), path.c_str());
  }
  static int sessionString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* info,
                           sd_bus_error*) {
    auto* s = static_cast<SessionInfo*>(info);
    std::string_view p(property);
    const std::string& v = p == "Type" ? s->Type : p == "Class" ? s->Class : p == "Display" ? s->Display
                         : p == "State" ? s->State : s->UserName;
    return sd_bus_message_append(reply, "s", v.c_str());
  }
  static int sessionUser(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* info,
                         sd_bus_error*) {
    auto* s = static_cast<SessionInfo*>(info);
    std::string path = "/org/freedesktop/login1/user/_" + std::to_string(s->Uid);
    return sd_bus_message_append(reply, "(uo)", s->Uid, path.c_str());
  }
  static int sessionLeader(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* info,
                           sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<SessionInfo*>(info)->Leader);
  }

  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSession", "s", "o", getSession, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("SessionNew", "so", 0),
      SD_BUS_SIGNAL("SessionRemoved", "so", 0),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kSeat[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveSession", "(so)", activeSession, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kSession[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Type", "s", sessionString, 0, 0),
      SD_BUS_PROPERTY("Class", "s", sessionString, 0, 0),
      SD_BUS_PROPERTY("Display", "s", sessionString, 0, 0),
      SD_BUS_PROPERTY("State", "s", sessionString, 0, 0),
      SD_BUS_PROPERTY("Name", "s", sessionString, 0, 0),
      SD_BUS_PROPERTY("User", "(uo)", sessionUser, 0, 0),
      SD_BUS_PROPERTY("Leader", "u", sessionLeader, 0, 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, Session> sessions_;
  std::string active_;
  std::thread thread_;
};

}  // namespace lv::linuxsvc::testing
