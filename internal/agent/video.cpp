#include "internal/agent/video.h"

#if LV_HAVE_VPX
#include <turbojpeg.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace lv::agent {

#if LV_HAVE_VPX

namespace {

// Halves a plane of `w` × `h` samples in both directions into `dst`: each sample the mean of the
// 2 × 2 it covers (the last row or column counted twice where the size is odd).
void halvePlane(const std::uint8_t* src, int w, int h, int srcStride, std::uint8_t* dst, int dstStride) {
  const int pairs = w / 2;
  for (int y = 0; y < (h + 1) / 2; ++y) {
    const std::uint8_t* a = src + static_cast<std::ptrdiff_t>(2 * y) * srcStride;
    const std::uint8_t* b = src + static_cast<std::ptrdiff_t>(std::min(2 * y + 1, h - 1)) * srcStride;
    std::uint8_t* o = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
    for (int x = 0; x < pairs; ++x) {
      o[x] = static_cast<std::uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
    if (w & 1) o[pairs] = static_cast<std::uint8_t>((a[w - 1] + b[w - 1] + 1) >> 1);
  }
}

}  // namespace

struct VideoStream::Impl {
  vpx_codec_ctx_t ctx{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t* yuv = nullptr;
  tjhandle tj = nullptr;
  bool open = false;
  int width = 0;  // of the images, which the pictures may halve
  int height = 0;
  std::vector<std::uint8_t> full;  // an image in 4:2:0 before it is halved
  base::TimePoint lastAt{};  // when the previous frame's image was taken
  std::int64_t lastPts = -1;

  ~Impl() {
    close();
    if (tj != nullptr) tjDestroy(tj);
  }

  void close() {
    if (open) vpx_codec_destroy(&ctx);
    open = false;
    if (yuv != nullptr) vpx_img_free(yuv);
    yuv = nullptr;
  }

  base::Status openStream(int w, int h, unsigned kbps, base::TimePoint at) {
    close();
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
      return base::Fail("VP8 : configuration par défaut indisponible");
    }
    const VideoSize pic = VideoPictureSize(w, h);
    cfg.g_w = static_cast<unsigned>(pic.width);
    cfg.g_h = static_cast<unsigned>(pic.height);
    cfg.g_timebase = {1, 1000};  // timestamps in milliseconds
    cfg.g_threads = 2;
    cfg.g_lag_in_frames = 0;  // a frame out for every image in
    cfg.g_pass = VPX_RC_ONE_PASS;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = kbps;
    cfg.rc_min_quantizer = 4;
    cfg.rc_max_quantizer = 63;  // as coarse as VP8 goes: scrolling text at a few Mbit/s needs it
    cfg.rc_undershoot_pct = 50;
    cfg.rc_overshoot_pct = 50;
    cfg.rc_buf_initial_sz = 300;
    cfg.rc_buf_optimal_sz = 400;
    cfg.rc_buf_sz = 600;
    cfg.rc_dropframe_thresh = 0;  // every image gives a frame: the caller has nothing else to send
    cfg.kf_mode = VPX_KF_DISABLED;  // key frames only when asked for
    if (vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
      return base::Failf("VP8 : {}", vpx_codec_error(&ctx));
    }
    open = true;
    vpx_codec_control(&ctx, VP8E_SET_CPUUSED, kVideoCpuUsed);
    // Screen content: text and flat areas, most of the picture unchanged from frame to frame.
    vpx_codec_control(&ctx, VP8E_SET_SCREEN_CONTENT_MODE, 1);
    vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 0u);
    vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1u);
    // A key frame may take a few frames' worth of bits, not the whole buffer.
    vpx_codec_control(&ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, 600u);
    yuv = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, cfg.g_w, cfg.g_h, 16);
    if (yuv == nullptr) {
      close();
      return base::Fail("VP8 : mémoire insuffisante pour l'image");
    }
    width = w;
    height = h;
    lastAt = at;
    lastPts = -1;
    return {};
  }
};

VideoStream::VideoStream() : impl_(std::make_unique<Impl>()) {}
VideoStream::~VideoStream() = default;

bool VideoStream::Available() { return true; }

void VideoStream::Reset() { impl_->close(); }

