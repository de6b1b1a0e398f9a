#include "internal/viewer/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <boost/beast/core.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/secure/identity.h"
#include "internal/viewer/addressbook.h"
#include "internal/viewer/client.h"
#include "internal/viewer/httpconn.h"
#include "internal/viewer/serverparts.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace lv::viewer {

using namespace std::chrono_literals;
namespace asio = web::asio;
namespace beast = web::beast;
namespace http = web::http;
using web::tcp;

// Takes n bytes from OpenSSL's generator and returns them in hex, so 16 bytes make 32 characters.
// The link token, the cookie secret and the session handles come from here, so a failure ends the
// process rather than return something predictable.
std::string randomHex(std::size_t n) {
  base::Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    std::fputs("Erreur : source aléatoire du système indisponible\n", stderr);
    std::abort();
  }
  return base::Hex(b);
}

namespace {

// A request's header comes within this time of its start (for a kept-alive connection, of the
// end of the previous reply).
constexpr auto kHeaderTimeout = 10s;
// Bodies that are read whole (the API's JSON, 4 MiB at most for an import) come within this
// time of the request's start: on loopback that is ample, and a client that announces a body
// and never sends it no longer keeps a thread.
constexpr auto kBodyTimeout = 30s;
// Browsers send every cookie of 127.0.0.1 whatever the port, so the header carries other
// pages' cookies too; 16 KiB leaves room for several, and the parser's buffer, held by every
// open connection, stays small.
constexpr std::uint32_t kHeaderLimit = 16 << 10;
// Connections open at once. The page needs a handful per tab (six fetches, a WebSocket per
// session, downloads); beyond this one a new connection is closed as soon as it is accepted,
// so that nobody can pile up threads and buffers.
constexpr std::size_t kMaxConns = 128;

constexpr const char* kCookie = "lumivantor_ui";
// The page's per-launch key. The cookie alone does not do: the browser sends it to every port
// of 127.0.0.1, so any local page could ride on it. The key is only ever given to the page that
// exchanged the token, which keeps it in the storage of its own origin (scheme, host and port)
// and sends it back as this header; the WebSocket, which cannot carry a header, offers it as
// a subprotocol, and the two routes that the browser fetches as plain links (downloads) take
// it as the query parameter "k".
constexpr const char* kKeyHeader = "X-Lumivantor-Key";
constexpr std::string_view kWSProtocol = "lumivantor";
constexpr std::string_view kWSKeyPrefix = "lumivantor-key.";
constexpr const char* kKeyMeta = "lumivantor-key";


// Contents are compared only when the sizes match, and through ConstantTimeEqual rather than ==,
// which may stop at the first difference.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && secure::ConstantTimeEqual(base::AsBytes(a), base::AsBytes(b));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component ("+" is a space); a malformed escape is kept as it is.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // "%41" becomes 4 * 16 + 1 = 65, the letter A, and i skips the two digits. "100%" stays as it
  // is, since two hex digits must follow the percent sign.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "a=1&&b&a=2" gives a the value "1" and b an empty one. The text is split before it is decoded,
// so an escaped & or = (%26, %3D) stays inside its key or value.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string key = unescapeQuery(part.substr(0, eq));
    std::string val = eq == std::string_view::npos ? std::string() : unescapeQuery(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(val));  // the first value wins
  }
  return out;
}

// The values of the named cookie in the request's Cookie headers, in their order.
std::vector<std::string> cookieValues(const http::fields& h, std::string_view name) {
  std::vector<std::string> out;
  for (auto it = h.find(http::field::cookie); it != h.end() && it->name() == http::field::cookie; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      std::size_t semi = v.find(';');
      std::string_view part = base::TrimSpace(v.substr(0, semi));
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view val = base::TrimSpace(part.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      out.emplace_back(val);
    }
  }
  return out;
}

// The key a WebSocket request offers among its subprotocols, if any.
std::string_view protocolKey(const http::fields& h) {
  for (auto it = h.find(http::field::sec_websocket_protocol);
       it != h.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view part = base::TrimSpace(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (part.starts_with(kWSKeyPrefix)) return part.substr(kWSKeyPrefix.size());
    }
  }
  return {};
}

