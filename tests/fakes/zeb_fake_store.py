#!/usr/bin/env python3
"""The project's fake object store: a stand-in for the object-storage service in tests.

Standard library only (CPython 3.10). It listens on 127.0.0.1, speaks HTTP/1.1 with keep-alive
(optionally over TLS), addresses buckets by virtual host ("<bucket>.<endpoint>"), checks every
request's version-4 signature strictly (tests/fakes/sign_verifier.py does the arithmetic) and
answers every request of the object-storage protocol: ranged GET, HEAD, listing, batch get, PUT,
append, multipart (initiate, part, complete, abort), copy, DELETE and multi-delete.

Test controls:
- fault rules: match method, host, key, query text; answer a status and body, delay, reset the
  connection, send only the first n bytes of the reply, announce a wrong length, flip a byte of
  the body; after letting n matching requests pass; for n times or for ever;
- the request journal: method, Host, raw target, headers, body digest (and the body itself up to
  256 KiB), peer address, connection number, status answered;
- seeding and dumping objects, per-endpoint regions, access keys, anonymous access.
- a mirror front ("mirror_front" option): requests through a url_prefix are answered as a cache
  or anonymous-read front would answer them: the dot segments of the request path are removed
  first (so "/http://b.<host>/../o.<host>/k" names bucket "o") and no signature is asked for
  (the front fetches with its own rights); with "front_merges_slashes" it also merges repeated
  "/" of the object's path into one, as common web servers and caches do by default (so
  "/http://b.<host>/a//k" names the key "a/k");
- reply shapes of a rule: a verbatim body of any bytes (base64; on a handled request, the body of
  its success reply), the reply chunked in chunks of a chosen size (also a handled reply), sent
  in writes of n bytes each, or only its head and the first n bytes of its body, the connection
  then held open without a byte more until the client closes it;
- a misbehaving service (see Rule._misbehaviour): listings whose continuation tokens repeat,
  cycle or never end, or that ignore start-after; batch replies that leave out a record, repeat
  or shorten a data frame, or send meta frames without the object size or with a wrong one;
  bytes sent after a complete reply; an object replaced right after a reply; a ranged GET
  answered with 200 and the whole object; the etag of a reply weakened (W/"x") or unquoted;
- per-object statuses of batch get: an object named in a batch answered with a chosen status and
  an error body inside the framed reply.

Two ways to drive it:
- in process: FakeStore(...).start(), then its methods;
- as a program (what the C++ tests do): it prints "READY <data port> <control port>" and serves a
  line protocol on the control port, one JSON object per line each way ({"op": ...} in,
  {"ok": true, ...} or {"ok": false, "error": ...} out). The ops are the FakeStore methods of the
  same names (see Control.dispatch).

It stops by itself: when its standard input reaches end of file (the test process holds the
other end of a pipe), when the process named by --parent is gone, or after --lifetime seconds.
"""

import argparse
import base64
import binascii
import calendar
import datetime
import email.utils
import hashlib
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ET
import zlib
from xml.sax.saxutils import escape as xml_escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sign_verifier  # noqa: E402  (the independent verifier beside this file)

MAX_HEAD = 64 * 1024
MAX_BODY = 256 * 1024 * 1024
MAX_LIST_BODY = 16 * 1024 * 1024
MAX_BATCH_OBJECTS = 1000
MAX_DELETE_KEYS = 1000
MAX_JOURNAL_BODY = 256 * 1024  # request bodies up to this size are kept whole in the journal
DATE_SLACK_SEC = 15 * 60
UNRESERVED = re.compile(rb"^[A-Za-z0-9\-._~/%]*$")
QUERY_CHARS = re.compile(rb"^[A-Za-z0-9\-._~%=&]*$")
TOKEN_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789"


def remove_dot_segments(path):
    """An absolute path (bytes) without its "." and ".." segments, as a URL normaliser removes
    them: ".." takes the segment before it away; empty segments stay."""
    out = []
    segs = path.split(b"/")[1:]
    for i, seg in enumerate(segs):
        last = i == len(segs) - 1
        if seg == b"..":
            if out:
                out.pop()
        elif seg != b".":
            out.append(seg)
            continue
        if last:
            out.append(b"")  # "a/.." and "a/." name the directory: the slash stays
    return b"/" + b"/".join(out)


# ---------------------------------------------------------------------------------------------
# Checksums

def _crc64_table():
    poly = 0xC96C5795D7870F42
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ poly if c & 1 else c >> 1
        table.append(c)
    return table


_CRC64 = _crc64_table()


def crc64_ecma_py(data, crc=0):
    """CRC-64/XZ: reflected, init and xorout all ones ("123456789" -> 0x995DC9BBDF1939FA)."""
    c = crc ^ 0xFFFFFFFFFFFFFFFF
    t = _CRC64
    for b in data:
        c = t[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFFFFFFFFFF


def _xz_crc64():
    """The same checksum from the system's xz library (CRC-64/XZ is its own check), about a
    thousand times faster than the loop above, which a large object would otherwise spend seconds
    in; None where the library is missing."""
    try:
        import ctypes
        lib = ctypes.CDLL("liblzma.so.5")
        fn = lib.lzma_crc64
        fn.restype = ctypes.c_uint64
        fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]
    except (OSError, AttributeError):
        return None

    def crc64(data, crc=0):
        data = bytes(data)
        return fn(data, len(data), crc)
    return crc64 if crc64(b"123456789") == crc64_ecma_py(b"123456789") else None


crc64_ecma = _xz_crc64() or crc64_ecma_py


# ---------------------------------------------------------------------------------------------
# Records

class Obj:
    def __init__(self, data, mtime=None):
        self.data = bytearray(data)
        self.mtime = time.time() if mtime is None else mtime
        self._crc = None
        self._etag = None

    def touch(self):
        self.mtime = time.time()
        self._crc = None
        self._etag = None

    def crc(self):
        if self._crc is None:
            self._crc = crc64_ecma(bytes(self.data))
        return self._crc

    def etag(self):
        # Kept until the next change: every GET and HEAD answers with it, and hashing a large
        # object on each ranged read would make the fake the bottleneck of every read test.
        if self._etag is None:
            self._etag = '"%s"' % hashlib.md5(self.data).hexdigest()
        return self._etag


class Upload:
    def __init__(self, bucket, key):
        self.bucket = bucket
        self.key = key
        self.parts = {}  # number -> (etag, bytes)


