#include "internal/agent/files.h"

#include "internal/agent/fsys.h"
#include "internal/base/scope.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/base/bigendian.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace lv::agent {

namespace {

using base::Error;
using base::Result;
using base::Status;

// Attempts at a fresh temporary name before giving up (a collision needs the same random
// number for the same name in the same folder).
constexpr int kTempAttempts = 10000;

constexpr const char* kNeedAbsolute = "chemin absolu attendu";

// The longest name a folder entry may have: 255 bytes on Linux's file systems, 255 UTF-16 units
// on Windows', which a name of as many UTF-8 bytes never exceeds.
constexpr std::size_t kMaxNameBytes = 255;

// The hidden name an upload is written under beside `name`: "." + name + "." + number + ".part",
// the name cut (at a character's boundary) where the whole would be too long for the folder, so
// that any name the folder takes can be uploaded.
std::string tempName(std::string_view name, std::uint64_t number) {
  const std::string tail = fmt::format(".{}.part", number);
  const std::size_t room = kMaxNameBytes - 1 - tail.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  return "." + std::string(name) + tail;
}

// Gives a number from 0 to 999999999999 for a temporary name. The generator is per thread, so
// callers need no lock.
std::uint64_t randomNumber() {
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed = static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count());
    try {
      std::random_device rd;
      // Two draws fill the upper and lower 32 bits, and the XOR keeps the clock's contribution.
      seed ^= (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (const std::exception&) {
      // No entropy source: the clock alone still makes collisions unlikely, and a collision
      // only costs another attempt.
    }
    return std::mt19937_64(seed);
  }();
  return gen() % 1000000000000ull;
}


// ---- Sorting of listings: folders first, then by lower-cased name, byte by byte.

// Lower case of the letters a file name is likely to hold: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic capitals. Anything else keeps its case.
char32_t lowerRune(char32_t c) {
  // Ranges are tested in ascending order. Where capitals and small letters alternate, parity tells
  // them apart: capitals are even in 0x100-0x137 and 0x14A-0x177, odd in 0x139-0x148 and
  // 0x179-0x17E.
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  // 0xD7 is the multiplication sign, sitting among the capitals. É shows the usual case: 0xC9 + 32
  // = 0xE9, é.
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c == 0x130) return 'i';
  if (c >= 0x100 && c <= 0x137) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0x139 && c <= 0x148) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return (c % 2 == 0) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

// The name with its letters lowered; bytes that do not start a two-byte sequence (where every
// letter we lower lives) are copied as they are, so invalid UTF-8 survives unchanged.
std::string sortKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(lowerRune(b)));
      continue;
    }
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they are copied as raw bytes,
    // as is a lead byte at the very end of the name.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < name.size()) {
      const auto b2 = static_cast<unsigned char>(name[i + 1]);
      if ((b2 & 0xC0) == 0x80) {
        // É is C3 89: (0x03 << 6) | 0x09 = 0xC9, which is lowered to 0xE9 and written back as C3
        // A9.
        char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (b2 & 0x3F);
        base::AppendRune(out, lowerRune(c));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// Computes each key once rather than in every comparison, then moves the entries back in order.
void sortEntries(std::vector<proto::DirEntry>& entries) {
  std::vector<std::pair<std::string, proto::DirEntry>> keyed;
  keyed.reserve(entries.size());
  // std::move is only a cast here: sortKey has read the name before the pair's constructor takes
  // the entry.
  for (auto& e : entries) keyed.emplace_back(sortKey(e.Name), std::move(e));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.Dir != b.second.Dir) return a.second.Dir;
    if (a.first != b.first) return a.first < b.first;
    // Names that differ only by case share a key. The raw name settles them, so "A" comes before
    // "a" whatever order the folder was read in.
    return a.second.Name < b.second.Name;
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

void putID(std::uint8_t* p, std::uint32_t id) { base::PutU32(p, id); }

// The caller must have checked that p holds at least four bytes.
std::uint32_t getID(std::span<const std::uint8_t> p) {
  return base::GetU32(p.data());
}

std::string alreadyThere(std::string_view name) { return fmt::format("« {} » existe déjà", name); }

}  // namespace

// ---- Plain operations.

