/*
 * Turns audit events into JSON lines, appends them to the audit log, and condenses refusals of
 * unknown keys into one line plus a summary per interval. Every record goes through audit(), which
 * stamps, encodes, logs and appends it under auditMu. The interval's state sits under summaryMu
 * and can be closed from auditUnknownKey, flushDenials or denialFlusher, whichever first finds it
 * over. Each moves the summary into a local and releases summaryMu before calling audit(), so file
 * work never holds up the counting of refusals.
 */
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/base/os.h"

namespace lv::agent {

std::string FormatAuditTime(std::chrono::system_clock::time_point t) { return base::FormatLocalTime(t); }

std::string EncodeAuditEvent(const AuditEvent& event) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // std::map orders std::string keys byte by byte (as unsigned char), which is the order we want.
  for (const auto& [key, value] : event) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      j[key] = *s;
    } else {
      j[key] = std::get<std::int64_t>(value);
    }
  }
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw on such
  // bytes. Line feeds inside strings come out escaped, which keeps a record on one line.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Agent::audit(AuditEvent event) {
  event["time"] = FormatAuditTime(wallNow());
  std::string line = EncodeAuditEvent(event);
  logf("audit {}", line);
  line.push_back('\n');

  std::lock_guard lk(auditMu);
  std::string path = Paths.Audit();
  std::error_code ec;
  auto size = std::filesystem::file_size(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  // The size is tested before the append, so a file exactly at the limit still takes one more
  // record. When the size can't be read, as before the first record, nothing is rotated.
  if (!ec && size > auditRotateSize) RenameReplacing(path, path + ".1");
  AppendToFile(path, line);
}

namespace {

// The line that stands for the refusals held back in an interval: the first of them as
// "viewer" and "via", how many there were, and a few fingerprints.
AuditEvent denialSummary(std::int64_t count, const std::vector<std::string>& sample, const std::string& via) {
  std::string viewers;
  for (const auto& fp : sample) {
    if (!viewers.empty()) viewers.push_back(' ');
    viewers += fp;
  }
  return AuditEvent{{"event", std::string("denied_unknown_key")},
                    {"viewer", sample.empty() ? std::string() : sample.front()},
                    {"viewer_name", std::string()},
                    {"via", via},
                    {"count", count},
                    {"viewers", viewers}};
}

}  // namespace

void Agent::auditUnknownKey(AuditEvent event) {
  std::optional<AuditEvent> summary;
  bool first = false;
  {
    std::lock_guard lk(summaryMu);
    const base::TimePoint t = base::Clock::now();
    // A refusal at 59 s is counted into the interval; one at 60 s closes it and opens the next,
    // even if no flusher has run.
    if (denialOpen && t - denialSince >= kDenialSummaryInterval) {
      if (denialCount > 0) summary = denialSummary(denialCount, denialSample, denialVia);
      denialOpen = false;
    }
    if (!denialOpen) {
      denialOpen = true;
      denialSince = t;
      denialCount = 0;
      denialSample.clear();
      denialVia.clear();
      first = true;
      denialCv.notify_all();  // the flusher now waits for the end of this interval
    } else {
      ++denialCount;
      const auto* fp = std::get_if<std::string>(&event["viewer"]);
      if (fp && denialSample.size() < kDenialSample) denialSample.push_back(*fp);
      if (const auto* via = std::get_if<std::string>(&event["via"]); via && denialVia.empty()) denialVia = *via;
    }
  }
  // Written outside summaryMu, the older summary first.
  if (summary) audit(std::move(*summary));
  if (first) audit(std::move(event));
}

void Agent::flushDenials(bool now) {
  std::optional<AuditEvent> summary;
  {
    std::lock_guard lk(summaryMu);
    if (!denialOpen || (!now && base::Clock::now() - denialSince < kDenialSummaryInterval)) return;
    if (denialCount > 0) summary = denialSummary(denialCount, denialSample, denialVia);
    denialOpen = false;
  }
  if (summary) audit(std::move(*summary));
}

void Agent::denialFlusher(const base::Context& ctx) {
  // Taking summaryMu before notifying keeps a cancellation from slipping between the flusher's
  // check of ctx and its wait, where the wake-up would be lost.
  base::CancelHook wake(ctx, [this] {
    std::lock_guard lk(summaryMu);
    denialCv.notify_all();
  });
  std::unique_lock lk(summaryMu);
  for (int turn = 0; turn < 1'000'000'000 && !ctx.Done(); ++turn) {
    if (!denialOpen) {
      // Nothing to wait for until an unknown key is refused.
      denialCv.wait(lk, [&] { return denialOpen || ctx.Done(); });
      continue;
    }
    // The copy of the start time reveals whether another caller closed this interval and a new one
    // began during the wait.
    const base::TimePoint since = denialSince, end = since + kDenialSummaryInterval;
    (void)base::WaitUntil(denialCv, lk, end, [&] { return ctx.Done() || !denialOpen || denialSince != since; });
    if (ctx.Done() || !denialOpen || denialSince != since || base::Clock::now() < end) continue;
    std::optional<AuditEvent> summary;
    if (denialCount > 0) summary = denialSummary(denialCount, denialSample, denialVia);
    denialOpen = false;
    if (summary) {
      // The interval is already closed here, so refusals arriving during the write start a new
      // one, which the next turn picks up.
      lk.unlock();
      audit(std::move(*summary));
      lk.lock();
    }
  }
}

}  // namespace lv::agent
