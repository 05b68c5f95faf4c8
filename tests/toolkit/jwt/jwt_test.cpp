// RS256 tokens: exact bytes, refusal of every foreign or malformed form, the
// time checks at their boundaries, and PyJWT as the independent peer.
#include "toolkit/jwt/jwt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/jwt/jwt_peer.hpp"

namespace tavri::toolkit::jwt {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Fixed test time, 2023-11-14T22:13:20Z. The payload literals below are written relative to it by
// hand: 1700000180 is kT + 180 and 1699999995 is kT - 5, so a new value here means new literals
// there.
constexpr std::int64_t kT = 1'700'000'000;
const Clock::WallTime kStart{std::chrono::seconds(kT)};

// Opens the file itself because Read takes a descriptor; the path goes along with it, and the key
// id is later compared with KeyIDForPath of that path. The descriptor is closed here whether Read
// succeeded or not.
Result<std::shared_ptr<const SimpleKeystore>> readKeystore(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open failed");
  auto ks = SimpleKeystore::Read(fd, path);
  ::close(fd);
  return ks;
}

// Reports a failure without ending the test and then returns null, so the caller has to check the
// pointer before using it, as SetUp does.
std::shared_ptr<const SimpleKeystore> mustKeystore(const std::string& path) {
  auto ks = readKeystore(path);
  EXPECT_TRUE(ks.Ok()) << ks.Err().Text();
  return ks.Ok() ? *ks : nullptr;
}

// Throws instead of asserting, since a fatal gtest assertion can only be used in a function that
// returns void.
Auth mustAuth(Options options) {
  auto auth = Auth::New(std::move(options));
  if (!auth) throw std::runtime_error(auth.Err().Text());
  return std::move(auth).Value();
}

// Keeps empty parts, so n dots give n + 1 parts: "a.b." yields "a", "b" and "". For the last part
// `dot` is npos, and the huge count npos - start is cut by substr to the rest of the string.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Bad base64 becomes a marker text, so a comparison fails with a readable difference instead of
// dereferencing an empty optional.
std::string decodePart(const std::string& part) {
  return Base64UrlDecode(part).value_or("<bad base64>");
}

// A token with this exact header and payload text, signed RS256 with `key`.
std::string craft(const std::string& header, const std::string& payload, EVP_PKEY* key) {
  // The signature covers the two encoded parts and the dot between them. The header is not
  // consulted: a header that says HS256 still gets an RS256 signature, which lets the tests show
  // that the header alone causes the refusal.
  const std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  // With a null buffer this call only reports the greatest signature length; the second call signs
  // and sets `len` to the length really written.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()), 1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                           input.size()),
            1);
  sig.resize(len);
  return input + "." + Base64UrlEncode(sig);
}