std::optional<std::vector<proto::DirEntry>> listRoots(const PathRules& rules) {
  std::vector<std::string> roots = rules.Roots();
  if (roots.empty()) return std::nullopt;
  std::vector<proto::DirEntry> out;
  out.reserve(roots.size());
  for (auto& r : roots) out.push_back(proto::DirEntry{std::move(r), true, 0, 0});
  return out;
}

// Failures are reported in the response's Error, with Entries left unset. An empty path asks for
// the roots.
proto::ListDirResp listDir(std::uint32_t id, std::string_view path, const PathRules& rules) {
  proto::ListDirResp r;
  r.ID = id;
  r.Sep = std::string(rules.Sep());
  if (path.empty()) {
    r.Entries = listRoots(rules);
    return r;
  }
  auto p = rules.Absolute(path);
  if (!p) {
    r.Error = kNeedAbsolute;
    return r;
  }
  // Set before the folder is read, so an unreadable folder still comes back with its path and
  // parent.
  r.Path = *p;
  r.Parent = rules.Parent(*p);
  auto entries = fsys::readDir(*p);
  if (!entries) {
    r.Error = entries.error().Message();
    return r;
  }
  sortEntries(*entries);
  r.Entries = std::move(*entries);
  return r;
}

// Accepts a single path component and returns it trimmed: " a.txt " gives "a.txt", while "a/b" and
// ".." are refused.
base::Result<std::string> safeName(std::string_view name, const PathRules& rules) {
  const std::string_view t = base::TrimSpace(name);
  // The explicit length keeps the final NUL in the set; without it the view would stop before that
  // character.
  constexpr std::string_view kForbidden("/\\:\0", 4);
  const bool bad = t.empty() || t == "." || t == ".." ||
                   t.find_first_of(kForbidden) != std::string_view::npos || rules.Base(t) != t ||
                   rules.Reserved(t);
  if (bad) return base::Failf("nom de fichier invalide : {}", base::Quote(t));
  return std::string(t);
}

// ---- The service.

struct FileService::upload {
  std::mutex fmu;  // orders the file's use between the reading task and closeAll
  // Doubles as the state of the upload: noHandle means it was finished or discarded, and whoever
  // takes fmu must check this before using the file.
  fsys::Handle f = fsys::noHandle();
  std::string tmp;
  std::string final;
  std::int64_t size = 0;
  // Grows only after a successful write and is compared with size at the end.
  std::int64_t written = 0;
  bool overwrite = false;
};

// Both callbacks may be empty; they are tested before each call.
FileService::FileService(proto::Writer& writer, const base::Signal& done, AuditFunc audit,
                         LogFunc logf, const PathRules& rules)
    : writer_(writer), done_(done), audit_(std::move(audit)), logf_(std::move(logf)), rules_(rules) {}

// Tasks capture this, so they have to be joined before the members go away.
FileService::~FileService() { closeAll(); }

bool FileService::stopped() const { return done_.Closed() || stop_.Closed(); }

// A payload that does not decode is dropped without a reply, and so is any message after closeAll
// has begun. Upload messages run directly on the caller's thread, which keeps the chunks in the
// order they arrive.
void FileService::fileMsg(proto::Type type, std::span<const std::uint8_t> payload) {
  if (stop_.Closed()) return;
  switch (static_cast<std::uint8_t>(type)) {
    case static_cast<std::uint8_t>(proto::TypeListDir): {
      auto req = proto::Unmarshal<proto::ListDirReq>(payload);
      if (!req) return;
      // The listing is read here, in order with the other requests; only the sending waits
      // elsewhere, so a busy connection does not hold the reading of the session.
      auto resp = std::make_shared<proto::ListDirResp>(listDir(req->ID, req->Path, rules_));
      spawn([this, resp] {
        auto text = proto::Marshal(*resp);
        if (text && text->size() > proto::kMaxPayload) {
          // The replacement carries the same ID and an error instead of entries, so the viewer
          // still gets an answer to its request.
          proto::ListDirResp tooBig{resp->ID, resp->Path, resp->Parent, resp->Sep, std::nullopt,
                                    "message trop volumineux"};
          text = proto::Marshal(tooBig);
        }
        if (text) (void)writer_.Write(proto::TypeListDirResp, std::string_view(*text));
      });
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeDownload): {
      auto req = proto::Unmarshal<proto::FileReq>(payload);
      if (!req) return;
      spawn([this, id = req->ID, path = std::move(req->Path)] { download(id, path); });
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeFileData): {
      // Four bytes hold the transfer id. A payload of exactly four is a valid, empty chunk.
      if (payload.size() < 4) return;
      uploadChunk(getID(payload), payload.subspan(4));
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeFileEnd): {
      auto req = proto::Unmarshal<proto::FileEnd>(payload);
      if (!req) return;
      uploadEnd(req->ID, req->Error);
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeUploadBegin): {
      auto req = proto::Unmarshal<proto::UploadBegin>(payload);
      if (!req) return;
      uploadBegin(req->ID, req->Dir, req->Name, req->Size, req->Overwrite);
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeMkdir): {
      auto req = proto::Unmarshal<proto::FileReq>(payload);
      if (!req) return;
      mkdir(req->ID, req->Path);
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeCancelDownload): {
      auto req = proto::Unmarshal<proto::FileEnd>(payload);
      if (!req) return;
      cancelDownload(req->ID);
      return;
    }
    default:
      return;
  }
}

