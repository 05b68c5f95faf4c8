/*
 * Collects the output of a shell command, or the answer to raw bytes sent over loopback TCP, into
 * a string, appending chunks by length so that zero bytes survive.
 */
#include "support/capture.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace tavri::testing {

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::string RawExchange(std::uint16_t port, const std::string& bytes, bool to_end) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!write(fd, bytes.data(), bytes.size());
  // Half-closing tells the peer that the input has ended while its answer can still be read.
  if (to_end) shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  // The search covers the whole text so far, so a CRLF split across two reads is found.
  while (to_end || out.find("\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  close(fd);
  return out;
}

}  // namespace tavri::testing
