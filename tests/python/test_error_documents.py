"""A Complete or a Copy answered 2xx can still have failed: a service that fails after its status
line says so in an error document under that 2xx. So a 2xx body is the success its status says
only when it shows what success looks like: nothing, blanks, or a document whose root start tag
is read whole, in UTF-8 or in the UTF-16 or UTF-32 its first bytes name, and whose root is not
Error. Every other body fails the write (its upload is aborted, the key keeps the previous
object) and the rename (the source is kept): an error document, whatever else it holds that an
XML reader would refuse, and any body from which no root can be read (text, bytes no name holds,
a start tag or a prolog cut short)."""

import base64
import errno
import textwrap

import pytest

from conftest import BUCKET, fake_store_env, read_logs, run_python, write_config, write_credentials

ERROR = ("<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message>"
         "<RequestId>r-1</RequestId></Error>")
PROLOG = ("\ufeff<?xml version=\"1.0\"?>\n<?xml-stylesheet href=\"e.xsl\"?>\n<!-- Größe ≥ 𝄞 -->\n"
          "<!DOCTYPE Error [ <!ENTITY limit \"64 KiB\"> ]>\n")
ENCODINGS = ("utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be")
STATUSES = (200, 201, 206)


def comment_of(size):
    """A comment of `size` bytes."""
    return "<!--" + "x" * (size - 7) + "-->"


# Bodies whose root element is Error: each one fails the request. Apart from the first two, the
# document reader refuses every one of them (or never saw it whole), and they were taken as
# success.
ERROR_DOCUMENTS = {
    "escaped": '<?xml version="1.0" encoding="UTF-8"?>\n' + ERROR.replace("an internal error", "size &gt; limit"),
    "a prolog of every kind": PROLOG + ERROR,
    "a bare > in the message": ERROR.replace("an internal error", "size > limit"),
    "a bare > in the key": ERROR.replace("<RequestId>", "<Key>ckpt/a>b</Key><RequestId>"),
    "a comment holding >": "<!-- retried -> gave up -->\n" + ERROR,
    "a comment after the root": ERROR + "\n<!-- served by node 7 -->\n",
    "a namespace prefix on the root": ('<z:Error xmlns:z="urn:zeb"><z:Code>InternalError</z:Code>'
                                       "<z:Message>failed</z:Message></z:Error>"),
    "an empty root": "<Error/>",
    "70,000 blanks first": " \n" * 35000 + ERROR,
    "70,000 blanks after the declaration": '<?xml version="1.0"?>' + "\r\n" * 35000 + ERROR,
    "a DOCTYPE whose subset holds a comment with ' and ]": "<!DOCTYPE Error [<!-- it's ] -->]>\n" + ERROR,
    "a DOCTYPE whose subset holds a processing instruction with ' and ]": ("<!DOCTYPE Error [<?note it's ]?>]>\n"
                                                                          + ERROR),
    "a comment of 300,000 bytes first": comment_of(300000) + ERROR,
}
for _codec in ENCODINGS:
    ERROR_DOCUMENTS["a prolog of every kind in %s, its mark first" % _codec.upper()] = (PROLOG + ERROR).encode(_codec)
    # No mark: the declaration's first bytes name the encoding. These were taken as success.
    ERROR_DOCUMENTS["a declaration and an Error in %s, no mark" % _codec.upper()] = (
        '<?xml version="1.0" encoding="%s"?>\n' % _codec[:6].upper() + ERROR).encode(_codec)
for _codec in ("utf-32-le", "utf-32-be"):
    # "<" in UTF-32 names its encoding by itself.
    ERROR_DOCUMENTS["an Error in %s, no mark and no declaration" % _codec.upper()] = ERROR.encode(_codec)

