/*
 * Tests the audit log from the formatting of a single record up to rotation, write failures,
 * concurrent writers and a flood of unknown keys. Private members of the agent are reached through
 * AgentSeam, and each test that writes uses its own temporary folder. AuditedAgent pins the wall
 * time to kWinter, so whole lines can be compared once ZoneGuard has fixed the time zone. The
 * flood test also replaces the clock that measures intervals, and moves it by hand.
 */
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/base/os.h"
#include "internal/agent/agentseam_test.h"
#include "internal/agent/faketime_test.h"
#include "internal/base/clock.h"
#include "internal/agent/tempdir_test.h"

namespace lv::agent {
namespace {

using testing::AgentSeam;

using namespace std::chrono_literals;
using testing::PermissionBits;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sets the time zone for the life of the object.
class ZoneGuard {
 public:
  // The old value is copied into a string because the pointer from getenv may not survive a change
  // to the variable. If TZ was unset, old_ stays empty and the destructor passes that on. tzset
  // makes the C library reread the variable.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    base::SetEnv("TZ", tz);
    tzset();
  }
  ~ZoneGuard() {
    base::SetEnv("TZ", old_);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-12-15 03:08:35.999 UTC and 2026-07-01 12:00:00 UTC.
const auto kWinter = std::chrono::system_clock::time_point(1797304115s + 999ms);
const auto kSummer = std::chrono::system_clock::time_point(1782907200s);

TEST(AuditTime, LocalTimeWithOffsetAndNoFraction) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    std::string want;
    bool posixZone;  // a TZ value the C runtime of Windows cannot read (rules, quoted names)
  };
  // POSIX zones count hours west of Greenwich, so CET-1 is one hour ahead of UTC. With
  // <-0330>3:30, 03:08:35 minus 3:30 gives 23:38:35 on the day before. The 999 ms in kWinter must
  // be cut off, not rounded up to second 36.
  const Case cases[] = {
      {"UTC0", kWinter, "2026-12-15T03:08:35Z", false},
      {"CET-1", kWinter, "2026-12-15T04:08:35+01:00", false},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "2026-12-15T04:08:35+01:00", true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "2026-07-01T14:00:00+02:00", true},
      {"<-0330>3:30", kWinter, "2026-12-14T23:38:35-03:30", true},
      {"<+0545>-5:45", kSummer, "2026-07-01T17:45:00+05:45", true},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.posixZone) continue;
#endif
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatAuditTime(c.t), c.want) << c.tz;
  }
}

// "Z" (0x5A) sorts before the lowercase keys, and the key starting with byte 0xC3 comes last;
// compared as signed chars it would come first. The value with quotes and a line feed checks the
// escaping, while the non-ASCII key must come out as raw UTF-8.
TEST(AuditEvent, KeysInByteOrder) {
  AuditEvent e{{"viewer_name", std::string("Jean <Dupont> & \"Fils\"\n")},
               {"via", std::string("direct 192.0.2.1:5000")},
               {"viewer", std::string("ABCD-EFGH-JKLM-NPQR")},
               {"event", std::string("session_end")},
               {"duration_s", std::int64_t{59}},
               {"size", std::int64_t{-1}},
               {"\xC3\xA9", std::string("e")},
               {"Z", std::string("z")}};
  EXPECT_EQ(EncodeAuditEvent(e),
            R"({"Z":"z","duration_s":59,"event":"session_end","size":-1,"via":"direct 192.0.2.1:5000",)"
            R"("viewer":"ABCD-EFGH-JKLM-NPQR","viewer_name":"Jean <Dupont> & \"Fils\"\n",)"
            "\"\xC3\xA9\":\"e\"}");
}

// An agent writing its audit log into a scratch folder, its log lines into a file, at a fixed time.
struct AuditedAgent {
  explicit AuditedAgent(const std::string& dir) : logFile(std::tmpfile()), logger(logFile) {
    agent.Paths.Dir = dir;
    agent.Logger = &logger;
    agent.wallNow = [] { return kWinter; };
  }
  ~AuditedAgent() { std::fclose(logFile); }

  // Flushes what is still buffered, then reads from the start. Reading to the end leaves the
  // shared file position behind the last line again.
  std::string logText() {
    std::fflush(logFile);
    std::rewind(logFile);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, logFile)) > 0) out.append(buf, n);
    return out;
  }

  std::FILE* logFile;
  base::Logger logger;
  Agent agent;
};

