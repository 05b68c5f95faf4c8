#pragma once
// The small HTTP client the audio features share: a URL builder, a request
// builder with a JSON body, and one exchange that checks the status and
// either decodes the answer as JSON or saves it to a file. Blocking: call it
// from a worker, never from an I/O thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/error.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::audio {

// The answer's status is not the one the caller expected.
extern const Error ErrUnexpectedStatusCode;

struct URLOptions {
  std::map<std::string, std::string> query;  // encoded with the names sorted
};

struct RequestOptions {
  std::optional<nlohmann::json> body;  // sent as JSON
  std::string content_type;            // empty: "application/json"
  std::map<std::string, std::vector<std::string>> headers;
};

struct ExchangeOptions {
  nlohmann::json* decode = nullptr;  // the answer body decoded as JSON into it
  std::string download;              // the answer body saved to this file
  // Bytes of answer body accepted; a longer one fails with ErrBodyTooLarge
  // and leaves no file. Zero: the request's own body limit.
  std::uint64_t max_body = 0;
  // Asked with the complete answer and the first bytes of its body (up to
  // 512, enough to sniff its type) before it is accepted; an error fails the
  // exchange and leaves no file.
  std::function<Error(const toolkit::http::ClientResponse&, std::string_view head)> accept;
};

class Client {
 public:
  Client(std::shared_ptr<const toolkit::http::HttpClient> http,
         std::shared_ptr<toolkit::Logger> log);

  // "<scheme>://<host>:<port><path>[?<query>]", the path escaped.
  static std::string URL(std::string_view scheme, std::string_view host, std::string_view port,
                         std::string_view path, const URLOptions& options = {});

  // The request, with Content-Type set (also without a body) and the extra
  // headers added. Timeouts, trust and the connect filter are the caller's to
  // set on the returned value.
  Result<toolkit::http::ClientRequest> Request(std::string url, std::string method,
                                               const RequestOptions& options = {}) const;

  // Sends the request. Another status than `expected` fails with
  // "<ErrUnexpectedStatusCode>: <status>, body: <body>". A download is
  // written under a temporary name and renamed when whole, with mode 0666
  // before the umask.
  Error Do(const toolkit::http::ClientRequest& request, int expected,
           const ExchangeOptions& options = {}) const;

 private:
  Error download(const toolkit::http::ClientRequest& request, int expected,
                 const ExchangeOptions& options) const;

  std::shared_ptr<const toolkit::http::HttpClient> http_;
  std::shared_ptr<toolkit::Logger> log_;
};

}  // namespace tavri::business::audio