# Bodies from which no root can be read: each one fails the request as well, since any of them
# may be an error document that this client cannot read. They were taken as success.
NOT_DOCUMENTS = {
    "a declaration and nothing after it": '<?xml version="1.0"?>\n',
    "a prolog cut inside a comment": '<?xml version="1.0"?>\n<!-- the service stopped',
    "a DOCTYPE never closed": '<!DOCTYPE Error [<!ENTITY limit "64 KiB">',
    "text after the declaration": '<?xml version="1.0"?>\nInternalError',
    "UTF-16 LE cut inside a character": (PROLOG.encode("utf-16-le") + b"<"),
    "UTF-16 BE, a lone surrogate in a comment": ("\ufeff<!-- ".encode("utf-16-be") + b"\xd8\x00"
                                                 + (" -->" + ERROR).encode("utf-16-be")),
    # An Error in UTF-16 with neither a mark nor a declaration is UTF-8 by the XML rules: NUL bytes
    # in the root's name (3C 00 45 00), or a NUL first (00 3C 00 45).
    "an Error in UTF-16-LE, no mark and no declaration": ERROR.encode("utf-16-le"),
    "an Error in UTF-16-BE, no mark and no declaration": ERROR.encode("utf-16-be"),
    "a start tag cut inside its name": '<?xml version="1.0"?>\n<Erro',
    "a start tag cut inside its attributes": '<?xml version="1.0"?>\n<Error xmlns="urn:zeb"',
    "a NUL in the root's name": "<Err\0or><Code>InternalError</Code></Err\0or>",
    "a byte no UTF-8 name holds": b"<Err\xffor/>",
    # Text was the success of its status before; nothing shows that the request was carried out.
    "no XML": "done",
    "no XML in UTF-16 LE": "\ufeffdone".encode("utf-16-le"),
}

# Bodies of a request the service carried out: each one is the success its 200 says. RESULT
# stands for the root the service sends (CompleteMultipartUploadResult, CopyObjectResult).
SUCCESS_DOCUMENTS = {
    "empty": "",
    "blanks only": " \r\n\t",
    "a result with a bare >": "<Result><Key>ckpt/a>b</Key></Result>",
    "a result holding an Error element": "<Result><Error>none</Error></Result>",
    "a root named like Error": '<z:Errors xmlns:z="urn:zeb"><Error/></z:Errors>',
    "a root whose prefix is Error": '<Error:RESULT xmlns:Error="urn:zeb"/>',
    "a result whose attributes hold > and /": "<RESULT xmlns='urn:zeb' a = \"x>/y\"\n><ETag>e</ETag></RESULT>",
    "70,000 blanks first": " \n" * 35000 + "<Result/>",
    "a result past a DOCTYPE whose subset holds ' and ]": "<!DOCTYPE RESULT [<!-- it's ] --><?p ']'?>]><RESULT/>",
    "a result after a comment of 300,000 bytes": comment_of(300000) + "<RESULT><ETag>e</ETag></RESULT>",
}
for _codec in ENCODINGS:
    SUCCESS_DOCUMENTS["a result in %s, its mark first" % _codec.upper()] = (
        PROLOG.replace("Error", "RESULT") + "<RESULT><ETag>e</ETag></RESULT>").encode(_codec)
    SUCCESS_DOCUMENTS["a declaration and a result in %s, no mark" % _codec.upper()] = (
        '<?xml version="1.0" encoding="%s"?>\n<RESULT><ETag>e</ETag></RESULT>' % _codec[:6].upper()).encode(_codec)
for _codec in ("utf-32-le", "utf-32-be"):
    SUCCESS_DOCUMENTS["a result in %s, no mark and no declaration" % _codec.upper()] = (
        "<RESULT><ETag>e</ETag></RESULT>".encode(_codec))

KINDS = {"error": ERROR_DOCUMENTS, "not a document": NOT_DOCUMENTS, "success": SUCCESS_DOCUMENTS}
# A reply plain, and chunked in pieces of 1 and 7 bytes, so that every byte of the scan arrives
# alone and every shape is cut across pieces somewhere.
FRAMINGS = {"plain": None, "1-byte chunks": 1, "7-byte chunks": 7}


def cases():
    for framing in FRAMINGS:
        for kind, documents in KINDS.items():
            for why in documents:
                # A 2xx is final only once its body is read, whichever 2xx it is.
                for status in STATUSES if kind != "success" else (None,):
                    yield framing, kind, why, status


CASES = list(cases())