class Rule:
    """A fault rule. Every criterion that is set must match; `times` < 0 means for ever."""

    FIELDS = ("method", "host", "bucket", "key", "key_prefix", "query", "status", "code", "body",
              "delay_ms", "reset", "close_after", "length_delta", "flip_offset", "times",
              "headers", "chunked", "skip")

    FIELDS = FIELDS + ("body_b64", "chunk_size", "write_size")  # the reply shapes
    FIELDS = FIELDS + ("list_token", "ignore_start_after", "batch_skip", "batch_repeat_data",
                       "batch_short_data", "trailing_b64")  # a misbehaving service
    FIELDS = FIELDS + ("batch_no_size",)  # a misbehaving service: meta frames without a size
    FIELDS = FIELDS + ("batch_false_size",)  # a misbehaving service: meta frames with a wrong size
    FIELDS = FIELDS + ("replace_b64", "whole_200")  # a version replaced mid-read; Range ignored
    FIELDS = FIELDS + ("etag_form",)  # a proxy or store that rewrites the etag of its replies
    FIELDS = FIELDS + ("unknown_total",)  # a cache that does not know the object's size yet
    FIELDS = FIELDS + ("hold_body",)  # a reply whose announced body never comes
    FIELDS = FIELDS + ("close_delimited",)  # a body ended by closing the connection

    def __init__(self, fields):
        unknown = set(fields) - set(self.FIELDS) - {"op"}
        if unknown:
            raise ValueError("unknown rule fields: %s" % ", ".join(sorted(unknown)))
        self.method = fields.get("method")
        self.host = fields.get("host")
        self.bucket = fields.get("bucket")
        self.key = fields.get("key")
        self.key_prefix = fields.get("key_prefix")
        self.query = fields.get("query")
        self.status = fields.get("status")          # answer this status instead of handling
        self.code = fields.get("code")              # error code in the XML body
        self.body = fields.get("body")              # verbatim body text instead of the XML; without a
                                                    # status, of the handled request's 2xx reply
        self.delay_ms = fields.get("delay_ms", 0)   # wait before answering
        self.reset = fields.get("reset", False)     # close with RST instead of answering
        self.close_after = fields.get("close_after")  # send this many reply bytes, then close
        self.length_delta = fields.get("length_delta", 0)  # announce Content-Length + delta
        self.flip_offset = fields.get("flip_offset")  # xor 0xFF into this body byte
        self.headers = fields.get("headers") or {}  # extra reply headers (also on handled replies)
        self.chunked = fields.get("chunked", False)  # send the reply with chunked coding
        self.body_b64 = fields.get("body_b64")      # verbatim body bytes (base64) instead of `body`
        self.chunk_size = fields.get("chunk_size")  # bytes per chunk of a chunked reply (default 4096)
        self.write_size = fields.get("write_size")  # send the reply in writes of this many bytes
        # Send the head and this many bytes of the body (as framed), then nothing more: the
        # connection stays open, unanswered, until the client closes it.
        self.hold_body = fields.get("hold_body")
        # Send the reply with neither Content-Length nor chunked coding, nor a Connection header
        # (as an HTTP/1.0 peer or some proxies do), and end its body by closing the connection.
        # Replies without a body (HEAD, 204, 304) keep their length.
        self.close_delimited = bool(fields.get("close_delimited", False))
        self.times = fields.get("times", 1)
        self.skip = fields.get("skip", 0)           # let this many matching requests pass first
        self._misbehaviour(fields)
        self.hits = 0

    def _misbehaviour(self, fields):
        """The fields of a service that answers, but wrongly (applied to handled replies).

        list_token: "repeat" serves the first page again and again under the one token "same";
          "cycle" serves the first and the second page in turn under the tokens "cycA" and "cycB";
          "fresh" serves the first page again under a new token each time; "empty" serves a page
          without entries under a new token each time, which carries the position asked for: once
          the rule is spent, the listing goes on from there. The continuation token asked for is
          ignored. "drop" serves the page asked for, IsTruncated true when more keys follow, but
          without its NextContinuationToken.
        ignore_start_after: the listing starts at the beginning whatever start-after says.
        batch_skip / batch_repeat_data / batch_short_data: a RefId (as text) whose meta and data
          frames are left out / whose data frame is sent twice / whose data frame lacks its last
          byte.
        trailing_b64: bytes sent right after the complete reply, the connection kept open.
        """
        self.list_token = fields.get("list_token")
        if self.list_token not in (None, "repeat", "cycle", "fresh", "empty", "drop"):
            raise ValueError("list_token is one of repeat, cycle, fresh, empty, drop")
        self.ignore_start_after = bool(fields.get("ignore_start_after", False))
        self.batch_skip = fields.get("batch_skip")
        self.batch_repeat_data = fields.get("batch_repeat_data")
        self.batch_short_data = fields.get("batch_short_data")
        self.trailing = base64.b64decode(fields["trailing_b64"]) if fields.get("trailing_b64") else b""
        # A RefId (as text), or "*" for every record, whose meta frame leaves out its
        # x-zeb-object-size line.
        self.batch_no_size = fields.get("batch_no_size")
        # {RefId (as text): n}: that record's meta frame announces the object size plus n.
        self.batch_false_size = fields.get("batch_false_size") or {}
        if not isinstance(self.batch_false_size, dict) or not all(
                isinstance(n, int) for n in self.batch_false_size.values()):
            raise ValueError("batch_false_size maps a RefId to the number added to the size")
        # Bytes (base64) that replace the object once this reply is built: the reply shows the
        # version before, the next request the new one, stored a second later (its Last-Modified
        # differs even within one wall-clock second).
        self.replace = base64.b64decode(fields["replace_b64"]) if fields.get("replace_b64") is not None else None
        # A handled GET answers 200 with the whole object, whatever its Range says (a server or
        # proxy that ignores Range).
        self.whole_200 = bool(fields.get("whole_200", False))
        # The etag of a handled reply in another form of the same tag: "weak" W/"x" (a proxy that
        # weakens it), "bare" x (a store that drops the quotes).
        self.etag_form = fields.get("etag_form")
        if self.etag_form not in (None, "weak", "bare"):
            raise ValueError("etag_form is one of weak, bare")
        # A handled ranged GET names no complete length: "Content-Range: bytes F-L/*", as a
        # cache still filling sends it (its bytes are the object's, as many as were asked).
        self.unknown_total = bool(fields.get("unknown_total", False))
        self.token_seq = 0

    def matches(self, req):
        if self.times == 0:
            return False
        if self.method is not None and self.method != req.method:
            return False
        if self.host is not None and self.host.lower() != req.host_name:
            return False
        if self.bucket is not None and self.bucket != req.bucket:
            return False
        if self.key is not None and self.key != req.key:
            return False
        if self.key_prefix is not None and (req.key is None or not req.key.startswith(self.key_prefix)):
            return False
        if self.query is not None and self.query not in req.raw_query:
            return False
        return True

    def verbatim_body(self):
        """The body the rule gives (body_b64 before body), or None."""
        if self.body_b64 is not None:
            return base64.b64decode(self.body_b64)
        if self.body is not None:
            return self.body.encode("utf-8")
        return None

    def consume(self):
        self.hits += 1
        if self.times > 0:
            self.times -= 1


def _etag_in_form(etag, form):
    tag = etag[2:] if etag.startswith("W/") else etag
    tag = tag[1:-1] if len(tag) >= 2 and tag[0] == tag[-1] == '"' else tag
    return 'W/"%s"' % tag if form == "weak" else tag


