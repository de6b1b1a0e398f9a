// Install codes: one line of text that carries an operator's relays, the viewer keys allowed to
// connect and an optional owner name from the viewer to a new agent ("LVT1-" + base64url JSON).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/relay/endpoint.h"
#include "internal/secure/identity.h"

namespace lv::installcode {

// What a code carries once decoded.
struct Contents {
  std::vector<relay::Endpoint> Relays;
  std::vector<secure::Key> Viewers;
  std::string Owner;  // cleaned by CleanOwner
};

// Builds the code for these relays (in order, with their pins and access keys), these viewer
// public keys and this owner name (cleaned first).
base::Result<std::string> Encode(const std::vector<relay::Endpoint>& relays,
                                 const std::vector<secure::Key>& viewers, std::string_view owner);

// Reads a code as pasted by a person: line breaks, spaces, quotes and guillemets anywhere are
// ignored and the prefix may be in any case.
base::Result<Contents> Decode(std::string_view text);

// One line, single spaces, no control characters, at most 80 code points.
std::string CleanOwner(std::string_view text);

// Compact JSON as our encoder writes it: "<", ">" and "&" (and the line and paragraph
// separators U+2028, U+2029) become \u escapes so the text can sit in any HTML or chat safely.
std::string EscapeJSONForHTML(std::string_view json);

}  // namespace lv::installcode
