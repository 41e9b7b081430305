#include "video/frame.h"

#include <utility>

namespace video {

Frame& Frame::operator=(Frame&& o) noexcept {
  if (this != &o) {
    Release();
    Pix = std::move(o.Pix);
    Stride = o.Stride;
    W = o.W;
    H = o.H;
    BGRA = o.BGRA;
    pool = std::move(o.pool);
  }
  return *this;
}

void Frame::Release() {
  if (!pool) return;
  std::shared_ptr<framePool> p = std::move(pool);
  p->put(std::move(Pix));
  Pix = PixBuf();
}

PixBuf framePool::get(std::size_t n) {
  std::lock_guard<std::mutex> lock(mu);
  if (n != size) {
    size = n;
    free.clear();
  }
  ++out;
  if (!free.empty()) {
    PixBuf b = std::move(free.back());
    free.pop_back();
    return b;
  }
  return PixBuf(n);
}

void framePool::put(PixBuf buf) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (out > 0) --out;
    if (buf.size() == size && out + free.size() < keep) {
      free.push_back(std::move(buf));
      return;
    }
  }
  // A buffer that is not kept is freed here, outside the lock.
}

std::size_t framePool::idle() const {
  std::lock_guard<std::mutex> lock(mu);
  return free.size();
}

std::size_t framePool::lent() const {
  std::lock_guard<std::mutex> lock(mu);
  return out;
}

std::size_t framePool::currentSize() const {
  std::lock_guard<std::mutex> lock(mu);
  return size;
}

Frame poolFrame(const std::shared_ptr<framePool>& pool, int w, int h, int stride, bool bgra) {
  Frame f;
  f.Pix = pool->get(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
  f.Stride = stride;
  f.W = w;
  f.H = h;
  f.BGRA = bgra;
  f.pool = pool;
  return f;
}

}  // namespace video