std::string_view header(const http::fields& h, http::field f) {
  auto it = h.find(f);
  if (it == h.end()) return {};
  return {it->value().data(), it->value().size()};
}
std::string_view header(const http::fields& h, std::string_view name) {
  auto it = h.find(beast::string_view(name.data(), name.size()));
  if (it == h.end()) return {};
  return {it->value().data(), it->value().size()};
}

// Go-style query escaping for the "#connect=" fragment.
std::string escapeQuery(std::string_view s) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and the bytes of "é" must
  // come out as %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Shuts the connection down without closing the descriptor: the thread blocked on it wakes with an
// error or end of stream and closes the socket itself, so the number can't be reused under it.
void shutdownNative(tcp::socket::native_handle_type fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

}  // namespace

// ---- The HTTP side.

struct UI::server {
  explicit server(UI& u) : ui(u) {}

  UI& ui;
  asio::io_context acceptIoc;
  std::optional<tcp::acceptor> acceptor;
  // Cancelled by Shutdown; connections are created from it, and waitUnlessShutdown waits on it.
  base::Context life = base::Context::WithCancel(base::Context::Background());
  base::WaitGroup tasks;

  // Live connections by number, with their descriptors, so that a request that does not come
  // in time, or the whole server at Shutdown, can be cut off.
  std::mutex connMu;
  std::condition_variable connCv;
  std::uint64_t nextConn = 0;
  std::map<std::uint64_t, tcp::socket::native_handle_type> conns;
  std::map<std::uint64_t, base::TimePoint> deadlines;  // connections waiting for their client
  std::uint64_t armed = 0;  // counts arm calls: the reaper looks again after each
  // Guarded by connMu and never set back, so a server that was shut down can't serve again.
  bool stopping = false;
  std::thread reaper;

