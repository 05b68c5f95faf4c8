/*
 * Issues and checks RS256 tokens of the form header.claims.signature. GenerateToken writes header
 * and claims as JSON, encodes them in base64url, and signs the joined text with the private key
 * its lookup returns; ValidateToken reads the key id from the header, fetches the public key from
 * the same lookup and checks signature and times. SimpleKeystore is a lookup for a single RSA key
 * whose id is derived from a path. Options gathers the settings, and Auth::New accepts them only
 * with exactly one key lookup.
 */
#include "toolkit/jwt/jwt.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "toolkit/base64.hpp"
#include "toolkit/crypto/pem.hpp"

namespace tavri::toolkit::jwt {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Times beyond this many seconds cannot be held exactly and mean nothing here.
constexpr double kMaxUnixSeconds = 9007199254740992.0;  // 2^53

Error malformed(std::string_view why) {
  return Error::Wrapped(fmt::format("{}: {}", ErrTokenMalformed.Text(), why), ErrTokenMalformed);
}

Error unverifiable(std::string text) {
  return Error::Wrapped(std::move(text), ErrTokenUnverifiable);
}

// Escapes <, >, & and U+2028/U+2029 as HTML-safe JSON encoders do, so a
// token is the same bytes whichever side builds it. These characters never
// occur outside strings in compact JSON, so a plain replacement is exact.
std::string htmlSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string dump(const OrderedJson& j) {
  // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw.
  return htmlSafe(j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// Folds A to Z only, independent of locale; all other bytes must be equal.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

enum class Field { kCustom, kIss, kSub, kAud, kExp, kNbf, kIat, kJti };

struct FieldName {
  std::string_view name;
  Field field;
};
constexpr FieldName kFields[] = {
    {"Custom", Field::kCustom}, {"iss", Field::kIss}, {"sub", Field::kSub}, {"aud", Field::kAud},
    {"exp", Field::kExp},       {"nbf", Field::kNbf}, {"iat", Field::kIat}, {"jti", Field::kJti},
};

// Members are matched without regard to case; an exact match wins.
std::optional<Field> fieldFor(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.name == key) return f.field;
  }
  for (const auto& f : kFields) {
    if (asciiEqualFold(f.name, key)) return f.field;
  }
  return std::nullopt;
}

// Claims as read, with the time claims kept exact (they may carry a fraction).
struct Payload {
  // The claims carry times rounded down to whole seconds for the caller, while exp and nbf below
  // keep the fraction for the checks in ValidateToken.
  Claims claims;
  std::optional<double> exp;
  std::optional<double> nbf;
};

Error readString(const OrderedJson& v, std::string_view name, std::string& out) {
  // A null counts as absent and leaves the string as it was.
  if (v.is_null()) return {};
  if (!v.is_string()) return malformed(fmt::format("claim {} must be a string", name));
  out = v.get<std::string>();
  return {};
}

Error readTime(const OrderedJson& v, std::string_view name, std::optional<double>& exact,
               std::optional<std::int64_t>& whole) {
  if (v.is_null()) {
    exact.reset();
    whole.reset();
    return {};
  }
  if (!v.is_number()) return malformed(fmt::format("claim {} must be a number", name));
  const double t = v.get<double>();
  // The range is checked before the cast below, because converting a double that does not fit an
  // int64 is undefined. Exactly 2^53 is still accepted.
  if (!std::isfinite(t) || std::fabs(t) > kMaxUnixSeconds) {
    return malformed(fmt::format("claim {} is out of range", name));
  }
  exact = t;
  // Floor rounds towards the past on both sides of 1970: 1.9 becomes 1 and -1.5 becomes -2.
  whole = static_cast<std::int64_t>(std::floor(t));
  return {};
}

Result<Payload> readPayload(const OrderedJson& j) {
  Payload p;
  // Members come in document order, so when two spellings of one claim are present, such as "exp"
  // and "EXP", a later number replaces the earlier one.
  for (const auto& [key, v] : j.items()) {
    const auto field = fieldFor(key);
    // Unknown claims are skipped, not refused.
    if (!field) continue;
    Error err;
    switch (*field) {
      case Field::kCustom:
        if (!v.is_null() && !v.is_object()) return malformed("claim Custom must be an object");
        p.claims.custom = v;
        break;
      case Field::kIss:
        err = readString(v, "iss", p.claims.iss);
        break;
      case Field::kSub:
        err = readString(v, "sub", p.claims.sub);
        break;
      case Field::kJti:
        err = readString(v, "jti", p.claims.jti);
        break;
      case Field::kAud:
        // Cleared first so that a repeated member replaces the audience instead of adding to it. A
        // single string becomes a list of one.
        p.claims.aud.clear();
        if (v.is_string()) {
          p.claims.aud.push_back(v.get<std::string>());
        } else if (v.is_array()) {
          for (const auto& a : v) {
            if (!a.is_string()) return malformed("claim aud must hold strings");
            p.claims.aud.push_back(a.get<std::string>());
          }
        } else if (!v.is_null()) {
          return malformed("claim aud must be a string or a list of strings");
        }
        break;
      case Field::kExp:
        err = readTime(v, "exp", p.exp, p.claims.exp);
        break;
      case Field::kNbf:
        err = readTime(v, "nbf", p.nbf, p.claims.nbf);
        break;
      case Field::kIat: {
        // Only the whole seconds of iat are kept, since validation does not compare it with the
        // clock.
        std::optional<double> ignored;
        err = readTime(v, "iat", ignored, p.claims.iat);
        break;
      }
    }
    if (err) return err;
  }
  return p;
}

// Whether `now` lies before the instant `t` (Unix seconds), exactly.
bool before(Clock::WallTime now, double t) {
  // Floor, not truncation, keeps the remainder now - now_s from being negative for times before
  // 1970.
  const auto now_s = std::chrono::floor<std::chrono::seconds>(now);
  const auto now_whole = static_cast<double>(now_s.time_since_epoch().count());
  const double t_whole = std::floor(t);
  // Whole seconds decide unless they are equal; only then are the fractions compared, in
  // nanoseconds. For now = 100.25 and t = 100.5 the seconds tie and 250000000 < 500000000 gives
  // true. Turning the whole time into one double would lose the nanoseconds of a present-day time.
  if (now_whole != t_whole) return now_whole < t_whole;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_s).count();
  return static_cast<double>(now_ns) < (t - t_whole) * 1e9;
}

