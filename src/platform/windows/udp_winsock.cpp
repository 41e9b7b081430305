// IPv4 UDP datagrams through Winsock, with a hook before bind (SO_BROADCAST).
// Winsock before windows.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>
#include <mutex>

#include "platform/netif.h"
#include "platform/windows/syserr_text.h"

namespace platform {

namespace {

// The result of the one WSAStartup call stays in rc, so after a failure every later call reports
// the same error without trying again. Concurrent first callers wait in call_once.
util::Status startWinsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return util::fail(winErrorText(static_cast<unsigned long>(rc)));
  return util::ok();
}

// Owns the socket; copying is deleted because two owners would close the same handle twice.
class WinUdpSocket final : public UdpSocket {
 public:
  explicit WinUdpSocket(SOCKET s) : s_(s) {}
  ~WinUdpSocket() override { closesocket(s_); }
  WinUdpSocket(const WinUdpSocket&) = delete;
  WinUdpSocket& operator=(const WinUdpSocket&) = delete;

  util::Status sendTo(const std::array<std::uint8_t, 4>& ip, std::uint16_t port,
                      std::string_view data) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // The address bytes are already in network order and are copied as they stand. Only the port
    // is swapped: 5353 goes out as bytes 0x14 0xE9.
    std::memcpy(&to.sin_addr, ip.data(), 4);
    int n = ::sendto(s_, data.data(), static_cast<int>(data.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n == SOCKET_ERROR) return util::fail(winErrorText(WSAGetLastError()));
    return util::ok();
  }

 private:
  SOCKET s_;
};

}  // namespace

util::Status setBroadcast(SocketHandle s) {
  int one = 1;  // the option takes a 4-byte value
  if (::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_BROADCAST,
                   reinterpret_cast<const char*>(&one), sizeof(one)) == SOCKET_ERROR)
    return util::fail(winErrorText(WSAGetLastError()));
  return util::ok();
}

util::Result<std::unique_ptr<UdpSocket>> openUdp4(
    const std::function<void(SocketHandle)>& beforeBind) {
  if (auto st = startWinsock(); !st) return util::fail(st.error());
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return util::fail(winErrorText(WSAGetLastError()));
  // The hook must leave the socket open, as it is still bound and closed here.
  if (beforeBind) beforeBind(static_cast<SocketHandle>(s));
  // The port stays 0, so the system picks a free one.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == SOCKET_ERROR) {
    // The error text is taken before closesocket, which may replace the thread's last error.
    auto err = winErrorText(WSAGetLastError());
    closesocket(s);
    return util::fail(err);
  }
  // From here on the object's destructor closes the socket.
  return std::unique_ptr<UdpSocket>(std::make_unique<WinUdpSocket>(s));
}

}  // namespace platform