  // Starts a task the server waits for at Shutdown; false when it could not start.
  template <typename F>
  bool spawn(F&& fn) {
    // Counted before the thread exists, so that tasks.Wait can't miss one that is just starting;
    // the catch takes the count back.
    tasks.Add();
    try {
      std::thread([this, fn = std::forward<F>(fn)]() mutable {
        fn();
        tasks.Done();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      tasks.Done();
      return false;
    }
  }

  void reap() {
    std::unique_lock lk(connMu);
    while (!stopping) {
      auto now = base::Clock::now();
      auto next = now + 1h;
      for (auto it = deadlines.begin(); it != deadlines.end();) {
        if (it->second <= now) {
          if (auto c = conns.find(it->first); c != conns.end()) shutdownNative(c->second);
          it = deadlines.erase(it);
        } else {
          next = std::min(next, it->second);
          ++it;
        }
      }
      // On the system's clock, so that a test moves past the limit instead of waiting for it.
      const std::uint64_t seen = armed;
      base::WaitUntil(connCv, lk, next, [&] { return stopping || armed != seen; });
    }
  }

  // The connection is shut down when the clock reaches `t` (kNoDeadline: never) unless the
  // deadline is moved or removed before.
  void arm(std::uint64_t id, base::TimePoint t) {
    std::lock_guard lk(connMu);
    if (t == base::kNoDeadline) {
      deadlines.erase(id);
    } else {
      deadlines[id] = t;
    }
    // The reaper looks again, so that the deadline it waits for is always a live one.
    ++armed;
    connCv.notify_all();
  }

  // Each connection is accepted straight into the socket of its own io_context (a socket
  // cannot change io_context afterwards on every system: Windows ties it to one completion port).
  void accept() {
    auto c = std::make_shared<web::conn>(life);
    c->sock.emplace(c->ioc);
    acceptor->async_accept(*c->sock, [this, c](beast::error_code ec) mutable {
      if (ec) return;  // closed: Serve returns
      std::uint64_t id = 0;
      bool full = false;
      {
        std::lock_guard lk(connMu);
        if (stopping) return;
        full = conns.size() >= kMaxConns;
        if (!full) {
          id = ++nextConn;
          conns.emplace(id, c->sock->native_handle());
        }
      }
      if (full) {
        // Refused at once, before any thread or buffer is spent on it.
        beast::error_code ignored;
        c->sock->close(ignored);
        c.reset();
        accept();
        return;
      }
      // The connection is gone before its task counts as done: Shutdown may follow at once.
      auto mine = c;
      if (!spawn([this, id, mine = std::move(mine)]() mutable {
            serveConn(id, *mine);
            mine.reset();
          })) {
        std::lock_guard lk(connMu);
        conns.erase(id);
        beast::error_code ignored;
        c->sock->close(ignored);
      }
      c.reset();
      accept();
    });
  }

  void serveConn(std::uint64_t id, web::conn& c);
  void handle(web::conn& c, std::uint64_t id);
};

// Later headers replace earlier ones of the same name: guard first, then the content type, then
// the reply's own. keepAlive is written into the response, so callers must settle it before the
// call. False means that the write failed.
bool web::conn::write(const Reply& r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  for (const auto& [k, v] : guard) res.set(k, v);
  if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.body() = r.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  beast::error_code ec;
  http::write(*sock, res, ec);
  return !ec;
}

bool web::conn::sendContinue() {
  if (!expectContinue) return true;
  expectContinue = false;
  http::response<http::empty_body> cont{http::status::continue_, 11};
  beast::error_code ec;
  http::write(*sock, cont, ec);
  return !ec;
}

bool web::conn::readBody(std::size_t limit) {
  if (hp->is_done()) {
    hp.reset();
    return true;
  }
  // The whole request, body included, within its time; the handler that follows has no limit
  // of ours (a connection to a machine takes what it takes).
  setDeadline(started + kBodyTimeout);
  struct disarm {
    conn& c;
    ~disarm() { c.setDeadline(base::kNoDeadline); }
  } atEnd{*this};
  if (!sendContinue()) return false;
  http::request_parser<http::buffer_body> bp{std::move(*hp)};
  hp.reset();
  bp.body_limit(web::kNoBodyLimit);
  std::array<char, 16384> tmp;
  while (!bp.is_done()) {
    bp.get().body().data = tmp.data();
    bp.get().body().size = tmp.size();
    beast::error_code ec;
    http::read(*sock, buf, bp, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return false;
    std::size_t n = tmp.size() - bp.get().body().size;
    if (req.body.size() + n > limit) {
      req.body.append(tmp.data(), limit - req.body.size());
      req.bodyCut = true;
      keepAlive = false;  // the rest of the body is never read
      return true;
    }
    req.body.append(tmp.data(), n);
  }
  return true;
}

void UI::server::serveConn(std::uint64_t id, web::conn& c) {
  c.setDeadline = [this, id](base::TimePoint t) { arm(id, t); };
  beast::error_code ec;
  c.sock->set_option(tcp::no_delay(true), ec);
  for (;;) {
    handle(c, id);
    if (!c.keepAlive || c.ctx.Done()) break;
  }
  c.ctx.Cancel();
  {
    std::lock_guard lk(connMu);
    conns.erase(id);
    deadlines.erase(id);
  }
  c.setDeadline = nullptr;
  if (c.sock) {
    c.sock->shutdown(tcp::socket::shutdown_both, ec);
    c.sock->close(ec);
  }
}

void UI::server::handle(web::conn& c, std::uint64_t id) {
  c.keepAlive = false;
  c.hp.emplace();
  c.hp->header_limit(kHeaderLimit);
  c.hp->body_limit(web::kNoBodyLimit);
  c.started = base::Clock::now();
  arm(id, c.started + kHeaderTimeout);
  beast::error_code ec;
  http::read_header(*c.sock, c.buf, *c.hp, ec);
  arm(id, base::kNoDeadline);
  if (ec == http::error::header_limit) {
    c.guard.clear();
    c.write(plainError(431, "en-têtes trop longs"));
    return;
  }
  if (ec) return;
  // The parser's buffer grew with the header; what it keeps now is only what the client sent
  // beyond it.
  c.buf.shrink_to_fit();

  const auto& h = c.hp->get();
  c.keepAlive = h.keep_alive();
  c.req = Request{};
  c.req.method = std::string(h.method_string());
  std::string_view target(h.target().data(), h.target().size());
  std::size_t qm = target.find('?');
  c.req.path = std::string(target.substr(0, qm));
  if (qm != std::string_view::npos) c.req.query = parseQuery(target.substr(qm + 1));
  c.guard.clear();

  auto ex = header(h, http::field::expect);
  c.expectContinue = beast::iequals(beast::string_view(ex.data(), ex.size()), "100-continue");

  // 1. The Host header must name exactly the address we listen on: a page from elsewhere that
  // resolves its own name to 127.0.0.1 (DNS rebinding) sends its own name here.
  if (header(h, http::field::host) != ui.hostPort_) {
    c.keepAlive = false;
    c.write(plainError(403, "hôte refusé"));
    return;
  }
  // 2. Headers on every reply from here on.
  c.guard = {{"X-Frame-Options", "DENY"},
             {"X-Content-Type-Options", "nosniff"},
             {"Referrer-Policy", "no-referrer"},
             {"Cache-Control", "no-store"}};

  // Exactly one cookie of ours: a second one of the same name can only have been set by a page
  // on another port of 127.0.0.1, and which of the two the browser sends first is its choice.
  const auto cookies = cookieValues(h, kCookie);
  const bool signedIn = cookies.size() == 1 && sameSecret(cookies.front(), ui.secret_);

  // 3. The one-time link, exchanged for the cookie.
  if (c.req.path == "/" && !c.req.Query("t").empty()) {
    bool won = false;
    {
      std::lock_guard lk(ui.mu_);
      if (!ui.used_ && sameSecret(c.req.Query("t"), ui.token_)) {
        ui.used_ = true;
        won = true;
      }
    }
    if (won && ui.OnLinkUsed) ui.OnLinkUsed();
    Reply r;
    if (won) {
      // The page itself, carrying the key, rather than a redirect: the key then never appears
      // in an address, and the link's "#connect=" fragment stays with the page that reads it.
      r = ui.page();
      std::string& body = r.body;
      const std::string meta = fmt::format("<meta name=\"{}\" content=\"{}\">\n", kKeyMeta, ui.key_);
      std::size_t at = body.find("<head>");
      body.insert(at == std::string::npos ? 0 : at + 6 + (body.compare(at + 6, 1, "\n") == 0 ? 1 : 0), meta);
      r.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, ui.secret_));
    } else if (signedIn) {
      r.status = 303;
      r.headers.emplace_back("Location", "/");
    } else {
      r = plainError(403, "lien déjà utilisé ou invalide — relancez lumivantor-viewer pour obtenir un nouveau lien");
    }
    // The link's route has no use for a body: it is not waited for (a client, signed in or
    // not, that announces one and never sends it holds nothing), and the connection ends.
    if (!c.hp->is_done()) c.keepAlive = false;
    c.write(r);
    return;
  }
  // 4. Everything else needs the cookie, and everything but the page itself the key too.
  const bool isGet = h.method() == http::verb::get;
  const bool isWS = c.req.path.starts_with("/ws/");
  std::string key(header(h, kKeyHeader));
  if (key.empty() && isWS) key = protocolKey(h);
  if (key.empty() && isGet && (c.req.path == "/api/export" ||
                               (c.req.path.starts_with("/api/s/") && c.req.path.ends_with("/download")))) {
    key = c.req.Query("k");
  }
  const bool keyed = sameSecret(key, ui.key_);
  if (cookies.size() > 1) {
    c.keepAlive = false;
    c.write(plainError(403, "accès refusé — deux cookies " + std::string(kCookie) +
                                " : une autre page de 127.0.0.1 en a posé un ; fermez-la puis rouvrez l'adresse affichée par lumivantor-viewer"));
    return;
  }
  if (!signedIn || (!keyed && !(c.req.path == "/" && isGet))) {
    c.keepAlive = false;
    c.write(plainError(403, "accès refusé — ouvrez l'adresse affichée par lumivantor-viewer"));
    return;
  }
  // The page's WebSocket offers our protocol with its key; the handshake names the first.
  if (isWS && !protocolKey(h).empty()) c.guard.emplace_back("Sec-WebSocket-Protocol", std::string(kWSProtocol));
  // 5. Anything that changes state, and the WebSocket, must come from our own page.
  if (!isGet || isWS) {
    if (header(h, http::field::origin) != "http://" + ui.hostPort_) {
      c.keepAlive = false;
      c.write(plainError(403, "origine refusée"));
      return;
    }
  }

  // 6. Routes.
  const std::string& p = c.req.path;
  const std::string& m = c.req.method;
  auto allow = [&](std::initializer_list<const char*> methods) {
    for (const char* x : methods) {
      if (m == x) return true;
    }
    Reply r = plainError(405, "méthode non autorisée");
    std::string list;
    for (const char* x : methods) list += (list.empty() ? "" : ", ") + std::string(x);
    r.headers.emplace_back("Allow", list);
    if (!c.readBody(kBodyLimit)) c.keepAlive = false;
    c.write(r);
    return false;
  };
  auto json = [&](std::size_t limit, auto&& fn) {
    if (!c.readBody(limit)) {
      c.keepAlive = false;
      return;
    }
    c.write(fn());
  };
  const base::Context& ctx = c.ctx;

  if (p == "/") {
    if (allow({"GET"})) json(kBodyLimit, [&] { return ui.page(); });
    return;
  }
  if (p == "/api/state") {
    if (allow({"GET"})) json(kBodyLimit, [&] { return ui.state(c.req); });
    return;
  }
  if (p == "/api/machines") {
    if (allow({"POST", "DELETE"})) {
      json(kBodyLimit, [&] { return m == "POST" ? ui.saveMachine(c.req) : ui.deleteMachine(c.req); });
    }
    return;
  }
  if (p == "/api/machines/bulk") {
    if (allow({"POST"})) json(kBodyLimit, [&] { return ui.bulk(c.req); });
    return;
  }
  if (p == "/api/machines/import") {
    if (allow({"POST"})) json(kImportLimit, [&] { return ui.importMachines(c.req); });
    return;
  }
  if (p == "/api/groups/rename") {
    if (allow({"POST"})) json(kBodyLimit, [&] { return ui.renameGroup(c.req); });
    return;
  }
  if (p == "/api/recent") {
    if (allow({"DELETE"})) json(kBodyLimit, [&] { return ui.deleteRecent(c.req); });
    return;
  }
  if (p == "/api/presence") {
    if (allow({"GET"})) json(kBodyLimit, [&] { return ui.presence(c.req, ctx); });
    return;
  }
  if (p == "/api/export") {
    if (allow({"GET"})) json(kBodyLimit, [&] { return ui.exportMachines(c.req); });
    return;
  }
  if (p == "/api/install-code") {
    if (allow({"GET", "POST"})) json(kBodyLimit, [&] { return ui.installCode(c.req); });
    return;
  }
  if (p == "/api/relays") {
    if (allow({"POST", "DELETE"})) {
      json(kBodyLimit, [&] { return m == "POST" ? ui.addRelay(c.req) : ui.deleteRelay(c.req); });
    }
    return;
  }
  if (p == "/api/connect") {
    if (allow({"POST"})) json(kBodyLimit, [&] { return ui.connect(c.req, ctx); });
    return;
  }
  // "/ws/{sid}", "/api/s/{sid}" and "/api/s/{sid}/{op}": {sid} is one non-empty segment.
  auto segment = [](std::string_view rest, std::string& sid, std::string& tail) {
    std::size_t slash = rest.find('/');
    sid = std::string(rest.substr(0, slash));
    tail = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    return !sid.empty();
  };
  std::string sid, tail;
  if (p.starts_with("/ws/") && segment(std::string_view(p).substr(4), sid, tail) && tail.empty()) {
    if (allow({"GET"})) web::serveWS(ui, c, sid);
    return;
  }
  if (p.starts_with("/api/s/") && segment(std::string_view(p).substr(7), sid, tail)) {
    if (tail.empty()) {
      if (allow({"DELETE"})) json(kBodyLimit, [&] { return ui.disconnect(c.req, sid); });
      return;
    }
    if (tail == "/ls") {
      if (allow({"GET"})) json(kBodyLimit, [&] { return ui.ls(c.req, sid, ctx); });
      return;
    }
    if (tail == "/mkdir") {
      if (allow({"POST"})) json(kBodyLimit, [&] { return ui.mkdir(c.req, sid, ctx); });
      return;
    }
    if (tail == "/download") {
      if (allow({"GET"})) web::serveDownload(ui, c, sid);
      return;
    }
    if (tail == "/upload") {
      if (allow({"POST"})) web::serveUpload(ui, c, sid);
      return;
    }
  }
  json(kBodyLimit, [] { return plainError(404, "page introuvable"); });
}

// ---- UI.

Reply UI::page() const {
  Reply r;
  r.contentType = "text/html; charset=utf-8";
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                         "img-src 'self' blob: data:; connect-src 'self' ws://" + hostPort_);
  r.body = std::string(IndexPage());
  return r;
}

