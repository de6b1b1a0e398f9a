// The bridge between one session and the page's WebSocket. Frames go to the page byte for byte
// as binary messages; the page's small JSON messages become session messages. The WebSocket
// lives on its connection's own I/O context: every operation on it runs on that one thread,
// and the tasks that write to the page (the session's reader, the end watcher) hand their
// message over and wait for it to be written, one message in flight at a time.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/clock.h"
#include "internal/viewer/httpconn.h"
#include "internal/viewer/server.h"

namespace lv::viewer::web {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr auto kWriteLimit = 30s;
constexpr std::size_t kPageMessageMax = 4194304;
constexpr std::size_t kClipMax = 1048576;
constexpr auto kReleaseGrace = 100ms;
// What a page may name as the codecs it decodes: no real list comes near.
constexpr std::size_t kMaxCodecs = 8;
constexpr std::size_t kCodecNameMax = 16;

// The write limit runs on the system's clock like every other limit, so that a test can move
// past it; Beast's own stream timer would not follow.
using writeTimer = asio::basic_waitable_timer<base::Clock, base::ClockWaitTraits>;

// The codecs a "cfg" message names: its first kMaxCodecs texts of at most kCodecNameMax bytes;
// anything else in the list, or a "codecs" that is not a list, is left out.
std::vector<std::string> pageCodecs(const json& j) {
  std::vector<std::string> out;
  auto it = j.find("codecs");
  if (it == j.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (out.size() == kMaxCodecs) break;
    if (v.is_string() && v.get_ref<const std::string&>().size() <= kCodecNameMax) out.push_back(v.get<std::string>());
  }
  return out;
}

// The compact JSON of a map-built object, as a text message.
std::string pageJSON(const json& v) {
  std::string s = EncodeAPI(v);
  s.pop_back();  // the line feed
  return s;
}

// Closes its signal when it is destroyed. As the bridge's first member it goes last, after the
// WebSocket that uses the connection's I/O context.
struct goneMark {
  std::shared_ptr<base::Signal> s = std::make_shared<base::Signal>();
  goneMark() = default;
  goneMark(const goneMark&) = delete;
  goneMark& operator=(const goneMark&) = delete;
  ~goneMark() { s->Close(); }
};

class bridge : public std::enable_shared_from_this<bridge> {
 public:
  bridge(conn& c, SessionPtr s)
      : c_(c), s_(std::move(s)), ws_(std::move(*c.sock)), timer_(c.ioc), ctx_(base::Context::WithCancel(c.ctx)) {
    c.sock.reset();
  }

  websocket::stream<tcp::socket>& ws() { return ws_; }
  // Closed once the bridge has been destroyed, on whichever thread let go of it last.
  std::shared_ptr<base::Signal> gone() const { return gone_.s; }

  // Runs the bridge on the calling thread until the page or the session is gone.
  void run() {
    ws_.read_message_max(kPageMessageMax);
    // A frame leaves as one WebSocket frame in one gathered write; cut into 4 KiB pieces (the
    // library's default) it would cost a system call per piece.
    ws_.auto_fragment(false);
    std::weak_ptr<bridge> weak = weak_from_this();
    s_->SetHandlers(
        [weak](base::Bytes payload) {
          auto b = weak.lock();
          if (!b) return;
          if (!b->write(true, std::move(payload), {})) b->ctx_.Cancel();
        },
        [weak](const proto::ErrorMsg& m) {
          if (auto b = weak.lock()) b->send(SortedObject({{"code", m.Code}, {"msg", m.Message}, {"t", "notice"}}));
        });
    s_->SetClipboardHandler([weak](const std::string& text) {
      if (text.empty()) return;
      if (auto b = weak.lock()) b->send(SortedObject({{"s", text}, {"t", "clip"}}));
    });
    s_->SetDisplaysHandler([weak](const proto::Displays& d) {
      if (auto b = weak.lock()) b->send(SortedObject({{"displays", proto::ToJSON(d)}, {"t", "displays"}}));
    });
    // The page tells a machine that answers from one that went quiet by these.
    s_->SetPongHandler([weak] {
      if (auto b = weak.lock()) b->send(SortedObject({{"t", "pong"}}));
    });
    (void)s_->Refresh();

    // A cancelled token (a frame that could not be written, the server stopping) ends the read
    // loop by closing the socket under it.
    base::CancelHook hook(ctx_, [self = shared_from_this()] {
      asio::post(self->c_.ioc, [self] {
        beast::error_code ec;
        self->ws_.next_layer().close(ec);
      });
    });
    std::thread watcher([this] { watchEnd(); });
    read();
    beast::error_code ec;
    c_.ioc.run(ec);
    ctx_.Cancel();
    watcher.join();
    c_.ioc.restart();
    c_.ioc.poll(ec);  // lets the handlers that were already queued release their references
  }

 private:
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    void complete(bool good) {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      ok = good;
      cv.notify_all();
    }
    bool wait() {
      std::unique_lock lk(mu);
      // The write's own limit or the end of the bridge always completes it; the extra margin
      // only guards against a bug of ours turning into a stuck session reader.
      base::WaitFor(cv, lk, kWriteLimit + 10s, [&] { return done; });
      return done && ok;
    }
  };
  struct outMsg {
    bool binary = false;
    bool close = false;
    base::Bytes bin;
    std::string text;
    std::shared_ptr<waiter> w;
  };

