// One accepted connection of the relay as an asynchronous byte stream: plain TCP, or TLS run
// by OpenSSL over memory buffers so that the relay decides when bytes move and a thousand idle
// registrations cost no thread and almost no memory.
//
// Every method must be called on the transport's strand, and every callback runs there.
// A callback is never called from inside the call that started the operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "internal/base/error.h"
#include "internal/net/tlsengine.h"

namespace lv::relayserver {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using Done = std::function<void(base::Status)>;

  // Takes the socket and, for TLS, the SSL object in server mode (owned from now on).
  Transport(asio::ip::tcp::socket sock, Strand strand, ssl_st* ssl);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Strand& strand() const { return strand_; }
  const std::string& Remote() const { return remote_; }
  bool TLS() const { return tls_; }

  // Runs the TLS server handshake; succeeds at once for plain TCP.
  void Handshake(Done cb);
  // Appends at least one byte to `*buf` without letting it grow past `limit` (which must be
  // above buf->size()). Fails with base::EofError() at the end of the stream. `*buf` belongs to
  // the transport until `cb` runs. `bulk` reads straight into the buffer (forwarding); without it
  // an idle connection holds no read buffer at all.
  void ReadSome(std::vector<std::uint8_t>* buf, std::size_t limit, bool bulk, Done cb);
  // Queues bytes for sending; `done` (may be empty) runs once they have been handed to the
  // kernel, or with the error that stopped them. With `copy` false, TLS aside, the caller keeps
  // `data` alive until `done` runs.
  void Write(std::span<const std::uint8_t> data, bool copy, Done done);
  // Bytes queued and not yet sent.
  std::size_t Queued() const { return queued_; }

  // Plain TCP only, for forwarding without copying through our memory: moves at most `max`
  // bytes from the socket into the pipe whose write end is `pipeW`. `cb` gets the bytes moved
  // (0 and !full: end of stream) and whether the pipe had no slot left although bytes wait
  // (pipes count pages, not bytes, so this can happen before `max` is reached): then the
  // caller must drain the pipe before asking again.
  using Moved = std::function<void(base::Status, std::size_t n, bool full)>;
  void SpliceIn(int pipeW, std::size_t max, Moved cb);
  // Plain TCP only: moves exactly `n` bytes from the pipe whose read end is `pipeR` to the
  // socket, after whatever Write queued before.
  void SpliceOut(int pipeR, std::size_t n, Done cb);
  // Ends the sending direction once the queue is sent: close_notify for TLS, then a TCP
  // half-close. Reading goes on. `done` may be empty.
  void CloseWrite(Done done);
  // Closes at once; operations in progress end with base::ClosedError().
  void Close();
  bool Closed() const { return closed_; }

 private:
  struct Out {
    std::vector<std::uint8_t> own;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Done done;
  };

  // Posts `cb(st)` to the strand.
  void complete(Done cb, base::Status st);
  void handshakeStep(Done cb);
  void tlsRead(std::vector<std::uint8_t>* buf, std::size_t limit, Done cb);
  void plainRead(std::vector<std::uint8_t>* buf, std::size_t limit, bool bulk, Done cb);
  // Waits until the socket has bytes, then feeds what it has to the TLS engine.
  void feedTLS(Done cb);
  // Queues whatever the TLS engine produced for the peer.
  void queueTLSOutput(Done done);
  // TLS asked for, but its engine could not be set up (out of memory).
  bool tlsMissing() const { return tls_ && !engine_; }
  void push(Out out);
  void startWrite();
  void spliceOutStep(int pipeR, std::size_t left, Done cb);
  void failQueue(const base::Error& e);
  void finishShutdown();

  asio::ip::tcp::socket sock_;
  Strand strand_;
  bool tls_ = false;
  std::optional<net::TLSEngine> engine_;  // with tls_, unless its buffers could not be allocated
  std::string remote_;

  std::deque<Out> queue_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool write_failed_ = false;
  base::Error write_err_;
  bool shutdown_asked_ = false;
  bool shutdown_done_ = false;
  Done shutdown_cb_;
  bool closed_ = false;
  int handshake_rounds_ = 0;
};

base::Error mapError(const boost::system::error_code& ec, std::string_view what);

}  // namespace lv::relayserver
