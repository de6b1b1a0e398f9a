#include "internal/agent/files.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/tempdir_test.h"
#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/proto/proto.h"

namespace lv::proto {
// Failures show the records as they travel.
template <typename R>
void printRecord(const R& r, std::ostream* os) {
  auto text = Marshal(r);
  *os << (text ? *text : "<" + text.error().Message() + ">");
}
void PrintTo(const FileEnd& r, std::ostream* os) { printRecord(r, os); }
void PrintTo(const FileInfo& r, std::ostream* os) { printRecord(r, os); }
void PrintTo(const DirEntry& r, std::ostream* os) { printRecord(r, os); }
void PrintTo(const ListDirResp& r, std::ostream* os) { printRecord(r, os); }
}  // namespace lv::proto

namespace lv::agent {
namespace {

using namespace std::string_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Names in a folder, hidden ones included.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void setMTime(const std::string& path, std::int64_t seconds, bool link = false) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

struct Audit {
  std::string event;
  nlohmann::ordered_json extra;
};

// A file service writing on one end of a socket pair; the test reads the other end as the
// viewer would.
class Harness {
 public:
  explicit Harness(const PathRules& rules = NativePathRules()) {
    auto pair = net::SocketPair();
    EXPECT_TRUE(pair.has_value());
    agentSide_ = std::move(pair->first);
    viewerSide_ = std::move(pair->second);
    // A bound on every read, so a missing reply fails the test instead of hanging it.
    (void)viewerSide_->SetReadDeadline(base::Clock::now() + std::chrono::seconds(60));
    writer_ = std::make_unique<proto::Writer>(*agentSide_);
    svc_ = std::make_unique<FileService>(
        *writer_, done,
        [this](const std::string& event, nlohmann::ordered_json extra) {
          std::lock_guard lk(mu_);
          audits_.push_back({event, std::move(extra)});
        },
        [](const std::string&) {}, rules);
  }
  ~Harness() {
    done.Close();
    (void)agentSide_->Close();  // a task blocked in a write returns
    svc_.reset();
  }

  FileService& svc() { return *svc_; }

  template <typename R>
  void msg(proto::Type t, const R& record) {
    auto text = proto::Marshal(record);
    ASSERT_TRUE(text.has_value());
    svc_->fileMsg(t, base::AsBytes(*text));
  }
  void chunk(std::uint32_t id, std::string_view data) {
    std::string p = {static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                     static_cast<char>(id >> 8), static_cast<char>(id)};
    p += data;
    svc_->fileMsg(proto::TypeFileData, base::AsBytes(p));
  }

  proto::Message next() {
    auto m = proto::Read(*viewerSide_);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
    if (!m) return {};
    return std::move(*m);
  }
  template <typename R>
  R next(proto::Type want) {
    proto::Message m = next();
    EXPECT_EQ(static_cast<int>(m.type), static_cast<int>(want));
    auto r = proto::Unmarshal<R>(m.payload);
    EXPECT_TRUE(r.has_value()) << base::AsText(m.payload);
    return r ? *r : R{};
  }
  // Asserts that nothing was sent before this point: a folder creation is answered on the
  // calling thread, so its reply must be the very next message.
  void expectNothingPending(const std::string& scratch) {
    const std::string probe = scratch + "/probe-" + std::to_string(++probes_);
    svc_->mkdir(424242, probe);
    auto r = next<proto::FileEnd>(proto::TypeFileEnd);
    EXPECT_EQ(r.ID, 424242u);
    EXPECT_EQ(r.Path, probe);
    std::filesystem::remove(probe);
    std::lock_guard lk(mu_);
    if (!audits_.empty() && audits_.back().event == "mkdir") audits_.pop_back();
  }

  std::vector<Audit> audits() {
    std::lock_guard lk(mu_);
    return audits_;
  }

  net::Stream& viewer() { return *viewerSide_; }
  net::Stream& agent() { return *agentSide_; }

  base::Signal done;

