// One HTTP connection of the local interface as its handlers see it: the socket, what has been
// read of the current request, and the writers that add the guard's headers. Used by the server
// (server.cpp), the file endpoints (files.cpp) and the WebSocket bridge (bridge.cpp) only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/sync.h"
#include "internal/viewer/api.h"

namespace lv::viewer::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bodies are bounded by each route, not by the parser. (Boost 1.74's parser compares a length
// with an unset limit as if the limit were below every length, so "no limit" is the largest
// value rather than an empty one.)
inline constexpr std::uint64_t kNoBodyLimit = UINT64_MAX;

// An upload may run for as long as it needs, but never stands still longer than this.
inline constexpr std::chrono::seconds kUploadIdle{30};

struct conn {
  explicit conn(base::Context parent) : ctx(base::Context::WithCancel(parent)) {}

  asio::io_context ioc;  // this connection's own: its socket and, after an upgrade, the WebSocket
  std::optional<tcp::socket> sock;
  beast::flat_buffer buf;
  // The current request: its header is read, its body is not (yet).
  std::optional<http::request_parser<http::empty_body>> hp;
  Request req;
  // Cancelled when the connection ends or the server stops.
  base::Context ctx;
  bool keepAlive = true;
  // The guard's headers, on every reply once the Host has been accepted.
  Headers guard;

  // The client waits for "100 Continue" before sending its body.
  bool expectContinue = false;

  // When the current request began (the wait for its header included).
  base::TimePoint started;
  // Cuts the connection off when the clock reaches the time given, unless called again first
  // (base::kNoDeadline: no limit). Set by the server for the connection's whole life.
  std::function<void(base::TimePoint)> setDeadline;

  // Sends "100 Continue" once, when the client asked for it and its body is about to be read.
  bool sendContinue();
  // Writes one complete reply (the guard's headers added); false when the connection broke.
  bool write(const Reply& r);
  // Reads the rest of the current request's body, at most `limit` bytes, into req.body
  // (req.bodyCut when there was more: the connection then closes after the reply).
  bool readBody(std::size_t limit);
};

}  // namespace lv::viewer::web

namespace lv::viewer {
class UI;
namespace web {
// The streamed routes and the WebSocket, which use the connection directly.
void serveDownload(UI& ui, conn& c, const std::string& sid);
void serveUpload(UI& ui, conn& c, const std::string& sid);
// Takes the connection over for the WebSocket's whole life.
void serveWS(UI& ui, conn& c, const std::string& sid);
}  // namespace web
}  // namespace lv::viewer
