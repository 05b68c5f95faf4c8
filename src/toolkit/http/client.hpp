#pragma once
// The outgoing HTTP(S) client, over libcurl: devices (self-issued
// certificates), the console core's local API and cloud services (large
// downloads streamed to disk). Blocking: call it from the worker pool, never
// from an I/O thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::http {

// Query pairs in the caller's order; a key may repeat.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "<scheme>://<host>:<port><path>?<query>": the path is escaped segment by
// segment ("/" kept), the query is encoded with blanks as "+" and its keys in
// sorted order (values of one key keep their order). No "?" without pairs.
std::string URL(std::string_view scheme, std::string_view host, std::string_view port,
                std::string_view path, const QueryPairs& query = {});
std::string URL(std::string_view scheme, std::string_view host, std::uint16_t port,
                std::string_view path, const QueryPairs& query = {});

// Identities of the failures a caller may want to tell apart (compare with Is).
extern const Error ErrTimeout;       // the whole or the connect time-out ran out
extern const Error ErrAborted;       // stop requested, or the progress callback said stop
extern const Error ErrNetwork;       // the transfer failed: refused, reset, TLS, name lookup, ...
extern const Error ErrBodyTooLarge;  // the answer's body is over the request's limit
extern const Error ErrAddressRefused;  // the connect filter refused every address tried

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // a User-Agent here replaces the client's
  std::string body;

  // Zero means no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // the whole exchange
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Fail when less than one byte arrives per second for this long; for long
  // downloads, where a whole time-out is hard to choose. Zero: off.
  std::chrono::seconds stall_timeout{0};

  // Devices present self-issued certificates: switch verification off only for them.
  bool insecure_skip_verify = false;
  std::string ca_file;    // trust these roots instead of the system's
  std::string cert_file;  // client certificate (PEM) ...
  std::string key_file;   // ... and its private key (PEM)

  // Bytes of answer body kept in memory; larger answers fail with ErrBodyTooLarge.
  // Streamed requests apply it only to the body of a non-2xx answer.
  std::uint64_t body_limit = 16 * 1024 * 1024;
  int max_redirects = 10;  // 0: redirects are answers like any other

  // Cancels the request from another thread; it fails with ErrAborted.
  std::stop_token stop;

  // Asked with the numeric address (no port, no brackets) before every
  // connection the exchange opens, redirects included; an error refuses that
  // address, no connection is made to it and, when no other address is
  // allowed, the request fails with ErrAddressRefused wrapping the error.
  // Because it sees the address actually dialled, a name that resolves
  // differently between a check and the connection cannot get past it.
  std::function<Error(const std::string& ip)> connect_filter;
};

struct ClientResponse {
  int status = 0;
  Headers headers;             // of the final answer, in arrival order
  std::string body;            // empty for a streamed 2xx answer
  std::uint64_t received = 0;  // body bytes received (streamed or not)

  bool Success() const { return status >= 200 && status < 300; }
};

// Takes each piece of a streamed body; an error stops the transfer.
using BodySink = std::function<Error(std::string_view chunk)>;
// Takes the status and headers of a streamed 2xx answer before its first
// piece (never called for an empty body); an error stops the transfer.
using HeadSink = std::function<Error(const ClientResponse& head)>;
// Bytes received so far and the announced total (none when unknown); false stops the transfer.
using Progress = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

class HttpClient {
 public:
  // Every request carries "User-Agent: <name>/<version>".
  HttpClient(std::shared_ptr<Logger> logger, std::string_view name, std::string_view version);
  static std::shared_ptr<HttpClient> New(std::shared_ptr<Logger> logger, std::string_view name,
                                         std::string_view version);

  const std::string& UserAgent() const { return user_agent_; }

  // Sends the request and keeps the answer's body in memory. An answer with
  // any status is a response; only a failed exchange is an error, with a text
  // like "GET http://host:port/path: <what curl says>".
  Result<ClientResponse> Do(const ClientRequest& request) const;

  // Like Do, but a 2xx body goes to `sink` piece by piece (a firmware image
  // straight to a file), with `progress` (may be empty) after each piece. The
  // body of any other status is kept in the response, within the body limit.
  Result<ClientResponse> Stream(const ClientRequest& request, const BodySink& sink,
                                const Progress& progress = {}) const;
  // Like Stream, with the answer's head first: a body relayed as it arrives
  // needs its length and type before the first piece.
  Result<ClientResponse> Stream(const ClientRequest& request, const HeadSink& head,
                                const BodySink& sink, const Progress& progress = {}) const;

  // Shorthands for Do.
  Result<ClientResponse> Get(std::string url, Headers headers = {}) const;
  Result<ClientResponse> Post(std::string url, std::string body, Headers headers = {}) const;

 private:
  Result<ClientResponse> perform(const ClientRequest& request, const BodySink* sink,
                                 const Progress* progress, const HeadSink* head = nullptr) const;

  std::shared_ptr<Logger> logger_;
  std::string user_agent_;
};

// The URL as it may appear in logs and error texts: no user info, query values
// replaced by "REDACTED", no fragment.
std::string LoggableURL(std::string_view url);

}  // namespace tavri::toolkit::http
