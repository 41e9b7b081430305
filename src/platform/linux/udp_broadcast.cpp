// IPv4 UDP datagrams for Wake-on-LAN: a socket bound to any address with a hook before bind.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/netif.h"

namespace platform {

namespace {

class PosixUdpSocket final : public UdpSocket {
 public:
  explicit PosixUdpSocket(int fd) : fd_(fd) {}
  ~PosixUdpSocket() override { ::close(fd_); }
  PosixUdpSocket(const PosixUdpSocket&) = delete;
  PosixUdpSocket& operator=(const PosixUdpSocket&) = delete;

  util::Status sendTo(const std::array<std::uint8_t, 4>& ip, std::uint16_t port,
                      std::string_view data) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, ip.data(), 4);
    ssize_t n =
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (n < 0) return util::fail(std::strerror(errno));
    return util::ok();
  }

 private:
  int fd_;
};

}  // namespace

util::Status setBroadcast(SocketHandle s) {
  int one = 1;
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
    return util::fail(std::strerror(errno));
  return util::ok();
}

util::Result<std::unique_ptr<UdpSocket>> openUdp4(
    const std::function<void(SocketHandle)>& beforeBind) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(std::strerror(errno));
  if (beforeBind) beforeBind(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return util::fail(err);
  }
  return std::unique_ptr<UdpSocket>(std::make_unique<PosixUdpSocket>(fd));
}

}  // namespace platform
