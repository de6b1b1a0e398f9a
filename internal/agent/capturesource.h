// The desktop shared by every session, and the only road to its pixels: opened by the first
// session that needs it, closed when the last one lets go, captured by one session at a time.
#pragma once

#include <functional>
#include <mutex>

#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace lv::agent {

class encoder;

class CaptureSource {
 public:
  CaptureSource() = default;
  ~CaptureSource();
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;

  // One session's hold on the desktop; the last one to go closes it.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : src_(o.src_), desk_(o.desk_) { o.src_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    platform::Desktop& Desktop() const { return *desk_; }
    // Captures `region` (empty: the whole virtual screen) and copies it into the encoder, for
    // the first frame of a session; returns the image's bounds.
    base::Result<platform::Rect> CaptureInto(encoder& enc, const platform::Rect& region);
    // Captures `region` and hands the image to `use` while no other capture can run: the image
    // is the desktop's own, read where it lies, and the next capture overwrites it. Fails only
    // when the capture does; an error of kind `closed` means the desktop is gone for good.
    base::Status WithCapture(const platform::Rect& region, const std::function<void(const platform::Image&)>& use);

   private:
    friend class CaptureSource;
    Lease(CaptureSource* src, platform::Desktop* d) : src_(src), desk_(d) {}
    CaptureSource* src_;
    platform::Desktop* desk_;
  };

  // A hold on the desktop, opened with `open` (platform::Open when empty) when nobody holds it.
  base::Result<Lease> Acquire(const platform::OpenFunc& open);

  // Sessions holding the desktop now.
  int Holders();

 private:
  void release();

  std::mutex mu_;  // guards desk_ and refs_; taken before capMu_
  platform::DesktopPtr desk_;
  int refs_ = 0;
  std::mutex capMu_;  // one capture (and its use) at a time, and the desktop's Close
};

}  // namespace lv::agent
