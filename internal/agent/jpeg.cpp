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

std::size_t JpegBufSize(int width, int height, int subsamp) {
  if (width <= 0 || height <= 0) return 0;
  unsigned long n = tjBufSize(width, height, subsamp);
  if (n == static_cast<unsigned long>(-1)) return 0;
  return static_cast<std::size_t>(n);
}

std::size_t PaletteBufSize(int width, int height, int column, int subsamp) {
  if (width <= 0 || height <= 0 || column <= 0) return 0;
  std::size_t total = 0;
  for (int x = 0; x < width; x += column) {
    const int w = std::min(column, width - x);
    const std::size_t jpeg = JpegBufSize(w, height, subsamp);
    if (jpeg == 0) return 0;
    total += std::max(jpeg, PngBufSize(w, height));
  }
  return total;
}

namespace {

// What one worker keeps from one task to the next.
struct worker {
  tjhandle jpeg = nullptr;
  PaletteWriter png;
  ColourSet run, col;  // the colours of the run of columns being gathered, of the next column
};

// Compresses a part of the task's region to JPEG at `out`, which has `cap` bytes; its size, or
// 0 with the task's error set.
std::size_t jpegPart(tjhandle h, JpegTask& t, int x, int width, std::uint8_t* out, std::size_t cap) {
  if (h == nullptr) {
    t.err = "compression JPEG : compresseur indisponible";
    return 0;
  }
  // With NOREALLOC TurboJPEG takes the room to be tjBufSize whatever size it is told, so a
  // smaller slice would be overrun: refuse it here.
  const std::size_t need = JpegBufSize(width, t.height, t.subsamp);
  if (out == nullptr || need == 0 || cap < need) {
    t.err = "compression JPEG : tampon de sortie trop petit";
    return 0;
  }
  unsigned char* o = out;
  unsigned long size = static_cast<unsigned long>(cap);
  const std::uint8_t* pix = t.pix == nullptr ? nullptr : t.pix + static_cast<std::size_t>(x) * 4;
  int rc = tjCompress2(h, pix, width, t.stride, t.height, t.format, &o, &size, t.subsamp,
                       std::clamp(t.quality, 1, 100), kJpegFlags);
  if (rc != 0) {
    t.err = std::string("compression JPEG : ") + tjGetErrorStr2(h);
    return 0;
  }
  return static_cast<std::size_t>(size);
}

// A task with `palette`: its columns gathered into runs from left to right, each run written as
// soon as the next column does not join it.
void paletteParts(worker& wk, JpegTask& t) {
  t.pieces.clear();
  if (t.pix == nullptr) {
    t.err = "compression : image absente";
    return;
  }
  if (t.out == nullptr || t.column <= 0 || t.outCap < PaletteBufSize(t.width, t.height, t.column, t.subsamp)) {
    t.err = "compression : tampon de sortie trop petit";
    return;
  }
  const bool bgr = t.format == TJPF_BGRX;
  ColourSet* run = &wk.run;
  ColourSet* col = &wk.col;
  enum class kind { none, png, jpeg } cur = kind::none;
  int start = 0;  // first column of the run
  std::size_t off = 0;
  // Writes columns [start, end) of the current run; false on failure.
  auto flush = [&](int end) {
    const int x = start * t.column;
    const int w = std::min(end * t.column, t.width) - x;
    std::uint8_t* out = t.out + off;
    const std::size_t cap = t.outCap - off;
    std::size_t n = 0;
    if (cur == kind::png) {
      n = wk.png.Write(t.pix + static_cast<std::size_t>(x) * 4, w, t.height, t.stride, bgr, *run, out, cap);
    }
    const bool png = n > 0;
    // A PNG that cannot be written goes as JPEG: the room reserved covers either.
    if (!png) n = jpegPart(wk.jpeg, t, x, w, out, cap);
    if (n == 0) return false;
    t.pieces.push_back(JpegPiece{x, w, png, off, n});
    off += n;
    return true;
  };
  const int columns = (t.width + t.column - 1) / t.column;
  for (int c = 0; c < columns; ++c) {
    const int x = c * t.column;
    col->Clear();
    const bool few = col->AddRegion(t.pix + static_cast<std::size_t>(x) * 4, std::min(t.column, t.width - x), t.height,
                                    t.stride, t.maxColours);
    if (!few) {
      if (cur == kind::jpeg) continue;
      if (cur == kind::png && !flush(c)) return;
      cur = kind::jpeg;
      start = c;
      continue;
    }
    if (cur == kind::png && run->Merge(*col, t.maxColours)) continue;
    if (cur != kind::none && !flush(c)) return;
    cur = kind::png;
    start = c;
    std::swap(run, col);
  }
  if (cur != kind::none && !flush(columns)) return;
  t.size = off;
}

void compress(worker& wk, JpegTask& t) {
  if (t.palette) {
    paletteParts(wk, t);
  } else {
    t.size = jpegPart(wk.jpeg, t, 0, t.width, t.out, t.outCap);
  }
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
  worker wk;
  wk.jpeg = tjInitCompress();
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
    compress(wk, *t);
    JpegBatch* b = t->batch_;
    // Notify under the lock: once it is released the caller may return and free the batch.
    std::lock_guard lk(b->mu);
    if (--b->left == 0) b->cv.notify_one();
  }
  if (wk.jpeg != nullptr) tjDestroy(wk.jpeg);
}

base::Status JpegPool::Run(std::span<JpegTask> tasks) {
  if (tasks.empty()) return {};
  JpegBatch b;
  b.left = tasks.size();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    JpegTask& t = tasks[i];
    t.size = 0;
    t.pieces.clear();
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
