// Requests and file transfers against a real agent, with real files in temporary folders.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/agent/tempdir_test.h"
#include "internal/viewer/client.h"
#include "internal/viewer/testenv_test.h"

namespace lv::viewer {
namespace {

using namespace testing;
using agent::testing::ReadFile;
using agent::testing::WriteFile;

const base::Context bg = base::Context::Background();

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Reads `data` in pieces as large as asked, then reports its end.
ReadFunc FromString(const std::string& data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&data, pos](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    std::size_t n = std::min(buf.size(), data.size() - *pos);
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = std::make_unique<AgentHost>(me, AgentHost::Options{});
    Target t = agent->For(me);
    t.Direct = agent->Addr;
    auto s = Connect(bg, t);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    session = *s;
  }
  void TearDown() override {
    session.reset();
    agent.reset();
  }

  secure::Keypair me = *secure::GenerateKeypair();
  TempDir local;  // the viewer's side
  TempDir remote;  // the agent's side
  std::unique_ptr<AgentHost> agent;
  SessionPtr session;
};

TEST_F(TransferTest, RequestIdentifiersCountFromOne) {
  proto::ListDirResp r;
  ASSERT_TRUE(session->ListDir(bg, remote.path(), r).has_value());
  EXPECT_EQ(r.ID, 1u);
  EXPECT_EQ(r.Path, remote.path());
  ASSERT_TRUE(session->Mkdir(bg, remote.file("neuf")).has_value());  // 2
  ASSERT_TRUE(session->ListDir(bg, remote.path(), r).has_value());
  EXPECT_EQ(r.ID, 3u);
  ASSERT_TRUE(r.Entries.has_value());
  ASSERT_EQ(r.Entries->size(), 1u);
  EXPECT_EQ((*r.Entries)[0].Name, "neuf");
  EXPECT_TRUE((*r.Entries)[0].Dir);

  // Downloads and uploads draw from the same counter.
  WriteFile(remote.file("a.txt"), "abc");
  ASSERT_TRUE(session->Download(bg, remote.file("a.txt"), [](auto) -> base::Status { return {}; }).has_value());  // 4
  std::string empty;
  ASSERT_TRUE(session->Upload(bg, remote.path(), "b.txt", 0, false, FromString(empty)).has_value());  // 5
  ASSERT_TRUE(session->ListDir(bg, remote.path(), r).has_value());
  EXPECT_EQ(r.ID, 6u);

  // The agent's own failures come back as errors carrying its text.
  auto again = session->Mkdir(bg, remote.file("neuf"));
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(again.error().Message().empty());
  proto::ListDirResp missing;
  auto st = session->ListDir(bg, remote.file("absent"), missing);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(missing.Error.empty());
  EXPECT_EQ(st.error().Message(), missing.Error);

  // A request whose context has already ended gets the context's error; its late reply is
  // dropped and the session goes on.
  auto gone = base::Context::WithCancel(bg);
  gone.Cancel();
  auto late = session->ListDir(gone, remote.path(), r);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), gone.Err());
  ASSERT_TRUE(session->ListDir(bg, remote.path(), r).has_value());
  EXPECT_EQ(r.ID, 10u);
  EXPECT_FALSE(session->Err().has_value());
}