 private:
  net::StreamPtr agentSide_, viewerSide_;
  std::unique_ptr<proto::Writer> writer_;
  std::mutex mu_;
  std::vector<Audit> audits_;
  std::unique_ptr<FileService> svc_;
  int probes_ = 0;
};

// ---- Listings

TEST(FileListing, DescribesAndSortsAFolder) {
  TempDir tmp;
  const std::string d = tmp.path();
  ASSERT_EQ(::mkdir((d + "/b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/Zeta").c_str(), 0755), 0);
  WriteFile(d + "/B.txt", "12345");
  WriteFile(d + "/a.txt", "");
  WriteFile(d + "/c.TXT", "xy");
  WriteFile(d + "/Étude.txt", "1");
  WriteFile(d + "/élan.txt", "1");
  ASSERT_EQ(::symlink((d + "/b").c_str(), (d + "/link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (d + "/broken").c_str()), 0);
  setMTime(d + "/B.txt", 1600000000);
  setMTime(d + "/b", 1500000000);
  setMTime(d + "/broken", 1400000000, true);

  Harness h;
  h.msg(proto::TypeListDir, proto::ListDirReq{31, d + "//./"});
  auto r = h.next<proto::ListDirResp>(proto::TypeListDirResp);
  EXPECT_EQ(r.ID, 31u);
  EXPECT_EQ(r.Path, d);
  EXPECT_EQ(r.Parent, std::filesystem::path(d).parent_path().string());
  EXPECT_EQ(r.Sep, "/");
  EXPECT_EQ(r.Error, "");
  ASSERT_TRUE(r.Entries.has_value());

  std::vector<std::string> names;
  for (const auto& e : *r.Entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "link-to-dir", "Zeta", "a.txt", "B.txt", "broken",
                                             "c.TXT", "élan.txt", "Étude.txt"}));
  auto find = [&](const std::string& n) {
    return *std::find_if(r.Entries->begin(), r.Entries->end(), [&](auto& e) { return e.Name == n; });
  };
  EXPECT_EQ(find("B.txt"), (proto::DirEntry{"B.txt", false, 5, 1600000000}));
  EXPECT_EQ(find("a.txt"), (proto::DirEntry{"a.txt", false, 0, find("a.txt").MTime}));
  EXPECT_GT(find("a.txt").MTime, 1600000000);
  EXPECT_TRUE(find("b").Dir);
  EXPECT_EQ(find("b").MTime, 1500000000);
  // A link describes itself (its own size and time) but is a folder when its target is.
  EXPECT_TRUE(find("link-to-dir").Dir);
  EXPECT_EQ(find("broken"), (proto::DirEntry{"broken", false, 7, 1400000000}));
}

struct ListErrorCase {
  std::string name;
  std::string path;
  std::string wantPath;
  std::string wantError;
};

TEST(FileListing, ReportsErrorsWithoutEntries) {
  TempDir tmp;
  WriteFile(tmp.file("plain"), "x");
  const std::vector<ListErrorCase> cases = {
      {"missing", tmp.file("missing"), tmp.file("missing"),
       "lecture du dossier " + tmp.file("missing") + " : No such file or directory"},
      {"file", tmp.file("plain"), tmp.file("plain"),
       "lecture du dossier " + tmp.file("plain") + " : Not a directory"},
      {"relative", "Users", "", "chemin absolu attendu"},
      {"backslashes", "C:\\Users", "", "chemin absolu attendu"},
      {"zero byte", "/tmp\0/x"s, "", "chemin absolu attendu"},
  };
  Harness h;
  std::uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.msg(proto::TypeListDir, proto::ListDirReq{++id, c.path});
    proto::Message m = h.next();
    EXPECT_EQ(static_cast<int>(m.type), 49);
    // The entries key is written, as null.
    EXPECT_NE(base::AsText(m.payload).find("\"entries\":null"), std::string_view::npos)
        << base::AsText(m.payload);
    auto r = proto::Unmarshal<proto::ListDirResp>(m.payload);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ID, id);
    EXPECT_EQ(r->Path, c.wantPath);
    EXPECT_EQ(r->Error, c.wantError);
    EXPECT_FALSE(r->Entries.has_value());
  }
}

TEST(FileListing, EmptyPathListsTheRoot) {
  Harness h;
  h.msg(proto::TypeListDir, proto::ListDirReq{5, ""});
  auto r = h.next<proto::ListDirResp>(proto::TypeListDirResp);
  EXPECT_EQ(r, (proto::ListDirResp{5, "", "", "/", std::vector<proto::DirEntry>{{"/", true, 0, 0}}, ""}));
}

TEST(FileListing, WindowsRulesDrivesAndPaths) {
  const WindowsPathRules two([](const std::string& root) { return root == "C:\\" || root == "D:\\"; });
  auto roots = listDir(1, "", two);
  EXPECT_EQ(roots, (proto::ListDirResp{1, "", "", "\\",
                                       std::vector<proto::DirEntry>{{"C:\\", true, 0, 0}, {"D:\\", true, 0, 0}},
                                       ""}));

  const WindowsPathRules none([](const std::string&) { return false; });
  auto empty = listDir(2, "", none);
  EXPECT_FALSE(empty.Entries.has_value());
  EXPECT_EQ(empty.Error, "");
  auto text = proto::Marshal(empty);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"id":2,"path":"","parent":"","sep":"\\","entries":null})");

  EXPECT_EQ(listDir(3, "Users", two).Error, "chemin absolu attendu");
  // These folders do not exist on this machine: the reply still names them.
  auto users = listDir(4, "c:/Users/", two);
  EXPECT_EQ(users.Path, "c:\\Users");
  EXPECT_EQ(users.Parent, "c:\\");
  auto root = listDir(5, "C:\\", two);
  EXPECT_EQ(root.Path, "C:\\");
  EXPECT_EQ(root.Parent, "");
}

