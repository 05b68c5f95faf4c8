// Device tokens: loading the key, the adoption claims, and the check of a
// device's call-back against tokens we issued and tokens PyJWT forged.
#include "business/device/tokens.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/tempdir.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/jwt/jwt_peer.hpp"

namespace tavri::business::device {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using toolkit::ManualClock;
using toolkit::http::Request;

// Issues adoption tokens from one RSA key and plays them back to Auth::Verify inside hand-built
// HTTP requests, comparing the exact error text. The key file is shared by the whole suite, while
// each test gets its own manual clock, which the Auth objects read through a pointer, so moving
// the clock after init() ages tokens already issued. A request passes the transport check, then
// token parsing, then the comparison of claims, and the first stage that fails decides the text.
// The last test replaces our own tokens with ones signed outside by a Python peer.
constexpr const char* kApp = "0b9d2c3e-5f7a-4c1d-8e2b-6a4f9d3c1b70";
constexpr const char* kDevA = "9f1c6e2a-3b4d-5e6f-8a9b-0c1d2e3f4a5b";
constexpr const char* kDevB = "1a2b3c4d-5e6f-5a7b-8c9d-0e1f2a3b4c5d";
// The extra 700 ms make rounding visible: a token issued now must carry iat 1700000000, not
// 1700000001.
const toolkit::Clock::WallTime kStart{std::chrono::seconds(1'700'000'000) + 700ms};

// The adoption manager's transport check, as devices meet it; like the
// manager it is wired in through ClientVerifierOf.
struct TransportCheck {
  // TLS is checked before the sub-protocol, so a plain request reports only the TLS error. A
  // header that was not sent reads as an empty string and gives "invalid wss protocol[]".
  Error VerifyClient(const Request& req) const {
    if (!req.tls) return Error::New("tls missing from req");
    const std::string proto = req.Header("sec-websocket-protocol");
    if (proto != "dcp4") return Errorf("invalid wss protocol[{}]", proto);
    return {};
  }
};

// An empty proto or token leaves its header out altogether instead of sending it empty; the
// missing-header cases depend on this.
Request callback(const std::string& token, bool tls = true, const std::string& proto = "dcp4") {
  Request req;
  req.method = "GET";
  req.path = "/v1/wss";
  req.tls = tls;
  if (!proto.empty()) req.headers.Set("Sec-WebSocket-Protocol", proto);
  if (!token.empty()) req.headers.Set("X-Token", token);
  return req;
}

class TokensTest : public ::testing::Test {
 protected:
  // The key is written once, so each init() in the suite loads the same one, and a token from one
  // Auth passes the signature check of another.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    key_path_ = *dir_ / "public.key";
    testing::WriteRsaKey(key_path_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  Auth init(const std::string& app = kApp) {
    auto auth = InitAuth(
        key_path_, AuthOptions{.application_id = app, .verifier = verifier_, .clock = &clock_});
    // ASSERT macros need a void function, so a failed load is thrown; gtest reports the exception
    // as a failure of the running test.
    if (!auth) throw std::runtime_error(auth.Err().Text());
    return std::move(auth).Value();
  }

  // If issuing fails, the failure is recorded and the token is empty, so callback() then sends no
  // token header.
  std::string adoptionToken(const Auth& auth, const std::string& device) {
    auto token = auth.AdoptionToken(device);
    EXPECT_TRUE(token.Ok()) << token.Err().Text();
    return token.Ok() ? *token : "";
  }

  static TempDir* dir_;
  static std::string key_path_;
  TransportCheck transport_;
  // Uses transport_, which therefore has to stay declared above it: members are initialised in
  // declaration order.
  std::shared_ptr<const ClientVerifier> verifier_ =
      std::make_shared<ClientVerifierOf<TransportCheck>>(transport_);
  ManualClock clock_{kStart};
};

TempDir* TokensTest::dir_ = nullptr;
std::string TokensTest::key_path_;

TEST_F(TokensTest, InitAuthReportsEachStepOfLoadingTheKey) {
  TempDir dir;
  testing::WriteFile(dir / "garbage.key", "not a key");
  struct Case {
    std::string path;
    std::string want;
  };
  // One failure per step: a missing file fails to open, a directory opens but cannot be read, and
  // a readable file without a PEM block fails in parsing.
  const Case cases[] = {
      {dir / "missing.key",
       "loading key: open " + (dir / "missing.key") + ": No such file or directory"},
      {dir.Path().string(), "reading auth private privateKey: Is a directory"},
      {dir / "garbage.key", "parsing auth private privateKey: no PEM block found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitAuth(c.path, AuthOptions{.application_id = kApp}).Err().Text(), c.want);
  }
  // The key ID is the path the key was loaded from.
  EXPECT_EQ(init().KeyID(), key_path_);
}

TEST_F(TokensTest, AdoptionTokenCarriesTheDeviceAndApplicationForThreeMinutes) {
  const Auth auth = init();
  const std::string token = adoptionToken(auth, kDevA);
  // Cuts the middle part out of header.payload.signature. With dots at positions 5 and 20 it
  // starts at 6 and is 20 - 5 - 1 = 14 characters long. The decoded payload is compared as text,
  // so the order of the fields counts too.
  const auto payload = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  // Whole seconds: the 0.7 s of the clock are dropped.
  EXPECT_EQ(toolkit::Base64UrlDecode(payload).value_or(""),
            std::string(R"({"Custom":null,"iss":"tavri-play","sub":")") + kDevA +
                R"(","exp":1700000180,"iat":1700000000,"jti":")" + kApp + R"("})");
  auto claims = auth.ValidateToken(token);
  ASSERT_TRUE(claims.Ok()) << claims.Err().Text();
  EXPECT_EQ(claims->sub, kDevA);
}

TEST_F(TokensTest, VerifyChecksTransportThenTokenThenClaims) {
  const Auth auth = init();
  // Same key, other application ID: its tokens have a valid signature and can fail only on the jti
  // claim, which carries the application ID.
  const Auth other_console = init("6c1e0f4b-2d3a-4e5f-9a8b-7c6d5e4f3a2b");
  const std::string token = adoptionToken(auth, kDevA);
  toolkit::jwt::Claims foreign_issuer = auth.AdoptionClaims(kDevA);
  // Changed before signing, so the signature is valid and the issuer alone is wrong.
  foreign_issuer.iss = "someone-else";
  const std::string foreign = *auth.GenerateToken(auth.KeyID(), foreign_issuer);
  // The empty subject equals the empty device ID it is checked against, yet has to be refused: two
  // blanks are not a match.
  toolkit::jwt::Claims no_subject = auth.AdoptionClaims("");

  struct Case {
    const char* name;
    Request req;
    std::string device;
    std::string want;  // "" when accepted
  };
  const Case cases[] = {
      {"genuine", callback(token), kDevA, ""},
      {"no TLS, before the token is looked at", callback("garbage", false), kDevA,
       "tls missing from req"},
      {"wrong sub-protocol", callback(token, true, "dcp3"), kDevA, "invalid wss protocol[dcp3]"},
      {"no sub-protocol", callback(token, true, ""), kDevA, "invalid wss protocol[]"},
      {"no token", callback(""), kDevA,
       "parsing token: token is malformed: token contains an invalid number of segments"},
      {"token of another device", callback(token), kDevB, "dev id and claims subject mismatch"},
      {"no device id", callback(*auth.GenerateToken(auth.KeyID(), no_subject)), "",
       "dev id and claims subject mismatch"},
      {"console with another application id, same key",
       callback(adoptionToken(other_console, kDevA)), kDevA,
       "application and claims id's mismatch"},
      {"another issuer", callback(foreign), kDevA, "token issuer mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth.Verify(c.req, c.device).Text(), c.want) << c.name;
  }
  EXPECT_TRUE(auth.Verify(callback(token), kDevB).Is(ErrSubjectMismatch));
}

TEST_F(TokensTest, TokenExpiresThreeMinutesAfterIssue) {
  const Auth auth = init();
  // Back to a whole second, so that expiry falls exactly 180 s after issue. From kStart it would
  // come after 179.3 s, because the fraction is dropped from iat.
  clock_.Set(toolkit::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  const std::string token = adoptionToken(auth, kDevA);
  clock_.Advance(2min + 59s);
  EXPECT_TRUE(auth.Verify(callback(token), kDevA).Ok());
  // Now equals exp, 1700000180. The limit is exclusive: a token is already expired in the second
  // its exp names.
  clock_.Advance(1s);
  const Error at_three = auth.Verify(callback(token), kDevA);
  EXPECT_EQ(at_three.Text(), "parsing token: token is expired");
  EXPECT_TRUE(at_three.Is(toolkit::jwt::ErrTokenExpired));
  clock_.Advance(1s);
  EXPECT_TRUE(auth.Verify(callback(token), kDevA).Is(toolkit::jwt::ErrTokenExpired));
}

TEST_F(TokensTest, WithoutAClientVerifierNothingPasses) {
  auto auth = InitAuth(key_path_, AuthOptions{.application_id = kApp, .clock = &clock_});
  ASSERT_TRUE(auth.Ok()) << auth.Err().Text();
  // The token is genuine and names the right device, so the missing verifier is the sole cause of
  // the refusal.
  EXPECT_TRUE(auth->Verify(callback(adoptionToken(*auth, kDevA)), kDevA).Is(ErrNoClientVerifier));
}

TEST_F(TokensTest, RefusesTokensForgedByThePeer) {
  if (!testing::JwtPeerAvailable()) {
    GTEST_SKIP() << "peer unavailable: " << testing::kJwtPython
                 << " cannot import jwt (install Debian's python3-jwt)";
  }
  const Auth auth = init();
  // The times go in as raw JSON members, so a case can add nbf. Doubled braces are literal ones
  // for fmt.
  const auto claims = [](const std::string& sub, const std::string& jti, const std::string& times) {
    return fmt::format(R"({{"iss":"tavri-play","sub":"{}","jti":"{}",{}}})", sub, jti, times);
  };
  // Now is 0.7 s past 1700000000.
  const std::string times = R"("iat":1700000000,"exp":1700000180)";
  struct Case {
    const char* name;
    testing::ForgeRequest request;
    std::string want;  // "" when accepted
  };
  // The clock stands at 1700000000.7. An exp of 1699999999 is past by 1.7 s, and an nbf of
  // 1700000001 is only 0.3 s ahead but still refused.
  const Case cases[] = {
      {"genuine", {"rs256", claims(kDevA, kApp, times)}, ""},
      {"HS256 keyed with the public key",
       {"hs256", claims(kDevA, kApp, times)},
       "parsing token: signing method HS256 is invalid"},
      {"alg none",
       {"none", claims(kDevA, kApp, times)},
       "parsing token: signing method none is invalid"},
      {"ES256",
       {"es256", claims(kDevA, kApp, times)},
       "parsing token: signing method ES256 is invalid"},
      {"kid instead of keyID",
       {"kid", claims(kDevA, kApp, times)},
       "parsing token: privateKey id missing from token header"},
      {"another key",
       {"otherkey", claims(kDevA, kApp, times)},
       "parsing token: signature is invalid"},
      {"issued 3 min 1 s ago",
       {"rs256", claims(kDevA, kApp, R"("iat":1699999819,"exp":1699999999)")},
       "parsing token: token is expired"},
      {"not valid until 1 s from now",
       {"rs256", claims(kDevA, kApp, R"("iat":1700000000,"exp":1700000180,"nbf":1700000001)")},
       "parsing token: token is not valid yet"},
      {"another device",
       {"rs256", claims(kDevB, kApp, times)},
       "dev id and claims subject mismatch"},
      {"another application",
       {"rs256", claims(kDevA, "6c1e0f4b-2d3a-4e5f-9a8b-7c6d5e4f3a2b", times)},
       "application and claims id's mismatch"},
  };
  std::vector<testing::ForgeRequest> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  // Tokens are matched to cases by index, so they have to come back in the order of the requests.
  const auto tokens =
      testing::ForgeTokens(key_path_, toolkit::jwt::KeyIDForPath(key_path_), requests);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(auth.Verify(callback(tokens[i]), kDevA).Text(), cases[i].want) << cases[i].name;
  }
}

}  // namespace
}  // namespace tavri::business::device