TEST(Audit, AppendsOneLinePerEventAndLogsIt) {
  ZoneGuard zone("CET-1");
  TempDir dir;
  AuditedAgent a(dir.path());
  AgentSeam::audit(a.agent, {{"event", std::string("session_start")},
                 {"viewer", std::string("ABCD-EFGH-JKLM-NPQR")},
                 {"viewer_name", std::string("Jean")},
                 {"via", std::string("direct 192.0.2.1:5000")}});
  // This event brings its own "time", which audit() must replace with the stamped one.
  AgentSeam::audit(a.agent, {{"event", std::string("file_upload")},
                 {"path", std::string("/tmp/x.bin")},
                 {"size", std::int64_t{1234}},
                 {"time", std::string("overwritten")}});

  const std::string first =
      R"({"event":"session_start","time":"2026-12-15T04:08:35+01:00","via":"direct 192.0.2.1:5000",)"
      R"("viewer":"ABCD-EFGH-JKLM-NPQR","viewer_name":"Jean"})";
  const std::string second =
      R"({"event":"file_upload","path":"/tmp/x.bin","size":1234,"time":"2026-12-15T04:08:35+01:00"})";
  EXPECT_EQ(ReadFile(dir.file("audit.log")), first + "\n" + second + "\n");
  if (base::testing::kHasModeBits) {
    EXPECT_EQ(PermissionBits(dir.file("audit.log")), 0600u);
  }

  std::string log = a.logText();
  // The leading space matches the end of the date and time that the logger puts before each
  // message.
  auto line1 = log.find(" audit " + first + "\n");
  auto line2 = log.find(" audit " + second + "\n");
  EXPECT_NE(line1, std::string::npos) << log;
  EXPECT_NE(line2, std::string::npos) << log;
  EXPECT_LT(line1, line2);
}

TEST(Audit, RotatesPastTwentyMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  // The two sizes sit on either side of the strict comparison: exactly 20 MiB stays in place, one
  // byte more rotates.
  for (auto c : {Case{kAuditRotateSize, false}, Case{kAuditRotateSize + 1, true}}) {
    ZoneGuard zone("UTC0");
    TempDir dir;
    const std::string log = dir.file("audit.log"), old = dir.file("audit.log.1");
    WriteFile(log, "{\"event\":\"first\"}\n");
    std::filesystem::resize_file(log, c.size);  // sparse: the size is what counts
    WriteFile(old, "older rotation\n");

    AuditedAgent a(dir.path());
    AgentSeam::audit(a.agent, {{"event", std::string("mkdir")}, {"path", std::string("/srv/new")}});
    const std::string line = R"({"event":"mkdir","path":"/srv/new","time":"2026-12-15T03:08:35Z"})" "\n";

    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(old), c.size) << "the full log replaces the older rotation";
      EXPECT_EQ(ReadFile(log), line) << "the new log holds only the new event";
      if (base::testing::kHasModeBits) {
        EXPECT_EQ(PermissionBits(log), 0600u);
      }
    } else {
      EXPECT_EQ(ReadFile(old), "older rotation\n");
      // The file ends up above the limit without rotating, since only its size before the append
      // counts.
      EXPECT_EQ(std::filesystem::file_size(log), c.size + line.size());
      std::string all = ReadFile(log);
      EXPECT_EQ(all.substr(all.size() - line.size()), line);
    }
  }
}

TEST(Audit, FailuresAreSilent) {
  TempDir dir;
  // A folder that does not exist, and a folder that is really a file: the event is only logged.
  WriteFile(dir.file("plainfile"), "x");
  for (std::string folder : {dir.file("missing"), dir.file("plainfile")}) {
    AuditedAgent a(folder);
    AgentSeam::audit(a.agent, {{"event", std::string("ctrl_alt_del")}});
    EXPECT_NE(a.logText().find("audit {\"event\":\"ctrl_alt_del\""), std::string::npos);
  }
  // A missing folder must not be created just to hold the log.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  EXPECT_EQ(ReadFile(dir.file("plainfile")), "x");

  // No logger at all: the file still gets the event.
  Agent quiet;
  quiet.Paths.Dir = dir.path();
  AgentSeam::audit(quiet, {{"event", std::string("session_end")}, {"duration_s", std::int64_t{0}}});
  // Only the keys sorting before "time" are compared, because this agent keeps the real wall
  // clock.
  EXPECT_NE(ReadFile(dir.file("audit.log")).find("\"duration_s\":0,\"event\":\"session_end\""), std::string::npos);
}