// ---- Downloads

std::vector<std::size_t> receiveDownload(Harness& h, std::uint32_t id, std::string& data,
                                         proto::FileEnd& end) {
  std::vector<std::size_t> pieces;
  for (int i = 0; i < 100000; ++i) {
    proto::Message m = h.next();
    if (m.type == proto::TypeFileData) {
      EXPECT_GE(m.payload.size(), 4u);
      if (m.payload.size() < 4) break;
      std::uint32_t got = (std::uint32_t{m.payload[0]} << 24) | (std::uint32_t{m.payload[1]} << 16) |
                          (std::uint32_t{m.payload[2]} << 8) | m.payload[3];
      EXPECT_EQ(got, id);
      pieces.push_back(m.payload.size() - 4);
      data.append(base::AsText(m.payload).substr(4));
      continue;
    }
    EXPECT_EQ(static_cast<int>(m.type), 53) << base::AsText(m.payload);
    auto r = proto::Unmarshal<proto::FileEnd>(m.payload);
    EXPECT_TRUE(r.has_value());
    if (r) end = *r;
    break;
  }
  return pieces;
}

struct DownloadCase {
  std::size_t size;
  std::vector<std::size_t> pieces;
};

TEST(FileDownload, SendsInfoPiecesAndEnd) {
  const std::vector<DownloadCase> cases = {
      {300000, {131072, 131072, 37856}},
      {131072, {131072}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir tmp;
    const std::string content = randomBytes(c.size, 7);
    WriteFile(tmp.file("data.bin"), content);
    Harness h;
    h.msg(proto::TypeDownload, proto::FileReq{77, tmp.path() + "/./data.bin"});

    proto::Message first = h.next();
    EXPECT_EQ(static_cast<int>(first.type), 51);
    EXPECT_EQ(base::AsText(first.payload),
              R"({"id":77,"name":"data.bin","size":)" + std::to_string(c.size) + "}");
    std::string data;
    proto::FileEnd end;
    auto pieces = receiveDownload(h, 77, data, end);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_TRUE(data == content);
    EXPECT_EQ(end, (proto::FileEnd{77, "", ""}));

    auto audits = h.audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].event, "file_download");
    EXPECT_EQ(audits[0].extra.dump(),
              R"({"path":")" + tmp.file("data.bin") + R"(","size":)" + std::to_string(c.size) + "}");
  }
}

TEST(FileDownload, RefusalsAreOneFileEnd) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo(tmp.file("pipe").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Neither ends by itself nor has a size to announce.
      {"/dev/zero", "ce n'est pas un fichier ordinaire"},
      {tmp.file("pipe"), "ce n'est pas un fichier ordinaire"},
      {"data.bin", "chemin absolu attendu"},
      {tmp.file("missing"), "ouverture de " + tmp.file("missing") + " : No such file or directory"},
      {tmp.path(), "c'est un dossier"},
      {tmp.path() + "/\0/etc/passwd"s, "chemin absolu attendu"},
  };
  Harness h;
  std::uint32_t id = 0;
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    h.svc().download(++id, path);
    EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeFileEnd), (proto::FileEnd{id, want, ""}));
  }
  h.expectNothingPending(tmp.path());
  EXPECT_TRUE(h.audits().empty());
}

