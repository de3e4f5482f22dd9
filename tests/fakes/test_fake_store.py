"""Self-test of the fake object store, against a signer written here from the protocol sheet.

The signer below is independent of the fake's verifier (it builds the canonical request from the
request it is about to send); a request it signs must pass, and the same request with one byte
changed anywhere that is signed must be refused with 403 SignatureDoesNotMatch.
"""

import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import time
import urllib.parse
import zlib

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zeb_fake_store as fake  # noqa: E402

ENDPOINT = "zeb-r1.zebs.example"
KEY_ID, SECRET, TOKEN = "AKFAKE", "secret/with+chars", "tok-123"


def sign(method, host, path, query, headers, key_id=KEY_ID, secret=SECRET, region="r1", when=None):
    """Adds x-zeb-date, x-zeb-content-sha256, the token and Authorization to `headers`."""
    date = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(when if when is not None else time.time()))
    headers["x-zeb-content-sha256"] = "UNSIGNED-PAYLOAD"
    headers["x-zeb-date"] = date
    if TOKEN:
        headers["x-zeb-security-token"] = TOKEN
    bucket, _, _ = host.partition(".")
    signed = sorted([(k.lower(), v) for k, v in headers.items()] + [("host", host)])
    extra = ";".join(k for k, _ in signed if not k.startswith("x-zeb-") and k not in ("content-type", "content-md5"))
    canonical = "%s\n/%s/%s\n%s\n%s\n%s\nUNSIGNED-PAYLOAD" % (
        method, bucket, path[1:], query, "".join("%s:%s\n" % kv for kv in signed), extra)
    scope = "%s/%s/zeb/dorvik_v4_request" % (date[:8], region)
    to_sign = "ZEB4-HMAC-SHA256\n%s\n%s\n%s" % (date, scope, hashlib.sha256(canonical.encode()).hexdigest())
    k = ("dorvik_v4" + secret).encode()
    for part in (date[:8], region, "zeb", "dorvik_v4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = "ZEB4-HMAC-SHA256 Credential=%s/%s,AdditionalHeaders=%s,Signature=%s" % (
        key_id, scope, extra, sig)
    return headers


@pytest.fixture()
def store():
    s = fake.FakeStore()
    s.add_key(KEY_ID, SECRET, TOKEN)
    s.start()
    yield s
    s.stop()


def send(store, method, key, query="", body=None, extra=None, bucket="bkt", signed=True, tamper=None, **kw):
    host = "%s.%s:%d" % (bucket, ENDPOINT, store.port)
    path = "/" + urllib.parse.quote(key, safe="/~") if key else "/"
    headers = dict(extra or {})
    if body is not None:
        headers["Content-Length"] = str(len(body))
    if signed:
        # The signed host is the Host header as sent.
        sign(method, host, path, query, headers, **kw)
    if tamper:
        tamper(headers)
    c = http.client.HTTPConnection("127.0.0.1", store.port, timeout=10)
    c.putrequest(method, path + ("?" + query if query else ""), skip_host=True, skip_accept_encoding=True)
    c.putheader("Host", host)
    for k, v in headers.items():
        c.putheader(k, v)
    c.endheaders(body)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data


def test_crc64_vector():
    assert fake.crc64_ecma_py(b"123456789") == 0x995DC9BBDF1939FA
    # The fast form, where the system has it, agrees with the reference loop on other lengths.
    for n in (0, 1, 7, 8, 9, 4096 + 3):
        data = bytes((i * 131 + 7) & 0xFF for i in range(n))
        assert fake.crc64_ecma(data) == fake.crc64_ecma_py(data)
    assert fake.crc64_ecma(b"123456789") == 0x995DC9BBDF1939FA


