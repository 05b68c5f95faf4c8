#pragma once
// Test helpers for tokens: RSA key files and the independent PyJWT peer
// (jwt_peer.py beside this file).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tempdir.hpp"
#include "toolkit/crypto/issue.hpp"
#include "toolkit/crypto/pem.hpp"

namespace tavri::testing {

inline constexpr const char* kJwtPython = "/usr/bin/python3";

// Writes a new 2048-bit RSA key as PKCS #1 PEM to `path`.
inline void WriteRsaKey(const std::string& path) {
  auto key = toolkit::crypto::GenerateRsaKey();
  if (!key) throw std::runtime_error(key.Err().Text());
  auto pem = toolkit::crypto::KeyPemPkcs1(key->get());
  if (!pem) throw std::runtime_error(pem.Err().Text());
  WriteFile(path, *pem);
}

inline bool JwtPeerAvailable() {
  const std::string cmd = std::string(kJwtPython) + " -c 'import jwt, cryptography' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct PeerOutput {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs jwt_peer.py with `args` and collects its output lines.
inline PeerOutput RunJwtPeer(const std::vector<std::string>& args) {
  std::string cmd = std::string(kJwtPython) + " " TAVRI_SOURCE_DIR "/tests/toolkit/jwt/jwt_peer.py";
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  PeerOutput out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  out.status = pclose(p);
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    out.lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The single line a successful peer command printed.
inline std::string JwtPeerLine(const std::vector<std::string>& args) {
  const PeerOutput out = RunJwtPeer(args);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.lines.size(), 1u);
  return out.lines.empty() ? "" : out.lines.front();
}

struct ForgeRequest {
  std::string kind;    // see jwt_peer.py
  std::string claims;  // JSON object text
};

// Tokens made by the peer under `key_id` with the key in `key_path`, one per
// request, in one run of the peer.
inline std::vector<std::string> ForgeTokens(const std::string& key_path, const std::string& key_id,
                                            const std::vector<ForgeRequest>& requests) {
  TempDir dir;
  std::string lines;
  for (const auto& r : requests) lines += r.kind + "\t" + r.claims + "\n";
  WriteFile(dir / "requests.tsv", lines);
  const PeerOutput out = RunJwtPeer({"forge", key_path, key_id, dir / "requests.tsv"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.lines.size(), requests.size());
  std::vector<std::string> tokens = out.lines;
  tokens.resize(requests.size());
  return tokens;
}

}  // namespace tavri::testing