// Large enough that the download is still sending (its writes wait for the reader) when the
// test acts on it.
constexpr std::size_t kBigFile = 16u << 20;

TEST(FileDownload, CancelEndsWithAnnule) {
  TempDir tmp;
  WriteFile(tmp.file("big.bin"), std::string(kBigFile, 'z'));
  Harness h;
  h.msg(proto::TypeDownload, proto::FileReq{9, tmp.file("big.bin")});
  auto info = h.next<proto::FileInfo>(proto::TypeFileInfo);
  EXPECT_EQ(info, (proto::FileInfo{9, "big.bin", static_cast<std::int64_t>(kBigFile)}));

  // An unknown identifier changes nothing.
  h.msg(proto::TypeCancelDownload, proto::FileEnd{10, "", ""});
  h.msg(proto::TypeCancelDownload, proto::FileEnd{9, "", ""});

  std::string data;
  proto::FileEnd end;
  receiveDownload(h, 9, data, end);
  EXPECT_EQ(end, (proto::FileEnd{9, "annulé", ""}));
  EXPECT_LT(data.size(), kBigFile);
  EXPECT_EQ(data, std::string(data.size(), 'z'));
}

TEST(FileDownload, SessionEndStopsWithoutAWord) {
  for (bool viaDone : {true, false}) {
    SCOPED_TRACE(viaDone ? "done" : "closeAll");
    TempDir tmp;
    WriteFile(tmp.file("big.bin"), std::string(kBigFile, 'q'));
    Harness h;
    h.msg(proto::TypeDownload, proto::FileReq{3, tmp.file("big.bin")});
    auto info = h.next<proto::FileInfo>(proto::TypeFileInfo);
    EXPECT_EQ(info.ID, 3u);

    // Drain what the agent sends until its side closes.
    std::vector<int> types;
    std::size_t bytes = 0;
    std::thread reader([&] {
      for (int i = 0; i < 1000; ++i) {
        auto m = proto::Read(h.viewer());
        if (!m) return;
        types.push_back(static_cast<int>(m->type));
        bytes += m->payload.size();
      }
    });
    if (viaDone) h.done.Close();
    h.svc().closeAll();  // returns only once the download task has ended
    (void)h.agent().CloseWrite();
    reader.join();
    for (int t : types) EXPECT_EQ(t, 52);
    EXPECT_LT(bytes, kBigFile);
  }
}

// ---- Uploads

struct UploadCase {
  std::string name;  // as the viewer sends it
  std::size_t size;
};

TEST(FileUpload, StoresTheFileUnderItsTrimmedName) {
  // The longest names a folder takes (255 bytes) too: the hidden name beside them is cut to fit,
  // and never inside a character.
  std::string accents;
  for (int i = 0; i < 127; ++i) accents += "\u00e9";
  const std::vector<UploadCase> cases = {{" report.txt ", 300000}, {"empty", 0}, {"..a", 10},
                                         {std::string(255, 'n'), 10}, {std::string(236, 'n'), 10},
                                         {accents + "a", 10}, {"a" + accents, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string stored = std::string(base::TrimSpace(c.name));
    const std::string content = randomBytes(c.size, 3);
    Harness h;
    h.msg(proto::TypeUploadBegin,
          proto::UploadBegin{12, tmp.path() + "/", c.name, static_cast<std::int64_t>(c.size), false});
    // Until the end, the data lives only in a hidden file beside the target.
    auto during = namesIn(tmp.path());
    ASSERT_EQ(during.size(), 1u);
    const std::string part = *during.begin();
    // "." + the name, or as much of it as fits, + "." + a number + ".part".
    ASSERT_TRUE(part.size() <= 255 && part.starts_with(".") && part.ends_with(".part")) << part;
    const std::string kept = part.substr(1, part.rfind('.', part.size() - 6) - 1);
    EXPECT_TRUE(stored.starts_with(kept) && (kept == stored || part.size() > 240)) << part;
    EXPECT_TRUE(kept == stored || (static_cast<unsigned char>(stored[kept.size()]) & 0xC0) != 0x80)
        << "cut inside a character: " << part;
    EXPECT_EQ(testing::PermissionBits(tmp.file(part)), 0600u);

    for (std::size_t off = 0; off < c.size; off += kFilePiece) {
      h.chunk(12, std::string_view(content).substr(off, kFilePiece));
    }
    EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{part});
    h.msg(proto::TypeFileEnd, proto::FileEnd{12, "", ""});

    proto::Message m = h.next();
    EXPECT_EQ(static_cast<int>(m.type), 55);
    EXPECT_EQ(base::AsText(m.payload), R"({"id":12,"path":")" + tmp.file(stored) + R"("})");
    EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{stored});
    EXPECT_TRUE(ReadFile(tmp.file(stored)) == content);

    auto audits = h.audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].event, "file_upload");
    EXPECT_EQ(audits[0].extra.dump(),
              R"({"path":")" + tmp.file(stored) + R"(","size":)" + std::to_string(c.size) + "}");
  }
}