def body_of(kind, why, root):
    doc = KINDS[kind][why]
    if isinstance(doc, str):
        return doc.replace("RESULT", root).encode()
    for codec in ENCODINGS:  # an encoded RESULT is replaced in its own encoding
        doc = doc.replace("RESULT".encode(codec), root.encode(codec))
    return doc


def add_rules(fake_store, method, key_of, root, query=None):
    """One rule per case on its own key: an error document or an unreadable body comes with its
    2xx in place of the request; a success document is the body of the carried-out request's own
    200."""
    for i, (framing, kind, why, status) in enumerate(CASES):
        rule = {"method": method, "key": key_of(i), "times": -1,
                "body_b64": base64.b64encode(body_of(kind, why, root)).decode()}
        if query:
            rule["query"] = query
        if status is not None:
            rule["status"] = status
        if FRAMINGS[framing]:
            rule.update(chunked=True, chunk_size=FRAMINGS[framing])
        fake_store.control(op="add_fault", **rule)


def run(fake_store, tmp_path, body):
    code = textwrap.dedent("""
        import zeb_connector as zc
        ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
        B = %(bucket)r
        N = %(n)d
    """) % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
            "config": write_config(str(tmp_path)), "bucket": BUCKET, "n": len(CASES)}
    try:
        out = run_python(code + textwrap.dedent(body), env=fake_store_env(), timeout=180).stdout
    finally:
        fake_store.control(op="clear_faults")
    lines = [l for l in out.splitlines() if l.startswith("CASE ")]
    assert len(lines) == len(CASES), out[-3000:]
    return lines


@pytest.mark.deadline(300)
def test_a_complete_answered_with_an_error_document_keeps_the_previous_checkpoint(fake_store, tmp_path):
    # Each case writes a new checkpoint over a previous one; the Complete is answered with the
    # case's body. Before the fix, 16 of the 20 error cases ended their with block cleanly while
    # the key kept the previous checkpoint and the upload stayed open; so did, later, every row
    # of the encoded documents, the internal subsets, the long comment and the unreadable bodies;
    # and then, 117 of these 393 cases: the documents in UTF-16 or UTF-32 without a mark, the
    # start tag cut or holding bytes no name holds, and text.
    previous, new = b"previous checkpoint " * 100, b"new checkpoint " * 100
    for i in range(len(CASES)):
        fake_store.seed(BUCKET, "ckpt/%d" % i, previous)
    fake_store.control(op="clear_journal")
    add_rules(fake_store, "POST", lambda i: "ckpt/%d" % i, "CompleteMultipartUploadResult", query="uploadId=")
    lines = run(fake_store, tmp_path, """
        for i in range(N):
            try:
                with ds.open_wo(B, "ckpt/%%d" %% i) as w:
                    w.write(%r)
                print("CASE", i, "COMMITTED")
            except zc.DataObjectError as e:
                print("CASE", i, "FAILED", e.errno)
    """ % new)
    completes = {e["target"].split("?")[0] for e in fake_store.control(op="journal")["entries"]
                 if e["method"] == "POST" and "uploadId=" in e["target"]}
    uploads = {u["key"] for u in fake_store.control(op="uploads")["uploads"]}
    wrong = []
    for i, case in enumerate(CASES):
        key = "ckpt/%d" % i
        said, want = ("COMMITTED", new) if case[1] == "success" else ("FAILED %d" % errno.EIO, previous)
        seen = (lines[i], fake_store.dump(BUCKET, key) == want, "/" + key in completes, key in uploads)
        if seen != ("CASE %d %s" % (i, said), True, True, False):
            wrong.append((case, seen))
    assert wrong == [], "%d of %d cases: %r" % (len(wrong), len(CASES), wrong)


