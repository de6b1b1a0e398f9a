// A client of the viewer's local interface as the page is one: the link's token exchanged for
// the cookie, requests with the right Host, cookie and Origin over loopback HTTP/1.1 (bodies
// streamed when the caller wants), and the session's WebSocket. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/net/tcp.h"

namespace lv::bench {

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
};

// One client connection: a request out, the reply's head, then its body whole or piece by
// piece. Replies are framed by Content-Length, else by the end of the connection.
class HTTPConn {
 public:
  static std::unique_ptr<HTTPConn> Dial(const std::string& hostPort, std::string* why) {
    auto s = net::DialTCP(base::Context::Background(), hostPort);
    if (!s) {
      *why = s.error().Message();
      return nullptr;
    }
    auto c = std::unique_ptr<HTTPConn>(new HTTPConn);
    c->s_ = std::move(*s);
    return c;
  }

  bool Send(std::string_view raw, base::TimePoint deadline) {
    (void)s_->SetWriteDeadline(deadline);
    return s_->Write(base::AsBytes(raw)).has_value();
  }

  // The status line and the headers; the body is left for ReadBody or ReadSome.
  bool ReadHead(HTTPReply& r, base::TimePoint deadline) {
    r = HTTPReply{};
    std::size_t end = std::string::npos;
    for (int i = 0; i < 10'000 && (end = buf_.find("\r\n\r\n")) == std::string::npos; ++i) {
      if (!fill(deadline)) return false;
    }
    if (end == std::string::npos || buf_.size() < 12 || buf_.compare(0, 5, "HTTP/") != 0) return false;
    r.status = std::atoi(buf_.substr(9, 3).c_str());
    std::size_t pos = buf_.find("\r\n") + 2;
    while (pos < end) {
      std::size_t nl = buf_.find("\r\n", pos);
      std::string line = buf_.substr(pos, nl - pos);
      pos = nl + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(k, v);
    }
    buf_.erase(0, end + 4);
    std::string len = r.Header("content-length");
    left_ = len.empty() ? -1 : std::strtoll(len.c_str(), nullptr, 10);
    taken_ = 0;
    return true;
  }

  // The Content-Length of the reply being read, or -1.
  long long Length() const { return left_ < 0 ? -1 : left_ + taken_; }

  // Up to buf.size() bytes of the body: the count, 0 at its end, -1 on a failure or when the
  // deadline passed.
  long ReadSome(std::span<std::uint8_t> buf, base::TimePoint deadline) {
    if (left_ == 0) return 0;
    std::size_t want = buf.size();
    if (left_ > 0 && static_cast<long long>(want) > left_) want = static_cast<std::size_t>(left_);
    std::size_t n = 0;
    if (!buf_.empty()) {
      n = std::min(want, buf_.size());
      std::copy_n(buf_.data(), n, buf.data());
      buf_.erase(0, n);
    } else {
      (void)s_->SetReadDeadline(deadline);
      auto got = s_->Read(buf.first(want));
      if (!got) {
        if (left_ < 0 && got.error().Is(base::ErrorKind::eof)) {
          left_ = 0;
          return 0;
        }
        return -1;
      }
      n = *got;
    }
    if (left_ > 0) left_ -= static_cast<long long>(n);
    taken_ += static_cast<long long>(n);
    return static_cast<long>(n);
  }

  // The whole body into r.body.
  bool ReadBody(HTTPReply& r, base::TimePoint deadline) {
    std::vector<std::uint8_t> chunk(65536);
    for (int i = 0; i < 1'000'000; ++i) {
      long n = ReadSome(chunk, deadline);
      if (n < 0) return false;
      if (n == 0) return true;
      r.body.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n));
    }
    return false;
  }

  // One exchange on this connection.
  bool RoundTrip(std::string_view raw, HTTPReply& r, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = base::Clock::now() + limit;
    return Send(raw, deadline) && ReadHead(r, deadline) && ReadBody(r, deadline);
  }

  void Close() { (void)s_->Close(); }

 private:
  HTTPConn() = default;
  bool fill(base::TimePoint deadline) {
    std::uint8_t tmp[16384];
    (void)s_->SetReadDeadline(deadline);
    auto n = s_->Read(tmp);
    if (!n) return false;
    buf_.append(reinterpret_cast<const char*>(tmp), *n);
    return true;
  }

  net::StreamPtr s_;
  std::string buf_;  // read but not yet handed out
  long long left_ = -1, taken_ = 0;
};

// The page's side of the local interface, signed in.
struct UIClient {
  std::string hostPort, cookie, key;

  // Opens the link "http://127.0.0.1:<port>/?t=<token>" as the browser does: the token is
  // exchanged for the cookie and the page, which carries the page's key.
  static std::optional<UIClient> SignIn(const std::string& link, std::string* why) {
    UIClient u;
    constexpr std::string_view scheme = "http://";
    auto q = link.find("/?t=");
    if (!link.starts_with(scheme) || q == std::string::npos) {
      *why = "lien inattendu : " + link;
      return std::nullopt;
    }
    u.hostPort = link.substr(scheme.size(), q - scheme.size());
    const std::string token = link.substr(q + 4);
    HTTPReply r;
    if (!u.Exchange(fmt::format("GET /?t={} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", token, u.hostPort), r, why)) {
      return std::nullopt;
    }
    std::string c = r.Header("set-cookie");
    constexpr std::string_view mark = "<meta name=\"lumivantor-key\" content=\"";
    const auto at = r.body.find(mark);
    if (r.status != 200 || c.empty() || at == std::string::npos) {
      *why = fmt::format("échange du lien : statut {}", r.status);
      return std::nullopt;
    }
    u.cookie = c.substr(0, c.find(';'));
    u.key = r.body.substr(at + mark.size(), r.body.find('"', at + mark.size()) - at - mark.size());
    return u;
  }

