#!/usr/bin/env python3
"""Test ACS: a small scripted HTTP/1.1 server for the CWMP engine's tests.

Python standard library only. Started by the tests on 127.0.0.1 with a free
port; it writes the port it listens on into --port-file once it accepts
connections (the tests wait for that file) and runs until it is terminated.

What it does:
  - HTTP/1.1 with keep-alive; requests with Content-Length or chunked bodies;
    "Expect: 100-continue" answered with "100 Continue" (unless the answer
    says no_continue), or with the final answer when authentication fails.
  - Authentication: Digest (qop auth, MD5, with an opaque) or Basic
    challenges and their verification (--auth, --user, --password, --realm);
    a Digest answer must return the challenge's opaque and a nonce count
    above the last one accepted for its nonce.
  - Cookies: --cookie NAME=VALUE is set on the first answer that is not a
    challenge; every request's Cookie header is recorded.
  - Optional TLS (--tls-cert, --tls-key).
  - Scripted answers (--script, JSON): {"answers": [answer, ...],
    "default": answer}. Each request that passed authentication takes the
    next answer; when the list is empty the default answers (200, no body).
    An answer may hold:
      status, reason, version ("HTTP/1.1"), headers ([[name, value], ...];
      "{port}" in a value stands for the server's own port),
      body (text), body_size (n bytes of a repeating pattern), chunked
      (send the body chunked), chunk_size, chunk_delay (seconds between
      chunks), no_content_length, close (close after the answer), raw (send
      exactly this text instead of an answer), delay (seconds before
      answering), no_continue (do not send "100 Continue"), before_body
      (answer before reading the request body, then close).
  - A record (--record, JSON lines, flushed per entry, each with its time
    "t" in seconds) of every connection,
    TLS failure and request: method, path, headers, body, chunk sizes,
    Expect and 100-continue, authentication verdict, the answer's status,
    and, with --schema-dir, the verdict of the CWMP schema validation of the
    body (xmllint with the catalog there, offline). Every POST body also
    gets "arrays": whether each soap-enc:arrayType "[N]" matches the number
    of elements its array holds (the schema does not count them).

  - CWMP side (--cwmp, JSON): the ACS's part of CWMP sessions. An Inform
    is answered by InformResponse, or by a SOAP fault when the next entry
    of "informs" holds {"fault": CODE} (HTTP 500, or "status"); an entry
    may also hold "hold": true (HoldRequests 1 in the InformResponse) or a
    text (sent as the HoldRequests text). Each accepted Inform
    takes the next entry of "sessions": the list of ACS requests of that
    session, each a Body element text (e.g. "<cwmp:GetRPCMethods/>") or
    {"body": ..., "hold": true, "id": ..., "wait_file": PATH} ("wait_file":
    the request is sent once PATH exists, so a test can hold a session open
    until it has done its part). The file is read again at an Inform
    whenever it has changed, so the lists can be refilled while the ACS
    runs. An empty POST or a CPE response
    (or fault) gets the next ACS request, or, when none is left, an empty
    answer ("end_status", 204 by default) that ends the session.
    TransferComplete, AutonomousTransferComplete and RequestDownload get
    their responses; a TransferComplete takes the next entry of
    "transfer_faults" first, when there is one: {"fault": CODE} answers it
    with a SOAP fault (HTTP 500), {} with its response. Scripted answers (--script) still come first while any
    is queued. The record entry of every POST holds "cwmp": {"method", "id"}.

  acs_server.py connreq URL [options] is the ACS's connection-request
  client (TCP): a GET of URL that answers a Digest challenge with --user
  and --password (qop auth, nc 00000001, a fresh cnonce). It prints one JSON
  line per exchange: {"status", "headers", "challenge": {realm, nonce,
  opaque, qop}, "authorization"} and exits 0 when it got a reply at all.
  Options for the bad cases: --method, --raw TEXT (send exactly this, no
  Digest), --replay (send the Authorization that was accepted once again),
  --stale (answer with the nonce of the first challenge after asking for a
  second one), --drop FIELD (leave a Digest field out), --basic.

  acs_server.py stun --port-file F --record R [options] is the TR-111 STUN
  responder (UDP, loopback or a test namespace): a Binding Response with
  MAPPED-ADDRESS (--mapped IP:PORT, else the sender's address) to every
  Binding Request, sent to its RESPONSE-ADDRESS when it has one (the
  address --mapped names stands for the sender of the last request
  without one, the client's primary socket; --ignore-secondary answers no
  such request); with --unauthorized-first a 401 Binding Error Response to
  every request without MESSAGE-INTEGRITY; MESSAGE-INTEGRITY of requests is verified with --password
  and answers to signed requests are signed. Each request is recorded:
  {"t", "source", "binding_change", "connection_request_binding",
  "response_address", "username", "integrity": null|true|false, "answer"}.

  acs_server.py udp-connreq HOST PORT --user U --password P --ts N sends one
  signed UDP connection request (TR-111) to HOST:PORT; --bad-sig spoils
  the signature, --no-http leaves "HTTP/1" out.

  acs_server.py make-certs DIR writes a test CA and server certificates made
  by the openssl command (see make_certs).
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time


class Script:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.answers = []
        self.default = {"status": 200}
        if path:
            with open(path, "r", encoding="utf-8") as f:
                data = json.load(f)
            self.answers = list(data.get("answers", []))
            self.default = data.get("default", self.default)

    def has_queued(self):
        with self.lock:
            return bool(self.answers)

    def next(self):
        with self.lock:
            if self.answers:
                return self.answers.pop(0)
            return dict(self.default)


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.seq = 0
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            entry["t"] = time.time()
            if self.file:
                self.file.write(json.dumps(entry) + "\n")
                self.file.flush()


CWMP_NS = {
    "soap": "http://schemas.xmlsoap.org/soap/envelope/",
    "soap-enc": "http://schemas.xmlsoap.org/soap/encoding/",
    "xsd": "http://www.w3.org/2001/XMLSchema",
    "xsi": "http://www.w3.org/2001/XMLSchema-instance",
}


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def cwmp_envelope(body, cwmp_id=None, hold=False, minor=0):
    ns = "".join(' xmlns:%s="%s"' % (k, v) for k, v in CWMP_NS.items())
    head = ""
    if cwmp_id is not None:
        head += '<cwmp:ID soap:mustUnderstand="1">%s</cwmp:ID>' % xml_escape(cwmp_id)
    if hold is True:
        hold = "1"
    if hold:
        head += '<cwmp:HoldRequests soap:mustUnderstand="1">%s</cwmp:HoldRequests>' % xml_escape(hold)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<soap:Envelope%s xmlns:cwmp="urn:dslforum-org:cwmp-1-%d">'
            "<soap:Header>%s</soap:Header><soap:Body>%s</soap:Body></soap:Envelope>" % (ns, minor, head, body))


def cwmp_parse(body):
    """(method, cwmp:ID) of a CPE message; (None, None) for an empty body,
    ("?", None) for one that is not a SOAP envelope."""
    if not body.strip():
        return None, None
    import xml.etree.ElementTree as ET
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return "?", None
    cwmp_id = None
    method = "?"
    for el in root:
        tag = el.tag.split("}")[-1]
        if tag == "Header":
            for h in el:
                if h.tag.split("}")[-1] == "ID":
                    cwmp_id = h.text or ""
        elif tag == "Body":
            for child in el:
                method = child.tag.split("}")[-1]
                break
    return method, cwmp_id


class Cwmp:
    RESPONSES = {
        "TransferComplete": "<cwmp:TransferCompleteResponse/>",
        "AutonomousTransferComplete": "<cwmp:AutonomousTransferCompleteResponse/>",
        "RequestDownload": "<cwmp:RequestDownloadResponse/>",
    }

    def __init__(self, path):
        self.lock = threading.Lock()
        self.path = path
        self.pending = []
        self.seq = 0
        self.load()

    def load(self):
        with open(self.path, "r", encoding="utf-8") as f:
            data = json.load(f)
        self.mtime = os.stat(self.path).st_mtime_ns
        self.informs = list(data.get("informs", []))
        self.sessions = list(data.get("sessions", []))
        self.end_status = int(data.get("end_status", 204))
        self.transfer_faults = list(data.get("transfer_faults", []))

    def reload_if_changed(self):
        # A person driving a running ACS rewrites the file to queue the next
        # sessions; what was left of the old lists is replaced. A file that
        # cannot be read yet (half written) is tried again at the next Inform.
        try:
            if os.stat(self.path).st_mtime_ns != self.mtime:
                self.load()
        except (OSError, ValueError):
            pass

    def answer(self, body, entry):
        method, cwmp_id = cwmp_parse(body)
        entry["cwmp"] = {"method": method, "id": cwmp_id}
        with self.lock:
            if method == "Inform":
                self.reload_if_changed()
                answer = self.informs.pop(0) if self.informs else {}
                if answer.get("fault"):
                    self.pending = []
                    code = int(answer["fault"])
                    fault = ("<soap:Fault><faultcode>Server</faultcode><faultstring>CWMP fault</faultstring>"
                             "<detail><cwmp:Fault><FaultCode>%d</FaultCode><FaultString>%s</FaultString>"
                             "</cwmp:Fault></detail></soap:Fault>" % (code, xml_escape(answer.get("text", "Retry request"))))
                    status = int(answer.get("status", 500))
                    return {"status": status, "reason": "Internal Server Error" if status == 500 else "OK",
                            "headers": [["Content-Type", "text/xml; charset=utf-8"]],
                            "body": cwmp_envelope(fault, cwmp_id)}
                self.pending = list(self.sessions.pop(0)) if self.sessions else []
                return self.soap(cwmp_envelope("<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes>"
                                               "</cwmp:InformResponse>", cwmp_id, answer.get("hold")))
            if method == "TransferComplete" and self.transfer_faults:
                answer = self.transfer_faults.pop(0)
                if answer.get("fault"):
                    return self.fault(int(answer["fault"]), answer.get("text", "Retry request"), cwmp_id, 500)
            if method in self.RESPONSES:
                return self.soap(cwmp_envelope(self.RESPONSES[method], cwmp_id))
            return self.next_request()

    def next_request(self):
        if not self.pending:
            return {"status": self.end_status, "reason": "No Content" if self.end_status == 204 else "OK"}
        req = self.pending.pop(0)
        if isinstance(req, str):
            req = {"body": req}
        self.seq += 1
        answer = self.soap(cwmp_envelope(req["body"], req.get("id", "acs-%d" % self.seq), req.get("hold")))
        if req.get("wait_file"):
            answer["wait_file"] = req["wait_file"]
        return answer

    @staticmethod
    def fault(code, text, cwmp_id, status):
        body = ("<soap:Fault><faultcode>Server</faultcode><faultstring>CWMP fault</faultstring>"
                "<detail><cwmp:Fault><FaultCode>%d</FaultCode><FaultString>%s</FaultString>"
                "</cwmp:Fault></detail></soap:Fault>" % (code, xml_escape(text)))
        return {"status": status, "reason": "Internal Server Error" if status == 500 else "OK",
                "headers": [["Content-Type", "text/xml; charset=utf-8"]],
                "body": cwmp_envelope(body, cwmp_id)}

    @staticmethod
    def soap(text):
        return {"status": 200, "headers": [["Content-Type", "text/xml; charset=utf-8"]], "body": text}


class Config:
    pass


def md5_hex(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def parse_auth_params(text):
    params = {}
    for m in re.finditer(r'([A-Za-z0-9_-]+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^\s,]+)', text):
        value = m.group(3) if m.group(3) is not None else m.group(2)
        params[m.group(1).lower()] = re.sub(r"\\(.)", r"\1", value)
    return params


class Conn(socketserver.BaseRequestHandler):
    def setup(self):
        self.cfg = self.server.cfg
        self.rec = self.server.rec
        with self.server.conn_lock:
            self.server.conn_count += 1
            self.conn_id = self.server.conn_count
        self.sock = self.request
        self.sock.settimeout(30)
        self.tls = self.cfg.tls_ctx is not None

    def handle(self):
        self.rec.write({"event": "connection", "conn": self.conn_id, "tls": self.tls})
        if self.tls:
            try:
                self.sock = self.cfg.tls_ctx.wrap_socket(self.sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.rec.write({"event": "tls_error", "conn": self.conn_id, "error": str(e)})
                self.rec.write({"event": "closed", "conn": self.conn_id})
                return
        self.rfile = self.sock.makefile("rb")
        try:
            while self.handle_one():
                pass
        except (OSError, ValueError, ssl.SSLError) as e:
            self.rec.write({"event": "conn_error", "conn": self.conn_id, "error": str(e)})
        finally:
            self.rec.write({"event": "closed", "conn": self.conn_id})
            try:
                self.rfile.close()
                if self.sock is not self.request:
                    self.sock.close()
            except OSError:
                pass

    # ---- request reading --------------------------------------------------

    def read_line(self):
        line = self.rfile.readline(65537)
        if not line:
            return None
        return line.decode("latin-1").rstrip("\r\n")

    def read_chunked(self):
        body = b""
        sizes = []
        while True:
            line = self.read_line()
            if line is None:
                raise ValueError("chunked body ended early")
            size = int(line.split(";")[0].strip(), 16)
            sizes.append(size)
            if size == 0:
                break
            data = self.rfile.read(size)
            if len(data) != size:
                raise ValueError("chunk ended early")
            body += data
            if self.rfile.read(2) != b"\r\n":
                raise ValueError("chunk not ended by CRLF")
        while True:  # trailers
            line = self.read_line()
            if line is None or line == "":
                break
        return body, sizes

    def handle_one(self):
        request_line = self.read_line()
        if request_line is None:
            return False
        if request_line == "":
            return True
        headers = []
        while True:
            line = self.read_line()
            if line is None:
                return False
            if line == "":
                break
            name, _, value = line.partition(":")
            headers.append([name.strip(), value.strip()])
        hmap = {}
        for name, value in headers:
            hmap.setdefault(name.lower(), value)
        parts = request_line.split(" ")
        method, path, version = (parts + ["", "", ""])[:3]
        entry = {"event": "request", "conn": self.conn_id, "tls": self.tls, "method": method, "path": path,
                 "version": version, "headers": headers, "cookie": hmap.get("cookie")}
        expect = hmap.get("expect", "").lower() == "100-continue"
        chunked = "chunked" in hmap.get("transfer-encoding", "").lower()
        entry["expect"] = expect
        entry["chunked"] = chunked

        auth_ok, auth_info = self.check_auth(hmap.get("authorization"), method, path)
        entry["auth"] = auth_info
        answer = None
        cwmp_turn = auth_ok and self.server.cwmp is not None and not self.server.script.has_queued()
        if auth_ok and not cwmp_turn:
            answer = self.server.script.next()

        if expect and (not auth_ok or (answer and answer.get("before_body"))):
            # The final answer instead of "100 Continue"; the body is not read.
            entry["continue_sent"] = False
            entry["body"] = None
            self.answer(entry, None if not auth_ok else answer)
            return False

        continue_sent = False
        if expect and not (answer and answer.get("no_continue")):
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            continue_sent = True
        entry["continue_sent"] = continue_sent

        if chunked:
            body, sizes = self.read_chunked()
            entry["chunk_sizes"] = sizes
        else:
            length = int(hmap.get("content-length", "0") or "0")
            body = self.rfile.read(length) if length > 0 else b""
            if len(body) != length:
                raise ValueError("body ended early")
        entry["body"] = body.decode("latin-1")
        entry["body_len"] = len(body)
        if self.cfg.schema_dir and method == "POST" and body.strip():
            entry["schema"] = validate(self.cfg.schema_dir, body)
        if method == "POST" and body.strip():
            entry["arrays"] = check_arrays(body)
        if cwmp_turn:
            answer = self.server.cwmp.answer(body, entry)

        self.answer(entry, answer if auth_ok else None)
        if not auth_ok:
            return hmap.get("connection", "").lower() != "close"
        if answer.get("close") or answer.get("raw") is not None:
            return False
        return hmap.get("connection", "").lower() != "close"

    def answer(self, entry, answer):
        """Records the request, then answers it (a challenge when answer is
        None): a test that got the answer finds the request recorded."""
        if answer is None:
            entry["answer_status"] = 401
        else:
            entry["answer_status"] = int(answer.get("status", 0 if answer.get("raw") is not None else 200))
        self.rec.write(entry)
        if answer is None:
            self.send_challenge()
        else:
            self.send_answer(answer)

    # ---- authentication ---------------------------------------------------

    def check_auth(self, header, method, path):
        cfg = self.cfg
        if cfg.auth == "none":
            return True, None
        info = {"scheme": None, "valid": False}
        if not header:
            return False, info
        scheme, _, rest = header.partition(" ")
        info["scheme"] = scheme
        if cfg.auth == "basic" and scheme == "Basic":
            try:
                decoded = base64.b64decode(rest.strip(), validate=True).decode("latin-1")
            except ValueError:
                return False, info
            info["user"], _, _ = decoded.partition(":")
            info["valid"] = decoded == "%s:%s" % (cfg.user, cfg.password)
            return info["valid"], info
        if cfg.auth == "digest" and scheme == "Digest":
            p = parse_auth_params(rest)
            info.update({k: p.get(k) for k in ("username", "realm", "nonce", "uri", "qop", "nc", "cnonce", "opaque")})
            nc_text = p.get("nc", "")
            nc = int(nc_text, 16) if re.fullmatch(r"[0-9a-fA-F]{8}", nc_text) else -1
            with self.server.conn_lock:
                known = p.get("nonce") in self.server.nonces
                opaque_ok = known and p.get("opaque") == self.server.nonces[p.get("nonce")]
                # The nonce count must rise with every request that uses
                # the nonce (RFC 2617 3.2.2): a repeated count is a replay.
                last_nc = self.server.nonce_counts.get(p.get("nonce"), 0)
                nc_ok = nc > last_nc
                if known and nc_ok:
                    self.server.nonce_counts[p.get("nonce")] = nc
                reused = p.get("cnonce") in self.server.cnonces
                if p.get("cnonce"):
                    self.server.cnonces.add(p.get("cnonce"))
            ha1 = md5_hex("%s:%s:%s" % (cfg.user, cfg.realm, cfg.password))
            ha2 = md5_hex("%s:%s" % (method, p.get("uri", "")))
            expected = md5_hex("%s:%s:%s:%s:%s:%s" % (ha1, p.get("nonce", ""), p.get("nc", ""),
                                                      p.get("cnonce", ""), p.get("qop", ""), ha2))
            info["known_nonce"] = known
            info["cnonce_reused"] = reused
            info["opaque_ok"] = opaque_ok
            info["nc_ok"] = nc_ok
            info["valid"] = (known and opaque_ok and nc_ok and not reused and p.get("username") == cfg.user and
                             p.get("realm") == cfg.realm and p.get("uri") == path and
                             p.get("qop") == "auth" and p.get("response") == expected)
            return info["valid"], info
        return False, info

    def send_challenge(self):
        cfg = self.cfg
        if cfg.auth == "digest":
            nonce = secrets.token_hex(16)
            opaque = secrets.token_hex(8)
            with self.server.conn_lock:
                self.server.nonces[nonce] = opaque
            challenge = 'Digest realm="%s", nonce="%s", opaque="%s", qop="auth", algorithm=MD5' % (
                cfg.realm, nonce, opaque)
        else:
            challenge = 'Basic realm="%s"' % cfg.realm
        head = ("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\nContent-Length: 0\r\n\r\n" % challenge)
        self.sock.sendall(head.encode("latin-1"))
        return 401

    # ---- answers ----------------------------------------------------------

    def send_answer(self, answer):
        if answer.get("wait_file"):
            # Bounded: a test that never makes the file ends its session
            # after two minutes.
            deadline = time.monotonic() + 120
            while not os.path.exists(answer["wait_file"]) and time.monotonic() < deadline:
                time.sleep(0.02)
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("raw") is not None:
            self.sock.sendall(answer["raw"].encode("latin-1"))
            return answer.get("status", 0)
        status = int(answer.get("status", 200))
        reason = answer.get("reason", "OK" if status < 300 else "Answer")
        version = answer.get("version", "HTTP/1.1")
        if "body_size" in answer:
            pattern = b"0123456789abcdefghijklmnopqrstuvwxyz\n"
            n = int(answer["body_size"])
            body = (pattern * (n // len(pattern) + 1))[:n]
        else:
            body = answer.get("body", "").encode("latin-1")
        port = str(self.server.server_address[1])
        headers = [[n, v.replace("{port}", port)] for n, v in answer.get("headers", [])]
        if self.cfg.cookie and not self.server.cookie_sent:
            self.server.cookie_sent = True
            headers.append(["Set-Cookie", "%s; Path=/" % self.cfg.cookie])
        chunked = bool(answer.get("chunked"))
        if chunked:
            headers.append(["Transfer-Encoding", "chunked"])
        elif not answer.get("no_content_length"):
            headers.append(["Content-Length", str(len(body))])
        head = "%s %d %s\r\n" % (version, status, reason)
        head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
        if not chunked:
            self.sock.sendall(head.encode("latin-1") + body)
            return status
        self.sock.sendall(head.encode("latin-1"))
        size = int(answer.get("chunk_size", 1000)) or 1
        delay = float(answer.get("chunk_delay", 0))
        for i in range(0, len(body), size):
            piece = body[i:i + size]
            self.sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            if delay:
                time.sleep(delay)
        self.sock.sendall(b"0\r\n\r\n")
        return status


def check_arrays(body):
    """The schema does not count: every element with a soap-enc:arrayType
    "type[N]" must hold exactly N child elements."""
    import xml.etree.ElementTree as ET
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        return {"ok": False, "errors": "not XML: %s" % e}
    errors = []
    attr = "{%s}arrayType" % CWMP_NS["soap-enc"]
    for el in root.iter():
        value = el.get(attr)
        if value is None:
            continue
        m = re.search(r"\[(\d+)\]$", value)
        if not m:
            errors.append("%s: arrayType %r without a size" % (el.tag.split("}")[-1], value))
            continue
        held = len(list(el))
        if held != int(m.group(1)):
            errors.append("%s: arrayType %s holds %d" % (el.tag.split("}")[-1], value, held))
    return {"ok": not errors, "errors": "; ".join(errors)}


def validate(schema_dir, body):
    m = re.search(rb"urn:dslforum-org:cwmp-1-(\d)", body)
    minor = int(m.group(1)) if m else 0
    schema = {0: "cwmp-1-0.xsd", 1: "cwmp-1-1.xsd"}.get(minor, "cwmp-1-2.xsd")
    env = dict(os.environ, XML_CATALOG_FILES=os.path.join(schema_dir, "catalog.xml"))
    with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
        f.write(body)
        name = f.name
    try:
        r = subprocess.run(["xmllint", "--nonet", "--noout", "--schema", os.path.join(schema_dir, schema), name],
                           capture_output=True, env=env, timeout=30)
        return {"ok": r.returncode == 0, "schema": schema,
                "errors": r.stderr.decode("utf-8", "replace").replace(name, "message")}
    finally:
        os.unlink(name)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(args):
    cfg = Config()
    cfg.auth = args.auth
    cfg.user = args.user
    cfg.password = args.password
    cfg.realm = args.realm
    cfg.cookie = args.cookie
    cfg.schema_dir = args.schema_dir
    cfg.tls_ctx = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        cfg.tls_ctx = ctx
    server = Server((args.host, args.port), Conn)
    server.cfg = cfg
    server.rec = Recorder(args.record)
    server.script = Script(args.script)
    server.cwmp = Cwmp(args.cwmp) if args.cwmp else None
    server.conn_lock = threading.Lock()
    server.conn_count = 0
    server.nonces = {}  # nonce -> its opaque
    server.nonce_counts = {}  # nonce -> highest nc accepted
    server.cnonces = set()
    server.cookie_sent = False
    port = server.server_address[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


def openssl(*argv):
    subprocess.run(["openssl"] + list(argv), check=True, capture_output=True, timeout=60)


def make_certs(d):
    """Writes into d: ca.pem/ca.key (the test CA); server.pem/key (CN
    localhost, subjectAltName DNS:localhost and IP:127.0.0.1); wrong.pem/key
    (DNS:wrong.example); cnonly.pem/key (CN localhost, no subjectAltName);
    other-ca.pem/key (a CA nobody trusts) and untrusted.pem/key (like server
    but signed by other-ca)."""
    os.makedirs(d, exist_ok=True)
    p = lambda name: os.path.join(d, name)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", *ec, "-keyout", p(ca + ".key"), "-out", p(ca + ".pem"), "-days", "3",
                "-subj", "/CN=QV Test " + ca, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    leaves = [("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1"),
              ("wrong", "ca", "wrong.example", "DNS:wrong.example"),
              ("cnonly", "ca", "localhost", None),
              ("untrusted", "other-ca", "localhost", "DNS:localhost,IP:127.0.0.1")]
    for serial, (name, ca, cn, san) in enumerate(leaves, start=2):
        openssl("req", "-new", *ec, "-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + cn)
        ext = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
        if san:
            ext += "subjectAltName=%s\n" % san
        with open(p(name + ".ext"), "w") as f:
            f.write(ext)
        openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p(ca + ".pem"), "-CAkey", p(ca + ".key"),
                "-set_serial", str(serial), "-days", "3", "-out", p(name + ".pem"), "-extfile", p(name + ".ext"))


STUN_BINDING_REQUEST = 0x0001
STUN_BINDING_RESPONSE = 0x0101
STUN_BINDING_ERROR = 0x0111


def stun_attrs(msg):
    out = []
    end = min(len(msg), 20 + struct.unpack(">H", msg[2:4])[0])
    p = 20
    while p + 4 <= end:
        t, n = struct.unpack(">HH", msg[p:p + 4])
        if p + 4 + n > end:
            break
        out.append((t, msg[p + 4:p + 4 + n], p))
        p += 4 + n
    return out


def stun_integrity(msg_before_mi, password):
    """RFC 3489 MESSAGE-INTEGRITY: HMAC-SHA1 over the message up to the
    attribute, zero-padded to a multiple of 64."""
    pad = (64 - len(msg_before_mi) % 64) % 64
    return hmac.new(password.encode("latin-1"), msg_before_mi + b"\0" * pad, hashlib.sha1).digest()


def stun_message(mtype, tid, attrs, password=None):
    body = b"".join(struct.pack(">HH", t, len(v)) + v for t, v in attrs)
    if password is not None:
        head = struct.pack(">HH", mtype, len(body) + 24) + tid
        mi = stun_integrity(head + body, password)
        return head + body + struct.pack(">HH", 0x0008, 20) + mi
    return struct.pack(">HH", mtype, len(body)) + tid + body


def stun_serve(args):
    host = args.host
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, args.port))
    record = open(args.record, "a") if args.record else None
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    start = time.time()
    last_primary = None
    while True:
        data, source = sock.recvfrom(2048)
        if len(data) < 20:
            continue
        mtype = struct.unpack(">H", data[:2])[0]
        tid = data[4:20]
        if mtype != STUN_BINDING_REQUEST:
            continue
        entry = {"t": round(time.time() - start, 3), "source": "%s:%d" % source, "binding_change": False,
                 "connection_request_binding": None, "response_address": None, "username": None,
                 "integrity": None}
        for t, v, p in stun_attrs(data):
            if t == 0xC002:
                entry["binding_change"] = True
            elif t == 0xC001:
                entry["connection_request_binding"] = v.decode("latin-1")
            elif t == 0x0002 and len(v) == 8:
                entry["response_address"] = "%s:%d" % (socket.inet_ntoa(v[4:8]), struct.unpack(">H", v[2:4])[0])
            elif t == 0x0006:
                entry["username"] = v.rstrip(b"\0").decode("latin-1")
            elif t == 0x0008 and len(v) == 20:
                entry["integrity"] = hmac.compare_digest(stun_integrity(data[:p], args.password), v)
        signed = entry["integrity"] is not None
        if args.unauthorized_first and not signed:
            err = bytes([0, 0, 4, 1]) + b"Unauthorized"
            sock.sendto(stun_message(STUN_BINDING_ERROR, tid, [(0x0009, err)]), source)
            entry["answer"] = 401
        elif signed and not entry["integrity"]:
            entry["answer"] = "dropped"
        else:
            ip, port = (args.mapped.split(":") if args.mapped else (source[0], str(source[1])))
            mapped = bytes([0, 1]) + struct.pack(">H", int(port)) + socket.inet_aton(ip)
            reply = stun_message(STUN_BINDING_RESPONSE, tid, [(0x0001, mapped)], args.password if signed else None)
            to = source
            if entry["response_address"]:
                a, pt = entry["response_address"].split(":")
                to = last_primary if "%s:%s" % (a, pt) == "%s:%s" % (ip, port) else (a, int(pt))
                # Loopback, or the responder's own address inside a test
                # namespace: never anywhere else.
                if args.ignore_secondary or not to or not (to[0].startswith("127.") or to[0] == args.host):
                    to = None
            else:
                last_primary = source
            if to:
                sock.sendto(reply, to)
            entry["answer"] = 200 if to else "ignored"
        if record:
            record.write(json.dumps(entry) + "\n")
            record.flush()


def udp_connreq(args):
    if not (args.host.startswith("127.") or args.any_host):
        print("the UDP connection-request sender talks to loopback only (--any-host inside a test namespace)",
              file=sys.stderr)
        return 2
    un, cn, ident, ts = args.user, args.cn, args.id, str(args.ts)
    sig = hmac.new(args.password.encode("latin-1"), (ts + ident + un + cn).encode("latin-1"), hashlib.sha1).hexdigest()
    if args.bad_sig:
        sig = ("0" if sig[0] != "0" else "1") + sig[1:]
    proto = "" if args.no_http else " HTTP/1.1"
    text = "GET http://%s:%d?ts=%s&id=%s&un=%s&cn=%s&sig=%s%s\r\nHost: %s:%d\r\n\r\n" % (
        args.host, args.port, ts, ident, un, cn, sig, proto, args.host, args.port)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(text.encode("latin-1"), (args.host, args.port))
    return 0


def connreq_exchange(host, port, text):
    with socket.create_connection((host, port), timeout=10) as c:
        c.sendall(text.encode("latin-1"))
        data = b""
        while True:
            try:
                chunk = c.recv(4096)
            except ConnectionResetError:
                break  # a refused request may be reset after its answer
            if not chunk:
                break
            data += chunk
    head = data.decode("latin-1")
    lines = head.split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0]) if lines else None
    headers = []
    for line in lines[1:]:
        if not line:
            break
        name, _, value = line.partition(":")
        headers.append([name.strip(), value.strip()])
    entry = {"status": int(m.group(1)) if m else 0, "headers": headers, "raw": head}
    for name, value in headers:
        if name.lower() == "www-authenticate":
            entry["challenge"] = parse_auth_params(value.split(" ", 1)[1] if " " in value else "")
    return entry


def connreq(args):
    """Connection-request client of the test ACS (see the module text)."""
    m = re.match(r"https?://([^:/]+)(?::(\d+))?(/.*)?$", args.url)
    if not m:
        print("bad URL", file=sys.stderr)
        return 2
    host, port, path = m.group(1), int(m.group(2) or 80), m.group(3) or "/"
    if not (host.startswith("127.") or host == "localhost" or args.any_host):
        print("the connection-request client talks to loopback only", file=sys.stderr)
        return 2
    target = args.target or path
    out = []

    def exchange(text):
        e = connreq_exchange(host, port, text)
        out.append(e)
        return e

    if args.raw is not None:
        exchange(args.raw.replace("\\r\\n", "\r\n"))
    else:
        request = "%s %s HTTP/1.1\r\nHost: %s:%d\r\n" % (args.method, target, host, port)
        if args.basic:
            token = base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()
            exchange(request + "Authorization: Basic %s\r\n\r\n" % token)
        else:
            first = exchange(request + "\r\n")
            ch = first.get("challenge")
            if ch and first["status"] == 401:
                if args.stale:
                    exchange(request + "\r\n")  # a newer challenge replaces the first
                fields = {"username": args.user, "realm": ch.get("realm", ""), "nonce": ch.get("nonce", ""),
                          "uri": target, "qop": "auth", "nc": "00000001", "cnonce": secrets.token_hex(8)}
                ha1 = md5_hex("%s:%s:%s" % (args.user, fields["realm"], args.password))
                ha2 = md5_hex("%s:%s" % (args.method, target))
                fields["response"] = md5_hex(":".join([ha1, fields["nonce"], fields["nc"], fields["cnonce"], "auth", ha2]))
                fields["opaque"] = ch.get("opaque", "")
                for name in args.drop or []:
                    fields.pop(name, None)
                auth = "Digest " + ", ".join(
                    ("%s=%s" % (k, v)) if k in ("qop", "nc") else ('%s="%s"' % (k, v)) for k, v in fields.items())
                second = exchange(request + "Authorization: %s\r\n\r\n" % auth)
                second["authorization"] = auth
                if args.replay:
                    # Once the session the accepted request started is over
                    # (503 while it runs).
                    for _ in range(100):
                        e = connreq_exchange(host, port, request + "Authorization: %s\r\n\r\n" % auth)
                        if e["status"] != 503:
                            break
                        time.sleep(0.1)
                    out.append(e)
    for e in out:
        e.pop("raw", None)
        print(json.dumps(e))
    return 0 if out else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--port-file", required=True)
    s.add_argument("--tls-cert")
    s.add_argument("--tls-key")
    s.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    s.add_argument("--user", default="cpe")
    s.add_argument("--password", default="")
    s.add_argument("--realm", default="QV ACS")
    s.add_argument("--cookie")
    s.add_argument("--script")
    s.add_argument("--record")
    s.add_argument("--schema-dir")
    s.add_argument("--cwmp")
    c = sub.add_parser("make-certs")
    c.add_argument("dir")
    r = sub.add_parser("connreq")
    r.add_argument("url")
    r.add_argument("--user", default="")
    r.add_argument("--password", default="")
    r.add_argument("--method", default="GET")
    r.add_argument("--target", help="request target instead of the URL's path")
    r.add_argument("--raw")
    r.add_argument("--basic", action="store_true")
    r.add_argument("--replay", action="store_true")
    r.add_argument("--stale", action="store_true")
    r.add_argument("--drop", action="append")
    r.add_argument("--any-host", action="store_true", help="allow a host inside a test network namespace")
    u = sub.add_parser("stun")
    u.add_argument("--host", default="127.0.0.1")
    u.add_argument("--port", type=int, default=0)
    u.add_argument("--port-file", required=True)
    u.add_argument("--record")
    u.add_argument("--mapped")
    u.add_argument("--password", default="")
    u.add_argument("--unauthorized-first", action="store_true")
    u.add_argument("--ignore-secondary", action="store_true", help="never answer a RESPONSE-ADDRESS request")
    q = sub.add_parser("udp-connreq")
    q.add_argument("host")
    q.add_argument("port", type=int)
    q.add_argument("--user", default="")
    q.add_argument("--password", default="")
    q.add_argument("--ts", type=int, required=True)
    q.add_argument("--id", default="4711")
    q.add_argument("--cn", default="0a1b2c3d")
    q.add_argument("--bad-sig", action="store_true")
    q.add_argument("--no-http", action="store_true")
    q.add_argument("--any-host", action="store_true", help="allow a host inside a test network namespace")
    args = ap.parse_args()
    if args.cmd == "stun":
        if not args.host.startswith("127.") and not args.host.startswith("10."):
            print("the STUN responder listens on loopback or inside a test namespace only", file=sys.stderr)
            return 2
        stun_serve(args)
        return 0
    if args.cmd == "udp-connreq":
        return udp_connreq(args)
    if args.cmd == "connreq":
        return connreq(args)
    if args.cmd == "make-certs":
        make_certs(args.dir)
        return 0
    if not args.host.startswith("127.") and args.host != "::1":
        print("the test ACS listens on loopback only", file=sys.stderr)
        return 2
    serve(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
