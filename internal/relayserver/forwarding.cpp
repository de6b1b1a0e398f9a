// A joined pair's bytes both ways, copied or spliced through a kernel pipe, their ends and the idle check.
#include "internal/relayserver/conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "internal/base/text.h"

namespace lv::relayserver {

namespace {

// Bytes moved per read while forwarding through our memory (TLS); two buffers per direction.
constexpr std::size_t kForwardChunk = 64 * 1024;

}  // namespace

void Conn::pump() {
  if (phase_ != Phase::joined || !peer_) return;
  // A plain read in progress fills in_ behind our back; anything else touches it only when
  // its completion runs.
  bool filling = reading_ && fillingInPlace_;
  if (!outBusy_ && !filling && !in_.empty()) {
    out_.swap(in_);
    in_.clear();
    outBusy_ = true;
    // dispatch, not post: when the other side's strand is free the write starts right here,
    // without waking another thread for every chunk.
    asio::dispatch(peer_->t_->strand(), [self = shared_from_this(), peer = peer_] {
      peer->t_->Write(self->out_, false, [self](base::Status st) {
        asio::dispatch(self->t_->strand(), [self, st = std::move(st)]() mutable { self->onForwarded(std::move(st)); });
      });
    });
  } else if (!outBusy_ && pipePending_ > 0) {
    outBusy_ = true;
    inFlightPipe_ = pipePending_;
    pipePending_ = 0;
    asio::dispatch(peer_->t_->strand(), [self = shared_from_this(), peer = peer_, n = inFlightPipe_] {
      peer->t_->SpliceOut(self->pipe_.r, n, [self](base::Status st) {
        asio::dispatch(self->t_->strand(), [self, st = std::move(st)]() mutable { self->onForwarded(std::move(st)); });
      });
    });
  }
  if (readEnded_) {
    if (!outBusy_ && in_.empty() && pipePending_ == 0 && !endForwarded_) {
      endForwarded_ = true;
      asio::post(peer_->t_->strand(), [peer = peer_] { peer->peerEnded(); });
      maybeFinish();
    }
    return;
  }
  // A read fills an empty buffer only: bytes already here must never wait behind a read
  // that the other side may not answer for a long time.
  if (reading_ || !in_.empty()) return;
  if (pipe_.w >= 0) {
    std::size_t room = pipeCap_ - inPipe_;
    if (room == 0 || pipeFull_) return;  // the other side drains the pipe first
    reading_ = true;
    t_->SpliceIn(pipe_.w, room, [self = shared_from_this()](base::Status st, std::size_t n, bool full) {
      self->reading_ = false;
      self->onSpliced(std::move(st), n, full);
    });
    return;
  }
  reading_ = true;
  fillingInPlace_ = !t_->TLS();
  if (in_.capacity() < kForwardChunk) in_.reserve(kForwardChunk);
  t_->ReadSome(&in_, kForwardChunk, true, [self = shared_from_this()](base::Status st) {
    self->reading_ = false;
    self->fillingInPlace_ = false;
    self->onRead(std::move(st));
  });
}

void Conn::onForwardRead(base::Status st) {
  if (!st) {
    if (st.error().Is(base::ErrorKind::eof) || st.error().Is(base::ErrorKind::unexpected_eof)) {
      readEnded_ = true;
      pump();
      return;
    }
    abortBoth();
    return;
  }
  lastActive_ = nowNs();
  pump();
}

void Conn::onSpliced(base::Status st, std::size_t n, bool full) {
  if (phase_ != Phase::joined) return;
  if (!st) {
    abortBoth();
    return;
  }
  if (full) {
    // A pipe we know to be empty is not full: the bytes simply arrived between the attempt
    // and the check. Otherwise only the other side draining it lets us read again.
    if (inPipe_ > 0) pipeFull_ = true;
    pump();
    return;
  }
  if (n == 0) {
    readEnded_ = true;
    pump();
    return;
  }
  inPipe_ += n;
  pipePending_ += n;
  lastActive_ = nowNs();
  pump();
}

// Between two plain TCP sockets the bytes go socket → pipe → socket inside the kernel,
// never through our memory. Without a pipe (out of descriptors) they are copied instead.
void Conn::setupSplice() {
  if (t_->TLS() || peer_->t_->TLS()) return;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
  pipe_.r = fds[0];
  pipe_.w = fds[1];
  int size = ::fcntl(pipe_.w, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(srv_.opts.limits.PipeBytes, 1 << 30)));
  if (size <= 0) size = ::fcntl(pipe_.w, F_GETPIPE_SZ);
  pipeCap_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
}

void Conn::onForwarded(base::Status st) {
  outBusy_ = false;
  inPipe_ -= inFlightPipe_;
  pipeFull_ = false;  // something left, or at worst the next try says full again
  inFlightPipe_ = 0;
  if (phase_ != Phase::joined) return;
  if (!st) {
    abortBoth();
    return;
  }
  lastActive_ = nowNs();
  pump();
}

// The other side finished sending: so do we, once what it sent is out.
void Conn::peerEnded() {
  if (phase_ != Phase::joined) return;
  t_->CloseWrite([self = shared_from_this()](base::Status st) {
    if (self->phase_ != Phase::joined) return;
    if (!st) {
      self->abortBoth();
      return;
    }
    self->writeEnded_ = true;
    self->maybeFinish();
  });
}

// Both directions through this connection are over: it can go.
void Conn::maybeFinish() {
  if (phase_ == Phase::joined && readEnded_ && endForwarded_ && writeEnded_) {
    if (sessionCounted_) srv_.log("session {} terminée", sessionName());
    finished_ = true;
    closeNow();
  }
}

void Conn::abortBoth() {
  if (phase_ == Phase::closed) return;
  if (peer_) peer_->Abort();
  closeNow();
}

void Conn::idleCheck() {
  if (phase_ != Phase::joined) return;
  std::int64_t last = lastActive_.load();
  if (peer_) last = std::max(last, peer_->lastActive_.load());
  auto idle = std::chrono::nanoseconds(nowNs() - last);
  if (idle >= srv_.opts.timeouts.Idle) {
    srv_.log("session {} inactive depuis {} : fermée", sessionName(), base::FormatDuration(idle));
    abortBoth();
    return;
  }
  armTimer(srv_.opts.timeouts.Idle / 4, &Conn::idleCheck);
}

}  // namespace lv::relayserver
