#include "internal/agent/capturesource.h"

#include "internal/agent/encoder.h"

namespace lv::agent {

CaptureSource::~CaptureSource() {
  std::lock_guard lk(mu_);
  if (desk_) (void)desk_->Close();
}

base::Result<CaptureSource::Lease> CaptureSource::Acquire(const platform::OpenFunc& open) {
  std::lock_guard lk(mu_);
  if (!desk_) {
    auto d = open ? open() : platform::Open();
    if (!d) return base::Fail(d.error());
    desk_ = std::move(*d);
  }
  ++refs_;
  return Lease(this, desk_.get());
}

int CaptureSource::Holders() {
  std::lock_guard lk(mu_);
  return refs_;
}

void CaptureSource::release() {
  std::lock_guard lk(mu_);
  if (--refs_ == 0 && desk_) {
    std::lock_guard cl(capMu_);
    (void)desk_->Close();
    desk_.reset();
  }
}

CaptureSource::Lease::~Lease() {
  if (src_ != nullptr) src_->release();
}

base::Result<platform::Rect> CaptureSource::Lease::CaptureInto(encoder& enc, const platform::Rect& region) {
  platform::Rect bounds;
  auto st = WithCapture(region, [&](const platform::Image& img) {
    enc.load(img);
    bounds = platform::Rect{0, 0, img.Width, img.Height};
  });
  if (!st) return base::Fail(st.error());
  return bounds;
}

base::Status CaptureSource::Lease::WithCapture(const platform::Rect& region,
                                               const std::function<void(const platform::Image&)>& use) {
  std::lock_guard lk(src_->capMu_);
  auto img = desk_->Screen().Capture(region);
  if (!img) return base::Fail(img.error());
  use(**img);
  return {};
}

}  // namespace lv::agent