  // The head of a request from our own page: Host, cookie, key, Origin.
  std::string Head(std::string_view method, std::string_view target, std::size_t bodySize, bool keepAlive) const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\nX-Lumivantor-Key: {}\r\nOrigin: http://{}\r\n"
                       "Content-Length: {}\r\n{}\r\n",
                       method, target, hostPort, cookie, key, hostPort, bodySize,
                       keepAlive ? "" : "Connection: close\r\n");
  }

  // One request on a connection of its own.
  bool Do(std::string_view method, std::string_view target, const std::string& body, HTTPReply& r,
          std::string* why) const {
    return Exchange(Head(method, target, body.size(), false) + body, r, why);
  }

  bool Exchange(const std::string& raw, HTTPReply& r, std::string* why) const {
    auto c = HTTPConn::Dial(hostPort, why);
    if (!c) return false;
    if (!c->RoundTrip(raw, r)) {
      *why = "échange HTTP interrompu";
      return false;
    }
    return true;
  }
};

// The percent-encoding of a query value (letters, digits, "-._~/" kept).
inline std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        std::string_view("-._~/").find(static_cast<char>(ch)) != std::string_view::npos) {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// The session's WebSocket as the page opens it, on the caller's thread. One read stays
// pending; messages wait in an inbox until asked for.
class PageSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  struct Msg {
    bool binary = false;
    std::size_t size = 0;
    std::string text;  // text messages only
  };

  bool Open(const UIClient& ui, const std::string& sid, std::string* why) {
    boost::beast::error_code err;
    tcp::resolver res(ioc_);
    auto port = ui.hostPort.substr(ui.hostPort.rfind(':') + 1);
    boost::asio::connect(ws_.next_layer(), res.resolve("127.0.0.1", port), err);
    if (!err) ws_.next_layer().set_option(tcp::no_delay(true), err);
    if (err) {
      *why = err.message();
      return false;
    }
    ws_.read_message_max(64u << 20);
    std::string origin = "http://" + ui.hostPort, cookie = ui.cookie, key = ui.key;
    ws_.set_option(boost::beast::websocket::stream_base::decorator([origin, cookie, key](boost::beast::websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, origin);
      req.set(boost::beast::http::field::cookie, cookie);
      req.set("X-Lumivantor-Key", key);
    }));
    ws_.handshake(ui.hostPort, "/ws/" + sid, err);
    if (err) {
      *why = err.message();
      return false;
    }
    return true;
  }

  // The next message within `limit`; nullopt when the socket ended or nothing came.
  std::optional<Msg> Next(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    startRead();
    for (int i = 0; i < 1'000'000; ++i) {
      if (!inbox_.empty()) {
        Msg m = std::move(inbox_.front());
        inbox_.pop_front();
        return m;
      }
      auto now = std::chrono::steady_clock::now();
      if (ended_ || now >= end) break;
      ioc_.restart();
      ioc_.run_one_for(end - now);
    }
    return std::nullopt;
  }
  bool Ended() const { return ended_ && inbox_.empty(); }

  bool Send(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (ended_) return false;
    boost::beast::error_code ec = boost::asio::error::timed_out;
    bool done = false;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text), [&](boost::beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 1'000'000 && !done; ++i) {
      auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      ioc_.restart();
      ioc_.run_one_for(end - now);
    }
    if (!done) {
      // A write that cannot finish in time ends the socket; its handler must still run.
      boost::beast::error_code e;
      ws_.next_layer().close(e);
      for (int i = 0; i < 1000 && !done; ++i) {
        ioc_.restart();
        ioc_.run_one_for(std::chrono::milliseconds(10));
      }
      ended_ = true;
      return false;
    }
    return !ec;
  }

  // The closing handshake, waited for a few seconds at most; then the socket is dropped.
  void Close() {
    bool done = false;
    if (!ended_) {
      ws_.async_close(boost::beast::websocket::close_code::normal, [&](boost::beast::error_code) { done = true; });
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (int i = 0; i < 100'000 && !(done && (ended_ || !reading_)) && std::chrono::steady_clock::now() < end; ++i) {
        startRead();
        ioc_.restart();
        ioc_.run_one_for(std::chrono::milliseconds(50));
      }
    }
    boost::beast::error_code e;
    ws_.next_layer().close(e);
    for (int i = 0; i < 1000 && (reading_ || (!ended_ && !done)); ++i) {
      ioc_.restart();
      if (ioc_.run_one_for(std::chrono::milliseconds(10)) == 0) break;
    }
    ended_ = true;
  }

 private:
  void startRead() {
    if (reading_ || ended_) return;
    reading_ = true;
    ws_.async_read(rbuf_, [this](boost::beast::error_code e, std::size_t n) {
      reading_ = false;
      if (e) {
        ended_ = true;
        return;
      }
      Msg m;
      m.binary = ws_.got_binary();
      m.size = n;
      if (!m.binary) m.text = boost::beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      inbox_.push_back(std::move(m));
      startRead();
    });
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<tcp::socket> ws_{ioc_};
  boost::beast::flat_buffer rbuf_;
  std::deque<Msg> inbox_;
  bool reading_ = false;
  bool ended_ = false;
};

}  // namespace lv::bench