// Four threads write 50 records each, every thread with its own letter repeated 200 times as the
// path. A record torn or mixed with another would break the run of letters or the line count.
TEST(Audit, ConcurrentEventsStayWhole) {
  TempDir dir;
  Agent a;
  a.Paths.Dir = dir.path();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 50; ++i) {
        AgentSeam::audit(a, {{"event", std::string("file_download")}, {"path", std::string(200, static_cast<char>('a' + t))}});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string all = ReadFile(dir.file("audit.log"));
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(pos, end - pos);
    EXPECT_EQ(line.rfind("{\"event\":\"file_download\",\"path\":\"", 0), 0u) << line;
    // The prefix checked above is 33 characters long, so index 34 falls on the path's second
    // letter, which tells which thread wrote the line.
    char c = line[34];
    EXPECT_NE(line.find(std::string(200, c) + "\",\"time\":\""), std::string::npos) << line;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 200u);
}

// A crowd of made-up keys, refused for minutes, with audit.log rotating at 64 KiB: the session
// recorded before it is still in audit.log or audit.log.1 afterwards, and the refusals take a
// bounded number of lines that still count every one of them.
TEST(Audit, FloodOfUnknownKeysKeepsAuthenticatedEvents) {
  // Declared before the agent, so the fake clock is still there while the agent is destroyed. It
  // drives only the intervals; the time written in records comes from wallNow and stays fixed.
  std::optional<base::FakeClock> fake;
  base::FakeClock& clock = testing::InstallFakeClock(fake);
  ZoneGuard zone("UTC0");
  TempDir dir;
  AuditedAgent a(dir.path());
  AgentSeam::setAuditRotateSize(a.agent, 64 << 10);
  const std::string planted = R"("event":"session_start","time":"2026-12-15T03:08:35Z","via":"direct 192.0.2.7:4000",)"
                              R"("viewer":"ABCD-EFGH-JKLM-NPQR","viewer_name":"Jean")";
  AgentSeam::audit(a.agent, {{"event", std::string("session_start")},
                             {"viewer", std::string("ABCD-EFGH-JKLM-NPQR")},
                             {"viewer_name", std::string("Jean")},
                             {"via", std::string("direct 192.0.2.7:4000")}});

  // 5,000 refusals over 250 s of the clock: four whole intervals and part of a fifth.
  constexpr int kFlood = 5000;
  // Each 100 refusals take 5 s, so 1,200 fall into one 60 s interval: the first is written at once
  // and the flush at 60 s reports the other 1,199. Four such intervals cover 4,800 refusals, and
  // the last 200 open a fifth at 240 s.
  for (int i = 0; i < kFlood; ++i) {
    AgentSeam::auditUnknownKey(a.agent, fmt::format("FAUX-{:04}-XXXX-XXXX", i), "direct 198.51.100.9:5000");
    if (i % 100 == 99) {
      clock.Advance(5s);
      AgentSeam::flushDenials(a.agent);
    }
  }
  // Ends the fifth interval, whose 199 held-back refusals would otherwise be missing from the
  // total.
  clock.Advance(kDenialSummaryInterval);
  AgentSeam::flushDenials(a.agent);

  const std::string all = ReadFile(dir.file("audit.log.1")) + ReadFile(dir.file("audit.log"));
  EXPECT_NE(all.find(planted), std::string::npos) << "the recorded session was pushed out";
  std::int64_t counted = 0;
  std::size_t lines = 0;
  for (std::size_t p = 0, e; (e = all.find('\n', p)) != std::string::npos; p = e + 1) {
    // With exceptions turned off, a malformed line yields a discarded value, which the next check
    // reports as a test failure.
    auto j = nlohmann::json::parse(all.substr(p, e - p), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    if (j["event"] != "denied_unknown_key") continue;
    ++lines;
    // A line without "count" is the first refusal of an interval and stands for itself: 5 + 4 ×
    // 1,199 + 199 = 5,000.
    counted += j.contains("count") ? j["count"].get<std::int64_t>() : 1;
  }
  // At most two lines per interval begun: the first refusal and the summary of the others.
  EXPECT_LE(lines, 2u * 5);
  EXPECT_EQ(counted, kFlood);
  std::string log = a.logText();
  // audit() also logs each record it writes, so this bound holds only if held-back refusals leave
  // no log line of their own.
  EXPECT_LT(log.size(), 8u << 10) << "the log of the agent grows with the crowd";
}

}  // namespace
}  // namespace lv::agent
