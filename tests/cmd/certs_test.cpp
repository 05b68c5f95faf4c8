// The certificate tools, run as a user runs them, with the
// `openssl` command-line tool as the independent peer that reads the results.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using tavri::testing::ReadFile;
using tavri::testing::TempDir;
using tavri::testing::WriteFile;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command in `cwd` under `umask`, capturing both streams.
Outcome shell(const std::string& command, const std::string& cwd = ".",
              const std::string& mask = "022") {
  TempDir io;
  const std::string cmd = "cd '" + cwd + "' && umask " + mask + " && { " + command + " ; } >'" +
                          (io / "out") + "' 2>'" + (io / "err") + "'";
  Outcome o;
  int rc = std::system(cmd.c_str());
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.out = ReadFile(io / "out");
  o.err = ReadFile(io / "err");
  return o;
}

// Runs the binary with `args` (shell words).
Outcome run(const std::string& args, const std::string& cwd = ".",
            const std::string& mask = "022") {
  return shell(std::string(TAVRI_PLAY_BIN) + " " + args, cwd, mask);
}

// Runs an openssl pipeline that must succeed; returns its standard output.
std::string peer(const std::string& command) {
  Outcome o = shell(command);
  EXPECT_EQ(o.status, 0) << command << "\n" << o.err;
  return o.out;
}

std::string q(const std::string& path) {
  return "'" + path + "'";
}

unsigned mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

std::string certText(const std::string& cert) {
  return peer("openssl x509 -noout -text -in " + q(cert));
}

// "ab12..." (as `openssl dgst -r` prints it) -> "AB:12:..." (as `openssl x509 -text` prints a key
// id).
std::string keyIdForm(const std::string& dgst) {
  std::string hex = dgst.substr(0, dgst.find(' '));
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

// SHA-1 of the DER SubjectPublicKeyInfo (issued certificates).
std::string spkiSha1(const std::string& cert) {
  return keyIdForm(peer("openssl x509 -pubkey -noout -in " + q(cert) +
                        " | openssl pkey -pubin -outform DER | openssl dgst -sha1 -r"));
}

// SHA-1 of the subjectPublicKey bit string, i.e. the PKCS #1 RSAPublicKey (the root).
std::string publicKeyBitsSha1(const std::string& cert) {
  return keyIdForm(peer(
      "openssl x509 -pubkey -noout -in " + q(cert) +
      " | openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null | openssl dgst -sha1 -r"));
}

// MD5 of the modulus bytes as openssl reports the modulus ("Modulus=HEX").
std::string modulusMd5(const std::string& file, bool key) {
  std::string line =
      peer(std::string("openssl ") + (key ? "rsa" : "x509") + " -noout -modulus -in " + q(file));
  std::string hex = line.substr(line.find('=') + 1);
  hex.erase(std::remove_if(hex.begin(), hex.end(),
                           [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); }),
            hex.end());
  if (hex.size() % 2) hex = "0" + hex;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  bytes.erase(0, bytes.find_first_not_of('\0'));
  TempDir tmp;
  WriteFile(tmp / "n", bytes);
  std::string sum = peer("openssl dgst -md5 -r " + q(tmp / "n"));
  return sum.substr(0, sum.find(' '));
}

// The two modulus lines of a verification.
struct Sums {
  std::string key, cert;
};
bool parseSums(const std::string& out, Sums* sums) {
  static const std::regex re(
      "key  modulus md5: ([0-9a-f]{32})\ncert modulus md5: ([0-9a-f]{32})\n");
  std::smatch m;
  if (!std::regex_match(out, m, re)) return false;
  sums->key = m[1];
  sums->cert = m[2];
  return true;
}

std::vector<std::string> pemBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  const std::string begin = "-----BEGIN ", endTag = "-----END ";
  for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
    std::size_t end = text.find(endTag, at);
    if (end == std::string::npos) break;
    end = text.find('\n', end);
    blocks.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
  }
  return blocks;
}