void FileService::send(proto::Type type, const proto::FileEnd& end) {
  // A failed send means the connection is going away; the session notices on its own.
  (void)writer_.JSON(type, end);
}

void FileService::download(std::uint32_t id, const std::string& rawPath) {
  auto path = rules_.Absolute(rawPath);
  if (!path) return send(proto::TypeFileEnd, {id, kNeedAbsolute, {}});
  auto h = fsys::openRead(*path);
  if (!h) return send(proto::TypeFileEnd, {id, h.error().Message(), {}});
  auto closer = base::ScopeExit([&] { (void)fsys::close(*h, {}); });
  auto inf = fsys::info(*h, *path);
  if (!inf) return send(proto::TypeFileEnd, {id, inf.error().Message(), {}});
  if (inf->dir) return send(proto::TypeFileEnd, {id, "c'est un dossier", {}});
  // A device or a pipe announces no size and may never end (/dev/zero): the viewer would stop
  // at the size announced while this went on reading until the session ended.
  if (!inf->regular) return send(proto::TypeFileEnd, {id, "ce n'est pas un fichier ordinaire", {}});

  auto cancel = std::make_shared<base::Signal>();
  {
    std::lock_guard lk(mu_);
    downloads_[id] = cancel;
  }
  struct Unregister {
    FileService* self;
    std::uint32_t id;
    const std::shared_ptr<base::Signal>& cancel;
    ~Unregister() {
      std::lock_guard lk(self->mu_);
      auto it = self->downloads_.find(id);
      if (it != self->downloads_.end() && it->second == cancel) self->downloads_.erase(it);
    }
  } unregister{this, id, cancel};

  if (audit_) {
    nlohmann::ordered_json extra;
    extra["path"] = *path;
    extra["size"] = inf->size;
    audit_("file_download", std::move(extra));
  }
  if (!writer_.JSON(proto::TypeFileInfo, proto::FileInfo{id, rules_.Base(*path), inf->size})) return;

  std::vector<std::uint8_t> buf(4 + kFilePiece);
  putID(buf.data(), id);
  // Ends with the file, a failure, the viewer's cancel or the end of the session; a file that
  // never ends (a device) runs until one of the last two.
  for (;;) {
    if (stopped()) return;
    if (cancel->Closed()) return send(proto::TypeFileEnd, {id, "annulé", {}});
    auto n = fsys::readSome(*h, std::span(buf).subspan(4), *path);
    if (!n) return send(proto::TypeFileEnd, {id, n.error().Message(), {}});
    if (*n == 0) return send(proto::TypeFileEnd, {id, {}, {}});
    if (!writer_.Write(proto::TypeFileData, std::span<const std::uint8_t>(buf.data(), 4 + *n))) return;
  }
}

// Only raises the signal: the download loop sends the closing message itself, once the piece in
// hand is done. An unknown id is ignored.
void FileService::cancelDownload(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = downloads_.find(id);
  if (it == downloads_.end()) return;
  it->second->Close();
  downloads_.erase(it);
}

// An empty error means success, and path then names the finished file.
void FileService::uploadResult(std::uint32_t id, const std::string& error, const std::string& path) {
  send(proto::TypeUploadResult, {id, error, path});
}

