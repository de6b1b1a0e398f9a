#include "internal/relay/client.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/relay/proof.h"
#include "internal/relay/wire.h"
#include "internal/secure/identity.h"

namespace lv::relay {

namespace {

// Closes a stream the moment its context is cancelled, so that a read blocked on a quiet
// relay ends at once. The link is cut when this leaves scope; the callback may still be
// running on the cancelling thread then, which is why it reaches the stream only through the
// shared state and under its lock.
class closeOnCancel {
 public:
  closeOnCancel(const base::Context& ctx, net::Stream& s) : ctx_(ctx), st_(std::make_shared<state>()) {
    st_->s = &s;
    id_ = ctx.OnCancel([st = st_] {
      std::lock_guard lk(st->mu);
      if (st->s) (void)st->s->Close();
    });
  }
  ~closeOnCancel() {
    {
      std::lock_guard lk(st_->mu);
      st_->s = nullptr;
    }
    if (id_ != 0) ctx_.Unregister(id_);
  }
  closeOnCancel(const closeOnCancel&) = delete;
  closeOnCancel& operator=(const closeOnCancel&) = delete;

 private:
  struct state {
    std::mutex mu;
    net::Stream* s = nullptr;
  };
  base::Context ctx_;
  std::shared_ptr<state> st_;
  base::Context::CallbackId id_ = 0;
};

base::TimePoint after(base::Duration d) { return base::Clock::now() + d; }

base::Error refusal(const ctrl& reply) { return base::Error("relais : " + reply.Msg); }

}  // namespace

base::Duration RetrySchedule::Next(base::Duration lasted) {
  base::Duration wait = lasted > kMaxRetry ? base::Duration(kFirstRetry) : delay_;
  delay_ = std::min<base::Duration>(2 * wait, kMaxRetry);
  return wait;
}

base::Error Register(const Endpoint& e, const base::Context& ctx, base::BoundedQueue<Incoming>& incoming,
                     std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub,
                     const std::function<void()>& onRegistered) {
  return registerWith(e, ctx, incoming, priv, pub, onRegistered, {});
}

base::Error registerWith(const Endpoint& e, const base::Context& ctx, base::BoundedQueue<Incoming>& incoming,
                         std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub,
                         const std::function<void()>& onRegistered, const registerOptions& opts) {
  auto dialed = dialWith(e, ctx, opts.dial);
  if (!dialed) return ctx.Done() ? ctx.Err() : dialed.error();
  net::StreamPtr conn = std::move(*dialed);
  // Once cancelled, whatever failed is reported as the cancellation.
  auto failed = [&](const base::Error& err) { return ctx.Done() ? ctx.Err() : err; };

  std::mutex writeMu;  // the keep-alive task writes too, once registered
  base::Signal stop;
  std::thread pinger;
  // Leaving: stop the keep-alive task, close the connection (which also frees a ping stuck in
  // a write), wait for the task, and only then let the stream go.
  struct Teardown {
    net::Stream& conn;
    base::Signal& stop;
    std::thread& pinger;
    ~Teardown() {
      stop.Close();
      (void)conn.Close();
      if (pinger.joinable()) pinger.join();
    }
  } teardown{*conn, stop, pinger};
  closeOnCancel hook(ctx, *conn);

  (void)conn->SetDeadline(after(opts.exchange));
  ctrl hello;
  hello.Op = "agent";
  hello.Key = e.Key;
  hello.Pub = secure::EncodeKey(pub);
  hello.V = kProtocolVersion;
  if (auto w = writeCtrl(*conn, hello); !w) return failed(w.error());

  auto challenge = readCtrl(*conn);
  if (!challenge) return failed(challenge.error());
  if (challenge->Op != "challenge") return refusal(*challenge);
  base::Bytes eph, nonce;
  if (!base::DecodeBase64(challenge->Eph, eph) || !base::DecodeBase64(challenge->Nonce, nonce)) {
    return base::Error("relais : défi invalide");
  }
  auto shared = x25519(opts.proofKey.empty() ? priv : opts.proofKey, eph);
  if (!shared) return shared.error();
  base::Bytes mac = proofMAC(*shared, nonce, pub);
  if (mac.empty()) return base::Error("relais : calcul de la preuve impossible");

  ctrl proof;
  proof.Op = "proof";
  proof.MAC = secure::EncodeKey(mac);
  {
    std::lock_guard lk(writeMu);
    if (auto w = writeCtrl(*conn, proof); !w) return failed(w.error());
  }
  auto accepted = readCtrl(*conn);
  if (!accepted) return failed(accepted.error());
  if (accepted->Op != "registered") return refusal(*accepted);

  if (onRegistered) onRegistered();
  (void)conn->SetDeadline(base::kNoDeadline);

  pinger = std::thread([&conn = *conn, &stop, &writeMu, every = opts.ping] {
    ctrl ping;
    ping.Op = "ping";
    while (!stop.WaitFor(every)) {
      std::lock_guard lk(writeMu);
      if (!writeCtrl(conn, ping)) {
        // The pending read fails with it and ends the registration.
        (void)conn.Close();
        return;
      }
    }
  });

  for (;;) {
    (void)conn->SetReadDeadline(after(opts.silence));
    auto m = readCtrl(*conn);
    if (!m) return failed(m.error());
    if (m->Op == "error") return refusal(*m);
    if (m->Op == "incoming") {
      // Never wait here: a full queue drops the notice and the viewer's request times out.
      (void)incoming.TryPush(Incoming{e, m->Token, m->From});
    }
    // Anything else (the relay's own keep-alives) only proves the relay is there.
  }
}

namespace {

// One request and its answer within `limit`; cancelling `ctx` closes the connection at once.
base::Result<ctrl> exchange(net::Stream& conn, const base::Context& ctx, base::Duration limit, const ctrl& req) {
  closeOnCancel hook(ctx, conn);
  (void)conn.SetDeadline(after(limit));
  if (auto w = writeCtrl(conn, req); !w) return base::Fail(w.error());
  return readCtrl(conn);
}

}  // namespace

base::Result<net::StreamPtr> Open(const Incoming& in, const base::Context& ctx) {
  auto dialed = in.Relay.Dial(ctx);
  if (!dialed) return base::Fail(dialed.error());
  net::StreamPtr conn = std::move(*dialed);

  ctrl data;
  data.Op = "data";
  data.Key = in.Relay.Key;
  data.Token = in.Token;
  base::Result<ctrl> reply = exchange(*conn, ctx, kDataTimeout, data);
  if (reply && reply->Op == "ok" && !ctx.Done()) {
    (void)conn->SetDeadline(base::kNoDeadline);
    return conn;
  }
  (void)conn->Close();
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!reply) return base::Fail(reply.error());
  return base::Fail(base::Error(reply->Msg));
}