// Every file of a directory with its content and mode.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string p = e.path().string();
    files[e.path().filename().string()] =
        std::to_string(mode(p)) + ":" +
        (e.is_symlink() ? "->" + fs::read_symlink(e.path()).string() : ReadFile(p));
  }
  return files;
}

class Certs : public ::testing::Test {
 protected:
  TempDir dir;
  std::string d = dir.Path().string();

  std::string at(const std::string& name) const { return d + "/" + name; }

  // A root pair in the test directory.
  void makeRoot(const std::string& extra = "") {
    auto o = run("certs -o " + q(d) + " " + extra);
    ASSERT_EQ(o.status, 0) << o.err;
  }
};

TEST_F(Certs, RootPairIsASelfSignedCA) {
  auto o = run("certs -o " + q(d) + " --cn root.example --org 'Acme Test Co' --country DE -d 30",
               ".", "000");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string key = at("root.key"), cert = at("root.cert");

  // Files: PKCS #1 key with mode 0600, one certificate with 0666 (umask 000 here).
  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(mode(cert), 0666u);
  const auto keyBlocks = pemBlocks(ReadFile(key));
  ASSERT_EQ(keyBlocks.size(), 1u);
  EXPECT_EQ(keyBlocks[0].rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  const auto certBlocks = pemBlocks(ReadFile(cert));
  ASSERT_EQ(certBlocks.size(), 1u);
  EXPECT_EQ(certBlocks[0].rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(peer("openssl rsa -check -noout -in " + q(key)).find("RSA key ok"), std::string::npos);

  // The final check printed the same modulus digest twice, the one openssl sees.
  Sums sums;
  ASSERT_TRUE(parseSums(o.out, &sums)) << o.out;
  EXPECT_EQ(sums.key, sums.cert);
  EXPECT_EQ(sums.key, modulusMd5(key, true));
  EXPECT_EQ(sums.cert, modulusMd5(cert, false));

  // Content.
  const std::string text = certText(cert);
  for (const char* want :
       {"Version: 3 (0x2)", "Serial Number:", "Signature Algorithm: sha256WithRSAEncryption",
        "Subject: C = DE, O = Acme Test Co, CN = root.example",
        "Issuer: C = DE, O = Acme Test Co, CN = root.example", "Public-Key: (2048 bit)",
        "Exponent: 65537", "X509v3 Basic Constraints: critical\n                CA:TRUE\n",
        "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL "
        "Sign\n",
        "X509v3 Subject Key Identifier: \n"}) {
    EXPECT_TRUE(has(text, want)) << want << "\n" << text;
  }
  for (const char* absent :
       {"pathlen", "Extended Key Usage", "Subject Alternative Name", "Authority Key Identifier"}) {
    EXPECT_FALSE(has(text, absent)) << absent;
  }
  EXPECT_TRUE(has(
      text, "X509v3 Subject Key Identifier: \n                " + publicKeyBitsSha1(cert) + "\n"))
      << text;

  // Self-signed and accepted as its own trust anchor.
  EXPECT_EQ(peer("openssl verify -CAfile " + q(cert) + " " + q(cert)), cert + ": OK\n");
  // 30 days: still valid in 29 days, expired in 31.
  EXPECT_EQ(shell("openssl x509 -noout -checkend " + std::to_string(29 * 86400) + " -in " + q(cert))
                .status,
            0);
  EXPECT_EQ(shell("openssl x509 -noout -checkend " + std::to_string(31 * 86400) + " -in " + q(cert))
                .status,
            1);
  EXPECT_EQ(shell("openssl x509 -noout -checkend 0 -in " + q(cert)).status, 0);
}

TEST_F(Certs, RootDefaultsUseDevCertsAndTheDefaultSubject) {
  fs::create_directories(at("dev/certs"));
  auto o = run("certs", d);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = certText(at("dev/certs/root.cert"));
  EXPECT_TRUE(has(text, "Subject: C = US, O = Quellon Inc., CN = tavri-play.local")) << text;
  // 3650 days by default.
  EXPECT_EQ(shell("openssl x509 -noout -checkend " + std::to_string(3649 * 86400) + " -in " +
                  q(at("dev/certs/root.cert")))
                .status,
            0);
  EXPECT_EQ(shell("openssl x509 -noout -checkend " + std::to_string(3651 * 86400) + " -in " +
                  q(at("dev/certs/root.cert")))
                .status,
            1);

  // Twice in a row: refused, nothing changed.
  const auto before = snapshot(at("dev/certs"));
  auto again = run("certs", d);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind(
                "Error: root key[dev/certs/root.key] already exists, please remove first\n", 0),
            0u)
      << again.err;
  EXPECT_TRUE(has(again.err, "Usage:"));
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(snapshot(at("dev/certs")), before);
}

TEST_F(Certs, RootNeverOverwritesEitherFile) {
  makeRoot();
  struct Case {
    const char* remove;  // file removed before the run, or ""
    std::string want;
  } cases[] = {
      {"", "Error: root key[" + d + "/root.key] already exists, please remove first\n"},
      {"root.key", "Error: root cert[" + d + "/root.cert] already exists, please remove first\n"},
  };
  for (const auto& c : cases) {
    if (*c.remove) fs::remove(at(c.remove));
    const auto before = snapshot(d);
    auto o = run("certs -o " + q(d));
    EXPECT_EQ(o.status, 1) << c.remove;
    EXPECT_EQ(o.err.rfind(c.want, 0), 0u) << c.remove << ": " << o.err;
    EXPECT_EQ(snapshot(d), before) << c.remove;
  }
}

TEST_F(Certs, RootThatCannotBeEncodedWritesNothing) {
  struct Case {
    std::string flags;
    std::string want;
  } cases[] = {
      {"--cn \"$(printf 'bad\\377')\"", "Error: generating cert: subject value "},
      {"-d 99999999", "Error: generating cert: "},
  };
  for (const auto& c : cases) {
    auto o = run("certs -o " + q(d) + " " + c.flags);
    EXPECT_EQ(o.status, 1) << c.flags;
    EXPECT_EQ(o.err.rfind(c.want, 0), 0u) << c.flags << "\n" << o.err;
    EXPECT_TRUE(snapshot(d).empty()) << c.flags;
  }
}

TEST_F(Certs, SystemErrorsAreReported) {
  makeRoot();
  fs::create_directories(at("empty"));
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"certs -o " + q(at("missing")),
       "Error: open " + at("missing") + "/root.key: No such file or directory\n"},
      {"certs intermediate -o " + q(at("missing")) +
           " -n server --rootkey root.key --rootcert root.cert",
       "Error: encoding csr pem: open " + at("missing") +
           "/request.csr: No such file or directory\n"},
      {"certs intermediate -o " + q(at("empty")) +
           " -n server --rootkey root.key --rootcert root.cert",
       "Error: open " + at("empty") + "/root.key: No such file or directory\n"},
      {"certs verify --key " + q(at("nokey")) + " --cert " + q(at("root.cert")),
       "Error: open " + at("nokey") + ": No such file or directory\n"},
      {"certs verify --key " + q(at("root.key")) + " --cert " + q(at("nocert")),
       "Error: open " + at("nocert") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args;
    EXPECT_EQ(o.err.rfind(c.want, 0), 0u) << c.args << "\n" << o.err;
    EXPECT_TRUE(has(o.err, "Usage:")) << c.args;
  }
  EXPECT_FALSE(fs::exists(at("missing")));
  // The request file is removed whatever the outcome; the key written before the failure stays.
  EXPECT_FALSE(fs::exists(at("empty/request.csr")));
  EXPECT_TRUE(fs::exists(at("empty/server.key")));
  EXPECT_FALSE(fs::exists(at("empty/server.cert")));
}

