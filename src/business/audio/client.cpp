/*
 * Builds HTTP requests and carries out one exchange, whose answer is checked and then decoded as
 * JSON, saved to a file or simply accepted. Request validates the method and URL and returns a
 * value the caller completes with timeouts and filters before passing it to Do. Do keeps the body
 * in memory, or hands over to download, which streams it to disk, when a file name is given. On
 * both paths the status is checked first and the accept callback second, so decoding or the final
 * file name comes only after both.
 */
#include "business/audio/client.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "toolkit/atomic_file.hpp"
#include "toolkit/json.hpp"

namespace tavri::business::audio {

const Error ErrUnexpectedStatusCode = Error::Sentinel("unexpected status code");

namespace {

namespace http = toolkit::http;

// The leading body bytes handed to the accept check.
constexpr std::size_t kHeadLen = 512;

// Allows just the characters of an HTTP token, so an empty method or one with a space or line
// break, which would alter the request line, is refused.
bool validMethod(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// "<scheme>://<something>" with a scheme of letters, digits, "+", "-", ".".
bool hasSchemeAndHost(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])))
    return false;
  const bool scheme_ok = std::all_of(
      url.begin(), url.begin() + static_cast<std::ptrdiff_t>(sep),
      [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
  return scheme_ok && url.size() > sep + 3 && url[sep + 3] != '/';
}

Error unexpectedStatus(const http::ClientResponse& resp) {
  return Errorf("{}: {}, body: {}", ErrUnexpectedStatusCode, resp.status, resp.body);
}

}  // namespace

Client::Client(std::shared_ptr<const http::HttpClient> http, std::shared_ptr<toolkit::Logger> log)
    : http_(std::move(http)), log_(std::move(log)) {}

std::string Client::URL(std::string_view scheme, std::string_view host, std::string_view port,
                        std::string_view path, const URLOptions& options) {
  http::QueryPairs query(options.query.begin(), options.query.end());
  return http::URL(scheme, host, port, path, query);
}

Result<http::ClientRequest> Client::Request(std::string url, std::string method,
                                            const RequestOptions& options) const {
  http::ClientRequest req;
  if (options.body) {
    // dump throws on strings that are not valid UTF-8; the exception becomes an ordinary error
    // here.
    try {
      req.body = options.body->dump();
    } catch (const std::exception& e) {
      return Errorf("encoding request payload: {}", e.what());
    }
  }
  if (!validMethod(method)) return Errorf("insantiating request: invalid method {:?}", method);
  if (!hasSchemeAndHost(url)) {
    return Errorf("insantiating request: invalid URL {:?}", http::LoggableURL(url));
  }
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.Set("Content-Type",
                  options.content_type.empty() ? "application/json" : options.content_type);
  for (const auto& [name, values] : options.headers) {
    for (const auto& value : values) req.headers.Add(name, value);
  }
  return req;
}

Error Client::Do(const http::ClientRequest& request, int expected,
                 const ExchangeOptions& options) const {
  // A download takes precedence: with both options set, decode is not touched.
  if (!options.download.empty()) return download(request, expected, options);

  // Copied because the caller's request is const and the limit may have to be replaced. A max_body
  // of zero leaves the request's own limit in place.
  http::ClientRequest req = request;
  if (options.max_body > 0) req.body_limit = options.max_body;
  auto resp = http_->Do(req);
  if (!resp) return Errorf("exec http do: {}", resp.Err());
  if (resp->status != expected) return unexpectedStatus(*resp);
  if (options.accept) {
    const std::string_view body(resp->body);
    if (Error err = options.accept(*resp, body.substr(0, kHeadLen))) return err;
  }
  if (options.decode) {
    // Nesting is checked on the raw text first, so a body that is too deep never reaches the
    // parser.
    if (!toolkit::json::DepthWithin(resp->body)) {
      return Error::New("failed to decode body: nesting too deep");
    }
    // With exceptions turned off, bad JSON comes back as a discarded value. The caller's decode
    // target is assigned only after a successful parse.
    auto parsed = nlohmann::json::parse(resp->body, nullptr, false);
    if (parsed.is_discarded()) return Error::New("failed to decode body: invalid JSON");
    *options.decode = std::move(parsed);
  }
  return {};
}

Error Client::download(const http::ClientRequest& request, int expected,
                       const ExchangeOptions& options) const {
  // The bytes go to a temporary name beside the file: a reader of the file
  // (the static route, the next Retrieve) never sees a partial one, and a
  // failed transfer leaves nothing.
  auto file = toolkit::AtomicFile::Create(options.download, 0666);
  if (!file) return Errorf("download: creating dest file: {}", file.Err());

  const std::uint64_t limit = options.max_body > 0 ? options.max_body : request.body_limit;
  std::uint64_t written = 0;
  bool too_large = false;
  std::string head;
  Error write_err;
  const http::BodySink sink = [&](std::string_view chunk) -> Error {
    // The chunk that would cross the limit is refused whole, before it is written. With a limit of
    // 1000 and 900 bytes written, a chunk of 100 still fits and one of 101 does not. If both
    // limits are zero, this sink sets no cap.
    if (limit > 0 && written + chunk.size() > limit) {
      too_large = true;
      return http::ErrBodyTooLarge;
    }
    written += chunk.size();
    // Chunks come in various sizes, so the head is filled across them: after 300 bytes, a chunk of
    // 400 adds only its first 212.
    if (head.size() < kHeadLen) head.append(chunk.substr(0, kHeadLen - head.size()));
    if (Error err = file->Write(chunk)) {
      write_err = err;
      return err;
    }
    return {};
  };
  auto resp = http_->Stream(request, sink);
  // What the sink noted is tested before resp, so an oversized body or a failed write is reported
  // as such, whatever Stream returned for it.
  if (too_large) {
    return Errorf("download: saving file: {}",
                  Error::Wrapped(fmt::format("answer body larger than {} bytes", limit),
                                 http::ErrBodyTooLarge));
  }
  if (write_err) return Errorf("download: saving file: {}", write_err);
  if (!resp) return Errorf("exec http do: {}", resp.Err());
  // By now the body of an unwanted answer may be in the temporary file. Returning before Commit
  // keeps it from the final name, where Downloader::Fetch would take it for a cover already
  // present.
  if (resp->status != expected) return unexpectedStatus(*resp);
  if (options.accept) {
    if (Error err = options.accept(*resp, head)) return err;
  }
  if (Error err = file->Commit()) return Errorf("download: saving file: {}", err);
  return {};
}

}  // namespace tavri::business::audio
