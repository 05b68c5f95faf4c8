#pragma once
// A minimal Boost.Beast HTTP/1.1 server that answers every GET of one path
// with fixed bytes: the floor our own server is measured against.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavri::bench {

struct BaselineReply {
  std::string path;  // anything else gets an empty 404
  int status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // replayed as is
  std::string body;
};

class BaselineServer {
 public:
  BaselineServer(unsigned io_threads, BaselineReply reply);
  ~BaselineServer();
  BaselineServer(const BaselineServer&) = delete;
  BaselineServer& operator=(const BaselineServer&) = delete;

  // Listens on 127.0.0.1 (a free port) and starts the I/O threads.
  std::uint16_t Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavri::bench