class Reply:
    def __init__(self, status, body=b"", headers=None, chunked=False):
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        self.chunked = chunked
        self.head_only = False  # HEAD: Content-Length of the body, no body bytes
        self.server_ms = 0      # sent as x-zeb-server-time


class ParsedRequest:
    """One request as it arrived."""

    def __init__(self):
        self.method = ""
        self.target = ""
        self.raw_path = b""
        self.raw_query = ""
        self.headers = []  # (name, value) as sent, in order
        self.body = b""
        self.host = ""        # Host header as sent
        self.host_name = ""   # Host without port, lower case
        self.endpoint = ""    # host name after "<bucket>."
        self.bucket = None
        self.key = None       # decoded key, None for bucket-level requests
        self.object = b""     # path without its leading "/", still encoded
        self.query = {}
        self.peer = ""
        self.conn = 0
        self.mirror = None    # the embedded URL of a mirror request
        self.front = False    # answered by the mirror front (see the "mirror_front" option)
        self.rule = None      # the fault rule that applies to a handled reply

    def header(self, name):
        low = name.lower()
        for n, v in self.headers:
            if n.lower() == low:
                return v
        return None


class StoreError(Exception):
    def __init__(self, status, code, message=""):
        Exception.__init__(self, code)
        self.status = status
        self.code = code
        self.message = message or code


# ---------------------------------------------------------------------------------------------
# The store