struct RefusalCase {
  std::string folder;
  std::string name;
  std::string want;
};

TEST(FileUpload, RefusesBadNamesAndFolders) {
  TempDir tmp;
  WriteFile(tmp.file("plain"), "x");
  const std::string s = tmp.path();
  const std::vector<RefusalCase> cases = {
      {s, "..", R"(nom de fichier invalide : "..")"},
      {s, " .. ", R"(nom de fichier invalide : "..")"},
      {s, ".", R"(nom de fichier invalide : ".")"},
      {s, "", R"(nom de fichier invalide : "")"},
      {s, "   ", R"(nom de fichier invalide : "")"},
      {s, "a/b", R"(nom de fichier invalide : "a/b")"},
      {s, "../../etc/passwd", R"(nom de fichier invalide : "../../etc/passwd")"},
      {s, "..\\..\\evil", R"(nom de fichier invalide : "..\\..\\evil")"},
      {s, "c:evil", R"(nom de fichier invalide : "c:evil")"},
      {s, "a\0b"s, R"(nom de fichier invalide : "a\x00b")"},
      {"relative/dir", "ok.txt", "dossier de destination absolu attendu"},
      {s + "/\0x"s, "ok.txt", "dossier de destination absolu attendu"},
      {s + "/missing", "ok.txt", "dossier de destination introuvable"},
      {s + "/plain", "ok.txt", "dossier de destination introuvable"},
      {s, "plain", "« plain » existe déjà"},
  };
  Harness h;
  std::uint32_t id = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.msg(proto::TypeUploadBegin, proto::UploadBegin{++id, c.folder, c.name, 1, false});
    EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeUploadResult), (proto::FileEnd{id, c.want, ""}));
    // Nothing is kept: data for the refused upload is ignored.
    h.chunk(id, "x");
    h.msg(proto::TypeFileEnd, proto::FileEnd{id, "", ""});
    h.expectNothingPending(s);
  }
  EXPECT_EQ(namesIn(s), std::set<std::string>{"plain"});
  EXPECT_EQ(ReadFile(tmp.file("plain")), "x");
}

TEST(FileUpload, ExistingTargetWithAndWithoutOverwrite) {
  TempDir tmp;
  WriteFile(tmp.file("doc.txt"), "old");
  Harness h;

  h.svc().uploadBegin(1, tmp.path(), "doc.txt", 3, false);
  EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeUploadResult), (proto::FileEnd{1, "« doc.txt » existe déjà", ""}));
  EXPECT_EQ(ReadFile(tmp.file("doc.txt")), "old");

  h.svc().uploadBegin(2, tmp.path(), "doc.txt", 3, true);
  h.chunk(2, "new");
  h.svc().uploadEnd(2, "");
  EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeUploadResult), (proto::FileEnd{2, "", tmp.file("doc.txt")}));
  EXPECT_EQ(ReadFile(tmp.file("doc.txt")), "new");
  EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"doc.txt"});
}

