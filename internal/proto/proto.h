// Session messages between a viewer and an agent: the framing (type byte, 4-byte big-endian
// length, payload), the writer shared by every task that sends on one connection, the table of
// message types and the JSON records they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/net/stream.h"

namespace lv::proto {

using base::Result;
using base::Status;

// The type byte of a message. Any byte may arrive; the named ones are the types we speak.
enum class Type : std::uint8_t {};

inline constexpr Type TypeHello{1};            // viewer: Hello, first message
inline constexpr Type TypeWelcome{2};          // agent: Welcome
inline constexpr Type TypeError{3};            // agent: ErrorMsg (a refusal)
inline constexpr Type TypePing{4};             // viewer: empty keep-alive
inline constexpr Type TypePong{5};             // agent: empty, answers TypePing
inline constexpr Type TypeFrame{16};           // agent: frame payload
inline constexpr Type TypeFrameAck{17};        // viewer: empty, one frame shown
inline constexpr Type TypeSettings{18};        // viewer: Settings
inline constexpr Type TypeRefresh{19};         // viewer: empty, asks for a complete frame
inline constexpr Type TypeSelectDisplay{20};   // viewer: SelectDisplay
inline constexpr Type TypeDisplays{21};        // agent: Displays
inline constexpr Type TypeInput{32};           // viewer: Input
inline constexpr Type TypeListDir{48};         // viewer: ListDirReq
inline constexpr Type TypeListDirResp{49};     // agent: ListDirResp
inline constexpr Type TypeDownload{50};        // viewer: FileReq
inline constexpr Type TypeFileInfo{51};        // agent: FileInfo
inline constexpr Type TypeFileData{52};        // both: 4-byte big-endian id, then raw bytes
inline constexpr Type TypeFileEnd{53};         // both: FileEnd
inline constexpr Type TypeUploadBegin{54};     // viewer: UploadBegin
inline constexpr Type TypeUploadResult{55};    // agent: FileEnd
inline constexpr Type TypeMkdir{56};           // viewer: FileReq
inline constexpr Type TypeCancelDownload{57};  // viewer: FileEnd (only id is used)
inline constexpr Type TypeClipboard{64};       // both: Clipboard

// Largest payload either side writes or accepts (the 5 header bytes are not counted). A reader
// checks it before allocating, so a peer cannot make us reserve more than 32 MiB per message.
inline constexpr std::size_t kMaxPayload = 33554432;
inline constexpr std::size_t kHeaderSize = 5;

// ---- Records. Keys are written in member order; "omitted when empty" is per key, noted below.

// viewer → agent, first message of a session.
struct Hello {
  std::int64_t Version = 0;  // "v"
  std::string Client;        // "client"
  std::string Password;      // "password", omitted when empty
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Display {
  std::uint32_t ID = 0;  // "id"
  std::string Name;      // "name"
  std::int64_t X = 0;    // "x", relative to the top-left corner of the virtual screen
  std::int64_t Y = 0;    // "y"
  std::int64_t W = 0;    // "w"
  std::int64_t H = 0;    // "h"
  bool Primary = false;  // "primary"
  friend bool operator==(const Display&, const Display&) = default;
};

struct Displays {
  std::vector<Display> List;  // "list", always an array (possibly empty)
  std::int64_t Current = 0;   // "current": index into List, or -1 for the whole virtual screen
  friend bool operator==(const Displays&, const Displays&) = default;
};

// agent → viewer; every key always written.
struct Welcome {
  std::int64_t Version = 0;  // "v"
  std::string Name;          // "name"
  std::string Hostname;      // "hostname"
  std::string OS;            // "os"
  std::int64_t Width = 0;    // "width"
  std::int64_t Height = 0;   // "height"
  bool AllowInput = false;   // "allow_input"
  bool AllowFiles = false;   // "allow_files"
  bool TextInput = false;    // "text_input"
  bool SAS = false;          // "sas"
  bool Clipboard = false;    // "clipboard"
  proto::Displays Displays;  // "displays"
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct ErrorMsg {
  std::string Code;     // "code"
  std::string Message;  // "message", French
  friend bool operator==(const ErrorMsg&, const ErrorMsg&) = default;
};

struct Settings {
  std::int64_t Quality = 0;  // "quality", 0 = automatic
  std::int64_t FPS = 0;      // "fps"
  // "codecs", omitted when empty: what the viewer decodes besides JPEG ("png"); an agent
  // that knows one of them may send rectangles in it (frame.h).
  std::vector<std::string> Codecs;
  // "pace", omitted when false: the agent also holds each frame back until the frames on their
  // way hold at most a short time of the link, as the acknowledgements measure it.
  bool Pace = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct SelectDisplay {
  std::int64_t Display = 0;  // "display": index, or -1 for the whole virtual screen
  friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
};

// One input event; only "t" is always written, every other key is omitted when empty.
struct Input {
  std::string T;                      // "t": mm, md, mu, wh, kd, ku, text, cad, release
  std::int64_t X = 0;                 // "x"
  std::int64_t Y = 0;                 // "y"
  std::int64_t B = 0;                 // "b"
  std::int64_t DX = 0;                // "dx"
  std::int64_t DY = 0;                // "dy"
  std::string Code;                   // "c"
  std::string Text;                   // "s"
  std::optional<std::int64_t> Locks;  // "l": bit 0 Caps Lock, bit 1 Num Lock; written (even
                                      // as 0) exactly when the sender has a value
  friend bool operator==(const Input&, const Input&) = default;
};

struct Clipboard {
  std::string Text;  // "text"
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

struct ListDirReq {
  std::uint32_t ID = 0;  // "id"
  std::string Path;      // "path"; empty asks for the list of drives
  friend bool operator==(const ListDirReq&, const ListDirReq&) = default;
};

struct DirEntry {
  std::string Name;        // "name"
  bool Dir = false;        // "dir"
  std::int64_t Size = 0;   // "size", bytes
  std::int64_t MTime = 0;  // "mtime", Unix seconds
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct ListDirResp {
  std::uint32_t ID = 0;  // "id"
  std::string Path;      // "path"
  std::string Parent;    // "parent"
  std::string Sep;       // "sep"
  // "entries": null when no list was produced (an error, or no drive found), [] for an empty
  // folder.
  std::optional<std::vector<DirEntry>> Entries;
  std::string Error;  // "error", omitted when empty
  friend bool operator==(const ListDirResp&, const ListDirResp&) = default;
};

struct FileReq {
  std::uint32_t ID = 0;  // "id"
  std::string Path;      // "path"
  friend bool operator==(const FileReq&, const FileReq&) = default;
};

struct FileInfo {
  std::uint32_t ID = 0;   // "id"
  std::string Name;       // "name", without folder
  std::int64_t Size = 0;  // "size"
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct FileEnd {
  std::uint32_t ID = 0;  // "id", always
  std::string Error;     // "error", omitted when empty
  std::string Path;      // "path", omitted when empty
  friend bool operator==(const FileEnd&, const FileEnd&) = default;
};

struct UploadBegin {
  std::uint32_t ID = 0;    // "id"
  std::string Dir;         // "dir": destination folder
  std::string Name;        // "name"
  std::int64_t Size = 0;   // "size": announced size
  bool Overwrite = false;  // "overwrite"
  friend bool operator==(const UploadBegin&, const UploadBegin&) = default;
};

// ---- JSON of the records.

// The record as a JSON value with its keys in declared order and empty optional keys left out.
nlohmann::ordered_json ToJSON(const Hello& r);
nlohmann::ordered_json ToJSON(const Welcome& r);
nlohmann::ordered_json ToJSON(const Displays& r);
nlohmann::ordered_json ToJSON(const Display& r);
nlohmann::ordered_json ToJSON(const ErrorMsg& r);
nlohmann::ordered_json ToJSON(const Settings& r);
nlohmann::ordered_json ToJSON(const SelectDisplay& r);
nlohmann::ordered_json ToJSON(const Input& r);
nlohmann::ordered_json ToJSON(const Clipboard& r);
nlohmann::ordered_json ToJSON(const ListDirReq& r);
nlohmann::ordered_json ToJSON(const ListDirResp& r);
nlohmann::ordered_json ToJSON(const DirEntry& r);
nlohmann::ordered_json ToJSON(const FileReq& r);
nlohmann::ordered_json ToJSON(const FileInfo& r);
nlohmann::ordered_json ToJSON(const FileEnd& r);
nlohmann::ordered_json ToJSON(const UploadBegin& r);

// Fills `out` from a JSON value: unknown keys are ignored, absent or null keys keep the value
// `out` had (zero for a fresh record). A value that is not an object, a key of the wrong JSON
// type or a number out of the field's range gives a "message mal formé" error.
Status FromJSON(const nlohmann::ordered_json& j, Hello& out);
Status FromJSON(const nlohmann::ordered_json& j, Welcome& out);
Status FromJSON(const nlohmann::ordered_json& j, Displays& out);
Status FromJSON(const nlohmann::ordered_json& j, Display& out);
Status FromJSON(const nlohmann::ordered_json& j, ErrorMsg& out);
Status FromJSON(const nlohmann::ordered_json& j, Settings& out);
Status FromJSON(const nlohmann::ordered_json& j, SelectDisplay& out);
Status FromJSON(const nlohmann::ordered_json& j, Input& out);
Status FromJSON(const nlohmann::ordered_json& j, Clipboard& out);
Status FromJSON(const nlohmann::ordered_json& j, ListDirReq& out);
Status FromJSON(const nlohmann::ordered_json& j, ListDirResp& out);
Status FromJSON(const nlohmann::ordered_json& j, DirEntry& out);
Status FromJSON(const nlohmann::ordered_json& j, FileReq& out);
Status FromJSON(const nlohmann::ordered_json& j, FileInfo& out);
Status FromJSON(const nlohmann::ordered_json& j, FileEnd& out);
Status FromJSON(const nlohmann::ordered_json& j, UploadBegin& out);

// Decodes a message payload into `out` as FromJSON would decode the parsed payload, but keeps
// only what the record reads: the value of an unknown key is skipped as it is parsed, so what a
// peer adds costs nothing to hold. JSON nested more than 64 levels deep is malformed.
Status Decode(std::span<const std::uint8_t> payload, Hello& out);
Status Decode(std::span<const std::uint8_t> payload, Welcome& out);
Status Decode(std::span<const std::uint8_t> payload, Displays& out);
Status Decode(std::span<const std::uint8_t> payload, Display& out);
Status Decode(std::span<const std::uint8_t> payload, ErrorMsg& out);
Status Decode(std::span<const std::uint8_t> payload, Settings& out);
Status Decode(std::span<const std::uint8_t> payload, SelectDisplay& out);
Status Decode(std::span<const std::uint8_t> payload, Input& out);
Status Decode(std::span<const std::uint8_t> payload, Clipboard& out);
Status Decode(std::span<const std::uint8_t> payload, ListDirReq& out);
Status Decode(std::span<const std::uint8_t> payload, ListDirResp& out);
Status Decode(std::span<const std::uint8_t> payload, DirEntry& out);
Status Decode(std::span<const std::uint8_t> payload, FileReq& out);
Status Decode(std::span<const std::uint8_t> payload, FileInfo& out);
Status Decode(std::span<const std::uint8_t> payload, FileEnd& out);
Status Decode(std::span<const std::uint8_t> payload, UploadBegin& out);

// Compact JSON text of a JSON value; invalid UTF-8 in strings becomes U+FFFD instead of failing.
// Fails only when the text cannot be produced at all.
Result<std::string> DumpCompact(const nlohmann::ordered_json& j);
// Parses a payload without exceptions: not JSON at all (trailing bytes included), or nested
// more than 64 levels deep, is malformed.
Result<nlohmann::ordered_json> ParsePayload(std::span<const std::uint8_t> payload);

// The compact JSON text of a record, as it travels in a message.
template <typename R>
Result<std::string> Marshal(const R& record) {
  return DumpCompact(ToJSON(record));
}

// Decodes a message payload into a fresh record; a payload that does not decode is malformed.
template <typename R>
Result<R> Unmarshal(std::span<const std::uint8_t> payload) {
  R out{};
  if (auto st = Decode(payload, out); !st) return base::Fail(st.error());
  return out;
}
template <typename R>
Result<R> Unmarshal(std::string_view payload) {
  return Unmarshal<R>(base::AsBytes(payload));
}

// ---- Framing.

// One received message.
struct Message {
  Type type{};
  base::Bytes payload;  // empty for a zero length
};

// Serializes the messages of one connection. Any number of tasks may send through one Writer;
// each message leaves in a single write of the stream under the writer's lock, so the bytes of
// two messages never interleave. The stream must outlive the Writer.
class Writer {
 public:
  explicit Writer(net::Stream& stream) : stream_(stream) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Sends one message. A payload above kMaxPayload fails with "message trop volumineux" and
  // nothing is written; otherwise the stream's write error, if any, is returned.
  Status Write(Type type, std::span<const std::uint8_t> payload);
  Status Write(Type type, std::string_view payload) { return Write(type, base::AsBytes(payload)); }
  // Sends a message without payload.
  Status Write(Type type) { return Write(type, std::span<const std::uint8_t>{}); }

