// A TCP connection from a chosen loopback address: all of 127/8 is loopback, so a test can
// play several machines.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/net/tcp.h"

namespace lv::net::testing {

// Connects to the IPv4 "ip:port" `addr` from the local IPv4 address `from`.
inline base::Result<net::StreamPtr> DialFrom(const std::string& from, const std::string& addr) {
  std::string host, port;
  // This also ensures that the port is one to five digits and at most 65535, so the stoi and the
  // cast below cannot fail or cut anything off.
  if (!net::SplitHostPort(addr, host, port)) return base::Fail("adresse invalide");
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  // Only numeric IPv4 addresses pass; a name such as "localhost" is refused, not resolved.
  if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 || inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) {
    return base::Fail("adresse IPv4 attendue");
  }
#ifdef _WIN32
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return base::Fail("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::closesocket(fd);
    return base::Fail("connexion impossible depuis " + from);
  }
  return net::StreamPtr(std::make_unique<net::SocketStream>(static_cast<net::NativeSocket>(fd)));
#else
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysError(errno, "socket"));
  // The bind must come before the connect, which would otherwise choose the source address itself.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysError(e, "connexion depuis " + from));
  }
  // The stream owns the descriptor from here on.
  return net::StreamPtr(std::make_unique<net::SocketStream>(fd));
#endif
}

}  // namespace lv::net::testing