// The file in place has the permissions a replaced file had (its rwx bits) or, new, those of
// the umask; only while it is written is it private.
TEST(FileUpload, TakesTheModeOfWhatItReplacesOrOfTheUmask) {
  struct ModeCase {
    int existing;  // the replaced file's mode, -1 for none
    mode_t umask;
    unsigned want;
  };
  const std::vector<ModeCase> cases = {
      {-1, 022, 0644}, {-1, 027, 0640}, {0755, 022, 0755}, {0600, 022, 0600}, {04755, 022, 0755},
  };
  std::uint32_t id = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("replaced {:o}, umask {:o}", c.existing, c.umask));
    TempDir tmp;
    const std::string target = tmp.file("script.sh");
    if (c.existing >= 0) {
      WriteFile(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    const mode_t was = ::umask(c.umask);
    Harness h;
    h.svc().uploadBegin(++id, tmp.path(), "script.sh", 3, true);
    h.chunk(id, "new");
    h.svc().uploadEnd(id, "");
    EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeUploadResult), (proto::FileEnd{id, "", target}));
    ::umask(was);
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(testing::PermissionBits(target), c.want);
  }
}

TEST(FileUpload, TargetAppearingDuringTheUploadIsNotReplaced) {
  TempDir tmp;
  Harness h;
  h.svc().uploadBegin(4, tmp.path(), "race.txt", 4, false);
  h.chunk(4, "mine");
  WriteFile(tmp.file("race.txt"), "theirs");
  h.svc().uploadEnd(4, "");
  EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeUploadResult), (proto::FileEnd{4, "« race.txt » existe déjà", ""}));
  EXPECT_EQ(ReadFile(tmp.file("race.txt")), "theirs");
  EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"race.txt"});
  EXPECT_TRUE(h.audits().empty());
}

struct SizeCase {
  std::string name;
  std::vector<std::string> chunks;
  std::string viewerError;  // sent with the end
  std::string want;
};

TEST(FileUpload, SizeMismatchAndAbandonLeaveNothing) {
  const std::vector<SizeCase> cases = {
      {"one byte too many", {"12345", "678901"}, "", "taille dépassée"},
      {"one byte short", {"123456789"}, "", "fichier incomplet (9/10 octets)"},
      {"nothing sent", {}, "", "fichier incomplet (0/10 octets)"},
      {"abandoned by the viewer", {"12345"}, "annulé", "annulé"},
      {"abandoned when complete", {"1234567890"}, "fichier source tronqué", "fichier source tronqué"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Harness h;
    h.msg(proto::TypeUploadBegin, proto::UploadBegin{8, tmp.path(), "f.bin", 10, false});
    for (const auto& ch : c.chunks) h.chunk(8, ch);
    h.msg(proto::TypeFileEnd, proto::FileEnd{8, c.viewerError, ""});
    EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeUploadResult), (proto::FileEnd{8, c.want, ""}));
    // One answer only: the end that follows a failed chunk is ignored.
    h.expectNothingPending(tmp.path());
    EXPECT_TRUE(namesIn(tmp.path()).empty());
    EXPECT_TRUE(h.audits().empty());
  }
}

TEST(FileUpload, UnknownIdentifiersAndShortDataAreIgnored) {
  TempDir tmp;
  Harness h;
  h.svc().uploadBegin(1, tmp.path(), "keep.txt", 2, false);
  h.chunk(99, "zz");
  h.msg(proto::TypeFileEnd, proto::FileEnd{99, "", ""});
  const std::uint8_t shortData[3] = {0, 0, 0};
  h.svc().fileMsg(proto::TypeFileData, shortData);
  h.svc().fileMsg(proto::TypeUploadBegin, base::AsBytes("{not json"));
  h.svc().fileMsg(proto::TypeListDir, base::AsBytes("[1,2]"));
  h.svc().fileMsg(proto::Type{200}, base::AsBytes("{}"));
  h.expectNothingPending(tmp.path());

  // The real upload was left alone by all of that.
  h.chunk(1, "ok");
  h.svc().uploadEnd(1, "");
  EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeUploadResult), (proto::FileEnd{1, "", tmp.file("keep.txt")}));
  EXPECT_EQ(ReadFile(tmp.file("keep.txt")), "ok");
}

TEST(FileUpload, SameIdentifierReplacesTheEarlierUpload) {
  TempDir tmp;
  Harness h;
  h.svc().uploadBegin(6, tmp.path(), "first.txt", 5, false);
  h.chunk(6, "abc");
  h.svc().uploadBegin(6, tmp.path(), "second.txt", 2, false);
  auto names = namesIn(tmp.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with(".second.txt.")) << *names.begin();
  h.chunk(6, "hi");
  h.svc().uploadEnd(6, "");
  EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeUploadResult), (proto::FileEnd{6, "", tmp.file("second.txt")}));
  EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"second.txt"});
}

