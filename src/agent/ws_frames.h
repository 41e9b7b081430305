// The layer under the WebSocket client that turns the server's text frames into binary ones.
// The client fails the whole connection on a text message that is not valid UTF-8 (and then
// waits for the closing handshake), while for the link such a message is only one that does
// not decode: seen as binary, it reaches the read loop, fails to decode and is ignored.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace agent {

// Follows the bytes from the server from the start of the upgrade answer: past the HTTP head,
// frame by frame, rewriting the opcode "text" (1) of each frame header to "binary" (2).
// Continuation and control frames are left as they are.
class FrameScanner {
 public:
  void feed(unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      switch (st_) {
        case St::Head:
          headEnd_ = p[i] == "\r\n\r\n"[headEnd_] ? headEnd_ + 1 : (p[i] == '\r' ? 1 : 0);
          i++;
          if (headEnd_ == 4) startFrame();
          break;
        case St::Header:
          if (got_ == 0 && (p[i] & 0x0F) == 0x1)
            p[i] = static_cast<unsigned char>((p[i] & 0xF0) | 0x2);
          hdr_[got_++] = p[i++];
          if (got_ == 2) need_ = 2 + extLen(hdr_[1] & 0x7F) + ((hdr_[1] & 0x80) ? 4 : 0);
          if (got_ >= 2 && got_ == need_) {
            remain_ = payloadLen();
            if (remain_ == 0)
              startFrame();
            else
              st_ = St::Payload;
          }
          break;
        case St::Payload: {
          std::uint64_t take = n - i;
          if (take > remain_) take = remain_;
          i += static_cast<std::size_t>(take);
          remain_ -= take;
          if (remain_ == 0) startFrame();
          break;
        }
      }
    }
  }

 private:
  enum class St { Head, Header, Payload };
  static std::size_t extLen(unsigned len7) { return len7 == 126 ? 2 : len7 == 127 ? 8 : 0; }
  std::uint64_t payloadLen() const {
    unsigned len7 = hdr_[1] & 0x7F;
    if (len7 < 126) return len7;
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < extLen(len7); k++) v = (v << 8) | hdr_[2 + k];
    return v;
  }
  void startFrame() {
    st_ = St::Header;
    got_ = 0;
    need_ = 0;
  }

  St st_ = St::Head;
  int headEnd_ = 0;  // how much of "\r\n\r\n" has been seen
  unsigned char hdr_[14] = {};
  std::size_t got_ = 0, need_ = 0;
  std::uint64_t remain_ = 0;
};

// A stream layer that passes everything through and runs what it reads through a FrameScanner.
template <class Next>
class TextAsBinary {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit TextAsBinary(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          next_.async_read_some(b, [this, b, h = std::move(handler)](boost::system::error_code ec,
                                                                     std::size_t n) mutable {
            scan(b, n);
            std::move(h)(ec, n);
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  void scan(const Buffers& b, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(b);
         n > 0 && it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::mutable_buffer mb(*it);
      std::size_t k = mb.size() < n ? mb.size() : n;
      scanner_.feed(static_cast<unsigned char*>(mb.data()), k);
      n -= k;
    }
  }

  Next next_;
  FrameScanner scanner_;
};

// The closing of the connection is the layer below's.
template <class Next>
void teardown(boost::beast::role_type role, TextAsBinary<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, TextAsBinary<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace agent