class FakeStore:
    def __init__(self, suffix=".zebs.example", cert=None, key=None, lifetime=900.0):
        self.suffix = suffix
        self.lock = threading.RLock()
        self.buckets = {}        # bucket -> {key (str) -> Obj}
        self.uploads = {}        # upload id -> Upload
        self.rules = []
        self.journal_entries = []
        self.keys = {}           # access key id -> (secret, token)
        self.regions = {}        # endpoint host name -> region
        self.anonymous = False
        self.chunked_replies = False
        self.mirror_front = False
        self.front_merges_slashes = False
        self.delete_errors = {}  # (bucket, key) -> error code in a multi-delete reply
        self.batch_errors = {}   # (bucket, key) -> status of that object in a batch-get reply
        self.clock_skew = 0.0    # seconds added to the fake's idea of now
        self.seq = 0
        self.conn_seq = 0
        self.upload_seq = 0
        self.request_seq = 0
        self.lifetime = lifetime
        self.tls = None
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.tls = ctx
        self.listener = None
        self.port = 0
        self.stopping = threading.Event()
        self.conns = set()

    # -- lifecycle --------------------------------------------------------------------------

    def start(self, port=0):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(128)
        self.listener = s
        self.port = s.getsockname()[1]
        threading.Thread(target=self._accept_loop, name="fake-accept", daemon=True).start()
        return self.port

    def stop(self):
        self.stopping.set()
        if self.listener:
            try:
                self.listener.close()
            except OSError:
                pass
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.close()
            except OSError:
                pass

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                sock, addr = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conn_seq += 1
                conn_id = self.conn_seq
            threading.Thread(target=self._serve_connection, args=(sock, addr, conn_id),
                             name="fake-conn-%d" % conn_id, daemon=True).start()

    # -- controls (also reachable over the control port) ------------------------------------

    def add_key(self, id, secret, token=""):
        with self.lock:
            self.keys[id] = (secret, token)

    def set_region(self, endpoint, region):
        with self.lock:
            self.regions[endpoint.lower()] = region

    def set_options(self, anonymous=None, chunked_replies=None, clock_skew=None, mirror_front=None,
                    front_merges_slashes=None):
        with self.lock:
            if front_merges_slashes is not None:
                self.front_merges_slashes = bool(front_merges_slashes)
            if mirror_front is not None:
                self.mirror_front = bool(mirror_front)
            if anonymous is not None:
                self.anonymous = bool(anonymous)
            if chunked_replies is not None:
                self.chunked_replies = bool(chunked_replies)
            if clock_skew is not None:
                self.clock_skew = float(clock_skew)

    def seed(self, bucket, key, data, mtime=None):
        with self.lock:
            self.buckets.setdefault(bucket, {})[key] = Obj(data, mtime)

    def dump(self, bucket, key):
        with self.lock:
            o = self.buckets.get(bucket, {}).get(key)
            return None if o is None else bytes(o.data)

    def keys_of(self, bucket):
        with self.lock:
            return sorted(self.buckets.get(bucket, {}), key=lambda k: k.encode("utf-8", "surrogateescape"))

    def remove(self, bucket, key):
        with self.lock:
            self.buckets.get(bucket, {}).pop(key, None)

    def add_fault(self, fields):
        rule = Rule(fields)
        with self.lock:
            self.rules.append(rule)
        return len(self.rules) - 1

    def clear_faults(self):
        with self.lock:
            self.rules = []

    def set_delete_error(self, bucket, key, code):
        with self.lock:
            if code:
                self.delete_errors[(bucket, key)] = code
            else:
                self.delete_errors.pop((bucket, key), None)

    def set_batch_error(self, bucket, key, status):
        with self.lock:
            if status:
                self.batch_errors[(bucket, key)] = int(status)
            else:
                self.batch_errors.pop((bucket, key), None)

    def journal(self):
        with self.lock:
            return [dict(e) for e in self.journal_entries]

    def clear_journal(self):
        with self.lock:
            self.journal_entries = []

    def uploads_open(self):
        with self.lock:
            return [{"id": u, "bucket": up.bucket, "key": up.key, "parts": sorted(up.parts)}
                    for u, up in self.uploads.items()]

    # -- one connection ---------------------------------------------------------------------

    def _serve_connection(self, sock, addr, conn_id):
        peer = "%s:%d" % (addr[0], addr[1])
        with self.lock:
            self.conns.add(sock)
        reader = None
        try:
            sock.settimeout(60)
            if self.tls is not None:
                try:
                    sock = self.tls.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                with self.lock:
                    self.conns.add(sock)
            reader = sock.makefile("rb")
            while not self.stopping.is_set():
                try:
                    req = self._read_request(reader)
                except StoreError as e:
                    self._send(sock, self._error_reply(e, "-"), None, close=True)
                    return
                except (OSError, ValueError):
                    return
                if req is None:
                    return
                req.peer = peer
                req.conn = conn_id
                if not self._exchange(sock, req):
                    return
        finally:
            with self.lock:
                self.conns.discard(sock)
            try:
                # The file object holds a reference: the descriptor closes with the last one.
                if reader is not None:
                    reader.close()
                sock.close()
            except OSError:
                pass

    def _read_request(self, reader):
        line = reader.readline(MAX_HEAD + 1)
        if not line:
            return None
        if len(line) > MAX_HEAD or not line.endswith(b"\r\n"):
            raise StoreError(400, "MalformedRequest", "request line too long or not ended by CRLF")
        parts = line[:-2].split(b" ")
        if len(parts) != 3 or parts[2] != b"HTTP/1.1":
            raise StoreError(400, "MalformedRequest", "bad request line")
        req = ParsedRequest()
        req.method = parts[0].decode("ascii", "replace")
        req.target = parts[1].decode("latin-1")
        size = len(line)
        while True:
            h = reader.readline(MAX_HEAD + 1)
            size += len(h)
            if size > MAX_HEAD:
                raise StoreError(400, "MalformedRequest", "head too large")
            if not h.endswith(b"\r\n"):
                raise ValueError("connection ended inside the head")
            if h == b"\r\n":
                break
            body = h[:-2]
            if b"\r" in body or b"\n" in body or b"\0" in body:
                raise StoreError(400, "MalformedRequest", "control byte in a header line")
            colon = body.find(b":")
            if colon <= 0 or body[colon + 1:colon + 2] not in (b" ", b""):
                raise StoreError(400, "MalformedRequest", "bad header line")
            req.headers.append((body[:colon].decode("latin-1"), body[colon + 1:].strip(b" ").decode("latin-1")))
        if req.header("Transfer-Encoding") is not None:
            raise StoreError(400, "MalformedRequest", "request bodies carry Content-Length")
        cl = req.header("Content-Length")
        if cl is not None:
            if not cl.isdigit() or int(cl) > MAX_BODY:
                raise StoreError(400, "MalformedRequest", "bad Content-Length")
            n = int(cl)
            req.body = reader.read(n) if n else b""
            if len(req.body) != n:
                raise ValueError("connection ended inside the body")
        return req

    def _exchange(self, sock, req):
        """Handles one request; False when the connection must end."""
        with self.lock:
            self.seq += 1
            entry = {
                "seq": self.seq, "time": time.time(), "method": req.method, "host": req.header("Host") or "",
                "target": req.target, "headers": [[n, v] for n, v in req.headers],
                "body_len": len(req.body), "body_sha256": hashlib.sha256(req.body).hexdigest(),
                "body": (base64.b64encode(req.body).decode() if len(req.body) <= MAX_JOURNAL_BODY else None),
                "peer": req.peer, "conn": req.conn, "status": None, "fault": None,
            }
            self.journal_entries.append(entry)
        rule = None
        started = time.time()
        try:
            self._address(req)
            with self.lock:
                for r in self.rules:
                    if r.matches(req):
                        if r.skip > 0:
                            r.skip -= 1
                            continue
                        r.consume()
                        rule = r
                        break
            if rule is not None:
                entry["fault"] = self.rules.index(rule)
                if rule.delay_ms:
                    time.sleep(rule.delay_ms / 1000.0)
                if rule.reset:
                    entry["status"] = "reset"
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    return False
            if rule is not None and rule.status is not None:
                reply = self._fault_reply(rule, req)
            else:
                req.rule = rule
                self._authenticate(req)
                reply = self._handle(req)
                if rule is not None and rule.replace is not None and req.key is not None:
                    self._replace(req.bucket, req.key, rule.replace)
        except StoreError as e:
            reply = self._error_reply(e, req.method)
        except Exception:  # a fault of the fake itself: say so loudly
            traceback.print_exc()
            reply = self._error_reply(StoreError(500, "InternalError", "fake store fault"), req.method)
        if req.method == "HEAD":
            reply.head_only = True
        if rule is not None and rule.status is None and rule.chunked:
            reply.chunked = True
        if rule is not None and rule.status is None and 200 <= reply.status <= 299 and not reply.head_only:
            # The request was carried out; the success reply says so in the rule's words.
            body = rule.verbatim_body()
            if body is not None:
                reply.body = body
        if rule is not None and rule.status is None and rule.etag_form:
            reply.headers = [(n, _etag_in_form(v, rule.etag_form) if n.lower() == "etag" else v)
                             for n, v in reply.headers]
        if rule is not None and rule.status is None and rule.headers:
            # A header a rule names replaces the one the handler wrote.
            names = {n.lower() for n in rule.headers}
            reply.headers = [(n, v) for n, v in reply.headers if n.lower() not in names] + list(rule.headers.items())
        reply.server_ms = int((time.time() - started) * 1000)
        entry["status"] = reply.status
        close = req.header("Connection") == "close"
        return self._send(sock, reply, rule, close=close)

    def _fault_reply(self, rule, req):
        body = rule.verbatim_body()
        if body is None:
            body = self._error_xml(rule.code or "InjectedFault", "injected by a fault rule")
        headers = [("Content-Type", "application/xml")] + list(rule.headers.items())
        return Reply(int(rule.status), body, headers, chunked=bool(rule.chunked))

    def _send(self, sock, reply, rule, close=False):
        body = bytes(reply.body)
        if rule is not None and rule.flip_offset is not None and rule.flip_offset < len(body):
            b = bytearray(body)
            b[rule.flip_offset] ^= 0xFF
            body = bytes(b)
        with self.lock:
            self.request_seq += 1
            rid = "fake-%08d" % self.request_seq
        reason = {200: "OK", 204: "No Content", 206: "Partial Content", 302: "Found", 400: "Bad Request",
                  401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 409: "Conflict",
                  416: "Range Not Satisfiable", 500: "Internal Server Error", 503: "Service Unavailable"}
        lines = ["HTTP/1.1 %d %s" % (reply.status, reason.get(reply.status, "Status"))]
        names = {n.lower() for n, _ in reply.headers}
        lines += ["%s: %s" % (n, v) for n, v in reply.headers]
        if "x-zeb-request-id" not in names:
            lines.append("x-zeb-request-id: %s" % rid)
        if "x-zeb-server-time" not in names:
            # How long the service took for the request, in milliseconds.
            lines.append("x-zeb-server-time: %d" % reply.server_ms)
        delta = rule.length_delta if rule is not None else 0
        has_body = not reply.head_only and reply.status not in (204, 304)
        until_close = rule is not None and rule.close_delimited and has_body
        chunked = reply.chunked and has_body and not until_close
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        elif "content-length" not in names and not until_close:
            lines.append("Content-Length: %d" % (len(body) + delta))
        wrong = delta != 0 or (rule is not None and rule.close_after is not None)
        if until_close:
            pass
        elif close or wrong:
            lines.append("Connection: close")
        else:
            lines.append("Connection: keep-alive")
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        head_len = len(data)
        if not reply.head_only and reply.status not in (204, 304):
            if chunked:
                step = (rule.chunk_size if rule is not None and rule.chunk_size else None) or 4096
                # Joined once: appending chunk by chunk copies the reply over and over.
                pieces = [data]
                for i in range(0, len(body), step):
                    piece = body[i:i + step]
                    pieces.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
                pieces.append(b"0\r\n\r\n")
                data = b"".join(pieces)
            else:
                data += body
        if rule is not None and rule.close_after is not None:
            data = data[:rule.close_after]
        held = rule is not None and rule.hold_body is not None
        if held:
            data = data[:head_len + int(rule.hold_body)]
        if rule is not None and rule.trailing:
            data += rule.trailing  # in the same write: over TLS, in the same record
        try:
            step = rule.write_size if rule is not None and rule.write_size else None
            if step:
                # One segment per write: the client sees the reply arrive in pieces of this size.
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for i in range(0, len(data), step):
                    sock.sendall(data[i:i + step])
            else:
                sock.sendall(data)
        except OSError:
            return False
        if held:
            self._hold(sock)
            return False
        return not (close or wrong or until_close)

    def _hold(self, sock):
        """Sends nothing more until the client closes the connection (or the store stops, or the
        socket's timeout passes); whatever the client sends meanwhile is read and dropped."""
        while not self.stopping.is_set():
            try:
                if not sock.recv(65536):
                    return
            except socket.timeout:
                return
            except OSError:
                return

    def _error_xml(self, code, message, rid="-"):
        return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>"
                "<RequestId>%s</RequestId></Error>\n" % (xml_escape(code), xml_escape(message), rid)).encode()

    def _error_reply(self, e, method):
        return Reply(e.status, self._error_xml(e.code, e.message), [("Content-Type", "application/xml")])

    # -- addressing and signature -----------------------------------------------------------

    def _address(self, req):
        host = req.header("Host")
        if not host:
            raise StoreError(400, "MissingHost", "no Host header")
        req.host = host
        name = host.rsplit(":", 1)[0] if ":" in host else host
        req.host_name = name.lower()
        target = req.target.encode("latin-1")
        path, _, query = target.partition(b"?")
        req.raw_query = query.decode("latin-1")
        if self.mirror_front and (path.startswith(b"/http://") or path.startswith(b"/https://")):
            path = remove_dot_segments(path)
            req.front = True
        if path.startswith(b"/http://") or path.startswith(b"/https://"):
            # A request through a mirror's url_prefix: the object's own URL follows the "/".
            inner = path[1:].decode("latin-1")
            scheme, _, rest = inner.partition("://")
            ihost, slash, ipath = rest.partition("/")
            req.mirror = inner
            host_for_bucket = ihost
            path = ("/" + ipath).encode("latin-1") if slash else b"/"
            if req.front and self.front_merges_slashes:
                path = re.sub(rb"/{2,}", b"/", path)
        else:
            host_for_bucket = host  # the signed host is the Host header as sent, port included
        if not UNRESERVED.match(path):
            raise StoreError(400, "InvalidURI", "path holds a byte that must be percent-encoded")
        if not QUERY_CHARS.match(query):
            raise StoreError(400, "InvalidURI", "query holds a byte that must be percent-encoded")
        dot = host_for_bucket.find(".")
        if dot <= 0:
            raise StoreError(400, "InvalidBucketName", "no bucket in the host name")
        req.bucket = host_for_bucket[:dot]
        endpoint = host_for_bucket[dot + 1:]
        req.endpoint = (endpoint.rsplit(":", 1)[0] if ":" in endpoint else endpoint).lower()
        req.signed_host = host_for_bucket
        req.raw_path = path
        req.object = path[1:]
        req.key = urllib.parse.unquote_to_bytes(path[1:]).decode("utf-8", "surrogateescape") if len(path) > 1 else None
        keys = []
        for item in req.raw_query.split("&") if req.raw_query else []:
            k, eq, v = item.partition("=")
            if k in req.query:
                raise StoreError(400, "InvalidArgument", "query key given twice: " + k)
            keys.append(k)
            req.query[k] = urllib.parse.unquote(v) if eq else ""
        if keys != sorted(keys, key=lambda k: k.encode()):
            raise StoreError(400, "InvalidArgument", "query keys are not in byte order")

    def region_of(self, endpoint):
        with self.lock:
            if endpoint in self.regions:
                return self.regions[endpoint]
        s = self.suffix
        if len(endpoint) <= len(s) or not endpoint.endswith(s) or not endpoint.startswith("zeb-"):
            return None
        dot = endpoint.find(".")
        n = dot - 4
        if n > 8 and endpoint[dot - 9:dot] == "-internal":
            n -= 9
        return endpoint[4:4 + n] if n > 0 else None

    def _authenticate(self, req):
        if req.front:
            return  # the front fetches with its own rights
        auth = req.header("Authorization")
        if auth is None:
            if self.anonymous:
                return
            raise StoreError(403, "AccessDenied", "anonymous access is refused")
        m = sign_verifier.AUTH_RE.match(auth.encode("latin-1"))
        if not m:
            raise StoreError(403, "SignatureDoesNotMatch", "malformed Authorization")
        key_id = m.group("id").decode("latin-1")
        with self.lock:
            cred = self.keys.get(key_id)
        if cred is None:
            raise StoreError(403, "InvalidAccessKeyId", "unknown access key id")
        region = self.region_of(req.endpoint)
        if region is None:
            raise StoreError(403, "SignatureDoesNotMatch", "no region known for " + req.endpoint)
        date = req.header("x-zeb-date") or ""
        try:
            t = calendar.timegm(time.strptime(date, "%Y%m%dT%H%M%SZ"))
        except ValueError:
            raise StoreError(403, "SignatureDoesNotMatch", "bad x-zeb-date")
        if abs(t - (time.time() + self.clock_skew)) > DATE_SLACK_SEC:
            raise StoreError(403, "RequestTimeTooSkewed", "x-zeb-date too far from now")
        # Only the signed headers go to the verifier: x-zeb-*, content-type, content-md5 and
        # whatever AdditionalHeaders names. Range, User-Agent and the like stay out.
        listed = {n.lower() for n in m.group("listed").decode("latin-1").split(";") if n}
        head = b""
        for n, v in req.headers:
            low = n.lower()
            if low == "authorization" or low.startswith("x-zeb-") or low in ("content-type", "content-md5") \
                    or low in listed:
                head += n.encode("latin-1") + b": " + v.encode("latin-1") + b"\r\n"
        missing = [n for n in listed if req.header(n) is None]
        if missing:
            raise StoreError(403, "SignatureDoesNotMatch", "AdditionalHeaders names absent headers")
        secret, token = cred
        case = {
            "method": req.method.encode(), "bucket": req.bucket.encode("latin-1"), "object": req.object,
            "host": req.signed_host.encode("latin-1"), "region": region.encode(),
            "query": req.raw_query.encode("latin-1"), "head": head, "id": key_id.encode("latin-1"),
            "secret": secret.encode("latin-1"), "token": token.encode("latin-1"),
        }
        try:
            sign_verifier.verify(case)
        except sign_verifier.Fail as e:
            raise StoreError(403, "SignatureDoesNotMatch", str(e))

    # -- the requests -----------------------------------------------------------------------

    @staticmethod
    def _xml_root(body, tag):
        """The root element of a request body, which must be a `tag` document."""
        try:
            root = ET.fromstring(body) if body else None
        except ET.ParseError:
            root = None
        if root is None or root.tag != tag:
            raise StoreError(400, "MalformedXML", "bad " + tag)
        return root

    def _objects(self, bucket):
        return self.buckets.setdefault(bucket, {})

    def _object_headers(self, o):
        return [("Last-Modified", email.utils.formatdate(o.mtime, usegmt=True)), ("etag", o.etag()),
                ("x-zeb-hash-crc64ecma", str(o.crc()))]

    def _handle(self, req):
        q = req.query
        m = req.method
        if req.key is None:
            if m == "GET" and "list-type" in q:
                return self._list(req)
            if m == "GET" and not q:
                # A service answers a GET of the bucket itself, whatever its Range, with a
                # listing in the older form: bytes that are no object's.
                names = "".join("<Contents><Key>%s</Key></Contents>" % xml_escape(k)
                                for k in sorted(self._objects(req.bucket))[:1000])
                body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>%s</Name>%s"
                        "</ListBucketResult>\n" % (xml_escape(req.bucket), names)).encode("utf-8", "surrogateescape")
                return Reply(200, body, [("Content-Type", "application/xml")])
            if m == "POST" and "x-zeb-batchGet" in q:
                return self._batch_get(req)
            if m == "POST" and "delete" in q:
                return self._multi_delete(req)
            raise StoreError(400, "InvalidRequest", "unknown bucket-level request")
        if m == "GET" and not q:
            return self._get(req)
        if m == "HEAD" and set(q) <= {"objectMeta"}:
            return self._head(req)
        if m == "PUT" and "uploadId" in q and "partNumber" in q:
            return self._put_part(req)
        if m == "PUT" and not q:
            if req.header("x-zeb-copy-source") is not None:
                return self._copy(req)
            return self._put(req)
        if m == "POST" and "append" in q:
            return self._append(req)
        if m == "POST" and set(q) == {"uploads"}:
            return self._initiate(req)
        if m == "POST" and set(q) == {"uploadId"}:
            return self._complete(req)
        if m == "DELETE" and set(q) == {"uploadId"}:
            return self._abort(req)
        if m == "DELETE" and not q:
            return self._delete(req)
        raise StoreError(400, "InvalidRequest", "unknown object request")

    def _get(self, req):
        rng = req.header("Range")
        chunked = self.chunked_replies
        with self.lock:
            o = self.buckets.get(req.bucket, {}).get(req.key)
            if o is None:
                raise StoreError(404, "NoSuchKey", "no such key")
            headers = self._object_headers(o)
            size = len(o.data)
            if rng is None or (req.rule is not None and req.rule.whole_200):
                return Reply(200, bytes(o.data), headers, chunked)
            m = re.match(r"^bytes=(\d+)-(\d*)$", rng)
            if not m:
                raise StoreError(400, "InvalidRange", "bad Range")
            first = int(m.group(1))
            last = int(m.group(2)) if m.group(2) else size - 1
            if first >= size or last < first:
                raise StoreError(416, "InvalidRange", "range not satisfiable")
            last = min(last, size - 1)
            # Only the range is copied: a small read of a large object stays small.
            data = bytes(o.data[first:last + 1])
        total = "*" if req.rule is not None and req.rule.unknown_total else str(size)
        headers.append(("Content-Range", "bytes %d-%d/%s" % (first, last, total)))
        return Reply(206, data, headers, chunked)

    def _replace(self, bucket, key, data):
        with self.lock:
            old = self.buckets.get(bucket, {}).get(key)
            mtime = max(time.time(), old.mtime + 1) if old is not None else None
            self.buckets.setdefault(bucket, {})[key] = Obj(data, mtime)

    def _head(self, req):
        with self.lock:
            o = self.buckets.get(req.bucket, {}).get(req.key)
            if o is None:
                raise StoreError(404, "NoSuchKey", "no such key")
            r = Reply(200, b"", self._object_headers(o))
            r.headers.append(("Content-Length", str(len(o.data))))
            return r

    def _put(self, req):
        if req.header("Content-Length") is None:
            raise StoreError(411, "MissingContentLength", "PUT without Content-Length")
        with self.lock:
            o = Obj(req.body)
            self._objects(req.bucket)[req.key] = o
            return Reply(200, b"", [("etag", o.etag())])

    def _copy(self, req):
        src = req.header("x-zeb-copy-source")
        m = re.match(r"^/([^/]+)/(.*)$", src)
        if not m:
            raise StoreError(400, "InvalidArgument", "bad x-zeb-copy-source")
        if not UNRESERVED.match(m.group(2).encode("latin-1")):
            raise StoreError(400, "InvalidArgument", "copy source key not percent-encoded")
        skey = urllib.parse.unquote_to_bytes(m.group(2)).decode("utf-8", "surrogateescape")
        with self.lock:
            o = self.buckets.get(m.group(1), {}).get(skey)
            if o is None:
                raise StoreError(404, "NoSuchKey", "no such copy source")
            n = Obj(bytes(o.data))
            self._objects(req.bucket)[req.key] = n
            body = ("<CopyObjectResult><ETag>%s</ETag></CopyObjectResult>\n" % xml_escape(n.etag())).encode()
            return Reply(200, body, [("Content-Type", "application/xml")])

    def _append(self, req):
        pos = req.query.get("position", "")
        if not pos.isdigit():
            raise StoreError(400, "InvalidArgument", "bad position")
        pos = int(pos)
        with self.lock:
            objs = self._objects(req.bucket)
            o = objs.get(req.key)
            size = 0 if o is None else len(o.data)
            if pos != size:
                raise StoreError(409, "PositionNotEqualToLength", "position is not the object's length")
            if o is None:
                o = objs[req.key] = Obj(b"")
            o.data += req.body
            o.touch()
            return Reply(200, b"", [("x-zeb-next-append-position", str(len(o.data)))])

    def _initiate(self, req):
        with self.lock:
            self.upload_seq += 1
            uid = "up-%d-%s" % (self.upload_seq, hashlib.sha256(os.urandom(8)).hexdigest()[:12])
            self.uploads[uid] = Upload(req.bucket, req.key)
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult><Bucket>%s</Bucket>"
                "<Key>%s</Key><UploadId>%s</UploadId></InitiateMultipartUploadResult>\n"
                % (xml_escape(req.bucket), xml_escape(req.key), uid)).encode("utf-8", "surrogateescape")
        return Reply(200, body, [("Content-Type", "application/xml")])

    def _upload(self, req):
        up = self.uploads.get(req.query["uploadId"])
        if up is None or up.bucket != req.bucket or up.key != req.key:
            raise StoreError(404, "NoSuchUpload", "no such upload")
        return up

    def _put_part(self, req):
        n = req.query["partNumber"]
        if not n.isdigit() or not 1 <= int(n) <= 10000:
            raise StoreError(400, "InvalidArgument", "bad partNumber")
        with self.lock:
            up = self._upload(req)
            etag = '"%s"' % hashlib.md5(req.body).hexdigest()
            up.parts[int(n)] = (etag, req.body)
        return Reply(200, b"", [("ETag", etag)])

    def _complete(self, req):
        with self.lock:
            up = self._upload(req)
            root = self._xml_root(req.body, "CompleteMultipartUpload")
            data = b""
            last = 0
            for p in root.findall("Part"):
                num = int(p.findtext("PartNumber", "0"))
                etag = p.findtext("ETag", "")
                if num <= last:
                    raise StoreError(400, "InvalidPartOrder", "parts not ascending")
                last = num
                have = up.parts.get(num)
                if have is None or have[0] != etag:
                    raise StoreError(400, "InvalidPart", "part %d unknown or its ETag differs" % num)
                data += have[1]
            self._objects(req.bucket)[req.key] = Obj(data)
            del self.uploads[req.query["uploadId"]]
        body = ("<CompleteMultipartUploadResult><Key>%s</Key></CompleteMultipartUploadResult>\n"
                % xml_escape(req.key)).encode("utf-8", "surrogateescape")
        return Reply(200, body, [("Content-Type", "application/xml")])

    def _abort(self, req):
        with self.lock:
            self._upload(req)
            del self.uploads[req.query["uploadId"]]
        return Reply(204)

    def _delete(self, req):
        with self.lock:
            self.buckets.get(req.bucket, {}).pop(req.key, None)
        return Reply(204)

    def _multi_delete(self, req):
        md5 = req.header("Content-MD5")
        if md5 is None or md5 != base64.b64encode(hashlib.md5(req.body).digest()).decode():
            raise StoreError(400, "InvalidDigest", "Content-MD5 does not match the body")
        root = self._xml_root(req.body, "Delete")
        keys = [o.findtext("Key", "") for o in root.findall("Object")]
        if len(keys) > MAX_DELETE_KEYS:
            raise StoreError(400, "MalformedXML", "too many keys")
        quiet = root.findtext("Quiet", "false") == "true"
        out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult>"]
        with self.lock:
            objs = self.buckets.get(req.bucket, {})
            for k in keys:
                code = self.delete_errors.get((req.bucket, k))
                if code:
                    out.append("<Error><Key>%s</Key><Code>%s</Code><Message>injected</Message></Error>"
                               % (xml_escape(k), xml_escape(code)))
                    continue
                objs.pop(k, None)
                if not quiet:
                    out.append("<Deleted><Key>%s</Key></Deleted>" % xml_escape(k))
        out.append("</DeleteResult>\n")
        return Reply(200, "".join(out).encode("utf-8", "surrogateescape"), [("Content-Type", "application/xml")])

    # -- listing ----------------------------------------------------------------------------

    @staticmethod
    def _k(s):
        return s.encode("utf-8", "surrogateescape")

    def _list(self, req):
        q = req.query
        if q.get("list-type") != "2":
            raise StoreError(400, "InvalidArgument", "only list-type=2")
        mk = q.get("max-keys", "1000")
        if not mk.isdigit():
            raise StoreError(400, "InvalidArgument", "bad max-keys")
        max_keys = min(int(mk), 1000)
        prefix = q.get("prefix", "")
        delim = q.get("delimiter", "")
        after = q.get("start-after", "")
        after_prefix = None  # resume past every key below this common prefix
        token = q.get("continuation-token")
        if token is not None and token.startswith("e") and "." in token:
            token = token.split(".", 1)[1]  # an empty page's token: the position it was asked at
        asked_at = token if token is not None else "k" + binascii.hexlify(self._k(q.get("start-after", ""))).decode()
        rule = req.rule
        looping = rule.list_token if rule is not None else None
        drop_token = looping == "drop"
        if drop_token:
            looping = None
        if looping:
            token = None
        if rule is not None and rule.ignore_start_after:
            after = ""
        if token is not None:
            try:
                kind, raw = token[0], binascii.unhexlify(token[1:]).decode("utf-8", "surrogateescape")
            except (IndexError, binascii.Error, ValueError):
                raise StoreError(400, "InvalidArgument", "bad continuation token")
            if kind == "k":
                after = raw if self._k(raw) > self._k(after) else after
            elif kind == "p":
                after_prefix = raw
            else:
                raise StoreError(400, "InvalidArgument", "bad continuation token")
        with self.lock:
            objs = self.buckets.get(req.bucket, {})
            keys = sorted((k for k in objs if k.startswith(prefix)), key=self._k)
            entries = []  # ("key", k, obj) or ("prefix", p)
            seen_prefixes = set()
            for k in keys:
                if after and self._k(k) <= self._k(after):
                    continue
                if after_prefix is not None and (k.startswith(after_prefix) or self._k(k) < self._k(after_prefix)):
                    continue
                if delim:
                    rest = k[len(prefix):]
                    i = rest.find(delim)
                    if i >= 0:
                        cp = prefix + rest[:i + len(delim)]
                        if cp not in seen_prefixes:
                            seen_prefixes.add(cp)
                            entries.append(("prefix", cp, None))
                        continue
                entries.append(("key", k, objs[k]))
            first = max_keys if looping == "cycle" and q.get("continuation-token") == "cycA" else 0
            page = entries[first:first + max_keys]
            more = len(entries) > first + max_keys and max_keys > 0
            if looping == "empty":
                page, more = [], True
            out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>%s</Name><Prefix>%s</Prefix>"
                   "<MaxKeys>%d</MaxKeys><KeyCount>%d</KeyCount><IsTruncated>%s</IsTruncated>"
                   % (xml_escape(req.bucket), xml_escape(prefix), max_keys, len(page), "true" if more else "false")]
            for kind, name, o in page:
                if kind == "key":
                    lm = datetime.datetime.utcfromtimestamp(o.mtime).strftime("%Y-%m-%dT%H:%M:%S.000Z")
                    out.append("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>%s</ETag>"
                               "<Size>%d</Size></Contents>" % (xml_escape(name), lm, xml_escape(o.etag()), len(o.data)))
                else:
                    out.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % xml_escape(name))
            if more and looping:
                rule.token_seq += 1
                tok = {"repeat": "same", "cycle": "cycB" if first else "cycA",
                       "empty": "e%d.%s" % (rule.token_seq, asked_at)}.get(looping, "fresh%d" % rule.token_seq)
            elif more:
                kind, name, _ = page[-1]
                tok = ("k" if kind == "key" else "p") + binascii.hexlify(self._k(name)).decode()
            if more and not drop_token:
                out.append("<NextContinuationToken>%s</NextContinuationToken>" % tok)
            out.append("</ListBucketResult>\n")
        body = "".join(out).encode("utf-8", "surrogateescape")
        if len(body) > MAX_LIST_BODY:
            raise StoreError(500, "InternalError", "listing page too large")
        return Reply(200, body, [("Content-Type", "application/xml")])

    # -- batch get --------------------------------------------------------------------------

    @staticmethod
    def _frame(kind, payload):
        head = bytes([0x01, 0x00, 0x0F, kind]) + b"\0\0\0\0" + len(payload).to_bytes(4, "big") + b"\0\0\0\0"
        return head + payload + (zlib.crc32(payload) & 0xFFFFFFFF).to_bytes(4, "big")

    def _batch_get(self, req):
        # As the real store: a body that is not UTF-8 is refused whole, every object with it.
        try:
            (req.body or b"").decode("utf-8")
        except UnicodeDecodeError:
            raise StoreError(400, "MalformedXML", "the request body is not UTF-8")
        root = self._xml_root(req.body, "GetObjectsRequest")
        items = root.findall("Object")
        if not items or len(items) > MAX_BATCH_OBJECTS:
            raise StoreError(400, "MalformedXML", "between 1 and 1000 objects")
        frames = []
        ok = 0
        with self.lock:
            objs = self.buckets.get(req.bucket, {})
            for it in items:
                name = it.findtext("ObjectName", "")
                ref = it.findtext("RefId", "")
                rng = it.findtext("Range")
                o = objs.get(name)
                size = None
                forced = self.batch_errors.get((req.bucket, name))
                if forced is not None:
                    code, data = forced, self._error_xml("InjectedFault", "per-object status")
                    size = None if o is None else len(o.data)
                elif o is None:
                    code, data = 404, self._error_xml("NoSuchKey", "no such key")
                else:
                    size = len(o.data)
                    first, last = 0, size - 1
                    if rng is not None:
                        m = re.match(r"^bytes=(\d+)-(\d+)$", rng)
                        if not m:
                            raise StoreError(400, "InvalidArgument", "bad Range in batch")
                        first, last = int(m.group(1)), min(int(m.group(2)), size - 1)
                    if rng is not None and first >= size:
                        code, data = 416, self._error_xml("InvalidRange", "range not satisfiable")
                    else:
                        code, data = (200, bytes(o.data[first:last + 1])) if size else (200, b"")
                meta = "x-zeb-response-code: %d\nx-zeb-batchGet-refId: %s\n" % (code, ref)
                if size is not None:
                    meta += "x-zeb-object-size: %d\nx-zeb-hash-crc64ecma: %d\n" % (size, o.crc())
                frames += self._record_frames(req.rule, ref, meta.encode(), data)
                ok += code // 100 == 2
        end = len(items).to_bytes(4, "big") + ok.to_bytes(4, "big") + (200).to_bytes(4, "big")
        frames.append(self._frame(0xF4, end))
        return Reply(200, b"".join(frames), [("Content-Type", "application/octet-stream")], self.chunked_replies)


    def _record_frames(self, rule, ref, meta, data):
        """One record's meta and data frames, as a misbehaving service may send them."""
        if rule is not None and rule.batch_skip == ref:
            return []
        if rule is not None and rule.batch_short_data == ref and data:
            data = data[:-1]
        if rule is not None and rule.batch_no_size in (ref, "*"):
            meta = b"".join(l for l in meta.splitlines(True) if not l.startswith(b"x-zeb-object-size:"))
        if rule is not None and ref in rule.batch_false_size:
            meta = b"".join(b"x-zeb-object-size: %d\n" % (int(l.split(b":")[1]) + rule.batch_false_size[ref])
                            if l.startswith(b"x-zeb-object-size:") else l for l in meta.splitlines(True))
        frames = [self._frame(0xF1, meta), self._frame(0xF2, data)]
        if rule is not None and rule.batch_repeat_data == ref:
            frames.append(self._frame(0xF2, data))
        return frames