// Key generation is slow under the sanitizers: one set of keys for all cases.
class JwtTest : public ::testing::Test {
 protected:
  // gtest runs this once per suite, not per test. JwtPeerTest inherits it, so that suite gets its
  // own directory and its own two keys after the first suite has been torn down.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    key_path_ = *dir_ / "key.pem";
    other_path_ = *dir_ / "other.pem";
    testing::WriteRsaKey(key_path_);
    testing::WriteRsaKey(other_path_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The assertion is fatal, and gtest does not run a test body after a fatal failure in SetUp, so
  // the tests use both key stores without checking them for null.
  void SetUp() override {
    keystore_ = mustKeystore(key_path_);
    other_ = mustKeystore(other_path_);
    ASSERT_TRUE(keystore_ && other_);
  }

  // The caller chooses the clock: most tests pass clock_, which stands still at kStart, the time
  // test passes one it has advanced, and the first peer test passes now_.
  Auth auth(const Clock& clock) {
    return mustAuth(
        Options().WithIssuer("issuer-x").WithDefaultKeystore(keystore_).WithClock(clock));
  }

  // The exact header text, compared byte for byte with what GenerateToken writes, so member order
  // and the lack of spaces matter. It also serves as the valid header for crafted tokens. The key
  // id is inserted without JSON escaping.
  std::string header(const std::string& key_id) const {
    return R"({"alg":"RS256","keyID":")" + key_id + R"(","typ":"JWT"})";
  }

  // Static because the suite-wide setup has no fixture object; the key stores below are read again
  // from these files for each test.
  static TempDir* dir_;
  static std::string key_path_;
  static std::string other_path_;
  std::shared_ptr<const SimpleKeystore> keystore_;
  // Holds a second, unrelated key, the source of the foreign key ids and foreign signatures that
  // the first key store must refuse.
  std::shared_ptr<const SimpleKeystore> other_;
  ManualClock clock_{kStart};
};

TempDir* JwtTest::dir_ = nullptr;
std::string JwtTest::key_path_;
std::string JwtTest::other_path_;

// Needs no file called python.org: the id comes from the path text alone, not from the key. The 5
// that starts the third group is the UUID version for SHA-1 names.
TEST(KeyID, IsTheSha1NameUuidOfThePathInTheDnsNamespace) {
  // The RFC 4122 example value, as Python's uuid5 gives it.
  EXPECT_EQ(KeyIDForPath("python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

// Each case is checked twice: the decoded header and payload must match the expected text exactly,
// and the token must then validate and give back equal claims.
TEST_F(JwtTest, WritesTheExactHeaderAndClaimsAndReadsThemBack) {
  struct Case {
    const char* name;
    Claims claims;
    std::string payload;
  };
  Claims full;
  full.custom = {{"b", 2}, {"a", "x<y&z>"}};
  full.iss = "own";
  full.sub = "s";
  full.aud = {"p", "q"};
  full.exp = kT + 180;
  full.nbf = kT - 5;
  full.iat = kT;
  full.jti = "j";
  Claims adoption;
  adoption.sub = "dev";
  adoption.exp = kT + 180;
  adoption.iat = kT;
  adoption.jti = "app";
  // An empty object differs from the null a fresh Claims holds, yet both must be written as
  // "Custom":null.
  Claims empty_custom;
  empty_custom.custom = nlohmann::json::object();
  // Custom is present even when null, while other unset claims are left out. The issuer from the
  // options fills only an empty iss, so "own" survives in the full case.
  const Case cases[] = {
      {"empty, issuer filled in", Claims{}, R"({"Custom":null,"iss":"issuer-x"})"},
      {"adoption shape", adoption,
       R"({"Custom":null,"iss":"issuer-x","sub":"dev","exp":1700000180,"iat":1700000000,"jti":"app"})"},
      {"every member", full,
       R"({"Custom":{"a":"x\u003cy\u0026z\u003e","b":2},"iss":"own","sub":"s","aud":["p","q"],)"
       R"("exp":1700000180,"nbf":1699999995,"iat":1700000000,"jti":"j"})"},
      {"empty Custom map", empty_custom, R"({"Custom":null,"iss":"issuer-x"})"},
  };
  const Auth a = auth(clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = a.GenerateToken(key_path_, c.claims);
    ASSERT_TRUE(token.Ok()) << token.Err().Text();
    const auto parts = split(*token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(decodePart(parts[0]), header(KeyIDForPath(key_path_)));
    EXPECT_EQ(decodePart(parts[1]), c.payload);

    auto back = a.ValidateToken(*token);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    // What comes back differs from what went in at two points: an empty iss has become the
    // configured issuer, and an empty Custom object has become null.
    Claims want = c.claims;
    if (want.iss.empty()) want.iss = "issuer-x";
    if (want.custom.is_object() && want.custom.empty()) want.custom = nullptr;
    EXPECT_EQ(*back, want);
  }
}

// Both ways of naming a key source count together, so giving either one twice or one of each is an
// error, as is giving none.
TEST_F(JwtTest, TakesExactlyOneKeyLookup) {
  struct Case {
    const char* name;
    Options options;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"none", Options().WithIssuer("i"), "must define private key lookup or use default"},
      {"two key stores", Options().WithDefaultKeystore(keystore_).WithDefaultKeystore(other_),
       "cannot define multiple privateKey lookups"},
      {"key store and lookup", Options().WithDefaultKeystore(keystore_).WithKeyLookup(other_),
       "cannot define multiple privateKey lookups"},
      {"key store", Options().WithDefaultKeystore(keystore_), ""},
      {"lookup", Options().WithKeyLookup(keystore_), ""},
  };
  for (const auto& c : cases) {
    auto a = Auth::New(c.options);
    // A successful result has an empty error text, so this one comparison covers the good and the
    // bad cases.
    EXPECT_EQ(a.Err().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(Auth::New(Options()).Err().Is(ErrNoLookup));
}

// With the default key store the first argument is a path that is turned into an id; another
// file's path gives an id the store does not hold. With WithKeyLookup the same argument is already
// the id, so a path is refused there.
TEST_F(JwtTest, KeyIDIsAPathOnlyForTheDefaultKeyStore) {
  const Auth by_path = auth(clock_);
  auto wrong = by_path.GenerateToken(other_path_, Claims{});
  EXPECT_EQ(wrong.Err().Text(),
            "private privateKey: given privateKey doesn't match in-memory privateKey id");
  EXPECT_TRUE(wrong.Err().Is(ErrKeyMismatch));

  // Any other lookup is asked for the key id exactly as given.
  const Auth by_id = mustAuth(Options().WithKeyLookup(keystore_).WithClock(clock_));
  EXPECT_FALSE(by_id.GenerateToken(key_path_, Claims{}).Ok());
  auto token = by_id.GenerateToken(keystore_->KeyID(), Claims{});
  ASSERT_TRUE(token.Ok()) << token.Err().Text();
  EXPECT_EQ(decodePart(split(*token)[0]), header(keystore_->KeyID()));
  // Both instances use the same key and put the same id in the header, so a token made through one
  // is valid for the other.
  EXPECT_TRUE(by_path.ValidateToken(*token).Ok());
}

TEST_F(JwtTest, RefusesMalformedAndForeignTokens) {
  const Auth a = auth(clock_);
  EVP_PKEY* key = *keystore_->PrivateKey(keystore_->KeyID());
  EVP_PKEY* other_key = *other_->PrivateKey(other_->KeyID());
  const std::string kid = keystore_->KeyID();
  // The starting point for the cases below: it is shown to be accepted first, so a refusal must
  // come from what a case changes. It has no iss, which validation therefore does not demand.
  const std::string good_payload = R"({"sub":"dev","exp":1700000180})";
  const std::string good = craft(header(kid), good_payload, key);
  ASSERT_TRUE(a.ValidateToken(good).Ok());
  const auto parts = split(good);
  // These two helpers sign again after the change, so the signature fits and the refusal has to
  // come from the header or the claims. Cases put together from `parts` keep the old signature
  // instead.
  const auto withHeader = [&](const std::string& h) { return craft(h, good_payload, key); };
  const auto withPayload = [&](const std::string& p) { return craft(header(kid), p, key); };
  // Keeps the last dot, so the token still has three segments, the third one empty, and gets past
  // the segment count. The trailing underscore avoids the keyword.
  const auto unsigned_ = [](const std::string& t) { return t.substr(0, t.rfind('.') + 1); };

  struct Case {
    const char* name;
    std::string token;
    std::string want;
    Error sentinel;
  };
  const std::string segments =
      "parsing token: token is malformed: token contains an invalid number of segments";
  // The order of the checks shows in the messages: a bad alg is named even when the signature is
  // missing or of another kind. In "signature cut", a 2048-bit key gives 256 signature bytes, or
  // 342 characters; the last two carry only the final byte, so cutting them leaves 255 bytes that
  // still decode, and the signature check fails rather than the decoding.
  const Case cases[] = {
      {"empty", "", segments, ErrTokenMalformed},
      {"two parts", parts[0] + "." + parts[1], segments, ErrTokenMalformed},
      {"four parts", good + ".x", segments, ErrTokenMalformed},
      {"header not base64url", "e30+." + parts[1] + "." + parts[2],
       "parsing token: token is malformed: could not base64 decode header", ErrTokenMalformed},
      {"padded header", parts[0] + "=." + parts[1] + "." + parts[2],
       "parsing token: token is malformed: could not base64 decode header", ErrTokenMalformed},
      {"header not JSON", withHeader("{"),
       "parsing token: token is malformed: could not JSON decode header", ErrTokenMalformed},
      {"header an array", withHeader("[1]"),
       "parsing token: token is malformed: header is not a JSON object", ErrTokenMalformed},
      {"claims a number", withPayload("5"),
       "parsing token: token is malformed: claims is not a JSON object", ErrTokenMalformed},
      {"exp a string", withPayload(R"({"exp":"soon"})"),
       "parsing token: token is malformed: claim exp must be a number", ErrTokenMalformed},
      {"exp out of range", withPayload(R"({"exp":1e300})"),
       "parsing token: token is malformed: claim exp is out of range", ErrTokenMalformed},
      {"aud of numbers", withPayload(R"({"aud":[1]})"),
       "parsing token: token is malformed: claim aud must hold strings", ErrTokenMalformed},
      {"Custom a number", withPayload(R"({"Custom":5})"),
       "parsing token: token is malformed: claim Custom must be an object", ErrTokenMalformed},
      {"sub in other case, wrong type", withPayload(R"({"SUB":5})"),
       "parsing token: token is malformed: claim sub must be a string", ErrTokenMalformed},
      {"oversized",
       withHeader(R"({"alg":"RS256","keyID":")" + kid + R"(","pad":")" +
                  std::string(kMaxTokenBytes, 'x') + R"("})"),
       "parsing token: token is malformed: token exceeds 8192 bytes", ErrTokenMalformed},
      {"no alg", withHeader(R"({"keyID":")" + kid + R"("})"),
       "parsing token: signing method (alg) is unspecified", ErrTokenUnverifiable},
      {"alg none",
       unsigned_(craft(R"({"alg":"none","keyID":")" + kid + R"("})", good_payload, key)),
       "parsing token: signing method none is invalid", ErrTokenUnverifiable},
      {"alg HS256", withHeader(R"({"alg":"HS256","keyID":")" + kid + R"("})"),
       "parsing token: signing method HS256 is invalid", ErrTokenUnverifiable},
      {"alg RS384", withHeader(R"({"alg":"RS384","keyID":")" + kid + R"("})"),
       "parsing token: signing method RS384 is invalid", ErrTokenUnverifiable},
      {"alg in lower case", withHeader(R"({"alg":"rs256","keyID":")" + kid + R"("})"),
       "parsing token: signing method rs256 is invalid", ErrTokenUnverifiable},
      {"kid instead of keyID", withHeader(R"({"alg":"RS256","kid":")" + kid + R"("})"),
       "parsing token: privateKey id missing from token header", ErrKeyIDMissing},
      {"keyID a number", withHeader(R"({"alg":"RS256","keyID":5})"),
       "parsing token: privateKey id must be type string", ErrKeyIDNotString},
      {"another key id", withHeader(header(other_->KeyID())),
       "parsing token: given privateKey doesn't match in-memory privateKey id", ErrKeyMismatch},
      {"another key", craft(header(kid), good_payload, other_key),
       "parsing token: signature is invalid", ErrSignatureInvalid},
      {"payload swapped", parts[0] + "." + Base64UrlEncode(R"({"sub":"evil"})") + "." + parts[2],
       "parsing token: signature is invalid", ErrSignatureInvalid},
      {"signature cut", good.substr(0, good.size() - 2), "parsing token: signature is invalid",
       ErrSignatureInvalid},
      {"no signature", unsigned_(good), "parsing token: signature is invalid", ErrSignatureInvalid},
  };
  // The text is compared in full, and Is checks that the sentinel can still be recognised beneath
  // the "parsing token" prefix. An accepted token ends the test at once.
  for (const auto& c : cases) {
    auto got = a.ValidateToken(c.token);
    ASSERT_FALSE(got.Ok()) << c.name;
    EXPECT_EQ(got.Err().Text(), c.want) << c.name;
    EXPECT_TRUE(got.Err().Is(c.sentinel)) << c.name;
  }
}

// A token is valid while nbf <= now < exp: the instant of nbf is already inside, the instant of
// exp already outside.
TEST_F(JwtTest, TimeChecksHaveNoLeeway) {
  EVP_PKEY* key = *keystore_->PrivateKey(keystore_->KeyID());
  struct Case {
    const char* name;
    std::string payload;
    std::chrono::nanoseconds now;  // after kStart
    std::string want;              // "" when valid
  };
  const std::string expired = "parsing token: token is expired";
  const std::string early = "parsing token: token is not valid yet";
  // The offset is added to kStart, so 180s - 1ns is just before 1700000180 and 180s is exactly on
  // it. A fractional exp counts in full: 1700000000.5 is still good at 400 ms and expired at 500
  // ms.
  const Case cases[] = {
      {"1 ns before exp", R"({"exp":1700000180})", 180s - 1ns, ""},
      {"at exp", R"({"exp":1700000180})", 180s, expired},
      {"1 s after exp", R"({"exp":1700000180})", 181s, expired},
      {"fractional exp, before", R"({"exp":1700000000.5})", 400ms, ""},
      {"fractional exp, at", R"({"exp":1700000000.5})", 500ms, expired},
      {"1 ns before nbf", R"({"nbf":1700000010})", 10s - 1ns, early},
      {"at nbf", R"({"nbf":1700000010})", 10s, ""},
      {"no times, years later", R"({"sub":"x"})", std::chrono::hours(24 * 3650), ""},
      {"iat in the future is not checked", R"({"iat":1800000000})", 0s, ""},
  };
  for (const auto& c : cases) {
    // A new clock for each case, because Advance moves on from wherever the clock stands and the
    // offsets would otherwise add up.
    ManualClock clock(kStart);
    clock.Advance(c.now);
    const Auth a = auth(clock);
    auto got = a.ValidateToken(craft(header(keystore_->KeyID()), c.payload, key));
    EXPECT_EQ(got.Err().Text(), c.want) << c.name;
  }
}

// The limit bounds how much of the file is looked at, not how large it may be: a key followed by a
// mebibyte of junk loads, while the same key placed after the junk is not found.
TEST_F(JwtTest, ReadsTheKeyFileUpToOneMebibyte) {
  const std::string pem = testing::ReadFile(key_path_);
  const std::string junk(kMaxKeyFileBytes, '#');
  // A valid key of the wrong type, so that its PEM parses and only the RSA check can refuse it.
  // The assertion guards its use in the table below.
  auto ec = crypto::PKeyPtr(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"PKCS #1", pem, ""},
      {"PKCS #8", *crypto::KeyPemPkcs8(*keystore_->PrivateKey(keystore_->KeyID())), ""},
      {"key, then more than the limit", pem + junk, ""},
      {"key beyond the limit", junk + pem, "parsing auth private privateKey: no PEM block found"},
      {"not PEM", "hello", "parsing auth private privateKey: no PEM block found"},
      {"EC key", *crypto::KeyPemPkcs8(ec.get()),
       "parsing auth private privateKey: key is not an RSA key"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has its own file name and so its own id. The PKCS #1 and PKCS #8 files hold the
    // same key but must report different ids, each derived from its path.
    const std::string path = dir / ("k" + std::to_string(i++));
    testing::WriteFile(path, c.content);
    auto ks = readKeystore(path);
    EXPECT_EQ(ks.Err().Text(), c.want) << c.name;
    if (ks.Ok()) {
      EXPECT_EQ((*ks)->KeyID(), KeyIDForPath(path)) << c.name;
    }
  }
  // On Linux a directory can be opened read-only and only reading it fails, so this error comes
  // from Read and not from the open call in readKeystore.
  EXPECT_EQ(readKeystore(dir.Path().string()).Err().Text(),
            "reading auth private privateKey: Is a directory");
}

// One const Auth is shared by four threads without a lock. Each makes ten tokens with a subject
// unique to thread and round, so results mixed up between threads would show as a wrong sub.
TEST_F(JwtTest, SignsAndVerifiesFromManyThreads) {
  const Auth a = auth(clock_);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Claims c;
        c.sub = "dev-" + std::to_string(t) + "-" + std::to_string(i);
        auto token = a.GenerateToken(key_path_, c);
        // A failure is just not counted, which leaves the total below 4 * 10 = 40 at the end.
        if (!token) continue;
        auto back = a.ValidateToken(*token);
        if (back && back->sub == c.sub) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

// PyJWT, with the public half of our key, as the judge of our tokens and
// the source of tokens we must or must not accept.
class JwtPeerTest : public JwtTest {
 protected:
  // GTEST_SKIP returns from SetUp, so neither the base SetUp nor the test body runs without the
  // peer.
  void SetUp() override {
    if (!testing::JwtPeerAvailable()) {
      GTEST_SKIP() << "peer unavailable: " << testing::kJwtPython
                   << " cannot import jwt (install Debian's python3-jwt)";
    }
    JwtTest::SetUp();
  }

  // PyJWT checks exp against the real time.
  ManualClock now_{std::chrono::system_clock::now()};
};

TEST_F(JwtPeerTest, PeerAcceptsOurTokenAndSeesItsExactForm) {
  EXPECT_EQ(testing::JwtPeerLine({"keyid", key_path_}), KeyIDForPath(key_path_));

  // Cut to whole seconds, because the payload is compared below with these numbers printed as
  // integers.
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(now_.Now()).time_since_epoch().count();
  Claims c;
  c.sub = "4b0c8a52-96f4-4bfb-9e77-0d2f3c1a5e11";
  c.exp = now + 180;
  c.iat = now;
  c.jti = "app-1";
  auto token = auth(now_).GenerateToken(key_path_, c);
  ASSERT_TRUE(token.Ok()) << token.Err().Text();
  // Does not use JwtPeerLine, as a successful verify prints two lines, one for the header and one
  // for the payload.
  const auto out = testing::RunJwtPeer({"verify", key_path_, *token});
  ASSERT_EQ(out.status, 0) << (out.lines.empty() ? "" : out.lines.front());
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "header " + header(KeyIDForPath(key_path_)));
  // In the fmt pattern, doubled braces stand for the literal JSON braces and each single pair
  // takes a value.
  EXPECT_EQ(out.lines[1], fmt::format(R"(payload {{"Custom":null,"iss":"issuer-x","sub":"{}",)"
                                      R"("exp":{},"iat":{},"jti":"app-1"}})",
                                      c.sub, now + 180, now));

  // A signature that does not verify is refused by the peer as well.
  std::string bad = *token;
  // Changes a character five from the end, not the last one: the last character of a 342-character
  // signature has four unused bits, so changing it might not alter the signature bytes. Choosing
  // between A and B guarantees a real change.
  bad[bad.size() - 5] = bad[bad.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_NE(testing::RunJwtPeer({"verify", key_path_, bad}).status, 0);
}

// The fixed time kT is enough here, since the peer only makes these tokens and our side judges
// them against clock_.
TEST_F(JwtPeerTest, AcceptsThePeersRS256AndRefusesEveryOtherForm) {
  const std::int64_t now = kT;
  const std::string claims =
      fmt::format(R"({{"sub":"dev","exp":{},"iat":{},"jti":"app"}})", now + 180, now);
  const Auth a = auth(clock_);

  struct Case {
    const char* kind;
    std::string want;  // "" when accepted
  };
  const Case cases[] = {
      {"rs256", ""},
      {"hs256", "parsing token: signing method HS256 is invalid"},
      {"none", "parsing token: signing method none is invalid"},
      {"es256", "parsing token: signing method ES256 is invalid"},
      {"rs384", "parsing token: signing method RS384 is invalid"},
      {"ps256", "parsing token: signing method PS256 is invalid"},
      {"kid", "parsing token: privateKey id missing from token header"},
      {"otherkey", "parsing token: signature is invalid"},
  };
  // All requests go to the peer in one run, and the tokens are expected in request order, so
  // tokens[i] belongs to cases[i].
  std::vector<testing::ForgeRequest> requests;
  for (const auto& c : cases) requests.push_back({c.kind, claims});
  const auto tokens = testing::ForgeTokens(key_path_, keystore_->KeyID(), requests);
  // ForgeTokens resizes its result to the number of requests, so the index stays within `cases`; a
  // token the peer failed to print is an empty string and fails the text comparison.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto got = a.ValidateToken(tokens[i]);
    EXPECT_EQ(got.Err().Text(), cases[i].want) << cases[i].kind;
    if (got.Ok()) {
      EXPECT_EQ(got->sub, "dev");
      EXPECT_EQ(got->exp, now + 180);
      EXPECT_EQ(got->jti, "app");
    }
  }
}

}  // namespace
}  // namespace tavri::toolkit::jwt
