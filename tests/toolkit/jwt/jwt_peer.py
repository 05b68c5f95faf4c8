#!/usr/bin/python3
"""Independent JWT peer for the token tests, built on PyJWT and cryptography.

  jwt_peer.py keyid PATH
      prints the name-based SHA-1 UUID of PATH in the DNS namespace
  jwt_peer.py verify KEYFILE TOKEN
      verifies TOKEN with the public half of KEYFILE, RS256 only, and prints
      "header <raw json>" and "payload <raw json>"
  jwt_peer.py forge KEYFILE KEYID REQUESTS
      REQUESTS holds lines "KIND<tab>CLAIMS_JSON"; prints one token per line
      with those claims under key id KEYID, made as KIND says: rs256 (a
      genuine token), kid (key id under "kid"), hs256 (HMAC keyed with the
      public key PEM), none, es256, rs384, ps256 (other algorithms), otherkey
      (RS256 with a key of its own)
"""
import base64
import hashlib
import hmac
import json
import sys
import uuid

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def compact(header: dict, claims: dict, sign) -> str:
    signing_input = (
        b64url(json.dumps(header, separators=(",", ":")).encode())
        + "."
        + b64url(json.dumps(claims, separators=(",", ":")).encode())
    )
    return signing_input + "." + b64url(sign(signing_input.encode()))


def forge(kind, key, key_id, claims):
    header = {"keyID": key_id}
    if kind == "rs256":
        return jwt.encode(claims, key, algorithm="RS256", headers=header)
    if kind == "kid":
        return jwt.encode(claims, key, algorithm="RS256", headers={"kid": key_id})
    if kind == "rs384":
        return jwt.encode(claims, key, algorithm="RS384", headers=header)
    if kind == "ps256":
        return jwt.encode(claims, key, algorithm="PS256", headers=header)
    if kind == "es256":
        return jwt.encode(claims, ec.generate_private_key(ec.SECP256R1()), algorithm="ES256",
                          headers=header)
    if kind == "otherkey":
        other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        return jwt.encode(claims, other, algorithm="RS256", headers=header)
    if kind == "hs256":
        # The key confusion attack: the verifier's public key used as an HMAC secret.
        secret = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
        return compact({"alg": "HS256", "keyID": key_id, "typ": "JWT"}, claims,
                       lambda data: hmac.new(secret, data, hashlib.sha256).digest())
    if kind == "none":
        return compact({"alg": "none", "keyID": key_id, "typ": "JWT"}, claims, lambda data: b"")
    raise SystemExit(f"unknown kind {kind}")


def main(argv):
    cmd = argv[1]
    if cmd == "keyid":
        print(uuid.uuid5(uuid.NAMESPACE_DNS, argv[2]))
    elif cmd == "verify":
        key, token = load_key(argv[2]), argv[3]
        try:
            jwt.decode(token, key.public_key(), algorithms=["RS256"],
                       options={"verify_aud": False})
        except jwt.PyJWTError as e:
            print(f"error {type(e).__name__}: {e}")
            return 1
        header, payload, _ = token.split(".")
        print("header " + b64url_decode(header).decode())
        print("payload " + b64url_decode(payload).decode())
    elif cmd == "forge":
        key, key_id = load_key(argv[2]), argv[3]
        with open(argv[4]) as f:
            for line in f.read().splitlines():
                kind, claims = line.split("\t", 1)
                print(forge(kind, key, key_id, json.loads(claims)))
    else:
        raise SystemExit(f"unknown command {cmd}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
