// The file service of a session: listings, downloads streamed in pieces, uploads through a
// hidden temporary file renamed into place at the end, and folder creation. Requests arrive
// on the session's reading task through fileMsg; every reply repeats the viewer's identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/pathrules.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/proto/proto.h"

namespace lv::agent {

// Largest piece of file data in one download message (after the 4-byte identifier).
inline constexpr std::size_t kFilePiece = 131072;

// The rules of the system the agent runs on (Windows paths on Windows, POSIX elsewhere).
const PathRules& NativePathRules();

// The answer to a listing request. The empty path lists the roots; any other path must be
// absolute. Never fails: a problem is reported in the reply's `error`.
proto::ListDirResp listDir(std::uint32_t id, std::string_view path,
                           const PathRules& rules = NativePathRules());
// The roots as folder entries; nullopt when there is none.
std::optional<std::vector<proto::DirEntry>> listRoots(const PathRules& rules = NativePathRules());
// An upload name that stays inside its folder: white space trimmed, no separator, colon,
// zero byte or dot name, no device name. Error: "nom de fichier invalide : "name"".
base::Result<std::string> safeName(std::string_view name,
                                   const PathRules& rules = NativePathRules());

// One session's transfers. The session builds one after admission, hands it every file
// message from its reading task, and calls closeAll on its way out (the destructor does too).
//
// Downloads and listing replies run on tasks of their own; closeAll stops them and waits for
// them, so nothing started here outlives the object. A task blocked in a write on the
// connection returns only when the write does: close the connection (or let its write
// deadline pass) before calling closeAll.
class FileService {
 public:
  // Called after a download is opened, an upload is completed and a folder is created, with
  // the event name ("file_download", "file_upload", "mkdir") and its own keys ("path", and
  // "size" for transfers); the session adds who and from where.
  using AuditFunc = std::function<void(const std::string& event, nlohmann::ordered_json extra)>;
  // Receives a line for the agent's log (failures that no reply reports).
  using LogFunc = std::function<void(const std::string& line)>;

  // `writer` and `done` (given when the session ends) must outlive the service, and so must
  // `rules`.
  FileService(proto::Writer& writer, const base::Signal& done, AuditFunc audit, LogFunc logf,
              const PathRules& rules = NativePathRules());
  ~FileService();
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // Dispatches one file message (types 48, 50, 52–57; others are ignored). A JSON payload
  // that does not decode is ignored. Messages arriving after closeAll are ignored.
  void fileMsg(proto::Type type, std::span<const std::uint8_t> payload);

  // Streams a file as FileInfo, data pieces and FileEnd; runs on the calling thread until the
  // end of the file, a failure, a cancellation or the end of the session.
  void download(std::uint32_t id, const std::string& path);
  // Stops a running download, which then answers "annulé".
  void cancelDownload(std::uint32_t id);
  // Starts an upload; a refusal is answered at once with an upload result carrying the error.
  void uploadBegin(std::uint32_t id, std::string_view folder, std::string_view name,
                   std::int64_t size, bool overwrite);
  // Appends data to an upload; unknown identifiers are ignored.
  void uploadChunk(std::uint32_t id, std::span<const std::uint8_t> data);
  // Finishes an upload (or abandons it when `errorText` is not empty) and answers its result.
  void uploadEnd(std::uint32_t id, std::string_view errorText);
  // Creates one folder (its parent must exist) and answers with a FileEnd.
  void mkdir(std::uint32_t id, std::string_view path);

  // Cancels every download, discards every upload (temporary files deleted), then waits for
  // the service's tasks. Sends nothing. Safe to call more than once.
  void closeAll();

 private:
  struct upload;

  // Runs `fn` on a task of its own, tracked until it ends.
  void spawn(std::function<void()> fn);
  void reapTasks();
  void send(proto::Type type, const proto::FileEnd& end);
  void uploadResult(std::uint32_t id, const std::string& error, const std::string& path = {});
  // Removes the upload from the map if it is still there, discards it and answers `error`.
  void failUpload(std::uint32_t id, const std::shared_ptr<upload>& up, const std::string& error);
  void discard(upload& up);
  bool stopped() const;

  proto::Writer& writer_;
  const base::Signal& done_;
  AuditFunc audit_;
  LogFunc logf_;
  const PathRules& rules_;

  // Guards both maps; never held during file input or output or while sending, except by
  // closeAll, which closes and deletes files under it.
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<base::Signal>> downloads_;
  std::map<std::uint32_t, std::shared_ptr<upload>> uploads_;

  // Given by closeAll: tasks end at their next look, like at the end of the session.
  base::Signal stop_;

  std::mutex tasksMu_;
  std::uint64_t nextTask_ = 0;
  std::map<std::uint64_t, std::thread> tasks_;
  std::vector<std::uint64_t> finished_;
  bool closed_ = false;
};

}  // namespace lv::agent