@pytest.mark.deadline(300)
def test_a_rename_whose_copy_was_answered_with_an_error_document_keeps_the_source(fake_store, tmp_path):
    # Before the fix, 16 of the 20 error cases returned success having deleted the source: the
    # object was gone under both names. So did, later, every row of the encoded documents, the
    # internal subsets, the long comment and the unreadable bodies; and then the same 117 of
    # these 393 cases as the Complete's.
    for i in range(len(CASES)):
        fake_store.seed(BUCKET, "mv/src-%d" % i, b"the only copy of %d" % i)
    add_rules(fake_store, "PUT", lambda i: "mv/dst-%d" % i, "CopyObjectResult")
    lines = run(fake_store, tmp_path, """
        for i in range(N):
            try:
                ds.rename(B, "mv/src-%d" % i, B, "mv/dst-%d" % i)
                print("CASE", i, "RENAMED")
            except RuntimeError as e:
                print("CASE", i, "FAILED", e.errno)
    """)
    wrong = []
    for i, case in enumerate(CASES):
        data = b"the only copy of %d" % i
        want = ("CASE %d RENAMED" % i, None, data) if case[1] == "success" else \
            ("CASE %d FAILED %d" % (i, errno.EIO), data, None)
        seen = (lines[i], fake_store.dump(BUCKET, "mv/src-%d" % i), fake_store.dump(BUCKET, "mv/dst-%d" % i))
        if seen != want:
            wrong.append((case, seen))
    assert wrong == [], "%d of %d cases: %r" % (len(wrong), len(CASES), wrong)


NAMED = "<z:Error xmlns:z=\"u\"><z:Code>SlowDown</z:Code><z:Message>Größe > limit\x1b[2J</z:Message></z:Error>"


@pytest.mark.parametrize("framing", ["plain", "chunked"])
@pytest.mark.parametrize("body, said", [
    # The ERROR line carries the document's Code and Message, escaped, also when the document
    # reader would refuse the rest of it, and in UTF-8 whatever the document's encoding.
    pytest.param(NAMED.encode(), "code: SlowDown, message: Größe > limit\\x1B[2J", id="UTF-8"),
    pytest.param(("\ufeff<!-- it's -->" + NAMED).encode("utf-16-be"), "code: SlowDown, message: Größe > limit\\x1B[2J",
                 id="UTF-16 BE"),
    pytest.param(("\ufeff" + NAMED).encode("utf-32-le"), "code: SlowDown, message: Größe > limit\\x1B[2J",
                 id="UTF-32 LE"),
    # A body from which no root can be read says how far the scan got and what it began with,
    # escaped.
    pytest.param(b'<?xml version="1.0"?>\n<!-- x', "its body is no document whose root can be read, scanned to "
                 "byte 28, it begins: <?xml version=\"1.0\"?>\\x0A<!-- x", id="cut in its prolog"),
    pytest.param(ERROR.encode("utf-16-le"), "its body is no document whose root can be read, scanned to byte 3, "
                 "it begins: <\\x00E\\x00r\\x00r\\x00o\\x00r\\x00>\\x00<\\x00C\\x00o\\x00d\\x00e\\x00>\\x00I\\x00n\\x00t\\x00 ",
                 id="UTF-16 LE without a mark"),
])
def test_the_failed_rename_names_the_error(fake_store, tmp_path, framing, body, said):
    fake_store.seed(BUCKET, "mv/named", b"x")
    rule = {"method": "PUT", "key": "mv/named-dst", "status": 201, "times": -1,
            "body_b64": base64.b64encode(body).decode()}
    if framing == "chunked":
        rule.update(chunked=True, chunk_size=3)
    fake_store.control(op="add_fault", **rule)
    code = textwrap.dedent("""
        import zeb_connector as zc
        ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
        try:
            ds.rename(%(bucket)r, "mv/named", %(bucket)r, "mv/named-dst")
        except RuntimeError as e:
            print("FAILED", e.errno)
    """) % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
            "config": write_config(str(tmp_path)), "bucket": BUCKET}
    try:
        proc = run_python(code, env=fake_store_env(), timeout=60)
    finally:
        fake_store.control(op="clear_faults")
    assert proc.stdout.split()[-2:] == ["FAILED", str(errno.EIO)], proc.stdout
    log = read_logs(str(tmp_path))
    lines = [l for l in log.splitlines() if "copy object failed after its status 201" in l]
    assert len(lines) == 1, log[-3000:]
    assert said in lines[0], lines[0]
    assert "\x1b" not in log
    assert fake_store.dump(BUCKET, "mv/named") == b"x"