def test_signed_requests_pass_and_tampered_ones_fail(store):
    assert send(store, "PUT", "a b/c~d", body=b"hello world")[0] == 200
    status, h, data = send(store, "GET", "a b/c~d", extra={"x-zeb-range-behavior": "standard"})
    assert (status, data) == (200, b"hello world")
    assert h["x-zeb-hash-crc64ecma"] == str(fake.crc64_ecma(b"hello world"))
    cases = [
        # The last hex digit changed to another one (a fixed "0" left one signature in 16 intact).
        ("signature", lambda h: h.__setitem__("Authorization", h["Authorization"][:-1] +
                                              ("1" if h["Authorization"].endswith("0") else "0")),
         "SignatureDoesNotMatch"),
        ("signed header", lambda h: h.__setitem__("x-zeb-range-behavior", "other"), "SignatureDoesNotMatch"),
        ("token", lambda h: h.__setitem__("x-zeb-security-token", "tok-999"), "SignatureDoesNotMatch"),
        ("key id", lambda h: h.__setitem__("Authorization", h["Authorization"].replace(KEY_ID, "AKOTHER")),
         "InvalidAccessKeyId"),
        ("no signature", lambda h: h.pop("Authorization"), "AccessDenied"),
    ]
    for why, tamper, code in cases:
        status, _, data = send(store, "GET", "a b/c~d", extra={"x-zeb-range-behavior": "standard"}, tamper=tamper)
        assert status == 403, why
        assert b"<Code>%s</Code>" % code.encode() in data, why
    # Range is not signed: changing it keeps the signature valid.
    status, h, data = send(store, "GET", "a b/c~d", extra={"x-zeb-range-behavior": "standard"},
                           tamper=lambda h: h.__setitem__("Range", "bytes=6-100"))
    assert (status, data, h["content-range"]) == (206, b"world", "bytes 6-10/11")
    # Wrong region, and a date out of the 15-minute window.
    assert send(store, "GET", "a b/c~d", region="r2")[0] == 403
    assert send(store, "GET", "a b/c~d", when=time.time() - 3600)[0] == 403


def test_ranges_head_append_and_delete(store):
    store.seed("bkt", "k", b"0123456789")
    table = [("bytes=0-3", 206, b"0123"), ("bytes=8-20", 206, b"89"), ("bytes=10-12", 416, None)]
    for rng, want_status, want in table:
        status, _, data = send(store, "GET", "k", extra={"Range": rng})
        assert status == want_status, rng
        if want is not None:
            assert data == want, rng
    store.seed("bkt", "empty", b"")
    assert send(store, "GET", "empty", extra={"Range": "bytes=0-0"})[0] == 416
    status, h, _ = send(store, "HEAD", "k", query="objectMeta")
    assert (status, h["content-length"]) == (200, "10")
    assert send(store, "HEAD", "missing", query="objectMeta")[0] == 404
    assert send(store, "POST", "app", query="append&position=0", body=b"ab")[0] == 200
    assert send(store, "POST", "app", query="append&position=1", body=b"x")[0] == 409
    assert send(store, "POST", "app", query="append&position=2", body=b"cd")[0] == 200
    assert store.dump("bkt", "app") == b"abcd"
    assert send(store, "DELETE", "app")[0] == 204
    assert send(store, "DELETE", "app")[0] == 204
    assert store.dump("bkt", "app") is None


def test_multipart_copy_and_multi_delete(store):
    status, _, body = send(store, "POST", "mp", query="uploads")
    assert status == 200
    uid = body.split(b"<UploadId>")[1].split(b"</UploadId>")[0].decode()
    etags = []
    for n, chunk in ((1, b"first-"), (2, b"second")):
        status, h, _ = send(store, "PUT", "mp", query="partNumber=%d&uploadId=%s" % (n, uid), body=chunk)
        assert status == 200
        etags.append(h["etag"])
    assert send(store, "PUT", "mp", query="partNumber=1&uploadId=nope", body=b"x")[0] == 404
    xml = "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
        "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (i + 1, e) for i, e in enumerate(etags))
    assert send(store, "POST", "mp", query="uploadId=" + uid, body=xml.encode())[0] == 200
    assert store.dump("bkt", "mp") == b"first-second"
    assert send(store, "PUT", "cp", extra={"x-zeb-copy-source": "/bkt/mp"}, body=b"")[0] == 200
    assert store.dump("bkt", "cp") == b"first-second"
    assert send(store, "PUT", "cp2", extra={"x-zeb-copy-source": "/bkt/none"}, body=b"")[0] == 404
    store.set_delete_error("bkt", "cp", "AccessDenied")
    body = b"<Delete><Quiet>true</Quiet><Object><Key>mp</Key></Object><Object><Key>cp</Key></Object></Delete>"
    md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
    status, _, data = send(store, "POST", "", query="delete", body=body, extra={"Content-MD5": md5})
    assert status == 200 and b"<Error><Key>cp</Key><Code>AccessDenied</Code>" in data
    assert store.dump("bkt", "mp") is None and store.dump("bkt", "cp") is not None
    status, _, data = send(store, "POST", "", query="delete", body=body, extra={"Content-MD5": "AAAA"})
    assert status == 400 and b"InvalidDigest" in data


