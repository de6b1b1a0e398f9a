// Whole files over the session that carries the screen: downloads fed by the reading task
// through a small queue each, bounded in messages and in bytes (a slow destination slows the
// session instead of filling memory), uploads sent from one reused buffer.
#include <cstring>

#include "internal/viewer/client.h"

#include "internal/base/bigendian.h"

namespace lv::viewer {

namespace {

base::Error sessionOver() { return base::Error("session terminée"); }

}  // namespace

bool Session::dlState::push(dlEvent ev) {
  // Before taking `mu`: the hook runs at once when `quit` has already ended.
  base::CancelHook hook(quit, [self = shared_from_this()] {
    std::lock_guard l(self->mu);
    self->room.notify_all();
  });
  std::unique_lock lk(mu);
  // Counting bytes as well as messages keeps a peer's large messages from piling up; an empty
  // queue takes anything, or a message above the byte bound could never be delivered.
  room.wait(lk, [&] {
    return quit.Done() || q.empty() || (q.size() < kDownloadQueue && bytes + ev.p.size() <= kDownloadQueueBytes);
  });
  if (quit.Done()) return false;
  bytes += ev.p.size();
  q.push_back(std::move(ev));
  ready.notify_one();
  return true;
}

std::optional<Session::dlEvent> Session::dlState::pop(const base::Context& ctx) {
  base::CancelHook hook(ctx, [self = shared_from_this()] {
    std::lock_guard l(self->mu);
    self->ready.notify_all();
  });
  std::unique_lock lk(mu);
  ready.wait(lk, [&] { return !q.empty() || ctx.Done(); });
  if (q.empty()) return std::nullopt;
  dlEvent ev = std::move(q.front());
  q.pop_front();
  bytes -= ev.p.size();
  room.notify_one();
  return ev;
}

bool Session::toDownload(std::uint32_t id, proto::Type t, base::Bytes& payload, std::size_t off) {
  std::shared_ptr<dlState> dl;
  {
    std::lock_guard lk(mu_);
    auto it = downloads_.find(id);
    if (it == downloads_.end()) return false;
    dl = it->second;
  }
  // `quit` ends with the download and with the session, so this wait always ends.
  (void)dl->push(dlEvent{t, std::move(payload), off});
  return true;
}

base::Status Session::Download(const base::Context& ctx, std::string_view path, const WriteFunc& dst,
                               const std::function<void(const proto::FileInfo&)>& onInfo) {
  const std::uint32_t id = nextRequestID();
  auto dl = std::make_shared<dlState>(life_);
  {
    std::lock_guard lk(mu_);
    downloads_[id] = dl;
  }
  struct unregister {
    Session* s;
    std::uint32_t id;
    std::shared_ptr<dlState> dl;
    ~unregister() {
      {
        std::lock_guard lk(s->mu_);
        s->downloads_.erase(id);
      }
      dl->quit.Cancel();
    }
  } cleanup{this, id, dl};

  if (auto st = w_->JSON(proto::TypeDownload, proto::FileReq{id, std::string(path)}); !st) return st;

  auto cancel = [&] { (void)w_->JSON(proto::TypeCancelDownload, proto::FileEnd{id, {}, {}}); };
  base::Context waitCtx = base::Context::WithCancel(ctx);
  base::CancelHook hook(life_, [waitCtx] { waitCtx.Cancel(); });
  for (;;) {
    // Looked at before every event: a busy download always has one waiting.
    if (ctx.Done()) {
      cancel();
      return base::Fail(ctx.Err());
    }
    if (done_.Closed()) return base::Fail(sessionOver());
    auto ev = dl->pop(waitCtx);
    if (!ev) continue;
    switch (static_cast<std::uint8_t>(ev->t)) {
      case static_cast<std::uint8_t>(proto::TypeFileInfo): {
        auto info = proto::Unmarshal<proto::FileInfo>(ev->p);
        if (onInfo) onInfo(info ? *info : proto::FileInfo{});
        break;
      }
      case static_cast<std::uint8_t>(proto::TypeFileData): {
        std::span<const std::uint8_t> data(ev->p);
        if (auto st = dst(data.subspan(ev->off)); !st) {
          cancel();
          return st;
        }
        break;
      }
      case static_cast<std::uint8_t>(proto::TypeFileEnd): {
        auto end = proto::Unmarshal<proto::FileEnd>(ev->p);
        if (!end) return base::Fail(end.error());
        if (!end->Error.empty()) return base::Fail(end->Error);
        return {};
      }
      default:
        break;
    }
  }
}

base::Result<std::string> Session::Upload(const base::Context& ctx, std::string_view dir, std::string_view name,
                                          std::int64_t size, bool overwrite, const ReadFunc& src,
                                          const std::function<void(std::int64_t)>& progress) {
  auto [id, q] = newWaiter();
  struct drop {
    Session* s;
    std::uint32_t id;
    ~drop() { s->dropWaiter(id); }
  } dropOnExit{this, id};

  proto::UploadBegin begin{id, std::string(dir), std::string(name), size, overwrite};
  if (auto st = w_->JSON(proto::TypeUploadBegin, begin); !st) return base::Fail(st.error());

  // The agent's answer, as the path written or the error it carries.
  auto outcome = [](const base::Bytes& p) -> base::Result<std::string> {
    auto end = proto::Unmarshal<proto::FileEnd>(p);
    if (!end) return base::Fail(end.error());
    if (!end->Error.empty()) return base::Fail(end->Error);
    return end->Path;
  };
  auto abandon = [&](std::string why) {
    (void)w_->JSON(proto::TypeFileEnd, proto::FileEnd{id, std::move(why), {}});
  };

  // One buffer for the whole upload, with room for the identifier in front so that each
  // piece leaves in a single message without another copy.
  base::Bytes buf(4 + kUploadChunk);
  base::PutU32(buf.data(), id);
  std::int64_t sent = 0;
  while (sent < size) {
    if (ctx.Done()) {
      abandon("annulé");
      return base::Fail(ctx.Err());
    }
    if (done_.Closed()) return base::Fail(sessionOver());
    // The agent answers before the end only when it refuses or gives up.
    if (auto early = q->TryPop()) return outcome(*early);

    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kUploadChunk, size - sent));
    auto n = src(std::span<std::uint8_t>(buf.data() + 4, want));
    bool ended = false;
    if (!n) {
      if (!n.error().Is(base::ErrorKind::eof)) {
        abandon("lecture locale : " + n.error().Message());
        break;
      }
      ended = true;
    } else if (*n == 0) {
      ended = true;
    } else {
      const std::size_t got = std::min(*n, want);
      if (auto st = w_->Write(proto::TypeFileData, std::span<const std::uint8_t>(buf.data(), 4 + got)); !st)
        return base::Fail(st.error());
      sent += static_cast<std::int64_t>(got);
      if (progress) progress(sent);
    }
    if (ended && sent < size) {
      abandon("fichier source tronqué");
      break;
    }
  }
  if (sent == size) {
    if (auto st = w_->JSON(proto::TypeFileEnd, proto::FileEnd{id, {}, {}}); !st) return base::Fail(st.error());
  }

  auto p = waitRaw(ctx, id, q);
  if (!p) return base::Fail(p.error());
  return outcome(*p);
}

}  // namespace lv::viewer
