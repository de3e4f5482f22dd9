#!/usr/bin/env python3
"""Independent check of version-4 signed object-storage requests.

It plays the service's part: given what a request carries on the wire (method, path parts, query
text and header block) and the secret of each access key id, it rebuilds the canonical request,
the string to sign and the key chain with Python's hmac and hashlib, and checks the request's
"Authorization" header, its date, content-hash and token headers.

Usage: sign_verifier.py INPUT.json
INPUT holds {"cases": [case, ...]}; every text of a case is hex-encoded bytes:
  method, bucket, object, host, region, query  the request as signed
  head          the header block as sent ("Name: value\r\n" lines)
  id, secret    the access key id and its secret
  token         the security token the request must carry ("" for none)
Prints one line per case: "ok<TAB>authorization<TAB>k4" (the expected Authorization value and
the derived key in hex) or "fail<TAB>reason".
"""

import hashlib
import hmac
import json
import re
import sys

ALGORITHM = b"ZEB4-HMAC-SHA256"
TERMINATOR = b"dorvik_v4_request"
UNSIGNED = b"UNSIGNED-PAYLOAD"
DATE_RE = re.compile(rb"^[0-9]{8}T[0-9]{6}Z$")
AUTH_RE = re.compile(
    rb"^ZEB4-HMAC-SHA256 Credential=(?P<id>[^/]*)/(?P<scope>[^/]*)/(?P<region>[^/]*)/zeb/dorvik_v4_request,"
    rb"AdditionalHeaders=(?P<listed>[^,]*),Signature=(?P<sig>[0-9a-f]{64})$")


class Fail(Exception):
    pass


def parse_head(head):
    headers = []
    for line in head.split(b"\r\n"):
        if not line:
            continue
        colon = line.find(b":")
        if colon <= 0:
            raise Fail("header line without a name: %r" % line)
        value = line[colon + 1:]
        if not value.startswith(b" "):
            raise Fail("header line without the blank after ':': %r" % line)
        headers.append((line[:colon], value[1:]))
    return headers


def one(headers, name):
    found = [v for n, v in headers if n.lower() == name]
    if len(found) > 1:
        raise Fail("header %s appears %d times" % (name.decode(), len(found)))
    return found[0] if found else None


def mac(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


def expected_authorization(c, headers, date):
    """The Authorization value the request should carry, and the derived key."""
    signed = []
    for name, value in headers:
        if name.startswith(b"y-zeb-connector-"):
            continue
        low = name.lower()
        if low in (b"connection", b"user-agent", b"authorization"):
            continue
        signed.append((low, c["host"] if low == b"host" else value))
    signed.sort(key=lambda nv: nv[0])
    listed = [n for n, _ in signed
              if not n.startswith(b"x-zeb-") and n not in (b"content-type", b"content-md5")]
    canonical = b"".join([
        c["method"], b"\n/", c["bucket"], b"/", c["object"], b"\n", c["query"], b"\n",
        b"".join(n + b":" + v + b"\n" for n, v in signed), b"\n",
        b";".join(listed), b"\n", UNSIGNED])
    scope = date[:8]
    to_sign = b"\n".join([ALGORITHM, date, scope + b"/" + c["region"] + b"/zeb/" + TERMINATOR,
                          hashlib.sha256(canonical).hexdigest().encode()])
    key = b"dorvik_v4" + c["secret"]
    for part in (scope, c["region"], b"zeb", TERMINATOR):
        key = mac(key, part)
    signature = hmac.new(key, to_sign, hashlib.sha256).hexdigest().encode()
    value = (ALGORITHM + b" Credential=" + c["id"] + b"/" + scope + b"/" + c["region"] + b"/zeb/" + TERMINATOR +
             b",AdditionalHeaders=" + b";".join(listed) + b",Signature=" + signature)
    return value, key


def verify(c):
    headers = parse_head(c["head"])
    date = one(headers, b"x-zeb-date")
    if date is None or not DATE_RE.match(date):
        raise Fail("bad or missing x-zeb-date: %r" % date)
    if one(headers, b"x-zeb-content-sha256") != UNSIGNED:
        raise Fail("x-zeb-content-sha256 is not UNSIGNED-PAYLOAD")
    token = one(headers, b"x-zeb-security-token")
    if token != (c["token"] or None):
        raise Fail("security token header %r, want %r" % (token, c["token"]))
    auth = one(headers, b"authorization")
    if auth is None:
        raise Fail("no Authorization header")
    m = AUTH_RE.match(auth)
    if not m:
        raise Fail("malformed Authorization: %r" % auth)
    if m.group("id") != c["id"]:
        raise Fail("credential names key id %r" % m.group("id"))
    if m.group("scope") != date[:8]:
        raise Fail("scope date %r does not match x-zeb-date %r" % (m.group("scope"), date))
    if m.group("region") != c["region"]:
        raise Fail("region %r, want %r" % (m.group("region"), c["region"]))
    want, key = expected_authorization(c, headers, date)
    if not hmac.compare_digest(auth, want):
        raise Fail("Authorization %r, want %r" % (auth, want))
    return want, key


def main():
    with open(sys.argv[1], "rb") as f:
        doc = json.load(f)
    out = []
    for raw in doc["cases"]:
        c = {k: bytes.fromhex(v) for k, v in raw.items()}
        try:
            want, key = verify(c)
            out.append("ok\t%s\t%s" % (want.decode("latin-1"), key.hex()))
        except Fail as e:
            out.append("fail\t%s" % str(e).replace("\t", " ").replace("\n", " "))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