TEST_F(TransferTest, Uploads) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::int64_t> progress;
  } cases[] = {
      {"vide.bin", 0, {}},
      // 131,072 + 131,072 + 37,856 bytes of file data.
      {"moyen.bin", 300000, {131072, 262144, 300000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Pattern(c.size);
    std::vector<std::int64_t> seen;
    auto path = session->Upload(bg, remote.path(), c.name, static_cast<std::int64_t>(c.size), false, FromString(data),
                                [&](std::int64_t n) { seen.push_back(n); });
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    EXPECT_EQ(*path, remote.file(c.name));
    EXPECT_EQ(seen, c.progress);
    EXPECT_EQ(ReadFile(remote.file(c.name)), data);
  }
}

TEST_F(TransferTest, UploadsThatStopShort) {
  std::string hundred = Pattern(100);
  struct Case {
    const char* name;
    ReadFunc src;
    std::string want;
  } cases[] = {
      {"tronque.bin", FromString(hundred), "fichier source tronqué"},
      {"illisible.bin",
       [](std::span<std::uint8_t>) -> base::Result<std::size_t> { return base::Fail("disque illisible"); },
       "lecture locale : disque illisible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = session->Upload(bg, remote.path(), c.name, 200, false, c.src);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().Message(), c.want);
  }
  // Nothing is left behind on the machine, not even a hidden partial file.
  EXPECT_TRUE(std::filesystem::is_empty(remote.path()));
}

// The machine refuses an upload (the file exists) while we are busy sending: the upload ends
// at the next piece with the machine's words, long before the announced gigabyte.
TEST_F(TransferTest, RefusalArrivingMidUpload) {
  WriteFile(remote.file("existe.bin"), "déjà là");
  const std::int64_t announced = std::int64_t{1} << 30;
  std::int64_t sent = 0;
  auto endless = [](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    std::memset(buf.data(), 0x5a, buf.size());
    return buf.size();
  };
  auto path = session->Upload(bg, remote.path(), "existe.bin", announced, false, endless,
                              [&](std::int64_t n) { sent = n; });
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(path.error().Message().find("existe.bin"), std::string::npos) << path.error().Message();
  EXPECT_LT(sent, announced);
  EXPECT_EQ(ReadFile(remote.file("existe.bin")), "déjà là");

  // Overwriting is the caller's choice.
  std::string data = Pattern(5000);
  auto again = session->Upload(bg, remote.path(), "existe.bin", 5000, true, FromString(data));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(ReadFile(remote.file("existe.bin")), data);
}

TEST_F(TransferTest, Downloads) {
  std::string data = Pattern(3 * 131072 + 12345);
  WriteFile(remote.file("gros.bin"), data);
  std::string got;
  proto::FileInfo info;
  auto st = session->Download(
      bg, remote.file("gros.bin"),
      [&](std::span<const std::uint8_t> b) -> base::Status {
        got.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      },
      [&](const proto::FileInfo& i) { info = i; });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(info.Name, "gros.bin");
  EXPECT_EQ(info.Size, static_cast<std::int64_t>(data.size()));

  auto missing = session->Download(bg, remote.file("absent.bin"), [](auto) -> base::Status { return {}; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("absent.bin"), std::string::npos) << missing.error().Message();
}

// A file that takes far longer to read than any test lasts: a terabyte of nothing (sparse).
std::string EndlessFile(const TempDir& dir) {
  const std::string path = dir.file("sans-fin.bin");
  WriteFile(path, "");
  std::filesystem::resize_file(path, std::uintmax_t{1} << 40);
  return path;
}

// A destination that gives up stops the machine too: the file does not end within the test,
// so the agent closes it only because it was told to stop.
TEST_F(TransferTest, FailingDestinationStopsTheAgent) {
  const std::string endless = EndlessFile(remote);
  ASSERT_EQ(OpenOn(endless), 0);
  std::size_t written = 0;
  bool agentReading = false;
  auto st = session->Download(bg, endless, [&](std::span<const std::uint8_t> b) -> base::Status {
    agentReading = agentReading || OpenOn(endless) == 1;
    written += b.size();
    if (written > (1u << 20)) return base::Fail("disque plein");
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "disque plein");
  EXPECT_TRUE(agentReading);
  EXPECT_TRUE(Eventually([&] { return OpenOn(endless) == 0; }));
  proto::ListDirResp r;
  EXPECT_TRUE(session->ListDir(bg, remote.path(), r).has_value());
  EXPECT_FALSE(session->Err().has_value());
}

// A machine of the test's own making that answers a download the way a hostile one could:
// `count` file messages of `size` bytes each (message i filled with the byte i + 1), the end,
// then a clipboard message. It notes when all of it has been written.
class BulkAgent {
 public:
  BulkAgent(std::size_t size, std::size_t count) : size_(size), count_(count) {
    keys = *secure::GenerateKeypair();
    ID = secure::Fingerprint(keys.Public);
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    Addr = l_->Addr();
    task_ = std::thread([this] { serve(); });
  }
  ~BulkAgent() {
    (void)l_->Close();
    {
      std::lock_guard lk(mu_);
      if (conn_) (void)conn_->Close();
    }
    task_.join();
  }

  secure::Keypair keys;
  std::string ID, Addr;
  base::Signal sentAll;

 private:
  void serve() {
    auto raw = l_->Accept();
    if (!raw) return;
    net::StreamPtr s = std::move(*raw);
    auto c = secure::Server(s, keys);
    if (!c) return;
    {
      std::lock_guard lk(mu_);
      conn_ = std::move(*c);
    }
    proto::Writer w(*conn_);
    if (!proto::Read(*conn_)) return;  // the hello
    if (!w.JSON(proto::TypeWelcome, proto::Welcome{.Version = 1, .Name = "Machine hostile"})) return;
    std::optional<proto::FileReq> req;
    while (!req) {
      auto m = proto::Read(*conn_);
      if (!m) return;
      if (m->type == proto::TypeDownload) {
        auto r = proto::Unmarshal<proto::FileReq>(m->payload);
        if (!r) return;
        req = *r;
      }
    }
    const std::int64_t total = static_cast<std::int64_t>(size_ * count_);
    if (!w.JSON(proto::TypeFileInfo, proto::FileInfo{req->ID, "gros.bin", total})) return;
    base::Bytes msg(4 + size_);
    msg[0] = static_cast<std::uint8_t>(req->ID >> 24);
    msg[1] = static_cast<std::uint8_t>(req->ID >> 16);
    msg[2] = static_cast<std::uint8_t>(req->ID >> 8);
    msg[3] = static_cast<std::uint8_t>(req->ID);
    for (std::size_t i = 0; i < count_; ++i) {
      std::memset(msg.data() + 4, static_cast<int>(i + 1), size_);
      if (!w.Write(proto::TypeFileData, msg)) return;
    }
    if (!w.JSON(proto::TypeFileEnd, proto::FileEnd{req->ID, {}, {}})) return;
    if (!w.JSON(proto::TypeClipboard, proto::Clipboard{"fin"})) return;
    sentAll.Close();
    while (proto::Read(*conn_)) {
    }
  }

  std::size_t size_, count_;
  std::unique_ptr<net::Listener> l_;
  std::mutex mu_;
  std::unique_ptr<secure::Conn> conn_;
  std::thread task_;
};

// A destination that does not take its data holds the sender back through the session, both
// with messages far above the bytes a download may keep waiting (each is still taken when the
// queue is empty, so the download always moves on) and with many small ones. Either way the
// peer cannot get its last message out while the first one is still held.
TEST(DownloadQueue, SlowDestinationHoldsTheSenderBack) {
  auto me = *secure::GenerateKeypair();
  struct Case {
    const char* name;
    std::size_t size, count;
  } cases[] = {
      {"8 Mio par message", std::size_t{8} << 20, 8},
      {"1 Mio par message", std::size_t{1} << 20, 40},
  };
  // The cases run side by side: what each shows is that its peer stays held back for a second
  // and a half of real time, during which the bytes could otherwise have crossed many times.
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    BulkAgent peer(c.size, c.count);
    Target t;
    t.ID = peer.ID;
    t.Keypair = me;
    t.Client = "poste-operateur";
    t.Direct = peer.Addr;
    auto s = Connect(bg, t);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    std::atomic<bool> marker{false};
    (*s)->SetClipboardHandler([&](const std::string&) { marker = true; });

    base::Signal held, release;
    std::size_t got = 0;
    bool inOrder = true;
    base::Status st;
    std::thread dl([&] {
      st = (*s)->Download(bg, "gros.bin", [&](std::span<const std::uint8_t> b) -> base::Status {
        held.Close();
        release.Wait();
        const auto want = static_cast<std::uint8_t>(got / c.size + 1);
        inOrder = inOrder && std::all_of(b.begin(), b.end(), [&](std::uint8_t v) { return v == want; });
        got += b.size();
        return {};
      });
    });
    EXPECT_TRUE(held.WaitFor(kWait));
    EXPECT_FALSE(peer.sentAll.WaitFor(1500ms));
    EXPECT_FALSE(marker.load());

    release.Close();
    dl.join();
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(got, c.size * c.count);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(Eventually([&] { return marker.load(); }));
    EXPECT_FALSE((*s)->Err().has_value());
  };
  std::vector<std::thread> runs;
  for (const auto& c : cases) runs.emplace_back(run, std::cref(c));
  for (auto& r : runs) r.join();
}

TEST_F(TransferTest, TransfersEndWithTheSession) {
  // A download in progress when the session is closed returns "session terminée".
  std::atomic<bool> started{false};
  base::Status st;
  const std::string endless = EndlessFile(remote);
  std::thread dl([&] {
    st = session->Download(bg, endless, [&](auto) -> base::Status {
      started = true;
      return {};
    });
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  (void)session->Close();
  dl.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "session terminée");
  auto up = session->Upload(bg, remote.path(), "x", 10, false, FromString(Pattern(10)));
  EXPECT_FALSE(up.has_value());
}

}  // namespace
}  // namespace lv::viewer
