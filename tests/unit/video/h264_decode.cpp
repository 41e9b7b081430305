/*
 * Wraps the libavcodec H.264 decoder and measures how closely two luma planes agree. The
 * constructor may stop halfway, so callers check ok() first. Decoder state carries over between
 * decode calls, so pictures must be fed in stream order, starting with a key frame.
 */
#include "h264_decode.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace testvideo {

struct h264Decoder::impl {
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
};

h264Decoder::h264Decoder() : p_(std::make_unique<impl>()) {
  p_->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!p_->codec) return;
  p_->ctx = avcodec_alloc_context3(p_->codec);
  // Frame threading and reordering delay would hold pictures back, while the tests expect a
  // picture from the same call that fed it.
  p_->ctx->thread_count = 1;
  p_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(p_->ctx, p_->codec, nullptr) < 0) {
    // This also sets the pointer to null, which makes ok() false.
    avcodec_free_context(&p_->ctx);
    return;
  }
  p_->pkt = av_packet_alloc();
  p_->frame = av_frame_alloc();
}

h264Decoder::~h264Decoder() {
  av_frame_free(&p_->frame);
  av_packet_free(&p_->pkt);
  avcodec_free_context(&p_->ctx);
}

bool h264Decoder::ok() const { return p_->ctx && p_->pkt && p_->frame; }

std::vector<picture> h264Decoder::decode(const std::vector<std::uint8_t>& annexB) {
  std::vector<picture> out;
  if (!ok() || annexB.empty()) return out;
  std::vector<std::uint8_t> data(annexB);
  // libavcodec may read past the end of the data and requires zeroed padding there. The packet
  // size leaves the padding out.
  data.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  p_->pkt->data = data.data();
  p_->pkt->size = static_cast<int>(annexB.size());
  if (avcodec_send_packet(p_->ctx, p_->pkt) < 0) return out;
  while (avcodec_receive_frame(p_->ctx, p_->frame) == 0) {
    picture pic;
    pic.w = p_->frame->width;
    pic.h = p_->frame->height;
    pic.luma.resize(static_cast<std::size_t>(pic.w) * pic.h);
    for (int r = 0; r < pic.h; ++r) {
      const std::uint8_t* row =
          p_->frame->data[0] + static_cast<std::ptrdiff_t>(r) * p_->frame->linesize[0];
      // Rows in the frame can be wider than the picture, so they are copied one by one into a
      // tightly packed plane.
      std::copy(row, row + pic.w, pic.luma.begin() + static_cast<std::ptrdiff_t>(r) * pic.w);
    }
    out.push_back(std::move(pic));
  }
  return out;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Planes that can't be compared score 0, so a minimum-quality check fails on them.
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99;
  double mse = se / static_cast<double>(a.size());
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace testvideo
