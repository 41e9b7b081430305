#include "video/yuv.h"

#include <algorithm>
#include <thread>

#include "util/pool.h"
#include "video/yuv_kernel.h"

void ov_conv420(const std::uint8_t* src, int srcStride, int bgra, int width, int firstRow,
                int endRow, std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2,
                int cStride, int nv12) {
  video::kernel::conv420(src, srcStride, bgra != 0, width, firstRow, endRow, y, yStride, c1, c2,
                         cStride, nv12 != 0);
}

namespace video {

std::vector<band> conversionBands(int h, int processors) {
  int n = 1;
  if (h >= 256) n = std::clamp(processors, 1, 8);
  int b = (h / n) & ~1;
  std::vector<band> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back({i * b, i == n - 1 ? h : (i + 1) * b});
  return out;
}

void convert420(const Frame& f, int w, int h, std::uint8_t* y, int yStride, std::uint8_t* c1,
                std::uint8_t* c2, int cStride, bool nv12, int processors) {
  if (processors <= 0) {
    static const int machine = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    processors = machine;
  }
  std::vector<band> bands = conversionBands(h, processors);
  const std::uint8_t* src = f.Pix.data();
  util::WorkerPool::shared().run(static_cast<int>(bands.size()), [&](int i) {
    const band& b = bands[static_cast<std::size_t>(i)];
    ov_conv420(src, f.Stride, f.BGRA ? 1 : 0, w, b.first, b.end, y, yStride, c1, c2, cStride,
               nv12 ? 1 : 0);
  });
}

void conv420Scalar(const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow,
                   int endRow, std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2,
                   int cStride, bool nv12) {
  kernel::conv420Scalar(src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride,
                        nv12, 0);
}

const char* conv420Kernel() {
  switch (kernel::bestLevel()) {
    case kernel::level::avx512:
      return "AVX-512";
    case kernel::level::avx2:
      return "AVX2";
    case kernel::level::portable:
      break;
  }
  return "portable";
}

}  // namespace video