# ---------------------------------------------------------------------------------------------
# Control port: one JSON object per line each way.

class Control:
    def __init__(self, store):
        self.store = store
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        self.listener = s
        self.port = s.getsockname()[1]
        threading.Thread(target=self._accept_loop, name="fake-control", daemon=True).start()

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        f = sock.makefile("rwb")
        try:
            for line in f:
                try:
                    cmd = json.loads(line)
                    out = {"ok": True}
                    out.update(self.dispatch(cmd) or {})
                except Exception as e:  # reported to the driver, never fatal
                    out = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
                f.write(json.dumps(out).encode() + b"\n")
                f.flush()
                if cmd.get("op") == "stop":
                    os._exit(0)
        except OSError:
            pass
        finally:
            sock.close()

    def dispatch(self, c):
        s = self.store
        op = c.get("op")
        if op == "ping":
            return {"port": s.port}
        if op == "add_key":
            s.add_key(c["id"], c["secret"], c.get("token", ""))
        elif op == "set_region":
            s.set_region(c["endpoint"], c["region"])
        elif op == "set_options":
            s.set_options(c.get("anonymous"), c.get("chunked_replies"), c.get("clock_skew"), c.get("mirror_front"),
                          c.get("front_merges_slashes"))
        elif op == "seed":
            s.seed(c["bucket"], c["key"], base64.b64decode(c.get("data", "")), c.get("mtime"))
        elif op == "seed_many":
            # count objects "<prefix><index, 5 digits>" of `size` bytes each
            for i in range(int(c["count"])):
                key = "%s%05d" % (c["prefix"], i)
                s.seed(c["bucket"], key, (key.encode() * (int(c.get("size", 0)) // max(1, len(key)) + 1))[:int(c.get("size", 0))],
                       c.get("mtime"))
        elif op == "seed_keys":
            # many objects at once, each holding its key's UTF-8 bytes
            for key in c["keys"]:
                s.seed(c["bucket"], key, key.encode("utf-8", "surrogateescape"), c.get("mtime"))
        elif op == "dump":
            d = s.dump(c["bucket"], c["key"])
            return {"exists": d is not None, "data": base64.b64encode(d or b"").decode()}
        elif op == "keys":
            return {"keys": s.keys_of(c["bucket"])}
        elif op == "remove":
            s.remove(c["bucket"], c["key"])
        elif op == "add_fault":
            fields = dict(c)
            fields.pop("op")
            return {"index": s.add_fault(fields)}
        elif op == "clear_faults":
            s.clear_faults()
        elif op == "set_delete_error":
            s.set_delete_error(c["bucket"], c["key"], c.get("code", ""))
        elif op == "set_batch_error":
            s.set_batch_error(c["bucket"], c["key"], c.get("status", 0))
        elif op == "journal":
            return {"entries": s.journal()}
        elif op == "clear_journal":
            s.clear_journal()
        elif op == "uploads":
            return {"uploads": s.uploads_open()}
        elif op == "stop":
            s.stop()
        else:
            raise ValueError("unknown op %r" % op)
        return {}


def _watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except OSError:
        pass
    os._exit(0)


def _watch_parent(pid):
    while True:
        time.sleep(0.5)
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            os._exit(0)
        except PermissionError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--suffix", default=".zebs.example", help="the public domain suffix regions are read from")
    ap.add_argument("--cert", help="PEM certificate chain: serve TLS")
    ap.add_argument("--key", help="PEM private key of --cert")
    ap.add_argument("--parent", type=int, default=0, help="stop when this process is gone")
    ap.add_argument("--lifetime", type=float, default=900.0, help="stop after this many seconds")
    ap.add_argument("--watch-stdin", action="store_true", help="stop at end of file on standard input")
    a = ap.parse_args()
    store = FakeStore(a.suffix, a.cert, a.key, a.lifetime)
    store.start()
    ctl = Control(store)
    if a.watch_stdin:
        threading.Thread(target=_watch_stdin, daemon=True).start()
    if a.parent:
        threading.Thread(target=_watch_parent, args=(a.parent,), daemon=True).start()
    sys.stdout.write("READY %d %d\n" % (store.port, ctl.port))
    sys.stdout.flush()
    time.sleep(a.lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
