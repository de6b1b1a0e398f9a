// A scriptable in-memory desktop for the agent's tests: a screen whose pixels the test paints,
// displays it can change, every input call recorded, a clipboard with a sequence number.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/platform.h"

namespace lv::agent::testing {

class TestScreen {
 public:
  // The shared state behind every desktop the agent opens during a test.
  std::mutex mu;
  int width = 320, height = 200;
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(320 * 200, 0xff202020);  // RGBA little-endian
  std::vector<platform::Display> displays;  // empty: Displays fails
  std::vector<std::string> calls;           // recorded input operations
  std::string clipboard;
  std::uint32_t clipSeq = 1;
  bool captureFails = false;  // captures fail, as a passing fault would
  bool captureLost = false;   // captures fail as when the display server has gone away
  std::string openError;  // non-empty: opening fails with it
  std::atomic<int> opened{0}, closed{0};
  platform::Injector::Locks locks;
  // Input calls (as recorded, "key KeyB down") that the desktop refuses with an error, and the
  // one it answers with an exception, as a faulty platform layer would.
  std::set<std::string> refuse;
  std::string throwOn;

  void Resize(int w, int h, std::uint32_t color) {
    std::lock_guard lk(mu);
    width = w, height = h;
    pixels.assign(static_cast<std::size_t>(w) * h, color);
  }
  void Fill(int x0, int y0, int x1, int y1, std::uint32_t color) {
    std::lock_guard lk(mu);
    for (int y = y0; y < y1 && y < height; ++y)
      for (int x = x0; x < x1 && x < width; ++x) pixels[static_cast<std::size_t>(y) * width + x] = color;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard lk(mu);
    calls.clear();
  }
  void SetClipboardFromMachine(const std::string& t) {
    std::lock_guard lk(mu);
    clipboard = t;
    ++clipSeq;
  }
  std::string Clipboard() {
    std::lock_guard lk(mu);
    return clipboard;
  }
};

// One object plays the desktop and its three parts: they share the screen and the record of calls.
class TestDesktop final : public platform::Desktop,
                          public platform::Capturer,
                          public platform::Injector,
                          public platform::Clipboard {
 public:
  explicit TestDesktop(TestScreen& s) : s_(s) { ++s_.opened; }
  ~TestDesktop() override = default;

  base::Result<const platform::Image*> Capture(const platform::Rect& r) override {
    std::lock_guard lk(s_.mu);
    if (closed_) return base::Fail(platform::ClosedDesktopError());
    if (s_.captureFails) return base::Fail("capture simulée en échec");
    if (s_.captureLost) return base::Fail(base::Error("écran perdu", base::ErrorKind::closed));
    platform::Rect screen{0, 0, s_.width, s_.height};
    platform::Rect reg = r.Empty() ? screen : r.Intersect(screen);
    if (reg.Empty()) return base::Fail("écran introuvable (déconnecté ?)");
    img_.Resize(reg.Dx(), reg.Dy());
    for (int y = 0; y < reg.Dy(); ++y) {
      auto* row = img_.Row(y);
      for (int x = 0; x < reg.Dx(); ++x) {
        std::uint32_t p = s_.pixels[static_cast<std::size_t>(reg.MinY + y) * s_.width + reg.MinX + x];
        row[4 * x] = p & 0xff;
        row[4 * x + 1] = (p >> 8) & 0xff;
        row[4 * x + 2] = (p >> 16) & 0xff;
        row[4 * x + 3] = 0xff;
      }
    }
    return &img_;
  }
  platform::Capturer& Screen() override { return *this; }
  platform::Injector& Input() override { return *this; }
  platform::Clipboard* GetClipboard() override { return this; }
  base::Status Close() override {
    std::lock_guard lk(s_.mu);
    if (!closed_) ++s_.closed;
    closed_ = true;
    return {};
  }
  base::Result<std::vector<platform::Display>> Displays() override {
    std::lock_guard lk(s_.mu);
    if (s_.displays.empty()) return base::Fail("pas d'écran");
    return platform::SortDisplays(s_.displays);
  }
  platform::Features GetFeatures() override { return {true, true}; }
  base::Status Key(std::string_view name, bool down) override { return record(fmt::format("key {} {}", name, down ? "down" : "up")); }
  base::Result<Locks> LockState() override {
    std::lock_guard lk(s_.mu);
    return s_.locks;
  }
  base::Status MouseButton(int b, bool down, int x, int y) override {
    return record(fmt::format("button {} {} {},{}", b, down ? "down" : "up", x, y));
  }
  base::Status MouseMove(int x, int y) override { return record(fmt::format("move {},{}", x, y)); }
  base::Status SendSAS() override { return record("sas"); }
  base::Status Text(std::string_view t) override { return record(fmt::format("text {}", t.size())); }
  base::Status Wheel(int dx, int dy) override { return record(fmt::format("wheel {},{}", dx, dy)); }

  base::Result<std::string> Get() override {
    std::lock_guard lk(s_.mu);
    return s_.clipboard;
  }
  std::uint32_t Seq() override {
    std::lock_guard lk(s_.mu);
    if (s_.throwOn == "seq") throw std::runtime_error("bureau de test : seq");
    return s_.clipSeq;
  }
  base::Status Set(std::string_view t) override {
    std::lock_guard lk(s_.mu);
    s_.clipboard = std::string(t);
    ++s_.clipSeq;
    return {};
  }

 private:
  base::Status record(std::string c) {
    std::lock_guard lk(s_.mu);
    if (closed_) return base::Fail(platform::ClosedDesktopError());
    if (!s_.throwOn.empty() && c == s_.throwOn) throw std::runtime_error("bureau de test : " + c);
    bool refused = s_.refuse.contains(c);
    s_.calls.push_back(std::move(c));
    if (refused) return base::Fail("refusé par le bureau de test");
    return {};
  }
  TestScreen& s_;
  platform::Image img_;
  bool closed_ = false;
};

inline platform::OpenFunc OpenTestDesktop(TestScreen& s) {
  return [&s]() -> base::Result<platform::DesktopPtr> {
    {
      std::lock_guard lk(s.mu);
      if (!s.openError.empty()) return base::Fail(s.openError);
    }
    return platform::DesktopPtr(std::make_unique<TestDesktop>(s));
  };
}

}  // namespace lv::agent::testing
