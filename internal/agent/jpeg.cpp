#include "internal/agent/jpeg.h"

#include <algorithm>

namespace lv::agent {

// What one Run call shares with the workers running its tasks. It lives on the caller's stack:
// a worker touches it last while holding its lock, and the caller only returns after taking
// that lock and seeing every task done.
struct JpegBatch {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t left = 0;  // tasks not finished yet
};

std::size_t JpegBufSize(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  unsigned long n = tjBufSize(width, height, kJpegSubsamp);
  if (n == static_cast<unsigned long>(-1)) return 0;
  return static_cast<std::size_t>(n);
}

namespace {

void compress(tjhandle h, JpegTask& t) {
  if (h == nullptr) {
    t.err = "compression JPEG : compresseur indisponible";
    return;
  }
  // With NOREALLOC TurboJPEG takes the room to be tjBufSize whatever size it is told, so a
  // smaller slice would be overrun: refuse it here.
  const std::size_t need = JpegBufSize(t.width, t.height);
  if (t.out == nullptr || need == 0 || t.outCap < need) {
    t.err = "compression JPEG : tampon de sortie trop petit";
    return;
  }
  unsigned char* out = t.out;
  unsigned long size = static_cast<unsigned long>(t.outCap);
  int rc = tjCompress2(h, t.pix, t.width, t.stride, t.height, t.format, &out, &size, kJpegSubsamp,
                       std::clamp(t.quality, 1, 100), kJpegFlags);
  if (rc != 0) {
    t.err = std::string("compression JPEG : ") + tjGetErrorStr2(h);
    return;
  }
  t.size = static_cast<std::size_t>(size);
}

}  // namespace

JpegPool::JpegPool(unsigned workers) {
  workers = std::max(1u, workers);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

JpegPool::~JpegPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

JpegPool& JpegPool::Shared() {
  static JpegPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

void JpegPool::work() {
  tjhandle h = tjInitCompress();
  for (;;) {
    JpegTask* t = nullptr;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return head_ != nullptr || stop_; });
      if (head_ == nullptr) break;  // stopping and nothing left
      t = head_;
      head_ = t->next_;
      if (head_ == nullptr) tail_ = nullptr;
    }
    compress(h, *t);
    JpegBatch* b = t->batch_;
    // Notify under the lock: once it is released the caller may return and free the batch.
    std::lock_guard lk(b->mu);
    if (--b->left == 0) b->cv.notify_one();
  }
  if (h != nullptr) tjDestroy(h);
}

base::Status JpegPool::Run(std::span<JpegTask> tasks) {
  if (tasks.empty()) return {};
  JpegBatch b;
  b.left = tasks.size();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    JpegTask& t = tasks[i];
    t.size = 0;
    t.err.clear();
    t.batch_ = &b;
    t.next_ = i + 1 < tasks.size() ? &tasks[i + 1] : nullptr;
  }
  // The whole frame is queued at once and the caller sleeps until the last task is done: handing
  // tasks over one at a time would wake the caller between every two rectangles. No more than
  // Size() tasks run at once since each worker runs one at a time.
  {
    std::lock_guard lk(mu_);
    if (tail_ != nullptr) {
      tail_->next_ = &tasks.front();
    } else {
      head_ = &tasks.front();
    }
    tail_ = &tasks.back();
  }
  if (tasks.size() >= threads_.size()) {
    cv_.notify_all();
  } else {
    for (std::size_t i = 0; i < tasks.size(); ++i) cv_.notify_one();
  }
  {
    std::unique_lock lk(b.mu);
    b.cv.wait(lk, [&] { return b.left == 0; });
  }
  for (const auto& t : tasks) {
    if (!t.err.empty()) return base::Fail(t.err);
  }
  return {};
}

}  // namespace lv::agent
