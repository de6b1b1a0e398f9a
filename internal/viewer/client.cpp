// Reaching a machine and keeping the session with it alive: dialling (direct, one relay, or a
// staggered race between relays), the Noise initiator, the greeting, the reading and
// keep-alive tasks and the request/reply plumbing.
#include "internal/viewer/client.h"

#include <utility>

#include "internal/base/bigendian.h"
#include "internal/base/scope.h"
#include "internal/net/tcp.h"
#include "internal/relay/client.h"

namespace lv::viewer {

namespace {

base::Error sessionOver() { return base::Error("session terminée"); }

// A session's reading task as its own thread sees it. The session's destructor looks here to
// know whether it runs on that task (the last reference went while a callback ran), and then
// marks it orphaned: the task returns without touching the session again.
struct readingTask {
  const Session* s;
  bool orphaned = false;
};
thread_local readingTask* tReading = nullptr;

// The "id" key of a reply, the only key the reading task needs to route it.
std::optional<std::uint32_t> payloadID(std::span<const std::uint8_t> payload) {
  auto j = proto::ParsePayload(payload);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("id");
  if (it == j->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A context that ends with `ctx` or with the session, whichever comes first.
struct linkedContext {
  linkedContext(const base::Context& ctx, const base::Context& life)
      : c(base::Context::WithCancel(ctx)), hook(life, [k = c] { k.Cancel(); }) {}
  base::Context c;
  base::CancelHook hook;
};

struct dialed {
  std::size_t i = 0;
  net::StreamPtr c;  // none when the dial failed or was abandoned
};

// Several relays: relay i is dialled i × 300 ms after the call, the first connection to report
// is asked first, and the first relay to answer "ok" wins.
base::Result<net::StreamPtr> raceRelays(const base::Context& ctx, const std::vector<relay::Endpoint>& relays,
                                        const std::string& id) {
  const std::size_t n = relays.size();
  base::Context child = base::Context::WithCancel(ctx);
  auto cancel = base::ScopeExit([child] { child.Cancel(); });
  // Room for every report: a dialling task never waits, even after we have gone.
  auto reports = std::make_shared<base::BoundedQueue<dialed>>(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::thread([reports, child, ep = relays[i], i] {
      if (child.WaitFor(kRelayStagger * static_cast<int>(i))) {
        reports->TryPush(dialed{i, nullptr});
        return;
      }
      auto c = ep.Dial(child);
      reports->TryPush(dialed{i, c ? std::move(*c) : nullptr});
    }).detach();
  }

  std::vector<std::string> errs;
  for (std::size_t taken = 0; taken < n;) {
    auto r = reports->Pop(base::Context::Background());
    if (!r) break;  // cannot happen: the queue is never closed
    ++taken;
    if (!r->c) continue;
    auto joined = relay::ConnectOn(relays[r->i], std::move(r->c), id);
    if (!joined) {
      errs.push_back(joined.error().Message());
      continue;
    }
    child.Cancel();
    if (std::size_t left = n - taken; left > 0) {
      // The losers still report; their connections are closed as they come.
      std::thread([reports, left] {
        for (std::size_t k = 0; k < left; ++k) {
          auto o = reports->Pop(base::Context::Background());
          if (o && o->c) (void)o->c->Close();
        }
      }).detach();
    }
    return std::move(*joined);
  }
  if (errs.empty()) return base::Fail("aucun relais joignable");
  std::string all;
  for (const auto& e : errs) {
    if (!all.empty()) all += '\n';
    all += e;
  }
  return base::Fail(std::move(all));
}

}  // namespace

base::Error AgentError(const proto::ErrorMsg& m) {
  return base::Error(m.Message, base::ErrorKind::refused, m.Code);
}

base::Result<net::StreamPtr> dialRaw(const base::Context& ctx, const Target& t) {
  if (!t.Direct.empty()) return net::DialTCP(ctx, t.Direct, net::kDialTimeout);
  if (t.Relays.empty()) return base::Fail("aucun relais configuré");
  if (t.Relays.size() == 1) return relay::Connect(t.Relays.front(), ctx, t.ID);
  return raceRelays(ctx, t.Relays, t.ID);
}

base::Result<SessionPtr> Connect(const base::Context& ctx, const Target& target) {
  auto id = secure::NormalizeID(target.ID);
  if (!id) return base::Fail(id.error());
  Target t = target;
  t.ID = *id;

  auto raw = dialRaw(ctx, t);
  if (!raw) return base::Fail(raw.error());
  net::StreamPtr stream = std::move(*raw);
  auto conn = secure::Client(stream, t.Keypair, t.ID, t.ExpectKey);
  if (!conn) {
    if (stream) (void)stream->Close();
    return base::Fail(conn.error());
  }
  std::unique_ptr<secure::Conn> c = std::move(*conn);
  auto w = std::make_unique<proto::Writer>(*c);

  proto::Hello hello{1, t.Client, t.Password};
  if (auto st = w->JSON(proto::TypeHello, hello); !st) {
    (void)c->Close();
    return base::Fail(st.error());
  }

  (void)c->SetDeadline(base::Clock::now() + kWelcomeTimeout);
  auto m = proto::Read(*c);
  (void)c->SetDeadline(base::kNoDeadline);
  if (!m) {
    (void)c->Close();
    return base::Fail(m.error().Wrapf("pas de réponse de la machine : {}"));
  }

  if (m->type == proto::TypeWelcome) {
    auto wel = proto::Unmarshal<proto::Welcome>(m->payload);
    if (!wel) {
      (void)c->Close();
      return base::Fail(wel.error());
    }
    secure::Key peer = c->PeerStatic();
    SessionPtr s(new Session(std::move(c), std::move(w)));
    s->Welcome = std::move(*wel);
    s->ID = t.ID;
    s->PeerKey = peer;
    s->start();
    return s;
  }
  if (m->type == proto::TypeError) {
    // A refusal that does not decode still refuses; its fields stay empty.
    auto e = proto::Unmarshal<proto::ErrorMsg>(m->payload);
    (void)c->Close();
    return base::Fail(AgentError(e ? *e : proto::ErrorMsg{}));
  }
  (void)c->Close();
  return base::Fail("réponse inattendue");
}

// ---- Session ----

Session::Session(std::unique_ptr<secure::Conn> conn, std::unique_ptr<proto::Writer> w)
    : conn_(std::move(conn)), w_(std::move(w)) {}

void Session::start() {
  reader_ = std::thread([this] { readLoop(); });
  keepalive_ = std::thread([this] { pinger(); });
}

Session::~Session() {
  fail(base::Error("session fermée"));
  if (tReading != nullptr && tReading->s == this) {
    // We are on the reading task, inside one of its callbacks: it cannot be waited for. The
    // connection is closed already; the task ends by itself as soon as the callback returns.
    tReading->orphaned = true;
    reader_.detach();
  } else if (reader_.joinable()) {
    reader_.join();
  }
  if (keepalive_.joinable()) keepalive_.join();
}

void Session::fail(base::Error reason) {
  std::call_once(closeOn_, [&] {
    {
      std::lock_guard lk(errMu_);
      err_ = std::move(reason);
    }
    (void)conn_->Close();
    done_.Close();
    life_.Cancel();
  });
}

std::optional<base::Error> Session::Err() const {
  std::lock_guard lk(errMu_);
  return err_;
}

base::Status Session::Close() {
  fail(base::Error("session fermée"));
  return {};
}

void Session::SetHandlers(FrameFunc onFrame, NoticeFunc onError) {
  // The replaced callbacks go with the arguments, after the lock is released: one of them may
  // hold the last reference to this session.
  std::lock_guard lk(frameMu_);
  std::swap(onFrame_, onFrame);
  std::swap(onError_, onError);
}

void Session::SetClipboardHandler(ClipFunc onClip) {
  // The replaced callback goes with the argument, after the lock (see SetHandlers).
  std::lock_guard lk(frameMu_);
  std::swap(onClip_, onClip);
}

void Session::SetDisplaysHandler(DispFunc onDisp) {
  // The replaced callback goes with the argument, after the lock (see SetHandlers).
  std::lock_guard lk(frameMu_);
  std::swap(onDisp_, onDisp);
}

void Session::SetPongHandler(PongFunc onPong) {
  // The replaced callback goes with the argument, after the lock (see SetHandlers).
  std::lock_guard lk(frameMu_);
  std::swap(onPong_, onPong);
}

base::Status Session::Ack() { return w_->Write(proto::TypeFrameAck); }
base::Status Session::Ping() { return w_->Write(proto::TypePing); }
base::Status Session::Refresh() { return w_->Write(proto::TypeRefresh); }
base::Status Session::Settings(std::int64_t quality, std::int64_t fps, std::vector<std::string> codecs, bool pace) {
  return w_->JSON(proto::TypeSettings, proto::Settings{quality, fps, std::move(codecs), pace});
}
base::Status Session::SelectDisplay(std::int64_t display) {
  return w_->JSON(proto::TypeSelectDisplay, proto::SelectDisplay{display});
}
base::Status Session::Input(const proto::Input& in) { return w_->JSON(proto::TypeInput, in); }
base::Status Session::SendClipboard(std::string_view text) {
  return w_->JSON(proto::TypeClipboard, proto::Clipboard{std::string(text)});
}

void Session::pinger() {
  while (!done_.WaitFor(kPingInterval)) {
    if (auto st = w_->Write(proto::TypePing); !st) {
      fail(st.error());
      return;
    }
  }
}

void Session::readLoop() {
  readingTask self{this};
  tReading = &self;
  auto forgetOnExit = base::ScopeExit([] { tReading = nullptr; });
  for (;;) {
    // Every callback has returned by now: if the session went meanwhile, nothing of it is left
    // to touch.
    if (self.orphaned) return;
    (void)conn_->SetReadDeadline(base::Clock::now() + kSilenceLimit);
    auto m = proto::Read(*conn_);
    if (!m) {
      fail(m.error());
      return;
    }
    switch (static_cast<std::uint8_t>(m->type)) {
      case static_cast<std::uint8_t>(proto::TypeError): {
        auto e = proto::Unmarshal<proto::ErrorMsg>(m->payload);
        NoticeFunc fn;
        {
          std::lock_guard lk(frameMu_);
          fn = onError_;
        }
        if (fn) fn(e ? *e : proto::ErrorMsg{});
        break;
      }
      case static_cast<std::uint8_t>(proto::TypeFrame): {
        FrameFunc fn;
        {
          std::lock_guard lk(frameMu_);
          fn = onFrame_;
        }
        if (fn) {
          fn(std::move(m->payload));
        } else {
          // Nobody shows frames yet: acknowledge them so the agent's window never fills.
          (void)Ack();
        }
        break;
      }
      case static_cast<std::uint8_t>(proto::TypeDisplays): {
        auto d = proto::Unmarshal<proto::Displays>(m->payload);
        if (!d) break;
        DispFunc fn;
        {
          std::lock_guard lk(frameMu_);
          fn = onDisp_;
        }
        if (fn) fn(*d);
        break;
      }
      case static_cast<std::uint8_t>(proto::TypeListDirResp):
      case static_cast<std::uint8_t>(proto::TypeUploadResult):
        reply(std::move(m->payload));
        break;
      case static_cast<std::uint8_t>(proto::TypeFileInfo):
      case static_cast<std::uint8_t>(proto::TypeFileEnd): {
        auto id = payloadID(m->payload);
        if (!id) break;
        // Without a download of that identifier it is a reply (FileEnd also answers Mkdir).
        if (!toDownload(*id, m->type, m->payload, 0)) reply(std::move(m->payload));
        break;
      }
      case static_cast<std::uint8_t>(proto::TypeFileData): {
        const auto& p = m->payload;
        if (p.size() < 4) break;
        std::uint32_t id = base::GetU32(p.data());
        (void)toDownload(id, m->type, m->payload, 4);
        break;
      }
      case static_cast<std::uint8_t>(proto::TypeClipboard): {
        auto c = proto::Unmarshal<proto::Clipboard>(m->payload);
        if (!c || c->Text.empty()) break;
        ClipFunc fn;
        {
          std::lock_guard lk(frameMu_);
          fn = onClip_;
        }
        if (fn) fn(c->Text);
        break;
      }
      case static_cast<std::uint8_t>(proto::TypePong): {
        PongFunc fn;
        {
          std::lock_guard lk(frameMu_);
          fn = onPong_;
        }
        if (fn) fn();
        break;
      }
      default:
        break;  // anything newer than us
    }
  }
}

void Session::reply(base::Bytes payload) {
  auto id = payloadID(payload);
  if (!id) return;
  waiter q;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find(*id);
    if (it == waiters_.end()) return;  // late, or nobody asked
    q = std::move(it->second);
    waiters_.erase(it);
  }
  q->TryPush(std::move(payload));  // one reply per waiter: there is always room
}

std::pair<std::uint32_t, Session::waiter> Session::newWaiter() {
  std::uint32_t id = nextRequestID();
  auto q = std::make_shared<base::BoundedQueue<base::Bytes>>(1);
  std::lock_guard lk(mu_);
  waiters_[id] = q;
  return {id, q};
}

void Session::dropWaiter(std::uint32_t id) {
  std::lock_guard lk(mu_);
  waiters_.erase(id);
}

base::Result<base::Bytes> Session::waitRaw(const base::Context& ctx, std::uint32_t id, const waiter& q) {
  struct drop {
    Session* s;
    std::uint32_t id;
    ~drop() { s->dropWaiter(id); }
  } dropOnExit{this, id};
  // A caller that has already given up gets its context's error, even when the reply won the
  // race to the queue.
  if (ctx.Done()) return base::Fail(ctx.Err());
  linkedContext wc(ctx, life_);
  auto got = q->Pop(wc.c);
  if (got) return std::move(*got);
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(sessionOver());
}

template <typename R>
base::Status Session::wait(const base::Context& ctx, std::uint32_t id, const waiter& q, R& out) {
  auto p = waitRaw(ctx, id, q);
  if (!p) return base::Fail(p.error());
  auto r = proto::Unmarshal<R>(*p);
  if (!r) return base::Fail(r.error());
  out = std::move(*r);
  return {};
}

base::Status Session::ListDir(const base::Context& ctx, std::string_view path, proto::ListDirResp& out) {
  auto [id, q] = newWaiter();
  if (auto st = w_->JSON(proto::TypeListDir, proto::ListDirReq{id, std::string(path)}); !st) {
    dropWaiter(id);
    return st;
  }
  if (auto st = wait(ctx, id, q, out); !st) return st;
  if (!out.Error.empty()) return base::Fail(out.Error);
  return {};
}

base::Status Session::Mkdir(const base::Context& ctx, std::string_view path) {
  auto [id, q] = newWaiter();
  if (auto st = w_->JSON(proto::TypeMkdir, proto::FileReq{id, std::string(path)}); !st) {
    dropWaiter(id);
    return st;
  }
  proto::FileEnd end;
  if (auto st = wait(ctx, id, q, end); !st) return st;
  if (!end.Error.empty()) return base::Fail(end.Error);
  return {};
}

}  // namespace lv::viewer