base::Result<net::StreamPtr> Connect(const Endpoint& e, const base::Context& ctx, std::string_view id) {
  auto dialed = e.Dial(ctx);
  if (!dialed) return base::Fail(dialed.error());
  return ConnectOn(e, std::move(*dialed), id);
}

base::Result<net::StreamPtr> ConnectOn(const Endpoint& e, net::StreamPtr conn, std::string_view id) {
  if (!conn) return base::Failf("relais {} : aucune connexion", e.Addr);
  (void)conn->SetDeadline(after(kConnectTimeout));
  ctrl req;
  req.Op = "connect";
  req.Key = e.Key;
  req.ID = std::string(id);
  req.V = kProtocolVersion;
  if (auto w = writeCtrl(*conn, req); !w) {
    (void)conn->Close();
    return base::Fail(w.error());
  }
  auto reply = readCtrl(*conn);
  if (!reply) {
    (void)conn->Close();
    return base::Fail(reply.error().Wrap(fmt::format("relais {} : ", e.Addr)));
  }
  if (reply->Op != "ok") {
    (void)conn->Close();
    return base::Failf("relais {} : {}", e.Addr, reply->Msg);
  }
  // The Noise handshake that follows sets its own limits.
  (void)conn->SetDeadline(base::kNoDeadline);
  return conn;
}

base::Result<std::map<std::string, bool>> Presence(const Endpoint& e, const base::Context& ctx,
                                                   const std::vector<std::string>& ids) {
  std::map<std::string, bool> online;
  for (std::size_t first = 0; first < ids.size(); first += kPresenceBatch) {
    auto dialed = e.Dial(ctx);
    if (!dialed) return base::Fail(dialed.error());
    net::StreamPtr conn = std::move(*dialed);

    ctrl req;
    req.Op = "presence";
    req.Key = e.Key;
    std::size_t last = std::min(ids.size(), first + kPresenceBatch);
    req.IDs.assign(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.begin() + static_cast<std::ptrdiff_t>(last));
    req.V = kProtocolVersion;
    base::Result<ctrl> reply = exchange(*conn, ctx, kPresenceTimeout, req);
    (void)conn->Close();
    if (!reply) return base::Fail(ctx.Done() ? ctx.Err() : reply.error());
    if (reply->Op != "presence") return base::Failf("relais {} : {}", e.Addr, reply->Msg);
    for (const auto& id : reply->IDs) online[id] = true;
  }
  return online;
}

}  // namespace lv::relay