Result<OrderedJson> decodeObject(std::string_view part, std::string_view what) {
  const auto bytes = Base64UrlDecode(part);
  if (!bytes) return malformed(fmt::format("could not base64 decode {}", what));
  OrderedJson j = OrderedJson::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return malformed(fmt::format("could not JSON decode {}", what));
  // The callers look up members by name, so an array or a bare value is turned away here.
  if (!j.is_object()) return malformed(fmt::format("{} is not a JSON object", what));
  return j;
}

Result<std::string> signRS256(EVP_PKEY* key, std::string_view input) {
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // RS256 means RSA with PKCS #1 v1.5 padding over SHA-256, so the padding is set explicitly. pctx
  // belongs to ctx and must not be freed on its own.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return crypto::SslError("initialising RS256 signer");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t len = 0;
  // With a null buffer the call only reports the largest size the signature may take; the second
  // call signs and sets len to the real size, to which the string is then cut.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1) {
    return crypto::SslError("sizing RS256 signature");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) != 1) {
    return crypto::SslError("RS256 signing");
  }
  sig.resize(len);
  return sig;
}

Error verifyRS256(EVP_PKEY* key, std::string_view input, std::string_view sig) {
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return crypto::SslError("initialising RS256 verifier");
  }
  const int rc =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // Only 1 means a match: 0 is a wrong signature and other values are errors, and both are
  // answered the same way. The OpenSSL error queue is per thread, so it is emptied to keep this
  // failure from showing up in a later call.
  if (rc != 1) {
    ERR_clear_error();
    return ErrSignatureInvalid;
  }
  return {};
}

struct Parsed {
  Claims claims;
  bool valid = false;
};

}  // namespace

// Members are written in a fixed order, so equal claims give equal bytes. Custom is always
// present, as null when empty, while other empty or unset claims are left out: with only an issuer
// "a" the result is {"Custom":null,"iss":"a"}.
std::string EncodeClaims(const Claims& claims) {
  OrderedJson p = OrderedJson::object();
  if (claims.custom.is_null() || (claims.custom.is_object() && claims.custom.empty())) {
    p["Custom"] = nullptr;
  } else {
    p["Custom"] = claims.custom;
  }
  if (!claims.iss.empty()) p["iss"] = claims.iss;
  if (!claims.sub.empty()) p["sub"] = claims.sub;
  // The audience is written as a list even when it holds one name; readPayload takes both forms.
  if (!claims.aud.empty()) p["aud"] = claims.aud;
  if (claims.exp) p["exp"] = *claims.exp;
  if (claims.nbf) p["nbf"] = *claims.nbf;
  if (claims.iat) p["iat"] = *claims.iat;
  if (!claims.jti.empty()) p["jti"] = claims.jti;
  return dump(p);
}

