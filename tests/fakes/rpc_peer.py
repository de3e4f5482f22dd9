#!/usr/bin/env python3
"""An independent peer of the runtime's RPC, written from the frame layout alone.

A frame is a 40-byte little-endian header followed by `size` payload bytes:

    offset 0  u64 magic     0x87de5d02e6ab95c7 (bytes c7 95 ab e6 02 5d de 87)
    offset 8  u32 version   0
    offset 12 u32 size      payload bytes that follow
    offset 16 u64 function  the called function; a response carries its request's
    offset 24 u64 tag       chosen by the caller; a response carries its request's
    offset 32 u64 reserved  0

Server mode (plays the server a stub talks to):
    rpc_peer.py server (--unix PATH | --tcp) --script FILE --record FILE
  Prints "ready <port>" (port 0 for --unix) once listening. Connection i follows
  script["connections"][i] (the last entry repeats; no script: echo). Each entry is a list of
  steps, run in order:
    {"read": N}                  read N request frames (each recorded, see below)
    {"reply": [i, ...], "mode": M, "payload": P}
                                 answer the read requests with these indexes in this order.
                                 M: "normal" (default), "bad_magic", "bad_version",
                                 "short_header" (20 bytes, then close), "short_body" (header
                                 promising 10 more bytes than sent, then close), "oversize"
                                 (size field 0xffffffff, no body). P: "echo" (default) or hex.
    {"sleep_ms": N}
    {"echo": true}               answer every further request with its own payload until EOF
    {"close": true}
  Every request read is appended to the record file as one line: "<conn> <header hex> <payload
  hex>" (the payload as "-" when empty).

Client mode (plays a caller of a skeleton):
    rpc_peer.py client (--unix PATH | --tcp PORT) --script FILE [--as-uid UID]
  script: {"frames": [...], "read": N}. Each frame: function, tag, payload (hex) and optionally
  magic, version, size (overrides of the header fields), cut (send only that many bytes of the
  frame). All frames are sent first ("shut_wr": then the sending side is shut down), then up to N
  responses are read; with "expect_close" one more
  read checks that the server ended the stream. Prints one line per response, "response <header
  hex> <payload hex or ->", then "closed" when the stream ended early, "timeout" when the server
  went silent, or "connect_error <errno>". With --as-uid the peer drops to that user and group
  before connecting.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

MAGIC = 0x87DE5D02E6AB95C7
HEADER = struct.Struct("<QIIQQQ")
assert HEADER.size == 40


def pack(function, tag, payload, magic=MAGIC, version=0, size=None):
    return HEADER.pack(magic, version, len(payload) if size is None else size, function, tag, 0) + payload


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return data
        data += chunk
    return data


def read_frame(sock):
    """A (header bytes, fields, payload) tuple, or None at end of stream."""
    head = recv_exact(sock, HEADER.size)
    if len(head) < HEADER.size:
        return None
    fields = HEADER.unpack(head)
    payload = recv_exact(sock, fields[2])
    if len(payload) < fields[2]:
        return None
    return head, fields, payload


def describe(head, payload):
    return "%s %s" % (head.hex(), payload.hex() or "-")


class Server:
    def __init__(self, args):
        self.script = []
        if args.script:
            with open(args.script) as f:
                self.script = json.load(f).get("connections", [])
        self.record = open(args.record, "a") if args.record else None
        self.lock = threading.Lock()
        if args.unix:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(args.unix)
            port = 0
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.bind(("127.0.0.1", 0))
            port = self.sock.getsockname()[1]
        self.sock.listen(16)
        print("ready %d" % port, flush=True)

    def log(self, conn_no, frame):
        head, _, payload = frame
        with self.lock:
            if self.record:
                self.record.write("%d %s\n" % (conn_no, describe(head, payload)))
                self.record.flush()

    def run(self):
        n = 0
        while True:
            conn, _ = self.sock.accept()
            steps = self.script[min(n, len(self.script) - 1)] if self.script else [{"echo": True}]
            threading.Thread(target=self.serve, args=(conn, n, steps), daemon=True).start()
            n += 1

    def serve(self, conn, conn_no, steps):
        pending = []
        try:
            for step in steps:
                if "read" in step:
                    for _ in range(step["read"]):
                        frame = read_frame(conn)
                        if frame is None:
                            return
                        self.log(conn_no, frame)
                        pending.append(frame)
                elif "reply" in step:
                    for i in step["reply"]:
                        if not self.reply(conn, pending[i], step.get("mode", "normal"), step.get("payload", "echo")):
                            return
                elif "sleep_ms" in step:
                    time.sleep(step["sleep_ms"] / 1000.0)
                elif step.get("echo"):
                    while True:
                        frame = read_frame(conn)
                        if frame is None:
                            return
                        self.log(conn_no, frame)
                        self.reply(conn, frame, "normal", "echo")
                elif step.get("close"):
                    return
            # Keep the connection open until the peer ends it.
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            conn.close()

    @staticmethod
    def reply(conn, frame, mode, payload):
        _, fields, body = frame
        function, tag = fields[3], fields[4]
        out = body if payload == "echo" else bytes.fromhex(payload)
        if mode == "normal":
            conn.sendall(pack(function, tag, out))
        elif mode == "bad_magic":
            conn.sendall(pack(function, tag, out, magic=MAGIC ^ 1))
        elif mode == "bad_version":
            conn.sendall(pack(function, tag, out, version=1))
        elif mode == "short_header":
            conn.sendall(pack(function, tag, out)[:20])
            return False
        elif mode == "short_body":
            conn.sendall(pack(function, tag, out, size=len(out) + 10))
            return False
        elif mode == "oversize":
            conn.sendall(pack(function, tag, b"", size=0xFFFFFFFF))
        return True


def client(args):
    with open(args.script) as f:
        script = json.load(f)
    if args.unix:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        target = args.unix
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        target = ("127.0.0.1", args.tcp)
    if args.as_uid is not None:
        os.setgroups([])
        os.setgid(args.as_uid)
        os.setuid(args.as_uid)
    try:
        sock.connect(target)
    except OSError as e:
        print("connect_error %d" % e.errno)
        return
    sock.settimeout(args.timeout)
    data = b""
    for fr in script.get("frames", []):
        frame = pack(fr["function"], fr["tag"], bytes.fromhex(fr.get("payload", "")), magic=fr.get("magic", MAGIC),
                     version=fr.get("version", 0), size=fr.get("size"))
        if "cut" in fr:
            frame = frame[:fr["cut"]]
        data += frame
    out = []
    try:
        sock.sendall(data)
        if script.get("shut_wr"):
            sock.shutdown(socket.SHUT_WR)
        for _ in range(script.get("read", 0)):
            frame = read_frame(sock)
            if frame is None:
                out.append("closed")
                break
            head, _, payload = frame
            out.append("response " + describe(head, payload))
        else:
            if script.get("expect_close") and sock.recv(1) == b"":
                out.append("closed")
    except socket.timeout:
        out.append("timeout")
    except OSError:
        out.append("closed")
    sock.close()
    print("\n".join(out), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["server", "client"])
    p.add_argument("--unix")
    p.add_argument("--tcp", type=int, nargs="?", const=0)
    p.add_argument("--script")
    p.add_argument("--record")
    p.add_argument("--as-uid", type=int)
    p.add_argument("--timeout", type=float, default=10.0)
    args = p.parse_args()
    if args.mode == "server":
        Server(args).run()
    else:
        client(args)


if __name__ == "__main__":
    sys.exit(main())