def test_listing_pages_tokens_and_prefixes(store):
    for k in ["a/1", "a/2", "b", "c/x/1", "c/y", "d&<>"]:
        store.seed("bkt", k, b"z")
    seen, token = [], None
    while True:
        q = "%slist-type=2&max-keys=2&prefix" % ("continuation-token=%s&" % token if token else "")
        status, _, data = send(store, "GET", "", query=q)
        assert status == 200
        text = data.decode()
        seen += [p.split("</Key>")[0] for p in text.split("<Key>")[1:]]
        if "<NextContinuationToken>" not in text:
            break
        token = text.split("<NextContinuationToken>")[1].split("<")[0]
        assert "<Contents>" in text or "<CommonPrefixes>" in text  # a page with a token is never empty
    assert seen == ["a/1", "a/2", "b", "c/x/1", "c/y", "d&amp;&lt;&gt;"]
    status, _, data = send(store, "GET", "", query="delimiter=%2F&list-type=2&max-keys=1000&prefix=")
    text = data.decode()
    assert text.count("<CommonPrefixes>") == 2 and "<Prefix>c/</Prefix>" in text
    status, _, data = send(store, "GET", "", query="list-type=2&max-keys=1000&prefix=a%2F&start-after=a%2F1")
    assert "<Key>a/2</Key>" in data.decode() and "<Key>a/1</Key>" not in data.decode()
    status, _, data = send(store, "GET", "", query="list-type=2&max-keys=0&prefix")
    assert "<Contents>" not in data.decode() and "NextContinuationToken" not in data.decode()
    # Unsorted query keys are refused.
    assert send(store, "GET", "", query="prefix&list-type=2")[0] == 400


def test_batch_get_frames_match_the_sheet(store):
    store.seed("bkt", "hw", b"hello world")
    body = (b"<GetObjectsRequest><Object><ObjectName>hw</ObjectName><RefId>1</RefId></Object>"
            b"<Object><ObjectName>none</ObjectName><RefId>2</RefId></Object></GetObjectsRequest>")
    status, _, data = send(store, "POST", "", query="x-zeb-batchGet", body=body)
    assert status == 200
    frames = []
    while data:
        kind, n = data[3], struct.unpack(">I", data[8:12])[0]
        payload, crc = data[16:16 + n], struct.unpack(">I", data[16 + n:20 + n])[0]
        assert crc == zlib.crc32(payload) and data[1:3] == b"\x00\x0f"
        frames.append((kind, payload))
        data = data[20 + n:]
    assert [k for k, _ in frames] == [0xF1, 0xF2, 0xF1, 0xF2, 0xF4]
    crc = fake.crc64_ecma(b"hello world")
    assert frames[0][1] == b"x-zeb-response-code: 200\nx-zeb-batchGet-refId: 1\nx-zeb-object-size: 11\n" \
        b"x-zeb-hash-crc64ecma: %d\n" % crc
    # The sheet's example frame carries the checksum 1234: 98 payload bytes.
    assert len(frames[0][1]) - len(str(crc)) + 4 == 98 and frames[1][1] == b"hello world"
    assert b"x-zeb-response-code: 404" in frames[2][1] and b"NoSuchKey" in frames[3][1]
    assert frames[4][1] == struct.pack(">III", 2, 1, 200)


