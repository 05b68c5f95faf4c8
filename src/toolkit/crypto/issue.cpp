/*
 * Builds X.509 certificates and signing requests from OpenSSL objects held in owning pointers.
 * Names and a serial number go into NewCert, which returns an unsigned certificate; the Add
 * functions then attach extensions through addExt, and SignCert comes last because the signature
 * covers everything before it. NewCsr builds and signs its request in one step. Failures are
 * returned as errors, and the owning pointers release whatever was half built.
 */
#include "toolkit/crypto/issue.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdint>

namespace tavri::toolkit::crypto {
namespace {

// ASN.1 PrintableString's alphabet.
bool printable(unsigned char b) {
  // The range up to ')' covers the apostrophe and both parentheses; the one up to '/' covers plus,
  // comma, hyphen, full stop and slash. Characters such as '@' and '_' fall outside, so MakeName
  // encodes values with them as UTF8String.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
         (b >= '\'' && b <= ')') || (b >= '+' && b <= '/') || b == ' ' || b == ':' || b == '=' ||
         b == '?' || b == '*' || b == '&';
}

bool validUtf8(std::string_view s) {
  // The smallest code point that needs each length, indexed by the number of continuation bytes.
  // The bytes C0 80 decode to 0, below 0x80, and are refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t more;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its continuation bytes must all be present, so a sequence cut off at the
    // end fails before it is read.
    if (s.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// OpenSSL takes the value as an untyped pointer, so T must be the structure that belongs to nid.
// The value is encoded into the certificate and the caller still owns it. The default mode fails
// if the extension is already present.
template <class T>
Error addExt(X509* cert, int nid, T* value, bool critical) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return SslError("adding an extension failed");
  }
  return {};
}

}  // namespace

Result<PKeyPtr> GenerateRsaKey(int bits) {
  PKeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return SslError("RSA key generation failed");
  return key;
}

Result<X509NamePtr> MakeName(std::initializer_list<NameEntry> entries) {
  X509NamePtr name(X509_NAME_new());
  if (!name) return SslError("out of memory");
  for (const NameEntry& e : entries) {
    bool all = true;
    for (unsigned char c : e.value) all = all && printable(c);
    if (!all && !validUtf8(e.value))
      return Errorf("subject value \"{}\" is not valid UTF-8", e.value);
    const int type = all ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // The -1 and 0 append each entry as a separate component, so the name keeps the order of the
    // list.
    if (X509_NAME_add_entry_by_NID(name.get(), e.nid, type,
                                   reinterpret_cast<const unsigned char*>(e.value.data()),
                                   static_cast<int>(e.value.size()), -1, 0) != 1) {
      return SslError("building the subject failed");
    }
  }
  return name;
}

Result<Validity> ValidityDays(int days) {
  const time_t now = std::time(nullptr);
  struct tm tm {};
  if (!localtime_r(&now, &tm)) return Error::New("reading the local time failed");
  // Days are added to the calendar date and mktime normalises the result: 20 January plus 30 days
  // is day 50, or 19 February. This keeps the local time of day across a clock change, which
  // adding multiples of 86400 seconds would not. The sum is widened first because it can exceed an
  // int.
  const long long mday = static_cast<long long>(tm.tm_mday) + days;
  if (mday > INT32_MAX || mday < INT32_MIN)
    return Errorf("validity of {} days is out of range", days);
  tm.tm_mday = static_cast<int>(mday);
  // Lets mktime work out whether daylight time applies on the end date instead of reusing today's
  // setting.
  tm.tm_isdst = -1;
  // mktime's -1 is also the valid time one second before 1970, so errno, cleared here, tells an
  // error from that value.
  errno = 0;
  const time_t end = std::mktime(&tm);
  if (end == static_cast<time_t>(-1) && errno != 0)
    return Errorf("validity of {} days is out of range", days);
  // Certificates carry times as UTCTime or four-digit GeneralizedTime.
  struct tm utc {};
  if (!gmtime_r(&end, &utc) || utc.tm_year + 1900LL < 0 || utc.tm_year + 1900LL > 9999) {
    return Errorf("validity of {} days ends outside the years 0 to 9999", days);
  }
  return Validity{now, end};
}

Result<Asn1IntegerPtr> Serial(long value) {
  Asn1IntegerPtr serial(ASN1_INTEGER_new());
  if (!serial || ASN1_INTEGER_set(serial.get(), value) != 1) return SslError("out of memory");
  return serial;
}

Result<Asn1IntegerPtr> RandomSerial() {
  BignumPtr limit(BN_new()), value(BN_new());
  // Setting bit 128 of a zero number makes the exclusive limit 2^128, so the serial is drawn from
  // 0 to 2^128 - 1.
  if (!limit || !value || BN_set_bit(limit.get(), 128) != 1 ||
      BN_rand_range(value.get(), limit.get()) != 1) {
    return SslError("random number generation failed");
  }
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(value.get(), nullptr));
  if (!serial) return SslError("out of memory");
  return serial;
}