// A name-based SHA-1 UUID in the DNS namespace: the same path always gives the same id, so signing
// and verifying sides agree on it without storing it.
std::string KeyIDForPath(std::string_view path) {
  const boost::uuids::name_generator_sha1 gen(boost::uuids::ns::dns());
  return boost::uuids::to_string(gen(path.data(), path.size()));
}

Result<std::shared_ptr<const SimpleKeystore>> SimpleKeystore::New(std::string_view path,
                                                                  crypto::PKeyPtr key) {
  if (!key) return Error::New("no key");
  // Keys restricted to RSA-PSS have a different base id and are refused as well; they could not
  // sign with the padding used here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error::New("key is not an RSA key");
  // Verification gets a key holding the public half only.
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and der_owner frees it on every
  // return below.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return crypto::SslError("encoding public key");
  const crypto::OpensslBytesPtr der_owner(der);
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy and der still marks the start
  // of the buffer.
  const unsigned char* p = der;
  crypto::PKeyPtr pub(d2i_PUBKEY(nullptr, &p, len));
  if (!pub) return crypto::SslError("decoding public key");
  return std::shared_ptr<const SimpleKeystore>(
      new SimpleKeystore(KeyIDForPath(path), std::move(key), std::move(pub)));
}

// Reads from the descriptor's current position and leaves it open for the caller.
Result<std::shared_ptr<const SimpleKeystore>> SimpleKeystore::Read(int fd, std::string_view path) {
  std::string data;
  char buf[16 * 1024];
  while (data.size() < kMaxKeyFileBytes) {
    // Each read is capped by what remains of the limit, so data never grows past kMaxKeyFileBytes.
    const std::size_t want = std::min(sizeof buf, kMaxKeyFileBytes - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A read interrupted by a signal is not a failure and is simply tried again.
      if (errno == EINTR) continue;
      return Errorf("reading auth private privateKey: {}", std::generic_category().message(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  auto key = crypto::ParseKeyPem(data);
  if (!key) return Errorf("parsing auth private privateKey: {}", key.Err());
  auto store = New(path, std::move(*key));
  if (!store) return Errorf("parsing auth private privateKey: {}", store.Err());
  return store;
}

// The keystore still owns the returned key: callers must not free it or use it after the keystore
// is gone.
Result<EVP_PKEY*> SimpleKeystore::PrivateKey(std::string_view key_id) const {
  if (key_id != key_id_) return ErrKeyMismatch;
  return private_key_.get();
}

Result<EVP_PKEY*> SimpleKeystore::PublicKey(std::string_view key_id) const {
  if (key_id != key_id_) return ErrKeyMismatch;
  return public_key_.get();
}

Options& Options::WithIssuer(std::string issuer) {
  issuer_ = std::move(issuer);
  return *this;
}

Options& Options::WithDefaultKeystore(std::shared_ptr<const SimpleKeystore> keystore) {
  lookup_ = std::move(keystore);
  // Records that key ids are given as paths, which GenerateToken must turn into ids with
  // KeyIDForPath.
  default_keystore_ = true;
  // Counted, not just noted, because a second lookup overwrites the first and Auth::New could not
  // otherwise tell that two were set.
  ++lookups_;
  return *this;
}

Options& Options::WithKeyLookup(std::shared_ptr<const KeyLookup> lookup) {
  lookup_ = std::move(lookup);
  default_keystore_ = false;
  ++lookups_;
  return *this;
}

Options& Options::WithClock(const Clock& clock) {
  // Only the address is kept, so the clock must outlive any Auth built from these options.
  clock_ = &clock;
  return *this;
}

Result<Auth> Auth::New(Options options) {
  if (options.lookups_ > 1) return ErrMultipleLookups;
  // The second test catches a lookup that was set but is a null pointer.
  if (options.lookups_ == 0 || !options.lookup_) return ErrNoLookup;
  const Clock* clock = options.clock_ ? options.clock_ : &Clock::System();
  return Auth(std::move(options.issuer_), std::move(options.lookup_), options.default_keystore_,
              clock);
}

Result<std::string> Auth::GenerateToken(std::string_view key_id, Claims claims) const {
  // The claims are a copy, so filling in the issuer does not change the caller's. An issuer
  // already present is kept.
  if (claims.iss.empty()) claims.iss = issuer_;
  // The same rule as in readPayload, so a token is not issued with a Custom claim that
  // ValidateToken would refuse.
  if (!claims.custom.is_null() && !claims.custom.is_object()) {
    return Error::New("claim Custom must be an object");
  }
  // With the default keystore the argument is a path and is hashed to the id SimpleKeystore
  // computed for itself; with any other lookup it is the id.
  const std::string kid = default_keystore_ ? KeyIDForPath(key_id) : std::string(key_id);
  const OrderedJson header = {{"alg", std::string(kAlgRS256)}, {"keyID", kid}, {"typ", "JWT"}};
  auto key = lookup_->PrivateKey(kid);
  if (!key) return Errorf("private privateKey: {}", key.Err());

  std::string token = Base64UrlEncode(dump(header));
  token += '.';
  token += Base64UrlEncode(EncodeClaims(claims));
  // At this point token is "header.claims" in encoded form, the exact bytes the signature covers;
  // the second dot and the signature are added afterwards.
  auto sig = signRS256(*key, token);
  if (!sig) return Errorf("signing string: {}", sig.Err());
  token += '.';
  token += Base64UrlEncode(*sig);
  // A token the verifier would refuse for its size is no use to anyone.
  if (token.size() > kMaxTokenBytes) {
    return Errorf("token of {} bytes exceeds {} bytes", token.size(), kMaxTokenBytes);
  }
  return token;
}

Result<Claims> Auth::ValidateToken(std::string_view token) const {
  // The steps run in an order that never acts on unauthenticated content
  // beyond what is needed to find the key: shape, algorithm, key id,
  // signature, then the time claims.
  const auto parse = [&]() -> Result<Parsed> {
    if (token.size() > kMaxTokenBytes) {
      return malformed(fmt::format("token exceeds {} bytes", kMaxTokenBytes));
    }
    const auto dot1 = token.find('.');
    // An npos is passed on as it is, because npos + 1 would wrap to 0 and start the search over.
    // For "a.b.c" the dots are at 1 and 3; a third dot is refused.
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
      return malformed("token contains an invalid number of segments");
    }
    // The signature is checked over the text as received, not over JSON written again, which could
    // differ in spacing or order.
    const std::string_view signing_input = token.substr(0, dot2);
    auto header = decodeObject(token.substr(0, dot1), "header");
    if (!header) return header.Err();
    auto payload_json = decodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
    if (!payload_json) return payload_json.Err();
    // The claims are read before the signature is checked, but they reach the caller only through
    // the return at the end of this lambda.
    auto payload = readPayload(*payload_json);
    if (!payload) return payload.Err();

    const auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string()) {
      return unverifiable("signing method (alg) is unspecified");
    }
    // The header cannot choose another method: "none" or "HS256" ends here, before a key is looked
    // up.
    if (alg->get<std::string>() != kAlgRS256) {
      return Error::Wrapped(fmt::format("signing method {} is invalid", alg->get<std::string>()),
                            ErrTokenUnverifiable);
    }

    const auto kid = header->find("keyID");
    if (kid == header->end()) return ErrKeyIDMissing;
    if (!kid->is_string()) return ErrKeyIDNotString;
    auto key = lookup_->PublicKey(kid->get<std::string>());
    if (!key) return key.Err();

    const auto sig = Base64UrlDecode(token.substr(dot2 + 1));
    if (!sig) return malformed("could not base64 decode signature");
    if (Error err = verifyRS256(*key, signing_input, *sig)) return err;

    const auto now = clock_->Now();
    // The two limits treat the exact instant differently: with exp = 100 a token is already
    // expired at 100.0, while with nbf = 100 it is valid from 100.0 on. No leeway is given for
    // clocks that differ, and a missing claim sets no limit.
    if (payload->exp && !before(now, *payload->exp)) return ErrTokenExpired;
    if (payload->nbf && before(now, *payload->nbf)) return ErrTokenNotValidYet;
    return Parsed{std::move(payload->claims), true};
  };

  auto parsed = parse();
  // Every failure inside the lambda leaves through this line and gets the same prefix.
  if (!parsed) return Errorf("parsing token: {}", parsed.Err());
  if (!parsed->valid) return ErrInvalidToken;
  return std::move(parsed->claims);
}

}  // namespace tavri::toolkit::jwt
