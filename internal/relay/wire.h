// Control messages exchanged with a relay before a connection becomes a raw stream:
// a 2-byte big-endian length, then one compact JSON object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/stream.h"

namespace lv::relay {

// The longest control message a reader accepts.
inline constexpr std::size_t kMaxCtrl = 4096;

// One control message. On the wire the keys come in this order and every one but "op" is
// left out when empty or zero.
struct ctrl {
  std::string Op;     // "op"
  std::string Key;    // "key": the relay's access key
  std::string Pub;    // "pub": an agent's public key, base64
  std::string Eph;    // "eph": the relay's ephemeral key, base64
  std::string Nonce;  // "nonce": challenge bytes, base64
  std::string MAC;    // "mac": registration proof, base64
  std::string ID;     // "id": a machine identifier
  std::string Token;  // "token": pairs a waiting viewer with an agent's data connection
  std::string From;   // "from": the viewer's origin as the relay sees it
  std::string Msg;    // "msg": the relay's explanation of a refusal
  int V = 0;          // "v": protocol version of a request
  std::vector<std::string> IDs;  // "ids": machine identifiers

  friend bool operator==(const ctrl&, const ctrl&) = default;
};

// The compact JSON of a message.
std::string encodeCtrl(const ctrl& m);
// Reads a message's JSON; unknown keys are ignored and missing ones stay empty.
base::Result<ctrl> decodeCtrl(std::string_view json);

// Sends one message, length and body in a single write.
base::Status writeCtrl(net::Stream& s, const ctrl& m);
// Receives one message; a length above kMaxCtrl fails before the body is read.
base::Result<ctrl> readCtrl(net::Stream& s);

}  // namespace lv::relay