bool UI::spawnTask(std::function<void()> fn) { return srv_->spawn(std::move(fn)); }

bool UI::waitUnlessShutdown(base::Duration d) { return srv_->life.WaitFor(d); }

UI::UI(std::shared_ptr<viewer::Store> store, std::string version, base::Logger* logger)
    : Store(std::move(store)), Version(std::move(version)), Logger(logger), srv_(std::make_unique<server>(*this)) {}

// Detached threads use srv_ through plain pointers, so they must have finished before it is
// destroyed.
UI::~UI() { Shutdown(); }

void UI::logf(std::string_view line) const {
  if (Logger) Logger->Print(line);
}

base::Result<std::string> UI::Listen(int port) {
  beast::error_code ec;
  auto& a = srv_->acceptor.emplace(srv_->acceptIoc);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    srv_->acceptor.reset();
    return base::Failf("écoute sur 127.0.0.1:{} : {}", port, ec.message());
  }
  token_ = randomHex(24);
  secret_ = randomHex(24);
  key_ = randomHex(24);
  hostPort_ = fmt::format("127.0.0.1:{}", a.local_endpoint().port());
  {
    std::lock_guard lk(mu_);
    sessions_.clear();
    used_ = false;
  }
  return URLFor();
}

// Browsers don't send the part after # to the server; it is for the page, and they keep it through
// handle's redirect to "/".
std::string UI::URLFor(std::string_view id) const {
  std::string link = "http://" + hostPort_ + "/?t=" + token_;
  if (!id.empty()) link += "#connect=" + escapeQuery(id);
  return link;
}