Result<X509Ptr> NewCert(ASN1_INTEGER* serial, const X509_NAME* issuer, const X509_NAME* subject,
                        EVP_PKEY* pub, int days) {
  auto span = ValidityDays(days);
  if (!span) return span.Err();
  X509Ptr cert(X509_new());
  // The setters copy the serial and names and take their own reference to the key, so the caller
  // keeps ownership of the arguments.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial) != 1 ||
      X509_set_issuer_name(cert.get(), issuer) != 1 ||
      X509_set_subject_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), pub) != 1) {
    return SslError("building the certificate failed");
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), span->not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), span->not_after)) {
    return SslError("validity period cannot be encoded");
  }
  return cert;
}

Error AddKeyUsage(X509* cert, std::initializer_list<KeyUsage> usages) {
  Asn1BitStringPtr bits(ASN1_BIT_STRING_new());
  if (!bits) return SslError("out of memory");
  for (KeyUsage u : usages) {
    // The enum's numeric value is used directly as the bit number, so changing those values would
    // change the encoded usages.
    if (ASN1_BIT_STRING_set_bit(bits.get(), static_cast<int>(u), 1) != 1)
      return SslError("out of memory");
  }
  return addExt(cert, NID_key_usage, bits.get(), true);
}

Error AddBasicConstraints(X509* cert, bool ca, std::optional<long> path_len) {
  BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return SslError("out of memory");
  bc->ca = ca ? 0xFF : 0;
  if (path_len) {
    // Attached to bc at once, so it is freed with bc if a later step fails. Without path_len the
    // field is left out, meaning no limit, which differs from 0: that allows no further
    // intermediate CA below this one.
    bc->pathlen = ASN1_INTEGER_new();
    if (!bc->pathlen || ASN1_INTEGER_set(bc->pathlen, *path_len) != 1)
      return SslError("out of memory");
  }
  return addExt(cert, NID_basic_constraints, bc.get(), true);
}

Error AddSubjectKeyId(X509* cert, std::string_view id) {
  Asn1OctetStringPtr oct(ASN1_OCTET_STRING_new());
  if (!oct || ASN1_OCTET_STRING_set(oct.get(), reinterpret_cast<const unsigned char*>(id.data()),
                                    static_cast<int>(id.size())) != 1) {
    return SslError("out of memory");
  }
  return addExt(cert, NID_subject_key_identifier, oct.get(), false);
}

Error AddAuthorityKeyId(X509* cert, X509* issuer) {
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(issuer);
  ERR_clear_error();
  if (!skid || ASN1_STRING_length(skid) == 0) return {};
  // The certificate's subject must already be set, as NewCert does. A matching issuer name means
  // self-issued, and the extension is then omitted without an error.
  if (X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_subject_name(cert)) == 0) return {};
  AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
  // Duplicated because akid frees its keyid, while skid still belongs to the issuer.
  if (!akid || !(akid->keyid = ASN1_OCTET_STRING_dup(skid))) return SslError("out of memory");
  return addExt(cert, NID_authority_key_identifier, akid.get(), false);
}

Error AddExtKeyUsage(X509* cert, std::initializer_list<int> nids) {
  ExtKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku) return SslError("out of memory");
  for (int nid : nids) {
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);  // a static object: freeing it is a no-op
    if (!obj || sk_ASN1_OBJECT_push(eku.get(), obj) <= 0) return SslError("out of memory");
  }
  return addExt(cert, NID_ext_key_usage, eku.get(), false);
}

Error AddDnsNames(X509* cert, std::span<const std::string> dns) {
  if (dns.empty()) return {};
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return SslError("out of memory");
  for (const std::string& host : dns) {
    for (unsigned char c : host) {
      // IA5String holds 7-bit characters only, so an internationalised host name has to arrive in
      // its ASCII form.
      if (c >= 0x80) return Errorf("DNS name \"{}\" cannot be encoded as an IA5String", host);
    }
    Asn1Ia5StringPtr ia5(ASN1_IA5STRING_new());
    if (!ia5 || ASN1_STRING_set(ia5.get(), host.data(), static_cast<int>(host.size())) != 1) {
      return SslError("out of memory");
    }
    GeneralNamePtr gn(GENERAL_NAME_new());
    if (!gn) return SslError("out of memory");
    // Ownership moves in steps: gn takes over ia5 here, and gn is released only once the push has
    // succeeded. Releasing it earlier would leak it on failure.
    GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5.release());
    if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) return SslError("out of memory");
    gn.release();
  }
  return addExt(cert, NID_subject_alt_name, names.get(), false);
}

Error SignCert(X509* cert, EVP_PKEY* key) {
  // X509_sign returns the signature's length, so success is any positive value. Changing the
  // certificate afterwards would invalidate the signature.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return SslError("signing the certificate failed");
  return {};
}

Result<X509ReqPtr> NewCsr(EVP_PKEY* key, const X509_NAME* subject) {
  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return SslError("building the request failed");
  }
  // Signed with the private half of the key the request carries, which lets the recipient verify
  // that the requester holds it.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return SslError("signing the request failed");
  return req;
}

}  // namespace tavri::toolkit::crypto
