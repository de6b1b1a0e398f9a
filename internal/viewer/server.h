// The operator's interface: one embedded page and a small JSON API on a loopback port, behind
// a guard (exact Host, one-time link exchanged for a cookie, same-origin for anything that
// changes state), and the bridge between each open session and the page's WebSocket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/proto/proto.h"
#include "internal/secure/identity.h"
#include "internal/viewer/api.h"
#include "internal/viewer/client.h"
#include "internal/viewer/presence.h"
#include "internal/viewer/store.h"

namespace lv::viewer {

// The page as served (web/index.html, embedded at build time).
std::string_view IndexPage();

// One open session as the interface knows it.
struct uiSession {
  SessionPtr s;
  std::string name;  // the address-book name, else the agent's
  bool ws = false;   // a WebSocket is (or was) attached
};

class UI {
 public:
  UI(std::shared_ptr<viewer::Store> store, std::string version, base::Logger* logger);
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  std::shared_ptr<viewer::Store> Store;
  std::string Version;
  base::Logger* Logger;  // none: the connection lines are not logged
  // Called once, on the request's own thread, when the link's token has been exchanged (set
  // before Serve): whatever held the link for the browser can go.
  std::function<void()> OnLinkUsed;

  // Listens on 127.0.0.1:port (0: any free port) and returns the access link
  // "http://127.0.0.1:<port>/?t=<token>".
  base::Result<std::string> Listen(int port);
  // The link, followed by "#connect=<id>" when an identifier is given.
  std::string URLFor(std::string_view id = {}) const;
  // Serves until accepting fails or Shutdown is called.
  base::Status Serve();
  // Stops accepting, drops every connection and ends every session (tests, and the process's
  // end); Serve then returns.
  void Shutdown();
  // "127.0.0.1:<port>".
  std::string HostPort() const { return hostPort_; }

  void logf(std::string_view line) const;

  // ---- Handlers of the JSON routes (the request body already read).
  Reply state(const Request& r);
  Reply presence(const Request& r, const base::Context& ctx);
  Reply connect(const Request& r, const base::Context& ctx);
  Reply disconnect(const Request& r, std::string_view sid);
  Reply ls(const Request& r, std::string_view sid, const base::Context& ctx);
  Reply mkdir(const Request& r, std::string_view sid, const base::Context& ctx);
  // Address book.
  Reply saveMachine(const Request& r);
  Reply deleteMachine(const Request& r);
  Reply bulk(const Request& r);
  Reply renameGroup(const Request& r);
  Reply deleteRecent(const Request& r);
  // Import and export.
  Reply exportMachines(const Request& r);
  Reply importMachines(const Request& r);
  // Relays and install code.
  Reply addRelay(const Request& r);
  Reply deleteRelay(const Request& r);
  Reply installCode(const Request& r);

  // Notes a successful connection in the address book (or the recent list) and pins the
  // machine's key on its first connection. A write failure is ignored.
  void recordConnection(const std::string& id, const proto::Welcome& w, const secure::Key& peerKey);

  // The registered session, or none.
  std::shared_ptr<uiSession> lookup(std::string_view sid);
  // Marks the session as shown by a page; false when one already shows it.
  bool attach(uiSession& us);
  void detach(uiSession& us);

  struct server;  // the HTTP side (server.cpp)

 private:
  friend struct server;
  // A task the server waits for at Shutdown; false when it could not start.
  bool spawnTask(std::function<void()> fn);
  // Waits up to `d` unless the server shuts down first; true when it did.
  bool waitUnlessShutdown(base::Duration d);

  // The page as served, with its headers.
  Reply page() const;

  std::string token_;
  std::string secret_;  // the cookie's value
  std::string key_;     // the page's key, sent back on every request but the page's own
  bool used_ = false;
  std::string hostPort_;
  std::mutex mu_;  // guards used_ and sessions_
  std::map<std::string, std::shared_ptr<uiSession>, std::less<>> sessions_;
  presenceState pres_;
  std::unique_ptr<server> srv_;
};

}  // namespace lv::viewer
