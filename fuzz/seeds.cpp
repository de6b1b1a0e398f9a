// Writes the valid inputs of the seed corpora, each produced by the encoder the system itself
// uses, into <corpus folder>/<target>/: lv_fuzz_seeds fuzz/corpus. Names start with "valid-";
// the hand-made malformed inputs beside them are left alone.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/agent/config.h"
#include "internal/agent/encoder.h"
#include "internal/installcode/installcode.h"
#include "internal/platform/platform.h"
#include "internal/proto/proto.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/wire.h"
#include "internal/secure/channel_impl.h"
#include "internal/secure/identity.h"
#include "internal/secure/identity_internal.h"
#include "internal/secure/noise.h"
#include "internal/viewer/store.h"

namespace {

namespace fs = std::filesystem;
using lv::base::Bytes;

// Set once by main before the first seed function runs; put and identitySeeds build their paths
// from it, so calling either earlier would write relative to the current folder.
fs::path root;
// Counts successful calls of put, not distinct files: a target and name used twice would overwrite
// the first file and still count two.
int written = 0;

// Writes one seed as <root>/<target>/valid-<name>, creating the folder if needed and replacing a
// file of that name from an earlier run. A seed that is renamed or dropped here leaves its old
// file behind, because nothing removes it.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / ("valid-" + name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and makes the write do nothing, so a file
  // that cannot be opened is caught here too. Seeds already written stay on disk when the program
  // ends.
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
  ++written;
}
// A one-byte selector in front of the rest.
std::string sel(std::uint8_t s, std::string_view rest) { return std::string(1, static_cast<char>(s)) + std::string(rest); }

