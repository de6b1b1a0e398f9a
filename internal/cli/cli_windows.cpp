// The console on Windows: the standard handles, read and written as UTF-16 when they are a
// console (so accented prompts and passwords survive whatever the console's code page is),
// as bytes otherwise.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/wide_windows.h"
#include "internal/cli/cli.h"
#include "internal/cli/cli_sys.h"

namespace lv::cli::sys {

namespace {

HANDLE handleOf(int fd) {
  switch (fd) {
    case kStdin: return GetStdHandle(STD_INPUT_HANDLE);
    case kStderr: return GetStdHandle(STD_ERROR_HANDLE);
    default: return GetStdHandle(STD_OUTPUT_HANDLE);
  }
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// UTF-8 read from the console but not yet handed out (a UTF-16 read may convert to more bytes
// than the caller's buffer holds).
std::mutex gPendingMu;
std::string gPending;

}  // namespace

void writeAll(int fd, std::string_view text) {
  HANDLE h = handleOf(fd);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  if (isConsole(h)) {
    std::wstring w = base::Widen(text);
    std::size_t off = 0;
    for (int i = 0; i < 1000 && off < w.size(); ++i) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - off, 16384));
      if (!WriteConsoleW(h, w.data() + off, chunk, &n, nullptr) || n == 0) return;
      off += n;
    }
    return;
  }
  for (int i = 0; i < 100000 && !text.empty(); ++i) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    if (!WriteFile(h, text.data(), chunk, &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

base::Result<std::size_t> readSome(int fd, std::span<char> buf) {
  if (buf.empty()) return std::size_t{0};
  HANDLE h = handleOf(fd);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
  if (isConsole(h)) {
    std::lock_guard lk(gPendingMu);
    if (gPending.empty()) {
      wchar_t wbuf[1024];
      DWORD n = 0;
      if (!ReadConsoleW(h, wbuf, static_cast<DWORD>(std::size(wbuf)), &n, nullptr)) {
        return base::Fail("lecture : " + base::SystemMessage(GetLastError()));
      }
      if (n == 0) return std::size_t{0};
      // Ctrl+Z at the start of a line is the console's end of input.
      if (n >= 1 && wbuf[0] == 0x1A) return std::size_t{0};
      gPending = base::Narrow(std::wstring_view(wbuf, n));
      if (gPending.empty()) return base::Fail("lecture : texte illisible");
    }
    std::size_t k = std::min(buf.size(), gPending.size());
    std::memcpy(buf.data(), gPending.data(), k);
    gPending.erase(0, k);
    return k;
  }
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 20));
  if (!ReadFile(h, buf.data(), want, &n, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return base::Fail("lecture : " + base::SystemMessage(e));
  }
  return static_cast<std::size_t>(n);
}

struct EchoOff::Saved {
  DWORD mode = 0;
};

EchoOff::EchoOff(int fd) : fd_(fd) {
  HANDLE h = handleOf(fd);
  auto saved = std::make_unique<Saved>();
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &saved->mode)) return;
  // Line input keeps the console's own editing; processed input keeps Ctrl+C.
  DWORD mode = (saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  active_ = SetConsoleMode(h, mode) != 0;
  saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
  if (active_) SetConsoleMode(handleOf(fd_), saved_->mode);
}

}  // namespace lv::cli::sys

namespace lv::cli {

namespace {

std::mutex gStopMu;
std::vector<base::Context> gStopContexts;

// Runs on a thread the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD) {
  std::vector<base::Context> todo;
  {
    std::lock_guard lk(gStopMu);
    todo = gStopContexts;
  }
  for (auto& c : todo) c.Cancel();
  // Handled: the program ends on its own. (For the closing of the console, logoff and
  // shutdown the system still ends it once this returns; what the contexts stop gets that
  // long to finish.)
  return TRUE;
}

}  // namespace

void CancelOnStopRequest(const base::Context& ctx) {
  std::lock_guard lk(gStopMu);
  if (gStopContexts.empty()) SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  gStopContexts.push_back(ctx);
}

}  // namespace lv::cli
