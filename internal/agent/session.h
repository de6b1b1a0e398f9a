// One viewer connected to the agent: admission, the welcome, the frame task, the clipboard
// task, the reading loop with input, displays and files, and the teardown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/encoder.h"
#include "internal/agent/files.h"
#include "internal/agent/frameloop.h"
#include "internal/agent/password.h"
#include "internal/base/sync.h"
#include "internal/platform/platform.h"
#include "internal/proto/proto.h"
#include "internal/secure/channel.h"

namespace lv::agent {

// A description of the calling task's stack, at most `limit` bytes, for the log of a failure.
std::string stackDescription(std::size_t limit);

inline constexpr std::chrono::seconds kGreetingTimeout{60};
inline constexpr std::chrono::seconds kReadSilence{90};
inline constexpr std::chrono::milliseconds kClipboardPoll{300};
inline constexpr std::size_t kMaxTypedText = 65536;
inline constexpr int kMaxWheel = 2400;

class session {
 public:
  session(Agent& a, secure::Conn& conn, std::string via);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Admits, serves and tears the session down; returns when it has ended.
  void run();

 private:
  friend class Agent;

  // The steps of run: the viewer's key is authorized; the greeting (version, password) is
  // accepted; the first capture is taken and the welcome sent; the session is served (frame and
  // clipboard tasks, the reading loop on this task) and torn down. A step that refuses says why
  // to the viewer and returns false.
  bool admit();
  bool greet();
  bool welcome(encoder& enc);
  void serve(encoder& enc);

  void reject(const proto::ErrorMsg& e);
  // The end of a welcomed session once its tasks have stopped: transfers closed, keys and
  // buttons released, "session_end" audited and logged. Never throws.
  void finish(base::TimePoint start) noexcept;
  AuditEvent auditBase(const std::string& event, const AuditEvent& extra = {});

  // The end of the session from its frame task, when the desktop is gone: the viewer is told.
  void desktopLost(const base::Error& why);

  // Reading loop, input, displays, clipboard.
  void readLoop();
  void handle(const proto::Message& m);
  void input(const proto::Input& in);
  void syncLocks(std::int64_t l, const std::string& code);
  void releaseAll();
  void releaseLocked();
  std::pair<int, int> toDesktop(std::int64_t x, std::int64_t y);
  void initDisplays();
  void applyLocked();
  platform::Rect captureRegion();
  proto::Displays displayInfo();
  void selectDisplay(std::int64_t i);
  void checkDisplays();
  void clipboardLoop(platform::Clipboard* clip);
  void setClipboard(const std::string& text);

  Agent& a;
  secure::Conn& conn;
  proto::Writer w;
  std::string via;
  secure::AuthorizedKey viewer;
  platform::Desktop* desk = nullptr;
  platform::Injector* injector = nullptr;  // desk->Input(), set with desk
  CaptureSource::Lease* screen = nullptr;  // this session's hold on the desktop, set with desk
  std::unique_ptr<FileService> files;
  base::Signal doneSig;
  base::Context done = base::Context::WithCancel(base::Context::Background());  // fired with doneSig

  FrameLoop frames;

  std::mutex clipMu;
  std::uint32_t clipSeq = 0;
  std::string clipLast;

  std::mutex dispMu;
  std::optional<std::vector<platform::Display>> displays;
  int current = -1;
  platform::Rect region;

  std::mutex inMu;
  std::set<std::string> keys;
  std::set<int> buttons;
  int lastX = 0, lastY = 0;
};

}  // namespace lv::agent