def test_batch_get_per_object_status_and_reply_shapes(store):
    store.seed("bkt", "a", b"0123456789")
    store.set_batch_error("bkt", "a", 503)
    body = b"<GetObjectsRequest><Object><ObjectName>a</ObjectName><RefId>1</RefId></Object></GetObjectsRequest>"
    status, _, data = send(store, "POST", "", query="x-zeb-batchGet", body=body)
    assert status == 200 and b"x-zeb-response-code: 503\nx-zeb-batchGet-refId: 1\nx-zeb-object-size: 10" in data
    assert b"InjectedFault" in data and data.endswith(struct.pack(">I", zlib.crc32(struct.pack(">III", 1, 0, 200))))
    store.set_batch_error("bkt", "a", 0)
    # A handled reply in 5-byte chunks, then one sent in 1-byte writes: same bytes either way.
    plain = send(store, "POST", "", query="x-zeb-batchGet", body=body)[2]
    assert b"0123456789" in plain
    store.add_fault({"query": "x-zeb-batchGet", "chunked": True, "chunk_size": 5})
    status, h, data = send(store, "POST", "", query="x-zeb-batchGet", body=body)
    assert (status, h.get("transfer-encoding"), data) == (200, "chunked", plain)
    store.add_fault({"query": "x-zeb-batchGet", "write_size": 1})
    assert send(store, "POST", "", query="x-zeb-batchGet", body=body)[2] == plain
    # Verbatim bytes for a fault reply.
    raw = bytes(range(256))
    store.add_fault({"query": "x-zeb-batchGet", "status": 200, "body_b64": base64.b64encode(raw).decode()})
    assert send(store, "POST", "", query="x-zeb-batchGet", body=body)[2] == raw


def test_fault_rules_and_journal(store):
    store.seed("bkt", "k", b"data")
    store.add_fault({"method": "GET", "key": "k", "status": 503, "body": "QpsLimitExceeded", "times": 2})
    assert [send(store, "GET", "k")[0] for _ in range(3)] == [503, 503, 200]
    store.add_fault({"key": "k", "reset": True})
    with pytest.raises((ConnectionError, http.client.HTTPException)):
        send(store, "GET", "k")
    store.add_fault({"key": "k", "length_delta": 5})
    with pytest.raises(http.client.IncompleteRead):
        send(store, "GET", "k")
    store.add_fault({"key": "k", "close_after": 20})
    try:  # cut inside the head: the client either fails or gets no body
        assert send(store, "GET", "k")[2] != b"data"
    except (ConnectionError, http.client.HTTPException):
        pass
    store.add_fault({"key": "k", "flip_offset": 1})
    assert send(store, "GET", "k")[2] == b"d\x9eta"
    store.add_fault({"key": "k", "delay_ms": 100})
    t0 = time.time()
    assert send(store, "GET", "k")[0] == 200 and time.time() - t0 >= 0.1
    j = store.journal()
    assert [e["status"] for e in j] == [503, 503, 200, "reset", 200, 200, 200, 200]
    assert j[0]["peer"].startswith("127.0.0.1:") and j[0]["target"] == "/k"
    assert j[0]["host"] == "bkt.%s:%d" % (ENDPOINT, store.port)


def test_rule_skip_and_kept_bodies(store):
    # A rule with "skip" lets that many matching requests through before it applies.
    store.add_fault({"method": "PUT", "key_prefix": "s", "status": 500, "skip": 2, "times": 1})
    assert [send(store, "PUT", "s%d" % i, body=b"x")[0] for i in range(4)] == [200, 200, 500, 200]
    store.clear_journal()
    big = b"y" * (fake.MAX_JOURNAL_BODY + 1)
    assert send(store, "PUT", "small", body=b"<a&b>")[0] == 200
    assert send(store, "PUT", "big", body=big)[0] == 200
    j = store.journal()
    assert base64.b64decode(j[0]["body"]) == b"<a&b>"
    assert j[1]["body"] is None and j[1]["body_len"] == len(big)