base::Status UI::Serve() {
  auto& s = *srv_;
  if (!s.acceptor) return base::Fail("interface : aucune écoute en cours");
  {
    // The reaper starts under the lock that Shutdown takes to set stopping: either Serve sees the
    // stop, or Shutdown finds a thread to join.
    std::lock_guard lk(s.connMu);
    if (s.stopping) return base::Fail("interface arrêtée");
    s.reaper = std::thread([&s] { s.reap(); });
  }
  s.accept();
  beast::error_code ec;
  s.acceptIoc.run(ec);
  if (ec) return base::Failf("interface : {}", ec.message());
  return {};
}

// Must not be called from a task started by spawn, because tasks.Wait would then wait for its own
// caller. A second call returns at once.
void UI::Shutdown() {
  auto& s = *srv_;
  {
    std::lock_guard lk(s.connMu);
    if (s.stopping) return;
    s.stopping = true;
    for (auto& [id, fd] : s.conns) shutdownNative(fd);
    s.connCv.notify_all();
  }
  // An acceptor isn't meant for use from several threads at once, so it is closed on the thread
  // that runs acceptIoc.
  asio::post(s.acceptIoc, [&s] {
    beast::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
  });
  s.life.Cancel();
  // Every open session ends; the tasks watching them then finish.
  std::vector<std::shared_ptr<uiSession>> open;
  {
    // The sessions are copied out so that Close runs without mu_, which the tasks watching them
    // need in order to finish.
    std::lock_guard lk(mu_);
    for (auto& [sid, us] : sessions_) open.push_back(us);
  }
  for (auto& us : open) (void)us->s->Close();
  s.tasks.Wait();
  if (s.reaper.joinable()) s.reaper.join();
  s.acceptIoc.stop();
  std::lock_guard lk(mu_);
  sessions_.clear();
}

// The shared pointer keeps the entry alive for the caller even if the cleanup task erases it
// meanwhile. During the cleanup delay the session found may already have ended.
std::shared_ptr<uiSession> UI::lookup(std::string_view sid) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

// Testing and setting under one lock lets a single WebSocket hold the session; another gets false
// until detach. The watchdog in connect reads the same flag.
bool UI::attach(uiSession& us) {
  std::lock_guard lk(mu_);
  if (us.ws) return false;
  us.ws = true;
  return true;
}

void UI::detach(uiSession& us) {
  std::lock_guard lk(mu_);
  us.ws = false;
}

}  // namespace lv::viewer