// Unwraps a result or ends the program with the error's message, so a failed encoding never
// becomes a seed. The result is taken by value, which lets the value be moved out, move-only types
// included.
template <typename T>
T must(lv::base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Derives a key pair from a small number alone, so every run gives the same keys and two calls
// with the same seed give the same identity. The keys are predictable and fit only for test data.
lv::secure::Keypair pair(std::uint8_t seed) {
  lv::secure::Key priv{};
  // The cast keeps the low eight bits: seed 1 gives 31, 32, 33 and so on, while seed 9 starts at
  // 279 - 256 = 23.
  for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return lv::secure::Keypair{priv, must(lv::secure::noise::PublicFromPrivate(priv))};
}

void protoSeeds() {
  namespace p = lv::proto;
  p::Display d{1, "Écran 1", 0, 0, 1920, 1080, true};
  p::Displays ds{{d, p::Display{2, "DP-2", 1920, -200, 1280, 1024, false}}, -1};
  // The number in each pair becomes the first byte of the file. 7 and 10 appear twice to cover two
  // shapes of the same message: a key and a wheel input, then a listing with entries and one with
  // no list but an error text.
  const std::vector<std::pair<int, std::string>> records = {
      {0, must(p::Marshal(p::Hello{1, "lumivantor-viewer 1.0", "motdepasse"}))},
      {1, must(p::Marshal(p::Welcome{1, "bureau", "pc-01", "linux/amd64", 1920, 1080, true, true, true, false, true, ds}))},
      {2, must(p::Marshal(ds))},
      {3, must(p::Marshal(d))},
      {4, must(p::Marshal(p::ErrLocked("4m32s")))},
      {5, must(p::Marshal(p::Settings{80, 25}))},
      {6, must(p::Marshal(p::SelectDisplay{-1}))},
      {7, must(p::Marshal(p::Input{"kd", 0, 0, 0, 0, 0, "KeyA", "", 3}))},
      {7, must(p::Marshal(p::Input{"wh", 10, 20, 0, 0, -120, "", "", std::nullopt}))},
      {8, must(p::Marshal(p::Clipboard{"presse-papiers <&> \u00e9"}))},
      {9, must(p::Marshal(p::ListDirReq{7, "/home"}))},
      {10, must(p::Marshal(p::ListDirResp{7, "/home", "/", "/", std::vector<p::DirEntry>{{"a.txt", false, 12, 1700000000}, {"d", true, 0, 0}}, ""}))},
      {10, must(p::Marshal(p::ListDirResp{8, "C:\\x", "C:\\", "\\", std::nullopt, "accès refusé"}))},
      {11, must(p::Marshal(p::DirEntry{"b", true, 0, 5}))},
      {12, must(p::Marshal(p::FileReq{9, "/etc/hostname"}))},
      {13, must(p::Marshal(p::FileInfo{9, "hostname", 6}))},
      {14, must(p::Marshal(p::FileEnd{9, "", "/tmp/x"}))},
      {15, must(p::Marshal(p::UploadBegin{10, "/tmp", "x.bin", 4096, true}))},
  };
  int i = 0;
  // Files are numbered by position, not by selector: the wheel input is record-8 with selector 7,
  // and the clipboard is record-9 with selector 8. Inserting a record in the middle therefore
  // renames all those after it.
  for (const auto& [type, text] : records) put("proto_records", "record-" + std::to_string(i++), sel(static_cast<std::uint8_t>(type), text));

  // A few framed messages as a writer sends them.
  struct Sink final : lv::net::Stream {
    Bytes out;
    lv::base::Result<std::size_t> Read(std::span<std::uint8_t>) override { return lv::base::Fail(lv::base::EofError()); }
    // Takes everything and reports the full size, so the writer never meets a short or failed
    // write; that is why its results can be ignored below.
    lv::base::Result<std::size_t> Write(std::span<const std::uint8_t> d) override {
      out.insert(out.end(), d.begin(), d.end());
      return d.size();
    }
    lv::base::Status Close() override { return {}; }
    std::string RemoteAddr() const override { return ""; }
    lv::base::Status SetDeadline(lv::base::TimePoint) override { return {}; }
    lv::base::Status SetReadDeadline(lv::base::TimePoint) override { return {}; }
    lv::base::Status SetWriteDeadline(lv::base::TimePoint) override { return {}; }
  } sink;
  p::Writer w(sink);
  (void)w.JSON(p::TypeHello, p::Hello{1, "test", ""});
  (void)w.Write(p::TypePing);
  (void)w.JSON(p::TypeSettings, p::Settings{0, 30});
  const std::uint8_t data[] = {0, 0, 0, 9, 'd', 'a', 't', 'a'};
  (void)w.Write(p::TypeFileData, data);
  // Two control bytes come before the same captured frames in both stream files; only those bytes
  // differ. 0x10 and 0x11 lie just above the record selectors, which end at 15. The strings are
  // built with a count because a zero byte in a plain literal would end it.
  put("proto_records", "stream", std::string(1, '\x10') + std::string(1, '\x00') + std::string(lv::base::AsText(sink.out)));
  put("proto_records", "stream-chunked", std::string(1, '\x11') + std::string(1, '\x03') + std::string(lv::base::AsText(sink.out)));
}

void relaySeeds() {
  lv::relay::ctrl reg;
  reg.Op = "register";
  reg.Key = "clé-d-accès";
  reg.Pub = lv::secure::EncodeKey(pair(1).Public);
  reg.V = 1;
  lv::relay::ctrl chal;
  chal.Op = "challenge";
  chal.Eph = lv::secure::EncodeKey(pair(2).Public);
  chal.Nonce = "AAECAwQFBgcICQoLDA0ODw==";
  lv::relay::ctrl pres;
  pres.Op = "presence";
  pres.IDs = {"ABCD-EFGH-JKLM-NPQR", "WXYZ-2345-6789-ABCD"};
  lv::relay::ctrl refused;
  refused.Op = "error";
  refused.Msg = "clé d'accès refusée";
  int i = 0;
  for (const auto* m : {&reg, &chal, &pres, &refused}) {
    const std::string text = lv::relay::encodeCtrl(*m);
    // The length goes first as two bytes, high byte first: 300 bytes of text would give 0x01 0x2C.
    // It counts bytes, so an accented letter in UTF-8 counts as two, and a text above 65535 bytes
    // would not fit.
    std::string framed = {static_cast<char>(text.size() >> 8), static_cast<char>(text.size())};
    put("relay_ctrl", "json-" + std::to_string(i), text);
    // The counter moves only here, after both files are written, so json-N and framed-N hold the
    // same message.
    put("relay_ctrl", "framed-" + std::to_string(i++), std::string(1, '\0') + framed + text);
  }
}

// Three shapes: all fields filled, only the address, and an IPv6 address with a non-ASCII last
// field. The endpoint, install code and configuration seeds share this list, and installcodeSeeds
// picks entries by index, so a change of order changes its files.
std::vector<lv::relay::Endpoint> endpoints() {
  return {lv::relay::Endpoint{"relais.exemple.fr:443", "sha256/" + std::string(64, 'a'), "k3y"},
          lv::relay::Endpoint{"tcp://127.0.0.1:21116", "", ""},
          lv::relay::Endpoint{"tls://[::1]:8443", "", "clé"}};
}

void endpointSeeds() {
  int i = 0;
  for (const auto& e : endpoints()) {
    put("endpoint", "uri-" + std::to_string(i), e.URI());
    put("endpoint", "json-" + std::to_string(i++), lv::relay::EndpointToJSON(e).dump());
  }
  // Written by hand, since the spaces around the address are the point of this seed.
  put("endpoint", "spaces", "  relais:1?pin=sha256/00&key=x  ");
}

void installcodeSeeds() {
  const auto eps = endpoints();
  put("installcode", "one", must(lv::installcode::Encode({eps[0]}, {pair(1).Public}, "Atelier Dupont")));
  put("installcode", "many", must(lv::installcode::Encode(eps, {pair(1).Public, pair(2).Public}, "")));
  std::string pasted = must(lv::installcode::Encode({eps[1]}, {pair(3).Public}, "« Cabinet »  médical"));
  // Breaks the code after its 20th byte with a line feed and two spaces, as a mail or chat window
  // might. insert throws if the code is shorter than 20 bytes.
  pasted.insert(20, "\n  ");
  put("installcode", "pasted", "« " + pasted + " »");
}

void identitySeeds() {
  const auto kp = pair(4);
  put("keyfile", "keyfile", lv::secure::keyFileText(kp));
  put("keyfile", "key", lv::secure::EncodeKey(kp.Public));
  put("keyfile", "id", lv::secure::Fingerprint(kp.Public));
  std::string lower = lv::secure::Fingerprint(kp.Public);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  put("keyfile", "id-lower", lower);

  // WriteAuthorizedKeys writes to a path, so its text goes through a scratch folder under the
  // corpus root and is read back. An exit before remove_all leaves that folder behind.
  const std::string dir = (root / ".seeds-tmp").string();
  const std::string path = dir + "/authorized_keys";
  if (!lv::secure::WriteAuthorizedKeys(path, {{pair(5).Public, "poste de Marie"}, {pair(6).Public, ""}, {pair(7).Public, "portable (bureau)"}})) std::exit(1);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  put("authorized_keys", "three", text);
  // Built by hand around an encoded key to get CRLF line ends, a comment line, an empty line, and
  // a label with a tab and a trailing space.
  put("authorized_keys", "crlf-comments", "# commentaire\r\n\r\n" + lv::secure::EncodeKey(pair(8).Public) + "  à\tdroite \r\n");
  fs::remove_all(dir);
}

void noiseSeeds() {
  // Message 1 as an initiator sends it, for a responder.
  lv::secure::noise::HandshakeState::Config cfg;
  cfg.initiator = true;
  // Both sides must use the same prologue: Noise mixes it into the handshake hash, and a mismatch
  // makes authentication fail. The same cfg serves both roles, so initiator and responder also
  // share one static key pair.
  cfg.prologue = lv::base::AsBytes(lv::secure::kPrologue);
  cfg.s = pair(9);
  auto init = must(lv::secure::noise::HandshakeState::Create(cfg));
  Bytes msg;
  if (!init.WriteMessage({}, msg)) std::exit(1);
  put("noise_handshake", "msg1", sel(0, lv::base::AsText(msg)));
  cfg.initiator = false;
  auto resp = must(lv::secure::noise::HandshakeState::Create(cfg));
  Bytes payload, msg2;
  // The responder has to read message 1 before it can write message 2; the short-circuit keeps
  // that order and skips the write if the read fails.
  if (!resp.ReadMessage(msg, payload) || !resp.WriteMessage({}, msg2)) std::exit(1);
  put("noise_handshake", "msg2", sel(1, lv::base::AsText(msg2)));
  // Honest runs: three payload lengths and bytes, then which message to alter and where.
  put("noise_handshake", "honest", sel(3, std::string("\x03" "abc" "\x00" "\x05" "hello" "\x00" "\x00\x00", 14)));
  // The explicit length of 6 matters: without it the string would stop at the first zero byte and
  // be empty. Here the three payloads are empty, and the last three bytes choose the alteration.
  put("noise_handshake", "honest-flip2", sel(3, std::string("\x00\x00\x00\x01\x00\x21", 6)));
  put("noise_handshake", "honest-flip3", sel(3, std::string("\x01" "x" "\x01" "y" "\x01" "z" "\x02\x00\x40", 9)));
}

void channelSeeds() {
  // Selector, read chunk, read sizes; then flip flag, flip position and the plaintexts.
  put("channel_segments", "raw-short", std::string("\x00\x00\x00\x00\x10", 5) + std::string(16, '\x55'));
  put("channel_segments", "plain-small", std::string("\x01\x00\x02\x00\x00\x00" "\x00\x05" "hello" "\x01\x00" "big", 16));
  put("channel_segments", "plain-large", std::string("\x01\x07\x03\x00\x00\x00" "\xda\x0f" "0123456789" "\x00\x00", 18));
  // The literal is split before "abcdef" because a hex escape swallows every hex digit after it,
  // letters a to f included. The length is 6 + 2 + 6 = 14 bytes.
  put("channel_segments", "flipped", std::string("\x01\x00\x01\x03\x00\x09" "\x02\x03" "abcdef", 14));
}

void configSeeds() {
  lv::agent::Config a;
  a.Name = "Poste accueil";
  a.Relays = endpoints();
  a.Listen = ":21118";
  a.DisableFiles = true;
  a.Quality = 70;
  a.FPS = 15;
  put("agent_config", "full", lv::agent::EncodeConfig(a));
  put("agent_config", "empty", lv::agent::EncodeConfig(lv::agent::Config{}));
  lv::agent::Config b;
  // Assigns an empty list explicitly, unlike the default configuration just above, where Relays is
  // left untouched.
  b.Relays = std::vector<lv::relay::Endpoint>{};
  put("agent_config", "no-relays", lv::agent::EncodeConfig(b));

  lv::viewer::Config v;
  v.Relays = endpoints();
  lv::viewer::Machine m;
  m.Name = "Serveur <fichiers>";
  m.ID = lv::secure::Fingerprint(pair(10).Public);
  m.Group = "Clients/Dupont";
  m.Tags = {"compta", "urgent"};
  m.Notes = "Notes & remarques";
  m.Favorite = true;
  m.Direct = "192.168.1.20:21118";
  // Comes from the same pair as the identifier above, so key and fingerprint agree; change both
  // together.
  m.Key = lv::secure::EncodeKey(pair(10).Public);
  m.Screens = 2;
  m.Added = 1700000000;
  v.Machines = {m};
  v.Recent = {lv::viewer::Recent{lv::secure::Fingerprint(pair(11).Public), "pc", "pc-11", "windows/amd64", 1700000100}};
  v.Owner = "Atelier";
  put("viewer_config", "full", lv::viewer::EncodeConfig(v));
  put("viewer_config", "empty", lv::viewer::EncodeConfig(lv::viewer::Config{}));

  // Import bodies: an export's shape, with entries new, repeated and broken.
  nlohmann::ordered_json machines = nlohmann::ordered_json::array();
  machines.push_back(lv::viewer::ToJSON(m));
  lv::viewer::Machine lower = m;
  lower.ID = "abcd-efgh";  // not an identifier: reported as a problem
  machines.push_back(lv::viewer::ToJSON(lower));
  // Keeps the identifier of the first entry, which makes it the repeated one, with a blank name, a
  // tag to tidy up and a tag the first entry already has.
  lv::viewer::Machine again = m;
  again.Tags = {" #Nouveau ", "compta"};
  again.Name = "  ";
  machines.push_back(lv::viewer::ToJSON(again));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["exported"] = "2024-01-01T10:00:00+01:00";
  body["format"] = "lumivantor-carnet/1";
  body["machines"] = machines;
  put("viewer_import", "export", body.dump(2));
  put("viewer_import", "null-items", R"({"machines":[null,{"id":")" + lv::secure::Fingerprint(pair(12).Public) + R"(","direct":"hôte:1"}]})");
}

void frameSeeds() {
  for (int k = 0; k < 3; ++k) {
    const int w = 16 + 40 * k, h = 12 + 30 * k;
    lv::platform::Image img;
    img.Resize(w, h);
    // Fills the image with a repeating pattern that differs per frame, as the step is 3, 4 or 5
    // modulo 256. The sizes are 16x12, 56x42 and 96x72.
    for (std::size_t i = 0; i < img.Pix.size(); ++i) img.Pix[i] = static_cast<std::uint8_t>(i * (k + 3));
    lv::agent::encoder enc;
    enc.load(img);
    auto payload = must(enc.encode(60 + 10 * k, true));
    // must only rules out an error; a successful call can still carry no payload, which has to be
    // tested before it is dereferenced.
    if (!payload) std::exit(1);
    put("frame_payload", "frame-" + std::to_string(k), sel(0, lv::base::AsText(*payload)));
  }
  put("frame_payload", "encode-small", sel(1, std::string("\x07\x05\x32" "RGBAx", 8)));
  put("frame_payload", "encode-wide", sel(1, std::string("\x5f\x01\x00" "\xff\x00", 5)));
}

void pathSeeds() {
  const std::vector<std::pair<int, std::string>> paths = {
      {0, "/home/marie/../marie/./Documents//rapport.pdf"},
      {0, "relative/path"},
      {2, "/tmp/x.txt"},
      {1, "C:\\Users\\Marie\\..\\Public\\"},
      {1, "c:/windows/system32/drivers/etc/hosts"},
      {1, "\\\\serveur\\partage\\dossier\\..\\f.txt"},
      {7, "D:\\sauvegardes\\CON.txt"},
      {1, "\\\\?\\C:\\x"},
  };
  int i = 0;
  // The number goes in as the first byte and the rest is the raw path. The list mixes dot
  // segments, doubled and trailing separators, relative paths, drive letters and network shares.
  for (const auto& [s, p] : paths) put("pathrules", "path-" + std::to_string(i++), sel(static_cast<std::uint8_t>(s), p));
}

// A request with our placeholders: "@H" host:port, "@C" the cookie's value, "@O" the origin.
std::string request(std::string_view method, std::string_view target, std::string_view headers, std::string_view body) {
  // Each header passed in must end with its own CRLF, because only the blank line that closes the
  // header block is added below.
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: @H\r\n" + std::string(headers);
  // The length is taken before the placeholders are replaced, so a body must not contain "@H",
  // "@C" or "@O", or the announced size would no longer match.
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

void httpSeeds() {
  // What a request that changes state needs to get past the guard; the plain GETs send the cookie
  // alone.
  const std::string in = "Cookie: lumivantor_ui=@C\r\nOrigin: @O\r\n";
  put("viewer_http", "state", request("GET", "/api/state", "Cookie: lumivantor_ui=@C\r\n", ""));
  put("viewer_http", "save", request("POST", "/api/machines", in + "Content-Type: application/json\r\n",
                                     R"({"id":"ABCD-EFGH-JKLM-NPQR","name":"x","tags":["a"],"direct":"h:1"})"));
  put("viewer_http", "delete", request("DELETE", "/api/machines?id=ABCD-EFGH-JKLM-NPQR", in, ""));
  put("viewer_http", "bulk", request("POST", "/api/machines/bulk", in, R"({"ids":["ABCD-EFGH-JKLM-NPQR"],"op":"group","value":"Clients"})"));
  // Spelled out because request() can only announce a Content-Length. The first chunk is 0xe = 14
  // bytes, {"machines":[], the second is the closing brace, and the zero chunk ends the body.
  put("viewer_http", "import-chunked",
      "POST /api/machines/import HTTP/1.1\r\nHost: @H\r\nCookie: a=b; lumivantor_ui=\"@C\"\r\nOrigin: @O\r\n"
      "Transfer-Encoding: chunked\r\n\r\ne\r\n{\"machines\":[]\r\n1\r\n}\r\n0\r\n\r\n");
  put("viewer_http", "relay", request("POST", "/api/relays", in, R"({"uri":"relais:443?key=abc&pin="})"));
  put("viewer_http", "relay-delete", request("DELETE", "/api/relays?addr=relais%3A443", in, ""));
  put("viewer_http", "install-code", request("POST", "/api/install-code", in + "Expect: 100-continue\r\n", R"({"owner":"Marie"})"));
  put("viewer_http", "rename", request("POST", "/api/groups/rename", in, R"({"from":"A/B","to":"C"})"));
  put("viewer_http", "delete-recent", request("DELETE", "/api/recent?id=ABCD-EFGH-JKLM-NPQR", in, ""));
  put("viewer_http", "export", request("GET", "/api/export", "Cookie: lumivantor_ui=@C\r\n", ""));
  put("viewer_http", "not-found", request("PUT", "/nowhere", in, "x"));
  // Also spelled out, as request() always writes the right Host.
  put("viewer_http", "bad-host", "GET /api/state HTTP/1.1\r\nHost: evil.example:80\r\nCookie: lumivantor_ui=@C\r\n\r\n");
  put("viewer_http", "link-used", request("GET", "/?t=0123", "", ""));
  // Host and cookie are right and only the origin is foreign, so the refusal can come from the
  // Origin check alone.
  put("viewer_http", "cross-origin",
      request("POST", "/api/machines/bulk", "Cookie: lumivantor_ui=@C\r\nOrigin: http://evil.example\r\n", "{}"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lv_fuzz_seeds <corpus folder>\n");
    return 2;
  }
  // Has to come before the calls below; these do not depend on each other, so their order is free.
  // Any failure in them exits with 1, which leaves 2 for wrong usage.
  root = argv[1];
  protoSeeds();
  relaySeeds();
  endpointSeeds();
  installcodeSeeds();
  identitySeeds();
  noiseSeeds();
  channelSeeds();
  configSeeds();
  frameSeeds();
  pathSeeds();
  httpSeeds();
  std::printf("%d seeds written\n", written);
  return 0;
}
