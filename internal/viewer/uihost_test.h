// A live web interface for the tests: a store in a temporary folder, the UI listening on
// loopback and serving on its own thread, a raw HTTP client that writes exactly the request a
// test wants (headers included), and a WebSocket client as the page would open it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/tempdir_test.h"
#include "internal/net/tcp.h"
#include "internal/viewer/server.h"
#include "internal/viewer/store.h"
#include "internal/base/clock.h"

namespace lv::viewer::testing {

struct HTTPReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return true;
    }
    return false;
  }
  nlohmann::ordered_json JSON() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
};

// Sends `raw` as it is on a new connection and reads the whole reply (the request should ask
// for "Connection: close"). Status 0 when nothing came back.
inline HTTPReply RawHTTP(const std::string& hostPort, const std::string& raw) {
  HTTPReply r;
  auto s = net::DialTCP(base::Context::Background(), hostPort);
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return r;
  }
  (void)(*s)->SetDeadline(base::Clock::now() + std::chrono::seconds(30));
  if (!(*s)->Write(base::AsBytes(raw))) return r;
  std::string all;
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < 100000; ++i) {
    auto n = (*s)->Read(buf);
    if (!n || *n == 0) break;
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return r;
  r.status = std::atoi(all.substr(9, 3).c_str());
  std::size_t pos = all.find("\r\n") + 2;
  while (pos < end) {
    std::size_t nl = all.find("\r\n", pos);
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(k, v);
  }
  r.body = all.substr(end + 4);
  return r;
}

class UIHost {
 public:
  UIHost() {
    auto st = OpenStore(dir.path());
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    store = *st;
    ui = std::make_unique<UI>(store, "0.3.1", nullptr);
    auto l = ui->Listen(0);
    EXPECT_TRUE(l.has_value());
    link = *l;
    token = link.substr(link.find("?t=") + 3);
    serving = std::thread([this] { (void)ui->Serve(); });
  }
  ~UIHost() {
    ui->Shutdown();
    serving.join();
  }

  std::string HostPort() const { return ui->HostPort(); }

  // Exchanges the link's token for the cookie and the page's key, as the browser does when it
  // opens the link (the page it gets carries the key in a meta element).
  void Login() {
    auto r = RawHTTP(HostPort(), fmt::format("GET /?t={} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", token, HostPort()));
    ASSERT_EQ(r.status, 200);
    std::string c = r.Header("set-cookie");
    cookie = c.substr(0, c.find(';'));
    ASSERT_TRUE(cookie.starts_with("lumivantor_ui="));
    key = PageKey(r.body);
    ASSERT_EQ(key.size(), 48u) << r.body.substr(0, 400);
  }
  // The key that a page served on the token carries, or "".
  static std::string PageKey(const std::string& page) {
    const std::string mark = "<meta name=\"lumivantor-key\" content=\"";
    std::size_t at = page.find(mark);
    if (at == std::string::npos) return {};
    at += mark.size();
    return page.substr(at, page.find('"', at) - at);
  }

  // A request from our own page: right Host, the cookie, the key, our Origin.
  HTTPReply Do(const std::string& method, const std::string& target, const std::string& body = {},
               const std::string& extra = {}) {
    return RawHTTP(HostPort(), fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\nX-Lumivantor-Key: {}\r\n"
                                           "Origin: http://{}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                                           method, target, HostPort(), cookie, key, HostPort(), body.size(), extra, body));
  }

  agent::testing::TempDir dir;
  std::shared_ptr<viewer::Store> store;
  std::unique_ptr<UI> ui;
  std::string link, token, cookie, key;
  std::thread serving;
};

// The page's WebSocket, synchronous.
class PageSocket {
 public:
  using tcp = boost::asio::ip::tcp;

  // Opens /ws/<sid> with the page's Origin and cookie, offering the key as the page does (as a
  // subprotocol); `err` receives the failure.
  bool Open(UIHost& h, const std::string& sid, boost::beast::error_code& err) {
    tcp::resolver res(ioc);
    auto port = h.HostPort().substr(h.HostPort().rfind(':') + 1);
    boost::asio::connect(ws.next_layer(), res.resolve("127.0.0.1", port), err);
    if (err) return false;
    std::string origin = "http://" + h.HostPort(), cookie = h.cookie, protocols = "lumivantor, lumivantor-key." + h.key;
    ws.set_option(boost::beast::websocket::stream_base::decorator([origin, cookie, protocols](boost::beast::websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, origin);
      req.set(boost::beast::http::field::cookie, cookie);
      req.set(boost::beast::http::field::sec_websocket_protocol, protocols);
    }));
    ws.handshake(h.HostPort(), "/ws/" + sid, err);
    return !err;
  }
  // The next message; binary tells which kind it was. False when the socket ended or nothing
  // came within 20 seconds.
  bool Read(std::string& msg, bool& binary) { return ReadFor(msg, binary, std::chrono::seconds(20), true); }
  // The same with a time limit of the caller's; `mustCome` makes a silence a test failure. A
  // read that times out stays pending, so the socket stays usable.
  bool ReadFor(std::string& msg, bool& binary, std::chrono::milliseconds limit, bool mustCome = false) {
    auto end = std::chrono::steady_clock::now() + limit;
    startRead();
    for (int i = 0; i < 100000; ++i) {
      if (!inbox.empty()) {
        binary = inbox.front().first;
        msg = std::move(inbox.front().second);
        inbox.pop_front();
        return true;
      }
      auto now = std::chrono::steady_clock::now();
      if (ended || now >= end) break;
      ioc.restart();
      ioc.run_one_for(end - now);
    }
    if (mustCome && !ended) ADD_FAILURE() << "rien reçu sur la WebSocket";
    return false;
  }
  bool Send(const std::string& text) {
    if (ended) return false;
    boost::beast::error_code ec = boost::asio::error::timed_out;
    bool done = false;
    ws.text(true);
    ws.async_write(boost::asio::buffer(text), [&](boost::beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 100000 && !done && std::chrono::steady_clock::now() < end; ++i) {
      ioc.restart();
      ioc.run_one_for(end - std::chrono::steady_clock::now());
    }
    return done && !ec;
  }
  void Close() {
    if (ended) return;
    bool done = false;
    ws.async_close(boost::beast::websocket::close_code::normal, [&](boost::beast::error_code) { done = true; });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 100000 && !(done && (ended || !reading)) && std::chrono::steady_clock::now() < end; ++i) {
      startRead();
      ioc.restart();
      ioc.run_one_for(end - std::chrono::steady_clock::now());
    }
  }

 private:
  // Keeps one read pending; what it brings waits in the inbox.
  void startRead() {
    if (reading || ended) return;
    reading = true;
    ws.async_read(rbuf, [this](boost::beast::error_code e, std::size_t) {
      reading = false;
      if (e) {
        ended = true;
        return;
      }
      inbox.emplace_back(ws.got_binary(), boost::beast::buffers_to_string(rbuf.data()));
      rbuf.consume(rbuf.size());
      startRead();
    });
  }
  boost::beast::flat_buffer rbuf;
  std::deque<std::pair<bool, std::string>> inbox;
  bool reading = false;
  bool ended = false;

 public:
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<tcp::socket> ws{ioc};
};

}  // namespace lv::viewer::testing
