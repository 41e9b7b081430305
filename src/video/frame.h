// Captured screen images and the pool that lends their pixel buffers.
//
// A Frame has one owner at a time and is moved, never copied; its last owner releases it
// (explicitly with Release, or by letting it go out of scope). Frames made from a framePool hold
// a shared reference to it, so a pool outlives the capturer that created it for as long as any
// of its frames are outstanding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace video {

// Allocator that leaves bytes uninitialised: a full-screen buffer is overwritten by the next
// capture anyway, and zero-filling 8 MB costs as much as converting it.
template <class T>
struct uninitAlloc {
  using value_type = T;
  uninitAlloc() = default;
  template <class U>
  uninitAlloc(const uninitAlloc<U>&) {}  // NOLINT: implicit like std::allocator
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  friend bool operator==(const uninitAlloc&, const uninitAlloc&) { return true; }
};

// A pixel buffer; its contents after creation or resizing are unspecified.
using PixBuf = std::vector<std::uint8_t, uninitAlloc<std::uint8_t>>;

class framePool;

// One captured image: 4 bytes per pixel, rows top to bottom; pixel (x, y) starts at byte
// y * Stride + 4 * x. BGRA true means blue, green, red, alpha; false red, green, blue, alpha.
struct Frame {
  PixBuf Pix;
  int Stride = 0;
  int W = 0;
  int H = 0;
  bool BGRA = false;
  std::shared_ptr<framePool> pool;  // the pool that lent Pix, or none

  Frame() = default;
  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&& o) noexcept;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { Release(); }

  // Gives pooled pixels back to their pool; a second call, or a call on a frame that owns its
  // pixels, does nothing. Pix must not be touched afterwards.
  void Release();
};

// Releases *f when there is a frame at all.
inline void Release(Frame* f) {
  if (f) f->Release();
}

// A small last-in first-out free list of equally sized pixel buffers. It holds on to at most
// `keep` buffers in all, lent and idle together: a buffer given back while that many are out
// or idle is freed, so a short burst that needed one more does not leave it resident for good.
class framePool {
 public:
  static constexpr std::size_t defaultKeep = 3;

  explicit framePool(std::size_t keep = defaultKeep) : keep(keep) {}

  // Returns a buffer of exactly `size` bytes with unspecified contents. A size other than the
  // current one switches the pool to it and drops every idle buffer.
  PixBuf get(std::size_t size);
  // Offers a buffer back; kept only when it has the current size and fewer than `keep` buffers
  // would be lent and idle with it.
  void put(PixBuf buf);

  std::size_t idle() const;
  std::size_t lent() const;
  std::size_t currentSize() const;

 private:
  const std::size_t keep;
  mutable std::mutex mu;
  std::size_t size = 0;
  std::size_t out = 0;  // buffers lent and not given back yet
  std::vector<PixBuf> free;
};

// A frame of w x h pixels with rows `stride` bytes apart whose buffer is lent by `pool`.
Frame poolFrame(const std::shared_ptr<framePool>& pool, int w, int h, int stride, bool bgra);

}  // namespace video