TEST(FileUpload, SessionEndDuringAnUploadLeavesNothing) {
  TempDir tmp;
  Harness h;
  h.msg(proto::TypeUploadBegin, proto::UploadBegin{1, tmp.path(), "a.bin", 300000, false});
  h.msg(proto::TypeUploadBegin, proto::UploadBegin{2, tmp.path(), "b.bin", 300000, true});
  h.chunk(1, randomBytes(kFilePiece, 1));
  h.chunk(2, randomBytes(1000, 2));
  EXPECT_EQ(namesIn(tmp.path()).size(), 2u);

  h.svc().closeAll();
  EXPECT_TRUE(namesIn(tmp.path()).empty());
  // The session is over: whatever still arrives is ignored.
  h.chunk(1, "more");
  h.msg(proto::TypeFileEnd, proto::FileEnd{1, "", ""});
  h.msg(proto::TypeUploadBegin, proto::UploadBegin{3, tmp.path(), "c.bin", 0, false});
  h.msg(proto::TypeMkdir, proto::FileReq{4, tmp.file("d")});
  EXPECT_TRUE(namesIn(tmp.path()).empty());
  (void)h.agent().CloseWrite();
  auto m = proto::Read(h.viewer());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(base::ErrorKind::eof)) << m.error().Message();
}

// ---- Names

TEST(SafeName, TrimsAndRefuses) {
  const PosixPathRules posix;
  const WindowsPathRules windows([](const std::string&) { return false; });
  struct Case {
    std::string in;
    std::string posix;    // stored name, or the error
    std::string windows;
  };
  const std::vector<Case> cases = {
      {" report.txt ", "report.txt", "report.txt"},
      {"\tnotes\n", "notes", "notes"},
      {"...", "...", "..."},
      {"CON", "CON", R"(nom de fichier invalide : "CON")"},
      {"nul.txt", "nul.txt", R"(nom de fichier invalide : "nul.txt")"},
      {"a\\b", R"(nom de fichier invalide : "a\\b")", R"(nom de fichier invalide : "a\\b")"},
      {"x:y", R"(nom de fichier invalide : "x:y")", R"(nom de fichier invalide : "x:y")"},
      {"/", R"(nom de fichier invalide : "/")", R"(nom de fichier invalide : "/")"},
      {"\0"s, R"(nom de fichier invalide : "\x00")", R"(nom de fichier invalide : "\x00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = safeName(c.in, posix);
    EXPECT_EQ(p ? *p : p.error().Message(), c.posix);
    auto w = safeName(c.in, windows);
    EXPECT_EQ(w ? *w : w.error().Message(), c.windows);
  }
}

// ---- Folders

TEST(FileMkdir, CreatesOneFolderOrSaysWhy) {
  TempDir tmp;
  const std::string s = tmp.path();
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Harness h;

  h.msg(proto::TypeMkdir, proto::FileReq{1, s + "//new/./"});
  EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeFileEnd), (proto::FileEnd{1, "", s + "/new"}));
  struct stat st{};
  ASSERT_EQ(::stat((s + "/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  auto audits = h.audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].event, "mkdir");
  EXPECT_EQ(audits[0].extra.dump(), R"({"path":")" + s + R"(/new"})");

  const std::vector<std::pair<std::string, std::string>> failures = {
      {s + "/new", "création du dossier " + s + "/new : File exists"},
      {s + "/a/b", "création du dossier " + s + "/a/b : No such file or directory"},
      {"new", "chemin absolu attendu"},
      {"", "chemin absolu attendu"},
  };
  std::uint32_t id = 10;
  for (const auto& [path, want] : failures) {
    SCOPED_TRACE(path);
    h.msg(proto::TypeMkdir, proto::FileReq{++id, path});
    EXPECT_EQ(h.next<proto::FileEnd>(proto::TypeFileEnd), (proto::FileEnd{id, want, ""}));
  }
  EXPECT_EQ(h.audits().size(), 1u);
  EXPECT_EQ(namesIn(s), std::set<std::string>{"new"});
}

}  // namespace
}  // namespace lv::agent
