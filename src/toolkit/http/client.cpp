/*
 * Performs one blocking HTTP(S) exchange per call over libcurl and turns its outcome into a
 * response or an error. The public request methods all end in perform, which checks method and
 * headers, sets up fresh curl handles and drives them until the transfer finishes or a stop is
 * requested. Meanwhile curl calls back into onHeader, onBody and onOpenSocket, which share one
 * Transfer: they fill its response and note why they broke off, and perform reads those notes
 * afterwards to choose the error. The URL helpers build request addresses and strip them for logs.
 */
#include "toolkit/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <numeric>

#include "toolkit/duration.hpp"

namespace tavri::toolkit::http {

const Error ErrTimeout = Error::Sentinel("request timed out");
const Error ErrAborted = Error::Sentinel("request aborted");
const Error ErrNetwork = Error::Sentinel("network error");
const Error ErrBodyTooLarge = Error::Sentinel("answer body too large");
const Error ErrAddressRefused = Error::Sentinel("address refused");

namespace {

// curl_global_init is not safe to race with other threads starting curl, so
// it runs exactly once, before the first request.
CURLcode globalInit() {
  // The function-local static makes the first caller run the init while concurrent callers wait; a
  // failure is kept too, so every later request gets the same code.
  static const CURLcode kResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  return kResult;
}

// Characters a path keeps unescaped: unreserved ones, "/" and the
// sub-delimiters a path may carry as they are.
bool keepInPath(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("-_.~/$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encodes each byte keepInPath rejects: a blank (0x20) gives c >> 4 = 2 and c & 15 = 0, so
// "%20". "%" itself is not kept, so the path must come in unescaped: "a%20b" would become
// "a%2520b". "?" and "#" are escaped as well and cannot start a query or fragment.
std::string escapePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A method is an HTTP token.
bool validMethod(std::string_view method) {
  // all_of is true for an empty range, so emptiness is tested on its own.
  return !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A header that would smuggle a line break into the request is refused.
bool validHeaderText(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// State shared with curl's callbacks for one transfer.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  // This and head may be null or point at an empty function, so both are tested before a call.
  const Progress* progress = nullptr;
  const HeadSink* head = nullptr;
  std::uint64_t body_limit = 0;
  ClientResponse response;
  bool body_decided = false;
  bool streaming = false;
  // The next three record why a callback cut the transfer short, since curl itself reports just a
  // write error.
  bool too_large = false;
  bool aborted = false;
  Error sink_error;
  const std::function<Error(const std::string&)>* connect_filter = nullptr;
  Error refused;  // the first address the filter refused
};

// curl hands over one header line per call and aborts the transfer on a return value other than
// len, so lines that are skipped still return len.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  // Each answer (interim 1xx, redirects, the final one) starts with its status
  // line; only the last one's fields are kept.
  if (line.starts_with("HTTP/")) {
    t->response.headers = Headers();
    return len;
  }
  line = trim(line);
  if (line.empty()) return len;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->response.headers.Add(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  return len;
}

// Returning less than len makes curl fail the transfer, so each refusal first notes its cause in
// the Transfer and then returns 0.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  // The first piece fixes where the body goes: with a sink and a 2xx status it is streamed,
  // otherwise kept in memory, so an error page never reaches the sink.
  if (!t->body_decided) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->streaming = t->sink != nullptr && code >= 200 && code < 300;
    t->body_decided = true;
    if (t->streaming && t->head && *t->head) {
      // perform fills in the status only after the transfer, but the head sink needs it now.
      t->response.status = static_cast<int>(code);
      if (Error err = (*t->head)(t->response)) {
        t->sink_error = std::move(err);
        return 0;
      }
    }
  }
  if (!t->streaming) {
    // Tested before appending, so the kept body never exceeds the limit: with a limit of 10 and 8
    // bytes held, 2 more fit and 3 are refused.
    if (t->response.body.size() + len > t->body_limit) {
      t->too_large = true;
      return 0;
    }
    t->response.body.append(data, len);
    t->response.received += len;
    return len;
  }
  if (Error err = (*t->sink)(std::string_view(data, len))) {
    t->sink_error = std::move(err);
    return 0;
  }
  t->response.received += len;
  if (t->progress && *t->progress) {
    // Stays -1 when no length was announced, which leaves known empty.
    curl_off_t total = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    std::optional<std::uint64_t> known;
    if (total >= 0) known = static_cast<std::uint64_t>(total);
    if (!(*t->progress)(t->response.received, known)) {
      t->aborted = true;
      return 0;
    }
  }
  return len;
}

// Every socket curl opens passes the connect filter first, with the address
// it is about to dial.
curl_socket_t onOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (address->family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  } else if (address->family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  }
  Error err;
  // An address without an IPv4 or IPv6 text form is refused without asking the filter.
  if (!raw || !inet_ntop(address->family, raw, text, sizeof text)) {
    err = Error::New("address of an unknown family");
  } else {
    err = (*t->connect_filter)(text);
  }
  // CURL_SOCKET_BAD fails this address alone and curl may go on to another; the first refusal is
  // kept for the error text in perform.
  if (err) {
    if (!t->refused) t->refused = std::move(err);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Holds the address of the list variable rather than the list, because the first append changes
// that variable from null to the first node; whatever it holds at scope exit is freed, and null is
// allowed.
struct SlistFree {
  void operator()(curl_slist** l) const { curl_slist_free_all(*l); }
};

// The easy handle inside its own multi handle: the multi interface lets a
// stop request from another thread wake the transfer at once.
class Handles {
 public:
  Handles() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~Handles() {
    // The easy handle has to leave the multi handle before either is cleaned up.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (easy_) curl_easy_cleanup(easy_);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  bool Ok() const { return easy_ && multi_; }
  CURL* Easy() const { return easy_; }
  CURLM* Multi() const { return multi_; }
  bool Add() { return (added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK); }

 private:
  CURL* easy_;
  CURLM* multi_;
  bool added_ = false;
};

// curl_easy_setopt reads its value through varargs, so T must match the option's type exactly:
// long options need 1L or a cast, the _LARGE ones curl_off_t. Taking T by value also turns arrays
// such as errbuf into pointers.
template <class T>
void setopt(CURL* easy, CURLoption option, T value) {
  curl_easy_setopt(easy, option, value);
}

long millis(std::chrono::milliseconds d) {
  return d.count() > 0 ? static_cast<long>(d.count()) : 0L;
}

}  // namespace

std::string URL(std::string_view scheme, std::string_view host, std::string_view port,
                std::string_view path, const QueryPairs& query) {
  std::string out(scheme);
  out += "://";
  // An IPv6 literal needs its brackets before the port is appended.
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  // Host "fe80::1" with port 443 gives "[fe80::1]:443"; one that already starts with "[" is used
  // as it is.
  out += bracket ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  if (!path.empty() && path.front() != '/') out += '/';
  out += escapePath(path);
  if (!query.empty()) {
    // Sorts indexes, not pairs, so the caller's query stays untouched; the stable sort keeps
    // repeated keys in order: b=1, a=2, b=3 gives the indexes 1, 0, 2 and so "a=2&b=1&b=3".
    std::vector<std::size_t> order(query.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return query[a].first < query[b].first; });
    out += '?';
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out += '&';
      out += QueryEscape(query[order[i]].first);
      out += '=';
      out += QueryEscape(query[order[i]].second);
    }
  }
  return out;
}

std::string URL(std::string_view scheme, std::string_view host, std::uint16_t port,
                std::string_view path, const QueryPairs& query) {
  // The temporary string lives until the end of the full expression, so the view into it stays
  // valid for the whole call.
  return URL(scheme, host, std::string_view(std::to_string(port)), path, query);
}

std::string LoggableURL(std::string_view url) {
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view query;
  const size_t qmark = url.find('?');
  if (qmark != std::string_view::npos) {
    query = url.substr(qmark + 1);
    url = url.substr(0, qmark);
  }
  const size_t scheme_end = url.find("://");
  const size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t auth_end = url.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  // The search is limited to the authority, so an "@" in the path does not count; taking the last
  // one drops a password that itself contains "@".
  const size_t at = url.substr(0, auth_end).rfind('@');
  std::string out(url.substr(0, auth_start));
  out += url.substr(at != std::string_view::npos && at >= auth_start ? at + 1 : auth_start);
  if (qmark != std::string_view::npos) {
    out += '?';
    bool first = true;
    while (true) {
      const size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (!first) out += '&';
      first = false;
      const size_t eq = pair.find('=');
      out += pair.substr(0, eq);
      if (eq != std::string_view::npos) out += "=REDACTED";
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return out;
}

HttpClient::HttpClient(std::shared_ptr<Logger> logger, std::string_view name,
                       std::string_view version)
    : logger_(std::move(logger)), user_agent_(fmt::format("{}/{}", name, version)) {}

std::shared_ptr<HttpClient> HttpClient::New(std::shared_ptr<Logger> logger, std::string_view name,
                                            std::string_view version) {
  return std::make_shared<HttpClient>(std::move(logger), name, version);
}

Result<ClientResponse> HttpClient::Do(const ClientRequest& request) const {
  return perform(request, nullptr, nullptr);
}

Result<ClientResponse> HttpClient::Stream(const ClientRequest& request, const BodySink& sink,
                                          const Progress& progress) const {
  return perform(request, &sink, &progress);
}

Result<ClientResponse> HttpClient::Stream(const ClientRequest& request, const HeadSink& head,
                                          const BodySink& sink, const Progress& progress) const {
  return perform(request, &sink, &progress, &head);
}

Result<ClientResponse> HttpClient::Get(std::string url, Headers headers) const {
  ClientRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return Do(request);
}

Result<ClientResponse> HttpClient::Post(std::string url, std::string body, Headers headers) const {
  ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = std::move(headers);
  return Do(request);
}

Result<ClientResponse> HttpClient::perform(const ClientRequest& request, const BodySink* sink,
                                           const Progress* progress, const HeadSink* head) const {
  const std::string& method = request.method;
  const std::string shown = LoggableURL(request.url);
  if (!validMethod(method)) return Errorf("{} {}: invalid method", method, shown);
  if (CURLcode rc = globalInit(); rc != CURLE_OK) {
    return Errorf("{} {}: init curl: {}", method, shown, curl_easy_strerror(rc));
  }

  // Everything curl's callbacks and options point at outlives the handles.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.sink = sink;
  t.progress = progress;
  t.head = head;
  t.body_limit = request.body_limit;

  // Headers: the caller's, then the client's User-Agent unless the caller set
  // one; curl's own form Content-Type and "Expect: 100-continue" are dropped.
  bool has_agent = false;
  bool has_type = false;
  curl_slist* header_list = nullptr;
  // Declared before the handles and so freed after them: curl keeps the pointer to this list and
  // does not copy it.
  std::unique_ptr<curl_slist*, SlistFree> list_guard(&header_list);
  // curl_slist_append returns null on failure and leaves the old list intact, so the head is
  // replaced only on success and the guard can still free it.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list, line.c_str());
    if (!next) return false;
    header_list = next;
    return true;
  };
  for (const auto& [name, value] : request.headers.All()) {
    if (name.empty() || !validHeaderText(name) || !validHeaderText(value) ||
        name.find(':') != std::string::npos) {
      return Errorf("{} {}: invalid header {:?}", method, shown, name);
    }
    has_agent = has_agent || EqualFold(name, "User-Agent");
    has_type = has_type || EqualFold(name, "Content-Type");
    // curl drops "Name:" and sends an empty field for "Name;".
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return Errorf("{} {}: out of memory", method, shown);
    }
  }
  if (!has_type && !append("Content-Type:")) return Errorf("{} {}: out of memory", method, shown);
  if (!append("Expect:")) return Errorf("{} {}: out of memory", method, shown);

  // Fresh handles for each request mean no connection is carried over, so one opened without a
  // connect filter cannot serve a request that has one.
  Handles handles;
  if (!handles.Ok()) return Errorf("{} {}: init curl: out of memory", method, shown);
  CURL* easy = handles.Easy();
  t.easy = easy;
  setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  setopt(easy, CURLOPT_URL, request.url.c_str());
  setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which would be unsafe in a process with several
  // threads.
  setopt(easy, CURLOPT_NOSIGNAL, 1L);
  setopt(easy, CURLOPT_HTTPHEADER, header_list);
  if (!has_agent) setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
  setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  setopt(easy, CURLOPT_HEADERDATA, &t);
  setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  setopt(easy, CURLOPT_WRITEDATA, &t);
  setopt(easy, CURLOPT_TIMEOUT_MS, millis(request.timeout));
  setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis(request.connect_timeout));
  // A stall ends in CURLE_OPERATION_TIMEDOUT like the other time-outs and so is reported as
  // ErrTimeout.
  if (request.stall_timeout.count() > 0) {
    setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  if (request.connect_filter) {
    t.connect_filter = &request.connect_filter;
    setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  }
  if (request.max_redirects > 0) {
    setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Left unset with a sink, where the limit covers only non-2xx bodies; onBody enforces it there
  // and for answers that announce no length.
  if (!sink && method != "HEAD") {
    // An announced length over the limit is refused before the body comes
    // (a HEAD answer announces a length but brings no body).
    setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
  }

  if (request.insecure_skip_verify) {
    setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!request.ca_file.empty()) setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.cert_file.empty()) setopt(easy, CURLOPT_SSLCERT, request.cert_file.c_str());
  if (!request.key_file.empty()) setopt(easy, CURLOPT_SSLKEY, request.key_file.c_str());

  if (method == "HEAD") {
    setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Methods that carry a body send it, even an empty one (Content-Length: 0).
    const bool with_body =
        !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (with_body) {
      // POSTFIELDS keeps the pointer without copying, so request.body must live until the transfer
      // ends; the explicit size lets it contain NUL bytes.
      setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    // CUSTOMREQUEST replaces the method word: a PUT is a POST transfer renamed, and a DELETE
    // without a body is a GET renamed.
    if (method != "POST") setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (!handles.Add()) return Errorf("{} {}: init curl: cannot start transfer", method, shown);

  const auto started = std::chrono::steady_clock::now();
  CURLcode result = CURLE_OK;
  bool stopped = false;
  {
    CURLM* multi = handles.Multi();
    // Destroyed before the handles: it waits for a wake-up running on another thread.
    std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running > 0) {
      // Checked before each round: a stop requested before the loop ends it with nothing sent, and
      // a later one wakes the poll below and is seen here at once.
      if (request.stop.stop_requested()) {
        stopped = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        return Errorf("{} {}: {}", method, shown, curl_multi_strerror(mc));
      }
    }
    if (!stopped) {
      int queued = 0;
      // curl_multi_perform reports only failures of the multi handle; the transfer's own result
      // comes as a DONE message.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
    }
  }
  const std::string took = FormatDuration(std::chrono::steady_clock::now() - started);

  // The order of the branches matters: a cause noted by a callback must win over the bare write
  // error curl returns for it.
  Error err;
  if (stopped || t.aborted) {
    err = Error::Wrapped(fmt::format("{} {}: {}", method, shown, ErrAborted.Text()), ErrAborted);
  } else if (t.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    err = Error::Wrapped(
        fmt::format("{} {}: answer body larger than {} bytes", method, shown, request.body_limit),
        ErrBodyTooLarge);
  } else if (result != CURLE_OK && t.refused) {
    // A refusal counts only when the transfer failed, since another address may have been
    // accepted.
    err = Error::Wrapped(fmt::format("{} {}: {}: {}", method, shown, ErrAddressRefused.Text(),
                                     t.refused.Text()),
                         ErrAddressRefused);
  } else if (t.sink_error) {
    err = Errorf("{} {}: write body: {}", method, shown, t.sink_error);
  } else if (result != CURLE_OK) {
    // errbuf holds curl's detailed message when there is one; otherwise the generic text of the
    // code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    text = fmt::format("{} {}: {}", method, shown, trim(text));
    err = result == CURLE_OPERATION_TIMEDOUT ? Error::Wrapped(std::move(text), ErrTimeout)
                                             : Error::Wrapped(std::move(text), ErrNetwork);
  }
  if (err) {
    if (logger_) logger_->Debug("{} {} failed duration[{}]: {}", method, shown, took, err);
    return err;
  }

  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  if (logger_) logger_->Debug("{} {} status[{}] duration[{}]", method, shown, code, took);
  // t.response is a member, so without the move it would be copied, body included.
  return std::move(t.response);
}

}  // namespace tavri::toolkit::http
