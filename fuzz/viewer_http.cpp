// HTTP requests to the viewer's local interface, through its real server on a loopback port:
// the Beast parser, the guard (Host, one-time link, cookie, Origin) and the routes behind it.
// In the input, "@H" stands for the server's host:port, "@C" for the session cookie's value and
// "@O" for the page's origin, so that the fuzzer can get past the guard as the page does.
//
// Each input is one request on its own connection. It is first parsed here with the same
// parser and limits as the server's; routes that reach out of this machine (connect, presence)
// or that need a session (/ws/, /api/s/) are left out, and only the bytes of that one request
// are sent, so no second request can slip through behind it. The guard's decision is then
// checked against the request: a wrong Host, a missing cookie, or a change of state from
// another origin gets 403, and every complete request gets an answer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "fuzz/fuzz_util.h"
#include "internal/viewer/server.h"
#include "internal/viewer/store.h"

namespace {

namespace http = boost::beast::http;

constexpr auto kReplyLimit = std::chrono::seconds(20);

struct Server {
  std::shared_ptr<lv::viewer::Store> store;
  std::unique_ptr<lv::viewer::UI> ui;
  std::thread serving;
  std::string hostPort;
  int port = 0;
  std::string cookie;  // the cookie's value
  int inputs = 0;

  ~Server() {
    if (ui) ui->Shutdown();
    if (serving.joinable()) serving.join();
  }
};

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal may interrupt the call; the connection then completes on its own.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINTR) {
      std::perror("connect");
      std::abort();
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    for (int i = 0; i < 100 && ::poll(&p, 1, 10000) < 0 && errno == EINTR; ++i) {
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      std::abort();
    }
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `req` on a new connection, ends our side and returns everything the server says until
// it closes.
std::string sendRequest(int port, std::string_view req) {
  const int fd = dial(port);
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close before reading everything
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  char buf[16384];
  for (int i = 0; i < 100000; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "no end of reply within %lld s\n", static_cast<long long>(kReplyLimit.count()));
      std::abort();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Threads of this process, from /proc.
int threadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  int n = 0;
  for (int i = 0; i < 100000 && ::readdir(d); ++i) ++n;
  ::closedir(d);
  return n - 2;  // "." and ".."
}

// The server ends a connection's thread a moment after closing its socket. The leak check that
// follows an input must not meet that thread half torn down, so each input waits until the
// process is back to the fewest threads seen (bounded: a thread that lingers only costs time).
void waitForConnectionThreads() {
  static int fewest = 1 << 30;
  int n = threadCount();
  for (int i = 0; i < 2000 && n > fewest; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threadCount();
  }
  fewest = std::min(fewest, n);
}

Server& server() {
  static Server s;
  if (!s.ui) {
    auto store = lv::viewer::OpenStore(lv::fuzz::ScratchDir() + "/viewer");
    if (!store) std::abort();
    s.store = *store;
    s.ui = std::make_unique<lv::viewer::UI>(s.store, "fuzz", nullptr);
    auto link = s.ui->Listen(0);
    if (!link) {
      std::fprintf(stderr, "listen: %s\n", link.error().Message().c_str());
      std::abort();
    }
    s.hostPort = s.ui->HostPort();
    s.port = std::stoi(s.hostPort.substr(s.hostPort.rfind(':') + 1));
    s.serving = std::thread([u = s.ui.get()] { (void)u->Serve(); });
    // The one-time link, exchanged for the cookie the way a browser does.
    const std::string target = link->substr(link->find('/', 7));
    const std::string rep =
        sendRequest(s.port, "GET " + target + " HTTP/1.1\r\nHost: " + s.hostPort + "\r\nConnection: close\r\n\r\n");
    const std::string mark = "lumivantor_ui=";
    const auto at = rep.find(mark);
    if (at == std::string::npos) {
      std::fprintf(stderr, "no cookie in: %s\n", rep.c_str());
      std::abort();
    }
    s.cookie = rep.substr(at + mark.size(), rep.find(';', at) - at - mark.size());
  }
  return s;
}

std::string substitute(std::string_view in, const Server& s) {
  std::string out;
  out.reserve(in.size() + 64);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '@' && i + 1 < in.size()) {
      const char c = in[i + 1];
      if (c == 'H' || c == 'C' || c == 'O') {
        out += c == 'H' ? s.hostPort : c == 'C' ? s.cookie : "http://" + s.hostPort;
        ++i;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::string_view field(const http::fields& h, http::field f) {
  auto it = h.find(f);
  if (it == h.end()) return {};
  return {it->value().data(), it->value().size()};
}

// The status of the final answer (after any "100 Continue"), 0 when there is none.
int finalStatus(std::string_view rep) {
  for (int i = 0; i < 4; ++i) {
    if (!rep.starts_with("HTTP/1.1 ") || rep.size() < 12) return 0;
    const int status = std::atoi(std::string(rep.substr(9, 3)).c_str());
    if (status != 100) return status;
    const auto end = rep.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    rep.remove_prefix(end + 4);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  const std::string req = substitute(lv::fuzz::Text({data, size}), s);

  http::request_parser<http::string_body> p;
  p.header_limit(1 << 20);
  p.body_limit(1 << 22);  // above any input: only a larger announced length stops here
  p.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  for (int i = 0; i < 64 && !p.is_done(); ++i) {
    const std::size_t n = p.put(boost::asio::buffer(req.data() + used, req.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  const bool headerOK = p.is_header_done();
  std::string path;
  if (headerOK) {
    std::string_view target(p.get().target().data(), p.get().target().size());
    path = std::string(target.substr(0, target.find('?')));
    if (path == "/api/connect" || path == "/api/presence" || path.starts_with("/ws/") || path.starts_with("/api/s/")) {
      return -1;  // not kept in the corpus
    }
  }
  // A complete request goes alone; an incomplete or broken one ends the connection anyway.
  const std::string_view wire = p.is_done() ? std::string_view(req).substr(0, used) : std::string_view(req);
  const std::string rep = sendRequest(s.port, wire);
  waitForConnectionThreads();

  if (headerOK) {
    const auto& h = p.get();
    const int status = finalStatus(rep);
    // A request cut inside its body may be dropped without an answer once the route reads it;
    // a complete one always gets one.
    if (p.is_done()) LV_FUZZ_CHECK(status != 0);
    const bool hostOK = field(h, http::field::host) == s.hostPort;
    bool cookieSent = false;
    for (auto it = h.find(http::field::cookie); it != h.end() && it->name() == http::field::cookie; ++it) {
      if (std::string_view(it->value().data(), it->value().size()).find(s.cookie) != std::string_view::npos)
        cookieSent = true;
    }
    const bool originOK = field(h, http::field::origin) == "http://" + s.hostPort;
    // The Host check answers before anything is read; the others may wait for the body of
    // the one-time link's route.
    if (!hostOK) LV_FUZZ_CHECK(status == 403);
    if (status != 0 && !cookieSent) LV_FUZZ_CHECK(status == 403);
    if (status != 0 && path != "/" && h.method() != http::verb::get && !originOK) LV_FUZZ_CHECK(status == 403);
  }

  // The address book grows with every saved entry; it starts over now and then.
  if (++s.inputs % 500 == 0) {
    (void)s.store->Update([](lv::viewer::Config& c) -> lv::base::Status {
      c = lv::viewer::Config{};
      return {};
    });
  }
  return 0;
}
