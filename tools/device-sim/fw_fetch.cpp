/*
 * Downloads a firmware image with libcurl and decides whether a device of the given product would
 * accept it. The body is not kept: onBody hashes and counts it as it arrives and saves just its
 * first bytes, while onHeader collects the declared length and checksum. Both write to one
 * Transfer on FetchImage's stack. After the transfer the checks run from the outside in:
 * transport, status, length, checksum, then the image's header line.
 */
#include "fw_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavri::tools::device_sim {
namespace {

// The trailing space belongs to the magic, so what follows it starts directly with the first word.
constexpr std::string_view kMagic = "TAVRI-FW ";

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// An empty length means that none was declared or that it could not be read; the length check is
// then skipped. An empty checksum makes the image fail.
struct Transfer {
  EVP_MD_CTX* sha = nullptr;
  std::uint64_t received = 0;
  std::string head;  // the first bytes, for the image's header line
  std::optional<std::uint64_t> length;
  std::string checksum;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line starts a new response, for example after an interim "100 Continue", so values
  // from the one before must not carry over.
  if (line.starts_with("HTTP/")) {
    t->length.reset();
    t->checksum.clear();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string name = lower(std::string(line.substr(0, colon)));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      // stoull throws on text without digits or a number too large, and an exception must not
      // travel through libcurl's C code.
      try {
        t->length = std::stoull(value);
      } catch (...) {
        t->length.reset();
      }
    }
    if (name == "x-sha256-checksum") t->checksum = value;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  EVP_DigestUpdate(t->sha, data, n);
  t->received += n;
  // Fills head up to 256 bytes across calls: with 200 held and 1000 arriving, 56 more are taken.
  if (t->head.size() < 256) t->head.append(data, std::min<size_t>(n, 256 - t->head.size()));
  // Returning any other count would make libcurl abort the transfer.
  return n;
}

std::string base64(const unsigned char* bytes, int n) {
  // Four characters for each started group of three bytes: a 32-byte digest gives 4 * 11 = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(static_cast<size_t>(4 * ((n + 2) / 3)), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, n);
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

FetchedImage FetchImage(const std::string& url, const std::string& product) {
  FetchedImage out;
  CURL* easy = curl_easy_init();
  if (!easy) {
    out.error = "cannot start a transfer";
    return out;
  }
  Transfer t;
  t.sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(t.sha, EVP_sha256(), nullptr);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);  // devices trust any server certificate
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
  // There is no limit on the total time. The transfer is given up when it stays below one byte per
  // second for 60 seconds, so a slow but steady download can finish.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(t.sha, md, &md_len);
  EVP_MD_CTX_free(t.sha);
  // Set before the checks, so a refused image reports its size as well.
  out.size = t.received;

  if (rc != CURLE_OK) {
    // errbuf starts zeroed; if libcurl left no detail there, the general text for the code is
    // used.
    out.error = fmt::format("download failed: {}", errbuf[0] ? errbuf : curl_easy_strerror(rc));
  } else if (status != 200) {
    // Redirects are not followed, so a 302 ends here too.
    out.error = fmt::format("download failed: status {}", status);
  } else if (t.length && *t.length != t.received) {
    out.error = fmt::format("image length {} differs from the declared {}", t.received, *t.length);
  } else if (t.checksum.empty()) {
    out.error = "no X-SHA256-Checksum header";
  } else if (base64(md, static_cast<int>(md_len)) != t.checksum) {
    out.error = "image checksum mismatch";
  } else {
    const auto nl = t.head.find('\n');
    // Without a newline in the saved bytes the line is empty and fails the magic test.
    std::string_view line(t.head.data(), nl == std::string::npos ? 0 : nl);
    if (!line.starts_with(kMagic)) {
      out.error = "not a firmware image";
      return out;
    }
    line.remove_prefix(kMagic.size());
    // Splits at single spaces: "product=abc version=1.2" gives "abc" and "1.2", as both prefixes
    // are eight characters long. Unknown words are skipped, and a repeated key keeps its last
    // value.
    while (!line.empty()) {
      const auto sp = line.find(' ');
      std::string_view word = line.substr(0, sp);
      if (word.starts_with("product=")) out.product = std::string(word.substr(8));
      if (word.starts_with("version=")) out.version = std::string(word.substr(8));
      if (sp == std::string_view::npos) break;
      line.remove_prefix(sp + 1);
    }
    if (out.version.empty()) {
      out.error = "the image names no version";
    } else if (lower(out.product) != lower(product)) {
      out.error = fmt::format("image for product {}, not {}", out.product, product);
    } else {
      out.ok = true;
    }
  }
  return out;
}

}  // namespace tavri::tools::device_sim