// Drops the partial file. Taking fmu waits for a chunk being written, and the noHandle test makes
// a second call harmless. The file is closed before removal because some systems refuse to delete
// an open one.
void FileService::discard(upload& up) {
  std::lock_guard lk(up.fmu);
  if (up.f == fsys::noHandle()) return;
  (void)fsys::close(up.f, up.tmp);
  up.f = fsys::noHandle();
  if (auto st = fsys::remove(up.tmp); !st && logf_) logf_("fichiers : " + st.error().Message());
}

// Must be called without up.fmu held, since discard locks it. The table entry goes only if it
// still belongs to this upload, not to a newer one with the same id.
void FileService::failUpload(std::uint32_t id, const std::shared_ptr<upload>& up,
                             const std::string& error) {
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (it != uploads_.end() && it->second == up) uploads_.erase(it);
  }
  discard(*up);
  uploadResult(id, error);
}

void FileService::uploadBegin(std::uint32_t id, std::string_view folder, std::string_view name,
                              std::int64_t size, bool overwrite) {
  auto clean = safeName(name, rules_);
  if (!clean) return uploadResult(id, clean.error().Message());
  auto dir = rules_.Absolute(folder);
  if (!dir) return uploadResult(id, "dossier de destination absolu attendu");
  if (!fsys::isDir(*dir)) return uploadResult(id, "dossier de destination introuvable");
  std::string final = rules_.Join(*dir, *clean);
  if (!overwrite && fsys::exists(final)) return uploadResult(id, alreadyThere(*clean));

  auto up = std::make_shared<upload>();
  up->final = std::move(final);
  up->size = size;
  up->overwrite = overwrite;
  // A hidden name beside the target: the data is never visible under the final name before
  // it is complete, and the final move stays within one file system.
  for (int attempt = 0;; ++attempt) {
    std::string tmp = rules_.Join(*dir, tempName(*clean, randomNumber()));
    bool taken = false;
    auto h = fsys::createNew(tmp, &taken);
    if (h) {
      up->f = *h;
      up->tmp = std::move(tmp);
      break;
    }
    if (!taken || attempt + 1 >= kTempAttempts) return uploadResult(id, h.error().Message());
  }

  std::shared_ptr<upload> old;
  {
    std::lock_guard lk(mu_);
    auto& slot = uploads_[id];
    old = std::move(slot);
    slot = up;
  }
  if (old) discard(*old);
}

// Chunks for an unknown id are ignored, so those still on their way after a failure cause no
// second result.
void FileService::uploadChunk(std::uint32_t id, std::span<const std::uint8_t> data) {
  std::shared_ptr<upload> up;
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    up = it->second;
  }
  std::string err;
  {
    std::lock_guard lk(up->fmu);
    if (up->f == fsys::noHandle()) return;  // discarded meanwhile
    const auto len = static_cast<std::int64_t>(data.size());
    // Compared by subtraction so that no sum can overflow. With size 10 and 8 written, 3 more
    // bytes are refused because 3 > 2.
    if (len > up->size - up->written) {
      err = "taille dépassée";
    } else if (auto st = fsys::writeAll(up->f, data, up->tmp); !st) {
      err = st.error().Message();
    } else {
      up->written += len;
    }
  }
  // Done after fmu is released, because failUpload locks it again through discard.
  if (!err.empty()) failUpload(id, up, err);
}

void FileService::uploadEnd(std::uint32_t id, std::string_view errorText) {
  std::shared_ptr<upload> up;
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    up = std::move(it->second);
    uploads_.erase(it);
  }
  std::string err;
  std::int64_t written = 0;
  {
    std::lock_guard lk(up->fmu);
    if (up->f == fsys::noHandle()) return;
    Status flushed = fsys::flush(up->f, up->tmp);
    if (flushed && errorText.empty()) flushed = fsys::finalMode(up->f, up->tmp, up->final);
    Status closed = fsys::close(up->f, up->tmp);
    up->f = fsys::noHandle();
    written = up->written;
    if (!errorText.empty()) {
      err = std::string(errorText);
    } else if (!flushed) {
      err = flushed.error().Message();
    } else if (!closed) {
      err = closed.error().Message();
    } else if (up->written != up->size) {
      err = fmt::format("fichier incomplet ({}/{} octets)", up->written, up->size);
    } else if (!up->overwrite && fsys::exists(up->final)) {
      err = alreadyThere(rules_.Base(up->final));
    } else {
      bool existed = false;
      if (auto st = fsys::rename(up->tmp, up->final, up->overwrite, &existed); !st) {
        err = existed ? alreadyThere(rules_.Base(up->final)) : st.error().Message();
      }
    }
    if (!err.empty()) {
      if (auto st = fsys::remove(up->tmp); !st && logf_) logf_("fichiers : " + st.error().Message());
    }
  }
  if (!err.empty()) return uploadResult(id, err);
  if (audit_) {
    nlohmann::ordered_json extra;
    extra["path"] = up->final;
    extra["size"] = written;
    audit_("file_upload", std::move(extra));
  }
  uploadResult(id, {}, up->final);
}

