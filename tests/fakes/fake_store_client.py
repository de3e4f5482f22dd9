"""The fake object store (zeb_fake_store.py beside this file) as a child process, driven over its
control port: for Python programs that use the store from another process than its own (the
module's tests and scripts/demo: the module holds the interpreter lock while it waits for a reply,
so the store's threads cannot share that interpreter). Standard library only."""

import base64
import json
import os
import socket
import subprocess
import sys

FAKE_STORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zeb_fake_store.py")


class FakeStoreProcess:
    """Starts the store on 127.0.0.1. It ends with stop(), or by itself when this process goes
    (it watches its standard input and this process's id). `endpoint` names the store by the
    region host "zeb-r1" + `suffix`; buckets are addressed as virtual hosts under it. With `cert`
    and `key` (PEM files) it serves HTTPS."""

    def __init__(self, suffix=".zebs.example", lifetime=1800, cert=None, key=None):
        # The store needs no preload library of the caller's.
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        args = [sys.executable, FAKE_STORE, "--watch-stdin", "--parent", str(os.getpid()),
                "--suffix", suffix, "--lifetime", str(lifetime)]
        if cert:
            args += ["--cert", cert, "--key", key]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline().split()
        if len(line) != 3 or line[0] != "READY":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the fake object store did not start: %r" % line)
        self.port, self.control_port = int(line[1]), int(line[2])
        self.sock = socket.create_connection(("127.0.0.1", self.control_port), timeout=60)
        self.reader = self.sock.makefile("r")
        self.endpoint = "%s://zeb-r1%s:%d" % ("https" if cert else "http", suffix, self.port)

    def control(self, **op):
        """Sends one control; the reply, or RuntimeError when the store refused it."""
        self.sock.sendall((json.dumps(op) + "\n").encode())
        reply = json.loads(self.reader.readline())
        if not reply.get("ok"):
            raise RuntimeError("fake store refused %r: %s" % (op.get("op"), reply.get("error")))
        return reply

    def seed(self, bucket, key, data):
        self.control(op="seed", bucket=bucket, key=key, data=base64.b64encode(data).decode())

    def dump(self, bucket, key):
        """The object's bytes, or None when it does not exist."""
        r = self.control(op="dump", bucket=bucket, key=key)
        return base64.b64decode(r["data"]) if r["exists"] else None

    def stop(self):
        self.sock.close()
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