  // Encodes the record as compact JSON and sends it; an encoding failure is returned and
  // nothing is sent.
  template <typename R>
  Status JSON(Type type, const R& record) {
    auto text = Marshal(record);
    if (!text) return base::Fail(text.error());
    return Write(type, std::string_view(*text));
  }

 private:
  std::mutex mu_;
  net::Stream& stream_;
};

// Receives one message. Errors: the stream's end-of-stream error when it ends cleanly before a
// message, an unexpected end of stream when it ends inside one, "message trop volumineux
// (N octets)" when the header announces more than kMaxPayload (nothing more is read: the
// stream is then in the middle of a message and the connection must be dropped).
Result<Message> Read(net::Stream& stream);

// ---- Refusal codes carried by ErrorMsg, with the message that goes with each.

inline constexpr std::string_view CodeUnauthorized = "unauthorized";
inline constexpr std::string_view CodeBusy = "busy";
inline constexpr std::string_view CodeVersion = "version";
inline constexpr std::string_view CodePasswordRequired = "password_required";
inline constexpr std::string_view CodeLocked = "locked";
inline constexpr std::string_view CodeBadPassword = "bad_password";
inline constexpr std::string_view CodeDesktop = "desktop";
inline constexpr std::string_view CodeFilesDisabled = "files_disabled";

// `fingerprint` is the viewer key's identifier.
ErrorMsg ErrUnauthorized(std::string_view fingerprint);
ErrorMsg ErrBusy();
ErrorMsg ErrVersion();
ErrorMsg ErrPasswordRequired();
// `remaining` is the lockout time left, already written as a duration ("4m32s").
ErrorMsg ErrLocked(std::string_view remaining);
ErrorMsg ErrBadPassword();
// The desktop could not be opened; `cause` is the cause's message.
ErrorMsg ErrDesktopUnavailable(std::string_view cause);
// The first capture failed; `cause` is the cause's message.
ErrorMsg ErrCaptureFailed(std::string_view cause);
ErrorMsg ErrFilesDisabled();

}  // namespace lv::proto