base::Result<base::Bytes> VideoStream::Encode(const platform::Image& img, bool key, std::uint32_t bitsPerSecond,
                                              base::TimePoint at) {
  Impl& s = *impl_;
  if (img.Width <= 0 || img.Height <= 0 || img.Width > 16383 || img.Height > 16383) {
    return base::Failf("VP8 : image {}×{} hors des limites du format", img.Width, img.Height);
  }
  const unsigned kbps = std::clamp<unsigned>(bitsPerSecond / 1000, 50, 100'000);
  if (!s.open || s.width != img.Width || s.height != img.Height) {
    if (auto st = s.openStream(img.Width, img.Height, kbps, at); !st) return base::Fail(st.error());
    key = true;
  } else if (kbps * 10 > s.cfg.rc_target_bitrate * 11 || kbps * 10 < s.cfg.rc_target_bitrate * 9) {
    // Rate changes of more than a tenth reach the encoder; smaller ones are noise.
    s.cfg.rc_target_bitrate = kbps;
    if (vpx_codec_enc_config_set(&s.ctx, &s.cfg) != VPX_CODEC_OK) {
      std::string why = vpx_codec_error(&s.ctx);
      s.close();
      return base::Failf("VP8 : {}", why);
    }
  }
  if (s.tj == nullptr) {
    s.tj = tjInitCompress();
    if (s.tj == nullptr) return base::Fail("VP8 : conversion des couleurs indisponible");
  }
  // BGRX or RGBA to 4:2:0 YCbCr (TurboJPEG's SIMD conversion), straight into the encoder's image
  // when the picture has the image's size, else into `full` and halved from there.
  unsigned char* planes[3] = {s.yuv->planes[VPX_PLANE_Y], s.yuv->planes[VPX_PLANE_U], s.yuv->planes[VPX_PLANE_V]};
  int strides[3] = {s.yuv->stride[VPX_PLANE_Y], s.yuv->stride[VPX_PLANE_U], s.yuv->stride[VPX_PLANE_V]};
  const bool halve = static_cast<int>(s.cfg.g_w) != img.Width;
  int dims[3][2];  // width and height of each plane of the image
  for (int i = 0; i < 3; ++i) {
    dims[i][0] = tjPlaneWidth(i, img.Width, TJSAMP_420);
    dims[i][1] = tjPlaneHeight(i, img.Height, TJSAMP_420);
  }
  if (halve) {
    s.full.resize(static_cast<std::size_t>(dims[0][0]) * dims[0][1] + 2 * static_cast<std::size_t>(dims[1][0]) * dims[1][1]);
    std::uint8_t* at = s.full.data();
    for (int i = 0; i < 3; ++i) {
      planes[i] = at;
      strides[i] = dims[i][0];
      at += static_cast<std::size_t>(dims[i][0]) * dims[i][1];
    }
  }
  const int pf = img.Format == platform::PixelFormat::BGRX ? TJPF_BGRX : TJPF_RGBA;
  if (tjEncodeYUVPlanes(s.tj, img.Data(), img.Width, img.Stride, img.Height, pf, planes, strides, TJSAMP_420, 0) != 0) {
    return base::Failf("VP8 : conversion des couleurs : {}", tjGetErrorStr2(s.tj));
  }
  if (halve) {
    for (int i = 0; i < 3; ++i) halvePlane(planes[i], dims[i][0], dims[i][1], strides[i], s.yuv->planes[i], s.yuv->stride[i]);
  }

  // Timestamps follow the clock, so that the rate control spreads its bits over real time, but
  // step at most kVideoMaxFrameMs from one frame to the next (the rate control reads the frame
  // rate from the steps).
  std::int64_t step = 33;
  if (s.lastPts >= 0) {
    step = std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - s.lastAt).count(), 1,
                                    kVideoMaxFrameMs);
  }
  const std::int64_t pts = s.lastPts < 0 ? 0 : s.lastPts + step;
  s.lastPts = pts;
  s.lastAt = at;
  const vpx_enc_frame_flags_t flags = key ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&s.ctx, s.yuv, pts, static_cast<unsigned long>(step), flags, VPX_DL_REALTIME) !=
      VPX_CODEC_OK) {
    std::string why = vpx_codec_error(&s.ctx);
    s.close();
    return base::Failf("VP8 : {}", why);
  }
  base::Bytes out;
  vpx_codec_iter_t it = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&s.ctx, &it)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* d = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    out.insert(out.end(), d, d + pkt->data.frame.sz);
  }
  if (out.empty()) {
    // Without a frame for this image the viewer's decoder and ours would part ways.
    s.close();
    return base::Fail("VP8 : aucune trame produite");
  }
  return out;
}

#else  // no libvpx in this build

struct VideoStream::Impl {};

VideoStream::VideoStream() : impl_(std::make_unique<Impl>()) {}
VideoStream::~VideoStream() = default;

bool VideoStream::Available() { return false; }

void VideoStream::Reset() {}

base::Result<base::Bytes> VideoStream::Encode(const platform::Image&, bool, std::uint32_t, base::TimePoint) {
  return base::Fail("VP8 : cette version est construite sans codeur vidéo");
}

#endif

}  // namespace lv::agent