  // From any thread: one message to the page, waiting until it is written (or not).
  bool write(bool binary, base::Bytes bin, std::string text, bool close = false) {
    auto w = std::make_shared<waiter>();
    {
      // Posted under the lock: once finish() has marked the bridge closed, nothing new can
      // reach the I/O context.
      std::lock_guard lk(mu_);
      if (closed_) return false;
      pending_.insert(w);
      outMsg m{binary, close, std::move(bin), std::move(text), w};
      asio::post(c_.ioc, [self = shared_from_this(), m = std::move(m)]() mutable { self->enqueue(std::move(m)); });
    }
    bool ok = w->wait();
    std::lock_guard lk(mu_);
    pending_.erase(w);
    return ok;
  }
  // A JSON notice to the page; a failure shows up elsewhere.
  void send(const json& v) { (void)write(false, {}, pageJSON(v)); }

  // ---- On the I/O thread.
  void enqueue(outMsg m) {
    q_.push_back(std::move(m));
    if (!writing_) next();
  }
  void next() {
    if (q_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    outMsg& m = q_.front();
    auto self = shared_from_this();
    timer_.expires_after(kWriteLimit);
    timer_.async_wait([self](beast::error_code ec) {
      if (ec) return;  // cancelled: the write ended in time
      beast::error_code e;
      self->ws_.next_layer().close(e);
    });
    auto done = [self](beast::error_code ec, std::size_t = 0) {
      self->timer_.cancel();
      self->q_.front().w->complete(!ec);
      self->q_.pop_front();
      self->next();
    };
    if (m.close) {
      ws_.async_close(websocket::close_code::normal, done);
    } else if (m.binary) {
      ws_.binary(true);
      ws_.async_write(asio::buffer(m.bin), done);
    } else {
      ws_.binary(false);
      ws_.async_write(asio::buffer(m.text), done);
    }
  }

  void read() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->finish();
        return;
      }
      if (self->ws_.got_text()) self->onText(beast::buffers_to_string(self->rbuf_.data()));
      self->rbuf_.consume(self->rbuf_.size());
      self->read();
    });
  }

  void onText(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    std::string t, s;
    std::int64_t quality = 0, fps = 0, id = 0;
    if (!field(j, "t", t) || !field(j, "quality", quality) || !field(j, "fps", fps) || !field(j, "s", s) ||
        !field(j, "id", id)) {
      return;
    }
    if (t == "ack") {
      (void)s_->Ack();
    } else if (t == "cfg") {
      auto pace = j.find("pace");
      (void)s_->Settings(quality, fps, pageCodecs(j), pace != j.end() && pace->is_boolean() && pace->get<bool>());
    } else if (t == "clip") {
      if (s.size() <= kClipMax) (void)s_->SendClipboard(s);
    } else if (t == "display") {
      (void)s_->SelectDisplay(id);
    } else if (t == "refresh") {
      (void)s_->Refresh();
    } else if (t == "ping") {
      (void)s_->Ping();
    } else {
      proto::Input in;
      if (!proto::FromJSON(j, in)) return;
      (void)s_->Input(in);
    }
  }

  // The read loop is over: let the agent release what is held, end the session, drop the page.
  void finish() {
    proto::Input rel;
    rel.T = "release";
    (void)s_->Input(rel);
    base::SleepFor(kReleaseGrace);
    (void)s_->Close();
    s_->SetHandlers({}, {});
    s_->SetClipboardHandler({});
    s_->SetDisplaysHandler({});
    s_->SetPongHandler({});
    ctx_.Cancel();
    std::set<std::shared_ptr<waiter>> left;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      left.swap(pending_);
    }
    for (auto& w : left) w->complete(false);
    beast::error_code ec;
    timer_.cancel();
    ws_.next_layer().close(ec);
  }

  // Waits for the end of the session (or of the bridge) and tells the page why it ended.
  void watchEnd() {
    for (;;) {
      if (ctx_.Done()) return;
      if (s_->Done().WaitFor(50ms)) break;
    }
    auto err = s_->Err();
    std::string msg = (!err || err->Message() == "session fermée") ? std::string("connexion terminée")
                                                                    : "connexion perdue : " + err->Message();
    send(SortedObject({{"msg", msg}, {"t", "closed"}}));
    (void)write(false, {}, {}, true);
  }

  goneMark gone_;
  conn& c_;
  SessionPtr s_;
  websocket::stream<tcp::socket> ws_;
  writeTimer timer_;
  base::Context ctx_;
  beast::flat_buffer rbuf_;
  // I/O thread only.
  std::deque<outMsg> q_;
  bool writing_ = false;
  // Writers waiting for their message; completed at the end if still waiting.
  std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<waiter>> pending_;
};

}  // namespace

void serveWS(UI& ui, conn& c, const std::string& sid) {
  c.keepAlive = false;  // whatever happens, this connection carries nothing after
  auto us = ui.lookup(sid);
  if (!us) {
    c.write(plainError(404, "session inconnue"));
    return;
  }
  if (!ui.attach(*us)) {
    c.write(plainError(409, "session déjà affichée dans un autre onglet"));
    return;
  }
  http::request<http::empty_body> req = c.hp->release();
  c.hp.reset();
  auto b = std::make_shared<bridge>(c, us->s);
  Headers guard = c.guard;
  b->ws().set_option(websocket::stream_base::decorator([guard](websocket::response_type& res) {
    for (const auto& [k, v] : guard) res.set(k, v);
  }));
  beast::error_code ec;
  b->ws().accept(req, ec);
  if (ec) {
    ui.detach(*us);  // a later attempt may attach
    return;
  }
  b->run();
  // A session callback that was already running may still hold the bridge for a moment; the
  // bridge must go before the connection's I/O context does. The limit only guards against a
  // bug of ours keeping the connection's task for ever.
  std::shared_ptr<base::Signal> gone = b->gone();
  b.reset();
  (void)gone->WaitFor(5s);
}

}  // namespace lv::viewer::web
