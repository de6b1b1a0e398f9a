/*
 * Moves bytes between one socket and its owner with Boost.Asio, decrypting and encrypting on the
 * way when a TLS engine is present. Reads either fill the caller's buffer from the socket or pass
 * raw bytes through the engine first. Writes and the records the engine produces share one queue,
 * which startWrite sends one item at a time, while the splice calls move plain bytes through a
 * pipe. The closed, failed and shutdown flags tie both directions together and have no lock, so
 * they rely on the strand. With TLS, the handshake comes first; CloseWrite takes effect when the
 * queue has drained, Close immediately.
 */
#include "internal/relayserver/transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace lv::relayserver {

namespace {

// Raw TLS bytes go through this buffer on their way into OpenSSL: one per I/O thread, so an
// idle TLS connection keeps no read buffer of its own.
constexpr std::size_t kRawChunk = 64 * 1024;
// Bounds the calls to handshakeStep for one connection, so a peer that trickles its handshake in
// tiny pieces cannot keep it going without end.
constexpr int kMaxHandshakeRounds = 1000;
// Records that reading made us owe the peer (key update answers) and that it does not read.
constexpr std::size_t kMaxTLSBacklog = 1 << 20;

// The bytes must be used up before the current handler returns: the next connection served by this
// thread overwrites the same array.
std::uint8_t* rawScratch() {
  thread_local std::array<std::uint8_t, kRawChunk> buf;
  return buf.data();
}

// An IPv4 peer accepted on an IPv6 socket arrives as a mapped address and is printed in dotted
// form, so it reads the same as on an IPv4 socket. Real IPv6 addresses get brackets to keep their
// colons apart from the port.
std::string endpointText(const asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  if (addr.is_v6()) return fmt::format("{}:{}", addr.to_v6().to_v4().to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

base::Error noTLSMemory() { return base::Error("TLS : mémoire insuffisante"); }

}  // namespace

// An operation cut short by Close reports operation_aborted, and one started on the closed socket
// reports bad_descriptor; both become the same closed error, so callers need not tell them apart.
base::Error mapError(const boost::system::error_code& ec, std::string_view what) {
  if (ec == asio::error::eof) return base::EofError();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return base::ClosedError();
  return base::SysError(ec.value(), what);
}

Transport::Transport(asio::ip::tcp::socket sock, Strand strand, ssl_st* ssl)
    : sock_(std::move(sock)), strand_(std::move(strand)), tls_(ssl != nullptr) {
  // Taken now and kept, because the peer's address can no longer be asked for once the socket is
  // closed or disconnected.
  remote_ = endpointText(sock_);
  boost::system::error_code ec;
  // The direct read_some and splice calls below depend on this: they must return "would block"
  // instead of stalling an I/O thread. SPLICE_F_NONBLOCK covers only the pipe side, not the
  // socket.
  sock_.non_blocking(true, ec);
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  sock_.set_option(asio::socket_base::keep_alive(true), ec);
  if (tls_) {
    // Without its engine (out of memory) the connection fails at the handshake.
    if (auto e = net::TLSEngine::Adopt(ssl, net::TLSEngine::Role::server)) {
      engine_.emplace(std::move(*e));
      // Idle registrations give their record buffers back.
      engine_->ReleaseIdleBuffers();
    }
  }
}

Transport::~Transport() = default;

void Transport::complete(Done cb, base::Status st) {
  if (!cb) return;
  // The captured `self` keeps the transport alive until the callback has run, even if its owner
  // lets go of it in between.
  asio::post(strand_, [self = shared_from_this(), cb = std::move(cb), st = std::move(st)]() mutable { cb(std::move(st)); });
}

// ---- handshake ----

void Transport::Handshake(Done cb) {
  if (!tls_) {
    complete(std::move(cb), {});
    return;
  }
  if (tlsMissing()) {
    complete(std::move(cb), base::Fail(noTLSMemory()));
    return;
  }
  handshakeStep(std::move(cb));
}

// One round: let the engine advance, send what it produced, then wait for more input and start
// again. The rounds end on success, on failure, or at the limit.
void Transport::handshakeStep(Done cb) {
  if (closed_) {
    complete(std::move(cb), base::Fail(base::ClosedError()));
    return;
  }
  if (++handshake_rounds_ > kMaxHandshakeRounds) {
    complete(std::move(cb), base::Fail("poignée de main TLS : trop d'échanges"));
    return;
  }
  auto step = engine_->Handshake();
  // Our alert, if any, goes out too, so the peer learns why.
  queueTLSOutput(nullptr);
  // Success means the last handshake records are queued, not that they have been sent; later
  // writes line up behind them.
  if (step == net::TLSEngine::Outcome::done) {
    complete(std::move(cb), {});
    return;
  }
  if (step != net::TLSEngine::Outcome::needInput) {
    complete(std::move(cb), base::Fail(engine_->Failure("poignée de main TLS")));
    return;
  }
  feedTLS([this, self = shared_from_this(), cb = std::move(cb)](base::Status st) mutable {
    if (!st) {
      // No end of stream is clean in the middle of a handshake, so a plain EOF is turned into the
      // unexpected kind.
      cb(base::Fail(st.error().Is(base::ErrorKind::eof) ? base::UnexpectedEofError() : st.error()));
      return;
    }
    handshakeStep(std::move(cb));
  });
}

// ---- reading ----

void Transport::ReadSome(std::vector<std::uint8_t>* buf, std::size_t limit, bool bulk, Done cb) {
  if (closed_) {
    complete(std::move(cb), base::Fail(base::ClosedError()));
    return;
  }
  // Past this check the readers may rely on `limit - buf->size()` being positive. Otherwise
  // resize(limit) would cut off bytes already stored, and the subtraction would wrap around.
  if (limit <= buf->size()) {
    complete(std::move(cb), base::Fail("lecture : tampon plein"));
    return;
  }
  if (tls_) {
    if (tlsMissing()) {
      complete(std::move(cb), base::Fail(noTLSMemory()));
      return;
    }
    tlsRead(buf, limit, std::move(cb));
  } else {
    plainRead(buf, limit, bulk, std::move(cb));
  }
}

// Both modes grow the buffer to `limit`, read behind the old bytes, then shrink it to what came.
// With 100 bytes held, a limit of 4096 and 500 received, it ends at 600. In bulk mode it stays at
// full size during the whole wait; otherwise it grows only once the socket is readable.
void Transport::plainRead(std::vector<std::uint8_t>* buf, std::size_t limit, bool bulk, Done cb) {
  if (bulk) {
    std::size_t old = buf->size();
    buf->resize(limit);
    sock_.async_read_some(
        asio::buffer(buf->data() + old, limit - old),
        asio::bind_executor(strand_, [self = shared_from_this(), buf, old, cb = std::move(cb)](
                                         const boost::system::error_code& ec, std::size_t n) mutable {
          buf->resize(old + n);
          if (ec) {
            cb(base::Fail(mapError(ec, "lecture")));
          } else {
            cb({});
          }
        }));
    return;
  }
  sock_.async_wait(asio::socket_base::wait_read,
                   asio::bind_executor(strand_, [this, self = shared_from_this(), buf, limit, cb = std::move(cb)](
                                                    const boost::system::error_code& ec) mutable {
                     // closed_ is tested besides `ec` because the wait may have succeeded before
                     // Close ran, with this handler still waiting in the strand.
                     if (ec || closed_) {
                       cb(base::Fail(closed_ ? base::ClosedError() : mapError(ec, "lecture")));
                       return;
                     }
                     std::size_t old = buf->size();
                     buf->resize(limit);
                     boost::system::error_code rec;
                     std::size_t n = sock_.read_some(asio::buffer(buf->data() + old, limit - old), rec);
                     buf->resize(old + (rec ? 0 : n));
                     // Readiness is only a hint. If nothing was there after all, the buffer is
                     // back at its old size and the wait starts again.
                     if (rec == asio::error::would_block || rec == asio::error::try_again) {
                       plainRead(buf, limit, false, std::move(cb));
                       return;
                     }
                     if (rec) {
                       cb(base::Fail(mapError(rec, "lecture")));
                       return;
                     }
                     cb({});
                   }));
}

// Does a single socket read of at most kRawChunk bytes, which may hold part of a record or
// several. The caller must therefore ask the engine again afterwards, and be ready to come back
// here.
void Transport::feedTLS(Done cb) {
  sock_.async_wait(asio::socket_base::wait_read,
                   asio::bind_executor(strand_, [this, self = shared_from_this(), cb = std::move(cb)](
                                                    const boost::system::error_code& ec) mutable {
                     if (ec || closed_) {
                       cb(base::Fail(closed_ ? base::ClosedError() : mapError(ec, "lecture")));
                       return;
                     }
                     boost::system::error_code rec;
                     std::uint8_t* raw = rawScratch();
                     std::size_t n = sock_.read_some(asio::buffer(raw, kRawChunk), rec);
                     if (rec == asio::error::would_block || rec == asio::error::try_again) {
                       feedTLS(std::move(cb));
                       return;
                     }
                     if (rec) {
                       cb(base::Fail(mapError(rec, "lecture")));
                       return;
                     }
                     cb(engine_->Feed(std::span<const std::uint8_t>(raw, n)));
                   }));
}

// Asks the engine before the socket: it may still hold received bytes, for which the socket would
// never signal readiness. Only when the engine needs input does it wait in feedTLS and then start
// over.
void Transport::tlsRead(std::vector<std::uint8_t>* buf, std::size_t limit, Done cb) {
  if (closed_) {
    complete(std::move(cb), base::Fail(base::ClosedError()));
    return;
  }
  using Outcome = net::TLSEngine::Outcome;
  std::size_t old = buf->size();
  buf->resize(limit);
  auto r = engine_->Read(std::span(buf->data() + old, limit - old));
  // Drops the unused growth, so while waiting for input the buffer holds just the caller's earlier
  // bytes.
  buf->resize(old + (r.outcome == Outcome::done ? r.n : 0));
  // Reading may have produced records of its own (an alert, a key update answer).
  if (engine_->PendingOutput() > 0) {
    // After the half-close nothing more can be sent, so the engine's answers are thrown away
    // instead of piling up.
    if (shutdown_done_) {
      engine_->DiscardOutput();
    } else {
      queueTLSOutput(nullptr);
    }
    // A peer that keeps asking for answers and never reads them gets cut off.
    if (queued_ > kMaxTLSBacklog) {
      complete(std::move(cb), base::Fail("TLS : le correspondant ne lit plus"));
      return;
    }
  }
  switch (r.outcome) {
    case Outcome::done:
      // Whatever else is already decrypted or received goes in the same turn.
      for (int i = 0; i < 64 && buf->size() < limit; ++i) {
        old = buf->size();
        buf->resize(limit);
        auto more = engine_->Read(std::span(buf->data() + old, limit - old));
        buf->resize(old + (more.outcome == Outcome::done ? more.n : 0));
        if (more.outcome != Outcome::done) break;
      }
      complete(std::move(cb), {});
      return;
    // The peer ended its stream with a proper close_notify, hence the ordinary EOF; a socket that
    // just ends is reported differently below.
    case Outcome::peerClosed:
      complete(std::move(cb), base::Fail(base::EofError()));
      return;
    case Outcome::needInput:
      feedTLS([this, self = shared_from_this(), buf, limit, cb = std::move(cb)](base::Status st) mutable {
        if (!st) {
          // The socket ended without close_notify.
          cb(base::Fail(st.error().Is(base::ErrorKind::eof) ? base::UnexpectedEofError() : st.error()));
          return;
        }
        tlsRead(buf, limit, std::move(cb));
      });
      return;
    case Outcome::failed:
      complete(std::move(cb), base::Fail(engine_->Failure("TLS")));
  }
}

// ---- writing ----

void Transport::push(Out out) {
  // queued_ is the sum of the sizes in queue_, including the item being sent. Whoever removes an
  // item must subtract its size.
  queued_ += out.size;
  queue_.push_back(std::move(out));
}

// The records are taken out of the engine even when they can no longer be sent, so they do not
// linger there. When there are none but `done` is set, an item of size 0 is queued so that the
// callback keeps its place in the order.
void Transport::queueTLSOutput(Done done) {
  Out o;
  engine_->TakeOutput(o.own);
  if (o.own.empty() && !done) return;
  // Stays valid when the item is moved into the queue, because moving a vector hands over its heap
  // block without relocating the bytes.
  o.data = o.own.data();
  o.size = o.own.size();
  o.done = std::move(done);
  if (write_failed_ || shutdown_done_) {
    complete(std::move(o.done), base::Fail(write_failed_ ? write_err_ : base::ClosedError()));
    return;
  }
  push(std::move(o));
  startWrite();
}

void Transport::Write(std::span<const std::uint8_t> data, bool copy, Done done) {
  if (closed_ || shutdown_asked_) {
    complete(std::move(done), base::Fail(base::ClosedError()));
    return;
  }
  if (write_failed_) {
    complete(std::move(done), base::Fail(write_err_));
    return;
  }
  if (tls_) {
    if (tlsMissing()) {
      complete(std::move(done), base::Fail(noTLSMemory()));
      return;
    }
    // Any outcome but `done` is final here: the error is kept for later calls and the waiting
    // items fail with it. An item already being sent finishes on its own.
    if (engine_->Write(data) != net::TLSEngine::Outcome::done) {
      write_failed_ = true;
      write_err_ = engine_->Failure("TLS");
      failQueue(write_err_);
      complete(std::move(done), base::Fail(write_err_));
      return;
    }
    // `done` travels with the encrypted records, so queued_ counts ciphertext, not the size of
    // `data`.
    queueTLSOutput(std::move(done));
    return;
  }
  Out o;
  if (copy) {
    o.own.assign(data.begin(), data.end());
    o.data = o.own.data();
  } else {
    o.data = data.data();
  }
  o.size = data.size();
  o.done = std::move(done);
  push(std::move(o));
  startWrite();
}

// Keeps at most one async_write running, since two at once could mix their bytes on the socket.
// Items of size 0 at the front are completed without touching the socket, but only while nothing
// is being written, as the front item then belongs to that write.
void Transport::startWrite() {
  while (!writing_ && !queue_.empty() && queue_.front().size == 0) {
    Out o = std::move(queue_.front());
    queue_.pop_front();
    complete(std::move(o.done), {});
  }
  if (writing_ || closed_) return;
  // The queue has drained, which is the moment a requested half-close was waiting for.
  if (queue_.empty()) {
    if (shutdown_asked_ && !shutdown_done_) finishShutdown();
    return;
  }
  writing_ = true;
  const Out& f = queue_.front();
  asio::async_write(sock_, asio::buffer(f.data, f.size),
                    asio::bind_executor(strand_, [this, self = shared_from_this()](const boost::system::error_code& ec,
                                                                                   std::size_t) {
                      writing_ = false;
                      // The item leaves the queue before its callback runs, because the callback
                      // may call Write or Close and must find the state consistent. If it starts
                      // the next write itself, the startWrite below sees writing_ set and returns.
                      Out o = std::move(queue_.front());
                      queue_.pop_front();
                      queued_ -= o.size;
                      if (ec || closed_) {
                        // The first error is kept, so later callers learn the original cause.
                        if (!write_failed_) {
                          write_failed_ = true;
                          write_err_ = closed_ ? base::ClosedError() : mapError(ec, "écriture");
                        }
                        if (o.done) o.done(base::Fail(write_err_));
                        failQueue(write_err_);
                        // The failed queue will not drain through startWrite any more, so a
                        // pending CloseWrite gets its answer here.
                        if (shutdown_asked_ && !shutdown_done_) finishShutdown();
                        return;
                      }
                      if (o.done) o.done({});
                      startWrite();
                    }));
}

// With items of 100, 200 and 300 bytes and the first being sent, queued_ drops from 600 to 100.
// Items are taken from the back, so their callbacks are posted newest first.
void Transport::failQueue(const base::Error& e) {
  // The item being written stays until its completion runs: the kernel may still read it.
  std::size_t keep = writing_ ? 1 : 0;
  while (queue_.size() > keep) {
    Out o = std::move(queue_.back());
    queue_.pop_back();
    queued_ -= o.size;
    complete(std::move(o.done), base::Fail(e));
  }
}

// ---- splicing ----

void Transport::SpliceIn(int pipeW, std::size_t max, Moved cb) {
  // Plays the part of complete() for the three-argument callback, but without its test for an
  // empty one: `cb` must be set.
  auto finish = [this, self = shared_from_this()](Moved f, base::Status st, std::size_t n, bool full) {
    asio::post(strand_, [self, f = std::move(f), st = std::move(st), n, full]() mutable { f(std::move(st), n, full); });
  };
  if (closed_) {
    finish(std::move(cb), base::Fail(base::ClosedError()), 0, false);
    return;
  }
  // Most of the time while streaming the bytes are already there: try before waiting.
  ssize_t r = ::splice(sock_.native_handle(), nullptr, pipeW, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  // A result of 0 is the end of the stream. `max` must be above 0, because a splice of zero bytes
  // returns 0 as well.
  if (r >= 0) {
    finish(std::move(cb), {}, static_cast<std::size_t>(r), false);
    return;
  }
  if (errno != EAGAIN && errno != EINTR) {
    finish(std::move(cb), base::Fail(base::SysError(errno, "lecture")), 0, false);
    return;
  }
  // Nothing moved: either the socket has nothing, or the pipe has no slot left. Waiting for
  // the socket in the second case would wake us at once, again and again.
  int avail = 0;
  // At the end of the stream FIONREAD gives 0, so that case goes on to the wait, which ends at
  // once, and the next splice reports it.
  if (::ioctl(sock_.native_handle(), FIONREAD, &avail) == 0 && avail > 0) {
    finish(std::move(cb), {}, 0, true);
    return;
  }
  sock_.async_wait(asio::socket_base::wait_read,
                   asio::bind_executor(strand_, [this, self = shared_from_this(), pipeW, max, cb = std::move(cb)](
                                                    const boost::system::error_code& ec) mutable {
                     if (ec || closed_) {
                       cb(base::Fail(closed_ ? base::ClosedError() : mapError(ec, "lecture")), 0, false);
                       return;
                     }
                     SpliceIn(pipeW, max, std::move(cb));
                   }));
}

void Transport::SpliceOut(int pipeR, std::size_t n, Done cb) {
  if (closed_ || shutdown_asked_) {
    complete(std::move(cb), base::Fail(base::ClosedError()));
    return;
  }
  if (write_failed_) {
    complete(std::move(cb), base::Fail(write_err_));
    return;
  }
  if (writing_ || !queue_.empty()) {
    // Behind what is queued: an empty item runs the splice once the queue reaches it.
    Out o;
    o.done = [this, self = shared_from_this(), pipeR, n, cb = std::move(cb)](base::Status st) mutable {
      if (!st) {
        cb(std::move(st));
        return;
      }
      SpliceOut(pipeR, n, std::move(cb));
    };
    push(std::move(o));
    startWrite();
    return;
  }
  spliceOutStep(pipeR, n, std::move(cb));
}

// The pipe must already hold all `left` bytes, since EAGAIN is taken to mean a full socket.
// writing_ is not set meanwhile, so the caller must not call Write before `cb` runs, or the new
// bytes could land among the spliced ones.
void Transport::spliceOutStep(int pipeR, std::size_t left, Done cb) {
  for (int i = 0; i < 64 && left > 0; ++i) {
    if (closed_) {
      complete(std::move(cb), base::Fail(base::ClosedError()));
      return;
    }
    ssize_t r = ::splice(pipeR, nullptr, sock_.native_handle(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (r > 0) {
      left -= static_cast<std::size_t>(r);
      continue;
    }
    // Nothing is left in the pipe and its write end is closed, so the promised count cannot be
    // reached.
    if (r == 0) {
      complete(std::move(cb), base::Fail("relais : tube vide"));
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      // Part of the bytes may already be gone, so the stream cannot be resumed and later writes
      // must fail too.
      write_failed_ = true;
      write_err_ = base::SysError(errno, "écriture");
      complete(std::move(cb), base::Fail(write_err_));
      return;
    }
    sock_.async_wait(asio::socket_base::wait_write,
                     asio::bind_executor(strand_, [this, self = shared_from_this(), pipeR, left, cb = std::move(cb)](
                                                      const boost::system::error_code& ec) mutable {
                       if (ec || closed_) {
                         cb(base::Fail(closed_ ? base::ClosedError() : mapError(ec, "écriture")));
                         return;
                       }
                       spliceOutStep(pipeR, left, std::move(cb));
                     }));
    return;
  }
  if (left == 0) {
    complete(std::move(cb), {});
    return;
  }
  // A long run of partial moves: let others have their turn, then carry on.
  asio::post(strand_, [this, self = shared_from_this(), pipeR, left, cb = std::move(cb)]() mutable {
    spliceOutStep(pipeR, left, std::move(cb));
  });
}

void Transport::CloseWrite(Done done) {
  if (closed_) {
    complete(std::move(done), base::Fail(base::ClosedError()));
    return;
  }
  // A repeated call succeeds without waiting for the first one, whose own callback still tells
  // when the half-close has happened.
  if (shutdown_asked_) {
    complete(std::move(done), {});
    return;
  }
  shutdown_asked_ = true;
  shutdown_cb_ = std::move(done);
  if (engine_ && !write_failed_) {
    engine_->Shutdown();  // queues close_notify; the peer's own comes through reading
    queueTLSOutput(nullptr);
  }
  // With an empty queue this performs the half-close right away. With a write in progress it does
  // nothing, and the completion of that write leads to it later.
  startWrite();
}

// Runs when the queue is empty or has failed. An earlier write error takes precedence over the
// result of the shutdown itself, so the caller learns that its data did not all go out.
void Transport::finishShutdown() {
  shutdown_done_ = true;
  boost::system::error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_send, ec);
  if (write_failed_) {
    complete(std::move(shutdown_cb_), base::Fail(write_err_));
  } else if (ec) {
    complete(std::move(shutdown_cb_), base::Fail(mapError(ec, "fermeture")));
  } else {
    complete(std::move(shutdown_cb_), {});
  }
}

void Transport::Close() {
  if (closed_) return;
  // Set before the socket is closed, which cancels the pending waits, reads and writes. Their
  // handlers still run later on the strand, so buffers lent to them must live until their
  // callbacks arrive.
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  failQueue(base::ClosedError());
  if (shutdown_cb_) complete(std::move(shutdown_cb_), base::Fail(base::ClosedError()));
}

}  // namespace lv::relayserver