TEST_F(Certs, IssuedKinds) {
  makeRoot("--cn root.example");
  const std::string rootCert = ReadFile(at("root.cert"));
  const std::string rootSkid = publicKeyBitsSha1(at("root.cert"));
  struct Case {
    std::string name;
    std::string flags;
    const char* purpose;  // for `openssl verify -purpose`
    std::string serial;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"server",
       "--dns device.local --cn device.local",
       "sslserver",
       "Serial Number: 1 (0x1)",
       {"X509v3 Basic Constraints: critical\n                CA:FALSE\n",
        "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n",
        "X509v3 Subject Alternative Name: \n                DNS:device.local\n",
        "Subject: C = US, CN = device.local\n"},
       {"Extended Key Usage"}},
      {"twonames",
       "--dns a.local --dns b.local",
       "sslserver",
       "Serial Number: 1 (0x1)",
       {"CA:FALSE", "X509v3 Subject Alternative Name: \n                DNS:a.local, DNS:b.local\n",
        "Subject: C = US, CN = tavri-play.local\n"},
       {}},
      {"nodns",
       "",
       "sslserver",
       "Serial Number: 1 (0x1)",
       {"CA:FALSE"},
       {"Subject Alternative Name"}},
      {"client",
       "--client --dns device.local --ca --country NL",
       "sslclient",
       "Serial Number: 2 (0x2)",
       {"X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n",
        "X509v3 Extended Key Usage: \n                TLS Web Client Authentication, E-mail "
        "Protection\n",
        "Subject: C = NL, CN = tavri-play.local\n"},
       {"Subject Alternative Name", "Basic Constraints", "device.local"}},
      {"signing",
       "--ca --dns mqtt.local",
       "any",
       "Serial Number: 1 (0x1)",
       {"X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:100\n",
        "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL "
        "Sign\n",
        "DNS:mqtt.local"},
       {"Extended Key Usage", "Key Encipherment"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run("certs intermediate -o " + q(d) + " -n " + c.name +
                 " --rootkey root.key --rootcert root.cert -d 10 " + c.flags);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string key = at(c.name + ".key"), cert = at(c.name + ".cert");

    // Files and modes (umask 022): key 0600, certificate 0644, no request left.
    EXPECT_EQ(mode(key), 0600u);
    EXPECT_EQ(mode(cert), 0644u);
    EXPECT_FALSE(fs::exists(at("request.csr")));
    EXPECT_EQ(ReadFile(key).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

    // The chain: the new certificate, then the bytes of root.cert.
    const std::string chain = ReadFile(cert);
    const auto blocks = pemBlocks(chain);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(chain, blocks[0] + rootCert);

    // The check printed two equal digests of the new pair's modulus.
    Sums sums;
    ASSERT_TRUE(parseSums(o.out, &sums)) << o.out;
    EXPECT_EQ(sums.key, sums.cert);
    EXPECT_EQ(sums.key, modulusMd5(key, true));

    // Accepted by openssl under the root, for its purpose.
    EXPECT_EQ(peer("openssl verify -CAfile " + q(at("root.cert")) + " -purpose " + c.purpose + " " +
                   q(cert)),
              cert + ": OK\n");

    const std::string text = certText(cert);
    EXPECT_TRUE(has(text, c.serial)) << text;
    EXPECT_TRUE(has(text, "Issuer: C = US, O = Quellon Inc., CN = root.example\n")) << text;
    EXPECT_TRUE(has(text, "Signature Algorithm: sha256WithRSAEncryption"));
    EXPECT_TRUE(has(text, "Public-Key: (2048 bit)"));
    EXPECT_TRUE(
        has(text, "X509v3 Subject Key Identifier: \n                " + spkiSha1(cert) + "\n"))
        << text;
    EXPECT_TRUE(has(text, rootSkid)) << "authority key identifier";
    for (const auto& w : c.want) EXPECT_TRUE(has(text, w)) << w << "\n" << text;
    for (const auto& a : c.absent) EXPECT_FALSE(has(text, a)) << a << "\n" << text;
    // 10 days.
    EXPECT_EQ(
        shell("openssl x509 -noout -checkend " + std::to_string(9 * 86400) + " -in " + q(cert))
            .status,
        0);
    EXPECT_EQ(
        shell("openssl x509 -noout -checkend " + std::to_string(11 * 86400) + " -in " + q(cert))
            .status,
        1);
  }
}

TEST_F(Certs, IssuedKeyFileIsPrivateEvenWhenItExisted) {
  makeRoot();
  WriteFile(at("server.key"), "old");
  ::chmod(at("server.key").c_str(), 0644);
  auto o =
      run("certs intermediate -o " + q(d) + " -n server --rootkey root.key --rootcert root.cert",
          ".", "000");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(mode(at("server.key")), 0600u);
  EXPECT_EQ(mode(at("server.cert")), 0666u);
  EXPECT_EQ(ReadFile(at("server.key")).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
}

TEST_F(Certs, IntermediateRefusals) {
  makeRoot();
  // A second, unrelated root: its key does not belong to root.cert.
  fs::create_directories(at("other"));
  ASSERT_EQ(run("certs -o " + q(at("other"))).status, 0);
  fs::copy_file(at("other/root.key"), at("foreign.key"));
  ::chmod(at("foreign.key").c_str(), 0600);
  fs::copy_file(at("root.cert"), at("ca.cert"));
  fs::create_symlink("root.key", at("alias.key"));
  WriteFile(at("notpem.key"), "this is not PEM\n");

  const std::string base = "certs intermediate -o " + q(d) + " ";
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      // Missing flags.
      {base + "--rootkey root.key --rootcert root.cert", "Error: must give name\n"},
      {base + "-n server --rootcert root.cert",
       "Error: must give parent root and cert file names\n"},
      {base + "-n server --rootkey root.key", "Error: must give parent root and cert file names\n"},
      // The new pair would replace a root file.
      {base + "-n root --rootkey root.key --rootcert root.cert",
       "Error: name[root] would overwrite root key[" + d + "/root.key], choose another name\n"},
      {base + "-n ./root --rootkey root.key --rootcert ca.cert",
       "Error: name[./root] would overwrite root key[" + d + "/root.key], choose another name\n"},
      {base + "-n ca --rootkey root.key --rootcert ca.cert",
       "Error: name[ca] would overwrite root cert[" + d + "/ca.cert], choose another name\n"},
      {base + "-n alias --rootkey root.key --rootcert root.cert",
       "Error: name[alias] would overwrite root key[" + d + "/root.key], choose another name\n"},
      {base + "-n server --rootkey request.csr --rootcert root.cert",
       "Error: root key[" + d + "/request.csr] is the request file, choose another file\n"},
      // Root files of the wrong kind, or not belonging together.
      {base + "-n server --rootkey root.cert --rootcert root.cert",
       "Error: key pem block type[CERTIFICATE] should be RSA PRIVATE KEY\n"},
      {base + "-n server --rootkey notpem.key --rootcert root.cert",
       "Error: key pem block type[] should be RSA PRIVATE KEY\n"},
      {base + "-n server --rootkey root.key --rootcert root.key",
       "Error: cert pem block type[RSA PRIVATE KEY] should be CERTIFICATE\n"},
      {base + "-n server --rootkey foreign.key --rootcert root.cert", "Error: generating  cert: "},
  };
  for (const auto& c : cases) {
    // The request file is gone afterwards, whatever the outcome ...
    if (has(c.args, "--rootkey request.csr"))
      WriteFile(at("request.csr"), ReadFile(at("root.key")));
    auto before = snapshot(d);
    auto o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args;
    EXPECT_EQ(o.err.rfind(c.want, 0), 0u) << c.args << "\n" << o.err;
    EXPECT_TRUE(has(o.err, "Usage:")) << c.args;
    auto after = snapshot(d);
    if (has(c.args, "--rootkey request.csr")) {
      // ... except when refused up front: then the file named as root key is untouched.
      EXPECT_EQ(after, before) << c.args;
      fs::remove(at("request.csr"));
      continue;
    }
    EXPECT_EQ(after.count("request.csr"), 0u) << c.args;
    EXPECT_EQ(after["root.key"], before["root.key"]) << c.args;
    EXPECT_EQ(after["root.cert"], before["root.cert"]) << c.args;
    EXPECT_EQ(after["ca.cert"], before["ca.cert"]) << c.args;
    EXPECT_EQ(after.count("server.cert"), 0u) << c.args;
    if (c.want.rfind("Error: must", 0) == 0 || has(c.want, "overwrite")) {
      EXPECT_EQ(after, before) << c.args;
    }
    fs::remove(at("server.key"));
  }
}

TEST_F(Certs, VerifyPairs) {
  makeRoot();
  ASSERT_EQ(
      run("certs intermediate -o " + q(d) + " -n server --rootkey root.key --rootcert root.cert")
          .status,
      0);
  // Inputs openssl makes: a PKCS #8 key, and an RSA-free certificate.
  peer("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + q(at("pkcs8.key")) +
       " 2>/dev/null");
  peer(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ec -days 1 "
      "-keyout " +
      q(at("ec.key")) + " -out " + q(at("ec.cert")) + " 2>/dev/null");
  WriteFile(at("notpem"), "plain text, no PEM block\n");
  WriteFile(at("badbody.key"),
            "-----BEGIN RSA PRIVATE KEY-----\nAAECAwQF\n-----END RSA PRIVATE KEY-----\n");
  WriteFile(at("badbody.cert"),
            "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  // A key file whose first block is the key, with text before it, is read like any other.
  WriteFile(at("prefixed.key"), "comment line\n" + ReadFile(at("root.key")));

  enum Lines { None, Equal, Different };
  struct Case {
    std::string key, cert;
    int status;
    Lines lines;
    std::string err;  // prefix of standard error
  } cases[] = {
      {"root.key", "root.cert", 0, Equal, ""},
      {"server.key", "server.cert", 0, Equal, ""},
      {"prefixed.key", "root.cert", 0, Equal, ""},
      {"server.key", "root.cert", 1, Different,
       "Error: private key and cert modulu doesn't match\n"},
      {"root.key", "server.cert", 1, Different,
       "Error: private key and cert modulu doesn't match\n"},
      {"notpem", "root.cert", 1, None, "Error: key pem block type[] should be RSA PRIVATE KEY\n"},
      {"root.cert", "root.cert", 1, None,
       "Error: key pem block type[CERTIFICATE] should be RSA PRIVATE KEY\n"},
      {"pkcs8.key", "root.cert", 1, None,
       "Error: key pem block type[PRIVATE KEY] should be RSA PRIVATE KEY\n"},
      {"badbody.key", "root.cert", 1, None, "Error: parsing private key: "},
      {"root.key", "notpem", 1, None, "Error: cert pem block type[] should be CERTIFICATE\n"},
      {"root.key", "root.key", 1, None,
       "Error: cert pem block type[RSA PRIVATE KEY] should be CERTIFICATE\n"},
      {"root.key", "badbody.cert", 1, None, "Error: parsing cert: "},
      {"root.key", "ec.cert", 1, None, "Error: cert pub key is not RSA\n"},
  };
  for (const auto& c : cases) {
    const std::string label = c.key + " / " + c.cert;
    auto o = run("certs verify --key " + q(at(c.key)) + " --cert " + q(at(c.cert)));
    EXPECT_EQ(o.status, c.status) << label << "\n" << o.err;
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "") << label;
    } else {
      EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << label << "\n" << o.err;
      EXPECT_TRUE(has(o.err, "Usage:")) << label;
    }
    Sums sums;
    if (c.lines == None) {
      EXPECT_EQ(o.out, "") << label;
    } else {
      ASSERT_TRUE(parseSums(o.out, &sums)) << label << "\n" << o.out;
      EXPECT_EQ(sums.key == sums.cert, c.lines == Equal) << label;
      EXPECT_EQ(sums.key, modulusMd5(at(c.key), true)) << label;
      EXPECT_EQ(sums.cert, modulusMd5(at(c.cert), false)) << label;
    }
  }

  for (const char* args : {"certs verify", "certs verify --key x", "certs verify --cert y"}) {
    auto o = run(args);
    EXPECT_EQ(o.status, 1) << args;
    EXPECT_EQ(o.err.rfind("Error: must specify key and cert file to compare\n", 0), 0u)
        << args << o.err;
  }
}

}  // namespace