def test_held_body_keeps_the_connection_until_the_client_closes(store):
    # The head and the first n bytes of the body come, then nothing: the connection stays open
    # until the client closes it, and the fake's connection thread ends with it.
    store.seed("bkt", "k", b"data")
    store.add_fault({"key": "k", "status": 404, "hold_body": 3})
    c = socket.create_connection(("127.0.0.1", store.port), timeout=5)
    host = "bkt.%s:%d" % (ENDPOINT, store.port)
    c.sendall(("GET /k HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
    got = b""
    while b"\r\n\r\n" not in got or len(got.partition(b"\r\n\r\n")[2]) < 3:
        got += c.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 404 ") and body == b"<?x"
    length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")))
    assert length > 3
    c.settimeout(0.3)
    with pytest.raises(socket.timeout):
        c.recv(1)
    c.close()
    deadline = time.time() + 5
    while time.time() < deadline and store.conns:
        time.sleep(0.01)
    assert not store.conns
    # The rule is spent: the next request is answered whole.
    assert send(store, "GET", "k")[0:3:2] == (200, b"data")


def test_close_delimited_reply_has_no_framing_and_ends_with_the_connection(store):
    store.seed("bkt", "k", b"0123456789")
    store.add_fault({"key": "k", "times": -1, "close_delimited": True, "whole_200": True})
    for extra in ({}, {"Range": "bytes=2-4"}):
        status, h, data = send(store, "GET", "k", extra=extra)
        assert (status, data) == (200, b"0123456789")
        assert not {"content-length", "transfer-encoding", "connection"} & set(h), h
    # A reply without a body keeps its length.
    status, h, data = send(store, "HEAD", "k")
    assert (status, data, h["content-length"]) == (200, b"", "10")
    # The connection ends with the body: nothing more is answered on it.
    c = http.client.HTTPConnection("127.0.0.1", store.port, timeout=10)
    host = "bkt.%s:%d" % (ENDPOINT, store.port)
    headers = {}
    sign("GET", host, "/k", "", headers)
    c.putrequest("GET", "/k", skip_host=True, skip_accept_encoding=True)
    c.putheader("Host", host)
    for k, v in headers.items():
        c.putheader(k, v)
    c.endheaders()
    r = c.getresponse()
    assert r.read() == b"0123456789" and r.will_close


def test_server_time_and_rule_headers(store):
    store.seed("bkt", "k", b"data")
    status, h, _ = send(store, "GET", "k")
    assert status == 200 and 0 <= int(h["x-zeb-server-time"]) < 1000  # handling time, not a clock
    store.add_fault({"key": "k", "delay_ms": 120})
    assert int(send(store, "GET", "k")[1]["x-zeb-server-time"]) >= 120
    # A rule's headers replace the handler's on a handled reply.
    store.add_fault({"key": "k", "headers": {"x-zeb-server-time": "1001", "etag": "\"x\""}})
    status, h, data = send(store, "GET", "k", extra={"Range": "bytes=1-2"})
    assert (status, data, h["x-zeb-server-time"], h["etag"]) == (206, b"at", "1001", '"x"')
    assert h["content-range"] == "bytes 1-2/4"
    # A rule may send the object's own etag weakened or without its quotes.
    etag = send(store, "GET", "k")[1]["etag"]
    for form, want in (("weak", "W/" + etag), ("bare", etag.strip('"'))):
        store.add_fault({"key": "k", "etag_form": form})
        assert send(store, "GET", "k", extra={"Range": "bytes=1-2"})[1]["etag"] == want
    # A rule may have a range answered without the object's size, as a cache still filling does.
    store.add_fault({"key": "k", "unknown_total": True})
    status, h, data = send(store, "GET", "k", extra={"Range": "bytes=1-9"})
    assert (status, data, h["content-range"], h["content-length"]) == (206, b"ata", "bytes 1-3/*", "3")
    # A fault reply may be chunked: then it carries no Content-Length.
    store.add_fault({"key": "k", "status": 200, "body": "<a></a>", "chunked": True})
    status, h, data = send(store, "GET", "k")
    assert (status, data, h.get("transfer-encoding"), "content-length" in h) == (200, b"<a></a>", "chunked", False)


def test_program_control_port_and_self_stop():
    p = subprocess.Popen([sys.executable, fake.__file__, "--watch-stdin"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    try:
        ready = p.stdout.readline().split()
        assert ready[0] == b"READY"
        ctl = socket.create_connection(("127.0.0.1", int(ready[2])), timeout=10)
        f = ctl.makefile("rwb")

        def ask(**cmd):
            f.write(json.dumps(cmd).encode() + b"\n")
            f.flush()
            return json.loads(f.readline())

        assert ask(op="seed", bucket="b", key="k", data=base64.b64encode(b"xyz").decode())["ok"]
        assert base64.b64decode(ask(op="dump", bucket="b", key="k")["data"]) == b"xyz"
        assert not ask(op="add_fault", bogus=1)["ok"]
        ctl.close()
        p.stdin.close()  # the test process going away
        assert p.wait(timeout=10) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_mirror_requests_are_signed_for_the_embedded_url(store):
    store.seed("bkt", "m/k", b"mirrored")
    inner_host = "bkt." + ENDPOINT
    headers = sign("GET", inner_host, "/m/k", "", {})
    c = http.client.HTTPConnection("127.0.0.1", store.port, timeout=10)
    c.putrequest("GET", "/http://%s/m/k" % inner_host, skip_host=True, skip_accept_encoding=True)
    c.putheader("Host", "proxy.example:%d" % store.port)
    for k, v in headers.items():
        c.putheader(k, v)
    c.endheaders()
    r = c.getresponse()
    assert (r.status, r.read()) == (200, b"mirrored")
    c.close()


def test_misbehaving_service_rules(store):
    for i in range(5):
        store.seed("bkt", "k%d" % i, b"v%d" % i)

    def page(token=None, after=None):
        q = "%slist-type=2&max-keys=2&prefix%s" % ("continuation-token=%s&" % token if token else "",
                                                  "&start-after=%s" % after if after else "")
        text = send(store, "GET", "", query=q)[2].decode()
        keys = [p.split("</Key>")[0] for p in text.split("<Key>")[1:]]
        tok = text.split("<NextContinuationToken>")[1].split("<")[0] if "<NextContinuationToken>" in text else None
        return keys, tok

    # Each mode: the pages and tokens a client asking with the tokens it is given sees.
    want = {
        "repeat": [(["k0", "k1"], "same")] * 3,
        "cycle": [(["k0", "k1"], "cycA"), (["k2", "k3"], "cycB"), (["k0", "k1"], "cycA")],
        "fresh": [(["k0", "k1"], "fresh1"), (["k0", "k1"], "fresh2"), (["k0", "k1"], "fresh3")],
        "empty": [([], "e1.k"), ([], "e2.k"), ([], "e3.k")],
    }
    for mode, pages in want.items():
        store.clear_faults()
        store.add_fault({"query": "list-type", "times": -1, "list_token": mode})
        token, got = None, []
        for _ in pages:
            keys, token = page(token)
            got.append((keys, token))
        assert got == pages, mode
    # Once the empty pages are spent, the listing goes on where they were asked for.
    store.clear_faults()
    store.add_fault({"query": "list-type", "times": 2, "list_token": "empty"})
    keys, token = page(after="k1")
    assert (keys, token) == ([], "e1.k6b31")
    keys, token = page(token)
    assert (keys, token) == ([], "e2.k6b31")
    assert page(token)[0] == ["k2", "k3"]
    store.clear_faults()
    store.add_fault({"query": "list-type", "ignore_start_after": True})
    assert page(after="k2")[0] == ["k0", "k1"]
    assert page(after="k2")[0] == ["k3", "k4"]  # the rule was for once
    # A truncated page that leaves its token out: the page asked for, still marked truncated.
    store.clear_faults()
    store.add_fault({"query": "list-type", "list_token": "drop"})
    text = send(store, "GET", "", query="list-type=2&max-keys=2&prefix&start-after=k1")[2].decode()
    assert "<Key>k2</Key>" in text and "<Key>k3</Key>" in text and "<Key>k4</Key>" not in text, text
    assert "<IsTruncated>true</IsTruncated>" in text and "NextContinuationToken" not in text, text

    body = b"".join(b"<Object><ObjectName>k%d</ObjectName><RefId>%d</RefId></Object>" % (i, i + 1) for i in range(2))
    body = b"<GetObjectsRequest>" + body + b"</GetObjectsRequest>"

    def kinds(rule):
        store.clear_faults()
        store.add_fault(dict(rule, query="x-zeb-batchGet"))
        data, out = send(store, "POST", "", query="x-zeb-batchGet", body=body)[2], []
        while data:
            n = struct.unpack(">I", data[8:12])[0]
            out.append((data[3], data[16:16 + n]))
            data = data[20 + n:]
        return out

    assert [k for k, _ in kinds({"batch_skip": "1"})] == [0xF1, 0xF2, 0xF4]
    assert [p for k, p in kinds({"batch_repeat_data": "2"}) if k == 0xF2] == [b"v0", b"v1", b"v1"]
    assert [p for k, p in kinds({"batch_short_data": "1"}) if k == 0xF2] == [b"v", b"v1"]
    metas = [p for k, p in kinds({"batch_no_size": "2"}) if k == 0xF1]
    assert [b"x-zeb-object-size" in m for m in metas] == [True, False], metas
    metas = [p for k, p in kinds({"batch_no_size": "*"}) if k == 0xF1]
    assert [b"x-zeb-object-size" in m for m in metas] == [False, False], metas
    assert all(b"x-zeb-hash-crc64ecma" in m for m in metas), metas
    metas = [p for k, p in kinds({"batch_false_size": {"2": -1}}) if k == 0xF1]
    assert [b"x-zeb-object-size: 2\n" in m for m in metas] == [True, False], metas
    assert b"x-zeb-object-size: 1\n" in metas[1] and b"x-zeb-hash-crc64ecma" in metas[1], metas
    # A body that is not UTF-8 is refused whole, its healthy objects with it.
    store.clear_faults()
    bad = body.replace(b"</GetObjectsRequest>", b"<Object><ObjectName>k\xe9</ObjectName><RefId>3</RefId></Object>"
                       b"</GetObjectsRequest>")
    assert send(store, "POST", "", query="x-zeb-batchGet", body=bad)[0] == 400

    # Bytes after a complete reply, on a connection kept open.
    store.clear_faults()
    store.add_fault({"key": "k0", "trailing_b64": base64.b64encode(b"EXTRA").decode()})
    host = "bkt.%s:%d" % (ENDPOINT, store.port)
    with socket.create_connection(("127.0.0.1", store.port), timeout=10) as s:
        headers = sign("GET", host, "/k0", "", {})
        head = "GET /k0 HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (host, "".join("%s: %s\r\n" % kv for kv in headers.items()))
        s.sendall(head.encode())
        got = b""
        while not got.endswith(b"v0EXTRA"):
            chunk = s.recv(4096)
            assert chunk, got
            got += chunk
        assert b"Content-Length: 2\r\n" in got and b"Connection: keep-alive" in got


def _get_through_front(store, target):
    c = http.client.HTTPConnection("127.0.0.1", store.port, timeout=10)
    try:
        c.putrequest("GET", target, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", "proxy.example:%d" % store.port)
        c.endheaders()
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def test_mirror_front_removes_dot_segments_and_asks_no_signature(store):
    store.seed("bkt", "b", b"bee")
    store.seed("bkt", "a/b", b"ab")
    store.seed("other", "secret", b"theirs")
    store.set_options(mirror_front=True)
    inner = "http://bkt." + ENDPOINT
    cases = [
        (False, "/%s/a/../b" % inner, 200, b"bee"),
        (False, "/%s/./b" % inner, 200, b"bee"),
        (False, "/%s/../other.%s/secret" % (inner, ENDPOINT), 200, b"theirs"),
        (False, "/%s/a//b" % inner, 404, None),  # empty segments stay: the key "a//b"
        # A front that merges repeated slashes reads "a//b", "a///b" and "/b" (after the bucket:
        # "//b") as "a/b" and "b"; the embedded URL's "//" is not its path's.
        (True, "/%s/a//b" % inner, 200, b"ab"),
        (True, "/%s/a///b" % inner, 200, b"ab"),
        (True, "/%s//b" % inner, 200, b"bee"),
        (True, "/%s/../other.%s//secret" % (inner, ENDPOINT), 200, b"theirs"),
    ]
    for merge, target, status, body in cases:
        store.set_options(front_merges_slashes=merge)
        got_status, got = _get_through_front(store, target)
        assert got_status == status, target
        if body is not None:
            assert got == body, target
    store.set_options(mirror_front=False, front_merges_slashes=False)
    got_status, _ = _get_through_front(store, "/%s/b" % inner)
    assert got_status == 403, "without the front a mirror request must be signed"