// Answers with a FileEnd in both cases: Error on failure, the absolute path on success.
void FileService::mkdir(std::uint32_t id, std::string_view rawPath) {
  proto::FileEnd r{id, {}, {}};
  auto path = rules_.Absolute(rawPath);
  if (!path) {
    r.Error = kNeedAbsolute;
  } else if (auto st = fsys::makeDir(*path); !st) {
    r.Error = st.error().Message();
  } else {
    r.Path = *path;
    if (audit_) {
      nlohmann::ordered_json extra;
      extra["path"] = *path;
      audit_("mkdir", std::move(extra));
    }
  }
  send(proto::TypeFileEnd, r);
}

// ---- Tasks.

void FileService::spawn(std::function<void()> fn) {
  // Finished threads are joined here, so they do not pile up during a long session.
  reapTasks();
  auto body = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard lk(tasksMu_);
    // After closeAll has collected the threads, nothing would join a new one, so the work is
    // dropped.
    if (closed_) return;
    const std::uint64_t key = ++nextTask_;
    try {
      // The thread starts while tasksMu_ is held. However short its work, it cannot report its key
      // before the key is in tasks_.
      tasks_.emplace(key, std::thread([this, key, body] {
                       try {
                         (*body)();
                       } catch (const std::exception& e) {
                         if (logf_) logf_(fmt::format("fichiers : échec inattendu : {}", e.what()));
                       }
                       std::lock_guard l(tasksMu_);
                       // The last thing a task does, so a join on a reported key waits only for
                       // the thread to exit.
                       finished_.push_back(key);
                     }));
      return;
    } catch (const std::system_error& e) {
      if (logf_) logf_(fmt::format("fichiers : tâche impossible : {}", e.what()));
    }
  }
  // No thread to be had: do the work here rather than drop a request the viewer waits for.
  (*body)();
}

void FileService::reapTasks() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(tasksMu_);
    for (auto key : finished_) {
      auto it = tasks_.find(key);
      // closeAll may have taken the thread already while its key was reported afterwards.
      if (it == tasks_.end()) continue;
      ended.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
  }
  // Joined without tasksMu_, which keeps other tasks free to report their end.
  for (auto& t : ended) t.join();
}

void FileService::closeAll() {
  // Comes first, so running downloads see it between pieces and fileMsg takes no more work.
  stop_.Close();
  {
    std::lock_guard lk(mu_);
    for (auto& [id, cancel] : downloads_) cancel->Close();
    downloads_.clear();
    // mu_ is held while discard takes fmu. Other code must keep to that order and never lock mu_
    // while holding an fmu.
    for (auto& [id, up] : uploads_) discard(*up);
    uploads_.clear();
  }
  std::map<std::uint64_t, std::thread> running;
  {
    std::lock_guard lk(tasksMu_);
    closed_ = true;
    // Swapped out so the joins below run without tasksMu_; an ending task needs that lock to
    // report its key, and would otherwise deadlock with the join.
    running.swap(tasks_);
    finished_.clear();
  }
  for (auto& [key, t] : running) {
    if (t.get_id() == std::this_thread::get_id()) {
      // Called from one of our own tasks (through a callback): it cannot wait for itself, so
      // it stays listed for the destructor to join.
      std::lock_guard lk(tasksMu_);
      tasks_.emplace(key, std::move(t));
    } else {
      t.join();
    }
  }
}

}  // namespace lv::agent
