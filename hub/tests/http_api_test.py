"""lampsrv-hub's web API over real sockets, against the real lampsrv (on a
pseudo-terminal where commands must go out, else COM port 0, which answers
at once) or a slow stand-in: the error table with its
headers, commands through to lampsrv, and the event stream.

    python3 hub/tests/http_api_test.py --hub build/hub/lampsrv-hub \
        --lampsrv build/lampsrv
"""

import concurrent.futures
import http.client
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_harness as h  # noqa: E402

h.configure_from_command_line()

JSON = {"Content-Type": "application/json"}


def request(port, method, path, body=None, headers=None):
    """(status, headers, decoded JSON or None, raw body)."""
    status, heads, data = h.http_request(port, method, path, body=body,
                                         headers=headers)
    try:
        document = json.loads(data)
    except ValueError:
        document = None
    return status, heads, document, data


class EventStream:
    """GET /api/events on a raw socket; next_event() returns (name, data)."""

    def __init__(self, port, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        lines = ["GET /api/events HTTP/1.1", "Host: 127.0.0.1:%d" % port]
        lines += ["%s: %s" % item for item in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._receive()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        self.status_line, *header_lines = head.decode().split("\r\n")
        self.headers = {k.lower(): v.strip() for k, v in
                        (line.split(":", 1) for line in header_lines)}
        self.text = ""  # de-chunked event text not yet taken

    def _receive(self):
        piece = self.sock.recv(65536)
        if not piece:
            raise EOFError("the hub closed the event stream")
        self.buffer += piece

    def _dechunk(self):
        while True:
            end = self.buffer.find(b"\r\n")
            if end < 0:
                return
            size = int(self.buffer[:end], 16)
            if len(self.buffer) < end + 2 + size + 2:
                return
            self.text += self.buffer[end + 2:end + 2 + size].decode()
            self.buffer = self.buffer[end + 2 + size + 2:]

    def next_block(self):
        while "\n\n" not in self.text:
            self._dechunk()
            if "\n\n" not in self.text:
                self._receive()
        block, self.text = self.text.split("\n\n", 1)
        return block

    def next_event(self):
        """Skips comments and retry lines; returns (name, decoded data)."""
        while True:
            fields = {}
            for line in self.next_block().split("\n"):
                if line.startswith(":"):
                    continue
                name, _, value = line.partition(": ")
                fields[name] = value
            if "event" in fields:
                return fields["event"], json.loads(fields["data"])

    def event_named(self, wanted, predicate=lambda data: True):
        while True:
            name, data = self.next_event()
            if name == wanted and predicate(data):
                return data

    def close(self):
        self.sock.close()


class CommonHeaders:
    def assert_api_headers(self, heads, what):
        self.assertIn("default-src 'self'",
                      heads.get("content-security-policy", ""), what)
        self.assertEqual(heads.get("x-content-type-options"), "nosniff", what)
        self.assertEqual(heads.get("referrer-policy"), "no-referrer", what)
        self.assertEqual(heads.get("cache-control"), "no-store", what)
        self.assertFalse([k for k in heads if k.startswith("access-control")],
                         what)


class ApiErrorTest(unittest.TestCase, CommonHeaders):
    """Every refusal: status, a JSON {"error"} body, and its headers."""

    @classmethod
    def setUpClass(cls):
        cls.config_dir = tempfile.mkdtemp(prefix="lampsrv-hub-config-")
        config = os.path.join(cls.config_dir, "hub.toml")
        with open(config, "w") as f:
            f.write('allowed_hosts = ["lamp.home"]\n')
        cls.stack = h.Stack(hub_args=["--appliances", "B2", "--config",
                                      config]).__enter__()
        cls.port = cls.stack.hub.http_port

    @classmethod
    def tearDownClass(cls):
        cls.stack.__exit__(None, None, None)

    def test_error_table(self):
        big = '{"on":true}' + " " * 1100
        origin = "http://127.0.0.1:%d" % self.port
        cases = [
            # (method, path, body, headers, status, extra header, its value)
            ("GET", "/api/nothing", None, {}, 404, None, None),
            ("GET", "/api/units/A1/x", None, {}, 404, None, None),
            ("PUT", "/api/pages", "{}", JSON, 405, "allow", "GET, HEAD"),
            ("GET", "/api/units/A1", None, {}, 405, "allow", "POST"),
            ("DELETE", "/api/houses/A", None, {}, 405, "allow", "POST"),
            ("POST", "/api/events", "{}", JSON, 405, "allow", "GET"),
            ("OPTIONS", "/api/units/A1", None, {"Origin": origin}, 405,
             "allow", "POST"),
            ("POST", "/api/units/A1", '{"on":true}',
             {"Content-Type": "text/plain"}, 415, None, None),
            ("POST", "/api/units/A1", "on=true",
             {"Content-Type": "application/x-www-form-urlencoded"}, 415,
             None, None),
            ("POST", "/api/units/A1", '{"on":true}', {}, 415, None, None),
            ("POST", "/api/units/A1", big, JSON, 413, None, None),
            ("POST", "/api/units/A1", "", JSON, 400, None, None),
            ("POST", "/api/units/A1", "on", JSON, 400, None, None),
            ("POST", "/api/units/A1", '{"level":33}', JSON, 400, None, None),
            ("POST", "/api/units/A1", '{"on":"yes"}', JSON, 400, None, None),
            ("POST", "/api/units/B2", '{"level":3}', JSON, 400, None, None),
            ("POST", "/api/houses/A", '{"command":"dim"}', JSON, 400, None,
             None),
            ("POST", "/api/houses/A", '{"command":"on"}', JSON, 400, None,
             None),
            ("POST", "/api/units/A9", '{"on":true}', JSON, 404, None, None),
            ("POST", "/api/units/Z1", '{"on":true}', JSON, 404, None, None),
            ("POST", "/api/houses/D", '{"command":"all_units_on"}', JSON, 404,
             None, None),
            ("POST", "/api/houses/AB", '{"command":"all_units_on"}', JSON,
             404, None, None),
            ("GET", "/api/pages", None, {"Host": "evil.example:%d" % self.port},
             421, None, None),
            ("GET", "/", None, {"Host": "evil.example"}, 421, None, None),
            ("POST", "/api/units/A1", '{"on":true}',
             dict(JSON, Origin="http://evil.example"), 403, None, None),
            ("POST", "/api/units/A1", '{"on":true}',
             dict(JSON, Origin="null"), 403, None, None),
            ("POST", "/api/units/A1", '{"on":true}',
             dict(JSON, **{"Sec-Fetch-Site": "cross-site"}), 403, None, None),
            ("GET", "/api/pages", None, {"Sec-Fetch-Site": "same-site"}, 403,
             None, None),
        ]
        for method, path, body, headers, status, name, value in cases:
            what = "%s %s %r %r" % (method, path, body, headers)
            got, heads, document, raw = request(self.port, method, path,
                                                body=body, headers=headers)
            self.assertEqual(got, status, what + ": " + repr(raw))
            self.assertIsInstance(document, dict, what)
            self.assertIsInstance(document.get("error"), str, what)
            self.assertTrue(document["error"], what)
            self.assertEqual(heads.get("content-type"),
                             "application/json; charset=utf-8", what)
            self.assert_api_headers(heads, what) if path.startswith(
                "/api") else None
            if name:
                self.assertEqual(heads.get(name), value, what)
        # Nothing refused reached lampsrv.
        self.assertFalse([r for r in self.stack.lampsrv.requests()
                          if r != "LOAD"])

    def test_allowed_hosts_and_same_origin_pass(self):
        port = self.port
        for headers in ({"Host": "lamp.home:%d" % port},
                        {"Host": "LOCALHOST:%d" % port},
                        {"Host": "lamp.home:%d" % port,
                         "Origin": "http://lamp.home:%d" % port,
                         "Sec-Fetch-Site": "same-origin"}):
            status, heads, document, _ = request(port, "GET", "/api/pages",
                                                 headers=headers)
            self.assertEqual(status, 200, headers)
            self.assert_api_headers(heads, headers)

    def test_page_and_assets(self):
        status, heads, _, body = request(self.port, "GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(heads["content-type"].startswith("text/html"))
        self.assertIn(b"<html", body.lower())
        self.assertIn("default-src 'self'", heads["content-security-policy"])
        self.assertEqual(heads.get("x-content-type-options"), "nosniff")
        self.assertEqual(heads.get("referrer-policy"), "no-referrer")
        # A link from another site opens the page; a frame does not.
        status, _, _, _ = request(self.port, "GET", "/", headers={
            "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
            "Sec-Fetch-Dest": "document"})
        self.assertEqual(status, 200)
        status, _, _, _ = request(self.port, "GET", "/", headers={
            "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
            "Sec-Fetch-Dest": "iframe"})
        self.assertEqual(status, 403)
        status, _, document, _ = request(self.port, "GET", "/no-such-file")
        self.assertEqual(status, 404)
        status, heads, _, body = request(self.port, "HEAD", "/api/pages")
        self.assertEqual((status, body), (200, b""))


class TokenTest(unittest.TestCase, CommonHeaders):
    def test_api_needs_the_bearer_token_the_page_does_not(self):
        with h.Stack(commport="pty",
                     hub_args=["--token", "s3cret-token"]) as stack:
            port = stack.hub.http_port
            for headers in ({}, {"Authorization": "Bearer s3cret-tokeN"},
                            {"Authorization": "Bearer s3cret"},
                            {"Authorization": "Basic s3cret-token"}):
                for method, path, body in (
                        ("GET", "/api/pages", None),
                        ("GET", "/api/events", None),
                        ("POST", "/api/units/A1", {"on": True})):
                    what = "%s %s %r" % (method, path, headers)
                    status, heads, document, _ = request(
                        port, method, path, body=body, headers=headers)
                    self.assertEqual(status, 401, what)
                    self.assertEqual(heads.get("www-authenticate"), "Bearer",
                                     what)
                    self.assertIn("error", document, what)
                    self.assert_api_headers(heads, what)
            good = {"Authorization": "Bearer s3cret-token"}
            status, _, document, _ = request(port, "GET", "/api/pages",
                                             headers=good)
            self.assertEqual(status, 200)
            self.assertEqual(document["lampsrv"], "up")
            status, _, document, _ = request(port, "POST", "/api/units/A1",
                                             body={"on": True}, headers=good)
            self.assertEqual((status, document["on"]), (200, True))
            self.assertEqual(request(port, "GET", "/")[0], 200)
            stream = EventStream(port, good)
            self.assertIn("200", stream.status_line)
            stream.close()
            self.assertEqual(stack.lampsrv.requests()[-1], "A1ON")


class CommandTest(unittest.TestCase, CommonHeaders):
    """Commands through to the real lampsrv, and the unit events they
    cause on another browser's stream."""

    def test_unit_and_house_commands_reach_lampsrv(self):
        with h.Stack(commport="pty", hub_args=["--appliances", "B2"]) as stack:
            port = stack.hub.http_port
            stream = EventStream(port)
            self.assertEqual(stream.headers["content-type"],
                             "text/event-stream")
            self.assertEqual(stream.headers["cache-control"], "no-store")
            name, pages = stream.next_event()
            self.assertEqual(name, "pages")
            self.assertEqual(pages["lampsrv"], "up")
            self.assertEqual(pages["dim_steps"], 32)
            first = pages["pages"][0]
            self.assertEqual(first["title"], "Living room")
            self.assertEqual(first["units"][0], {
                "code": "A1", "label": "Floor lamp", "kind": "light",
                "on": None, "level": None, "pending": False, "note": None,
                "heard": None, "estimated": False})
            self.assertEqual((pages["transmitter"], pages["saving"]),
                             (None, None))
            kinds = {u["code"]: u["kind"]
                     for p in pages["pages"] for u in p["units"]}
            self.assertEqual(kinds["B2"], "switch")

            status, heads, document, _ = request(
                port, "POST", "/api/units/a1", body={"level": 30})
            self.assertEqual(status, 200)
            self.assert_api_headers(heads, "level")
            self.assertEqual(document, {"code": "A1", "label": "Floor lamp",
                                        "kind": "light", "on": True,
                                        "level": 30, "pending": False,
                                        "note": None, "heard": None,
                                        "estimated": False})
            self.assertEqual(stack.lampsrv.requests()[-2:],
                             ["A1ON", "ADIM2"])
            self.assertEqual(stream.event_named("unit"), document)

            status, _, document, _ = request(port, "POST", "/api/units/B2",
                                             body={"on": False})
            self.assertEqual(status, 200)
            self.assertEqual(document["level"], None)
            self.assertEqual(stack.lampsrv.requests()[-1], "B2OFF")
            self.assertEqual(stream.event_named("unit")["code"], "B2")

            status, _, document, _ = request(
                port, "POST", "/api/houses/a",
                body={"command": "bright", "steps": 2})
            self.assertEqual(status, 200)
            self.assertEqual(document["house"], "A")
            self.assertEqual([u["code"] for u in document["units"]],
                             ["A1", "A2", "A3"])
            self.assertEqual(document["units"][0]["level"], 32)
            self.assertEqual(stack.lampsrv.requests()[-1], "ABRIGHT2")
            self.assertEqual(stream.event_named(
                "unit", lambda d: d["code"] == "A1")["level"], 32)

            status, _, document, _ = request(
                port, "POST", "/api/houses/C",
                body={"command": "all_lights_off"})
            self.assertEqual(status, 200)
            self.assertEqual(stack.lampsrv.requests()[-1], "CALOFF")
            status, _, pages, _ = request(port, "GET", "/api/pages")
            self.assertEqual(status, 200)
            units = {u["code"]: u for p in pages["pages"] for u in p["units"]}
            self.assertEqual((units["A1"]["on"], units["A1"]["level"]),
                             (True, 32))
            self.assertEqual((units["B2"]["on"], units["B2"]["level"]),
                             (False, None))
            self.assertEqual(units["C1"]["on"], False)
            stream.close()


class RawRequestTest(unittest.TestCase, CommonHeaders):
    """Requests no browser sends: oversized, malformed, or with a body
    length that a proxy in front could read another way. Each gets a whole
    JSON answer (never a reset), and none reaches lampsrv."""

    def test_oversized_and_ambiguous_requests(self):
        body = b'{"on":true}'
        post = (b"POST /api/units/A1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\n")
        cases = [
            ("a 100 KB header", b"GET /api/pages HTTP/1.1\r\nHost: "
             b"127.0.0.1\r\nX-Big: " + b"a" * 100 * 1024 + b"\r\n\r\n", 431),
            ("a 64 KB URL", b"GET /api/pages?" + b"a" * 64 * 1024 +
             b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414),
            ("two Content-Length", post + b"Content-Length: 11\r\n"
             b"Content-Length: 11\r\n\r\n" + body, 400),
            ("differing Content-Length", post + b"Content-Length: 11\r\n"
             b"Content-Length: 5\r\n\r\n" + body, 400),
            ("Content-Length and chunked", post + b"Content-Length: 11\r\n"
             b"Transfer-Encoding: chunked\r\n\r\nb\r\n" + body +
             b"\r\n0\r\n\r\n", 400),
            ("no Host", b"GET /api/pages HTTP/1.1\r\n\r\n", 421),
            # Malformed: libmicrohttpd would answer these in HTML.
            ("a header line without a colon", b"GET /api/pages HTTP/1.1\r\n"
             b"Host: 127.0.0.1\r\nBogus\r\n\r\n", 400),
            ("a header name with a space", b"GET /api/pages HTTP/1.1\r\n"
             b"Host: 127.0.0.1\r\nX Y: z\r\n\r\n", 400),
            ("HTTP/2.5", b"GET /api/pages HTTP/2.5\r\nHost: 127.0.0.1\r\n"
             b"\r\n", 505),
            ("no HTTP version", b"GET /api/pages\r\nHost: 127.0.0.1\r\n\r\n",
             400),
            ("Content-Length: -1", post + b"Content-Length: -1\r\n\r\n" +
             body, 400),
            ("Content-Length above 2^64", b"GET /api/pages HTTP/1.1\r\nHost: "
             b"127.0.0.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
             413),
            ("a chunk size that is not hexadecimal", post +
             b"Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body +
             b"\r\n0\r\n\r\n", 400),
            # Read one way here and another by a proxy in front: answered
            # at once, never left to time out.
            ("Transfer-Encoding: xchunked", post +
             b"Transfer-Encoding: xchunked\r\n\r\nb\r\n" + body +
             b"\r\n0\r\n\r\n", 501),
            ("Transfer-Encoding: chunked, chunked", post +
             b"Transfer-Encoding: chunked, chunked\r\n\r\nb\r\n" + body +
             b"\r\n0\r\n\r\n", 501),
            ("Transfer-Encoding: gzip, chunked", post +
             b"Transfer-Encoding: gzip, chunked\r\n\r\nb\r\n" + body +
             b"\r\n0\r\n\r\n", 501),
            ("two Transfer-Encoding", post + b"Transfer-Encoding: chunked\r\n"
             b"Transfer-Encoding: chunked\r\n\r\nb\r\n" + body +
             b"\r\n0\r\n\r\n", 400),
            ("two Host", b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Host: evil.example\r\n\r\n", 400),
            ("two Origin", b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n"
             b"\r\n", 400),
            ("a bare CR in a header value", b"GET /api/pages HTTP/1.1\r\n"
             b"Host: 127.0.0.1\r\nX-A: b\rc\r\n\r\n", 400),
            # Trickled in: refused once the bad line is whole.
            ("a bad line in pieces", [b"GET /api/pages HTTP/1.1\r\nHo",
                                      b"st: 127.0.0.1\r\nBog", b"us\r\n\r\n"],
             400),
        ]
        with h.Stack(fake=True) as stack:
            for name, data, status in cases:
                sock = socket.create_connection(("127.0.0.1",
                                                 stack.hub.http_port))
                try:
                    if isinstance(data, list):
                        for piece in data[:-1]:
                            sock.sendall(piece)
                            time.sleep(0.2)
                        data = data[-1]
                    got, heads, raw = raw_exchange(sock, data)
                finally:
                    sock.close()
                self.assertEqual(got, status, name + ": " + repr(raw[:100]))
                self.assertEqual(heads.get("content-type"),
                                 "application/json; charset=utf-8", name)
                self.assertTrue(json.loads(raw)["error"], name)
                self.assert_api_headers(heads, name)
                if status != 421:
                    self.assertEqual(heads.get("connection"), "close", name)
            self.assertEqual(stack.lampsrv.requests, ["LOAD"])

    def test_failed_tokens_are_logged_once_and_slowed(self):
        with h.Stack(fake=True, hub_args=["--token", "s3cret"]) as stack:
            port = stack.hub.http_port

            def get_from(address, token):
                conn = http.client.HTTPConnection(
                    "127.0.0.1", port, timeout=10,
                    source_address=(address, 0))
                started = time.monotonic()
                try:
                    conn.request("GET", "/api/pages", headers={
                        "Authorization": "Bearer " + token})
                    status = conn.getresponse().status
                finally:
                    conn.close()
                return status, time.monotonic() - started
            times = [get_from("127.0.0.2", "guess%d" % i) for i in range(7)]
            self.assertEqual({status for status, _ in times}, {401})
            self.assertTrue(all(t < 0.5 for _, t in times[:4]), times)
            self.assertTrue(all(t >= 0.95 for _, t in times[4:]), times)
            # A slowed answer holds nothing else up: another address is
            # served at once meanwhile.
            slowed = []
            thread = threading.Thread(target=lambda: slowed.append(
                get_from("127.0.0.2", "guess")))
            thread.start()
            time.sleep(0.2)
            status, elapsed = get_from("127.0.0.3", "s3cret")
            self.assertEqual(status, 200)
            self.assertLess(elapsed, 0.5)
            thread.join(10)
            self.assertGreaterEqual(slowed[0][1], 0.95)
            # One line for the address in this minute, however many tries.
            line = b"a wrong or missing token from 127.0.0.2"
            self.assertEqual(stack.hub.log().count(line), 1)


    def test_a_chunk_reaching_past_the_bytes_in_is_no_harm(self):
        """A chunk size larger than what follows it in the first bytes
        (more of the body is still to come) must not take the hub down."""
        with h.Stack(fake=True) as stack:
            sock = socket.create_connection(("127.0.0.1",
                                             stack.hub.http_port))
            sock.sendall(b"POST /api/units/A1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\nb\r\n"
                         b'{"on":true}\r\n5\r\n\r\n')
            time.sleep(0.5)
            sock.close()
            self.assertEqual(request(stack.hub.http_port, "GET",
                                     "/api/pages")[0], 200)
            self.assertTrue(stack.hub.running())

    def test_a_later_request_on_a_connection_is_checked_too(self):
        """The same forms as a kept-alive connection's second request
        (libmicrohttpd has read it): answered in JSON too."""
        get = b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        cases = [
            ("gzip, chunked", b"POST /api/units/A1 HTTP/1.1\r\nHost: "
             b"127.0.0.1\r\nContent-Type: application/json\r\n"
             b"Transfer-Encoding: gzip, chunked\r\n\r\nb\r\n"
             b'{"on":true}\r\n0\r\n\r\n', 501),
            ("two Host", b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Host: evil.example\r\n\r\n", 400),
            ("two Origin", b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n"
             b"\r\n", 400),
        ]
        with h.Stack(fake=True) as stack:
            for name, data, status in cases:
                sock = socket.create_connection(("127.0.0.1",
                                                 stack.hub.http_port))
                try:
                    self.assertEqual(raw_exchange(sock, get)[0], 200, name)
                    got, heads, raw = raw_exchange(sock, data)
                finally:
                    sock.close()
                self.assertEqual(got, status, name + ": " + repr(raw[:100]))
                self.assertTrue(json.loads(raw)["error"], name)
                self.assertEqual(heads.get("connection"), "close", name)
            self.assertEqual(stack.lampsrv.requests, ["LOAD"])

    def test_every_request_of_a_connection_gets_a_json_refusal(self):
        """Each request's head is looked at before libmicrohttpd reads it:
        the first of a connection, a kept-alive connection's second, and
        one sent before the answer to the one before it. A refusal comes
        at once (the socket's timeout is well under the 5 s deadline)."""
        get = b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        post = (b"POST /api/units/A1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\n")
        chunked = b"b\r\n{\"on\":true}\r\n0\r\n\r\n"
        many = b"".join(b"X-%d: y\r\n" % i for i in range(2000))
        cases = [
            # (name, when on its connection, bytes, status)
            ("chunked with blanks after it", "first",
             post + b"Transfer-Encoding: chunked  \r\n\r\n" + chunked, 400),
            ("chunked with blanks after it", "second",
             post + b"Transfer-Encoding: chunked  \r\n\r\n" + chunked, 400),
            ("Content-Length with a blank after it", "first",
             post + b"Content-Length: 11 \r\n\r\n{\"on\":true}", 400),
            ("a header line without a colon", "second",
             b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\nBogus\r\n\r\n",
             400),
            ("HTTP/2.0", "second",
             b"GET /api/pages HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505),
            ("a bare CR", "second", b"GET /api/pages HTTP/1.1\r\nHost: "
             b"127.0.0.1\r\nX-A: b\rc\r\n\r\n", 400),
            ("2,000 small headers", "first",
             b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many +
             b"\r\n", 431),
            ("2,000 small headers", "second",
             b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many +
             b"\r\n", 431),
            ("a header line without a colon", "pipelined",
             b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\nBogus\r\n\r\n",
             400),
            ("a good GET", "second", get, 200),
        ]
        with h.Stack(fake=True) as stack:
            for name, when, data, status in cases:
                what = "%s, %s request" % (name, when)
                sock = socket.create_connection(("127.0.0.1",
                                                 stack.hub.http_port))
                try:
                    if when == "second":
                        answers_on(sock, get, 1)
                    if when == "pipelined":
                        answers = answers_on(sock, get + data, 2, timeout=2)
                        self.assertEqual(answers[0][0], 200, what)
                    else:
                        answers = answers_on(sock, data, 1, timeout=2)
                except socket.timeout:
                    self.fail(what + ": no answer within 2 s")
                finally:
                    sock.close()
                got, heads, raw = answers[-1]
                self.assertEqual(got, status, what + ": " + repr(raw[:100]))
                self.assertEqual(heads.get("content-type"),
                                 "application/json; charset=utf-8", what)
                document = json.loads(raw)
                self.assertTrue(document.get("error") if status != 200
                                else document.get("pages") is not None, what)
                self.assert_api_headers(heads, what)
                self.assertEqual(heads.get("connection") == "close",
                                 status != 200, what)
            self.assertEqual(stack.lampsrv.requests, ["LOAD"])

    def test_a_body_still_arriving_at_the_deadline_is_answered_408(self):
        with h.Stack(fake=True) as stack:
            sock = socket.create_connection(("127.0.0.1",
                                             stack.hub.http_port))
            try:
                answers_on(sock, b"GET /api/pages HTTP/1.1\r\nHost: "
                           b"127.0.0.1\r\n\r\n", 1)
                (status, heads, raw), = answers_on(
                    sock, b"POST /api/units/A1 HTTP/1.1\r\nHost: 127.0.0.1"
                    b"\r\nContent-Type: application/json\r\nContent-Length:"
                    b" 11\r\n\r\n{\"on\"", 1, timeout=8)
                self.assertEqual(sock.recv(100), b"")  # then closed
            finally:
                sock.close()
            self.assertEqual(status, 408, raw)
            self.assertTrue(json.loads(raw)["error"])
            self.assertEqual(heads.get("connection"), "close")
            self.assertEqual(stack.lampsrv.requests, ["LOAD"])
            stack.hub.wait_for_log("dropped a request that did not arrive "
                                   "in 5 s from 127.0.0.1")

    def test_what_the_gate_cannot_follow_is_not_served(self):
        """Bytes libmicrohttpd may have read with a request the gate
        passed (after a chunked body, whose end is libmicrohttpd's to find,
        or a request sent before the answer to the one before it) are never
        served: the connection ends after that answer."""
        post = (b"POST /api/units/A2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\nContent-Length: 11"
                b"\r\n\r\n{\"on\":true}")
        cases = [
            # (name, bytes, whether the answer says it closes, requests)
            ("after a chunked body",
             b"POST /api/units/A1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Type: application/json\r\nTransfer-Encoding: "
             b"chunked\r\n\r\nb\r\n{\"on\":true}\r\n0\r\n\r\n" + post +
             b"GET / HTTP/2.0\r\n\r\n", True, ["A1ON"]),
            ("sent before an answer",
             b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + post,
             False, []),
        ]
        with h.Stack(fake=True) as stack:
            for name, data, closes, requests in cases:
                before = len(stack.lampsrv.requests)
                sock = socket.create_connection(("127.0.0.1",
                                                 stack.hub.http_port))
                try:
                    answers = answers_on(sock, data, 3, timeout=3)
                finally:
                    sock.close()
                self.assertEqual([a[0] for a in answers], [200], name)
                self.assertEqual(answers[0][1].get("connection") == "close",
                                 closes, name)
                self.assertEqual(stack.lampsrv.requests[before:], requests,
                                 name)

    def test_a_full_tally_of_addresses_still_slows_and_logs(self):
        """1,100 addresses fail once each (the tally holds 1,024); a new
        address after them is still slowed, and the overflow is logged."""
        with h.Stack(fake=True, hub_args=["--token", "s3cret"]) as stack:
            port = stack.hub.http_port

            def guess_from(address):
                sock = connect_from(address, port)
                started = time.monotonic()
                try:
                    status, _, _ = raw_exchange(
                        sock, b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1"
                        b"\r\nAuthorization: Bearer guess\r\n\r\n")
                finally:
                    sock.close()
                return status, time.monotonic() - started
            addresses = ["127.1.%d.%d" % (i // 250, 1 + i % 250)
                         for i in range(1100)]
            with concurrent.futures.ThreadPoolExecutor(64) as pool:
                statuses = {status for status, _ in
                            pool.map(guess_from, addresses)}
            self.assertEqual(statuses, {401})
            times = [guess_from("127.2.0.1") for _ in range(6)]
            self.assertEqual({status for status, _ in times}, {401})
            self.assertTrue(all(t >= 0.95 for _, t in times[4:]), times)
            stack.hub.wait_for_log(b"the rest are counted together", 5)
            log = stack.hub.log()
            self.assertIn(b"a wrong or missing token from 127.1.0.1\n", log)
            self.assertEqual(log.count(b"the rest are counted together"), 1)
            # One line per address, never one per guess.
            self.assertLessEqual(log.count(b"a wrong or missing token"), 1025)


class Ipv6Hub(h.Hub):
    """lampsrv-hub listening on [::1] only."""

    def command(self):
        command = super().command()
        command[command.index("--http") + 1] = "[::1]:%d" % self.http_port
        return command

    def wait_for_http(self, timeout=20):
        def answers():
            if not self.running():
                raise AssertionError("lampsrv-hub ended:\n%s" %
                                     self.log().decode("latin-1"))
            try:
                socket.create_connection(("::1", self.http_port), 2).close()
                return True
            except OSError:
                return False
        h.wait_until(answers, timeout, 0.05)


class Ipv6Test(unittest.TestCase):
    """On an IPv6 listener a peer counts by its /64 (the loopback has ::1
    alone, whose /64 is ::/64): connections, streams and token failures."""

    def test_limits_count_the_peers_slash64(self):
        lampsrv = h.FakeLampsrv().start()
        hub = Ipv6Hub(lampsrv.port, args=["--token", "s3cret"])
        try:
            hub.start()
            port = hub.http_port
            auth = b"Authorization: Bearer s3cret\r\n"

            def connect():
                return socket.create_connection(("::1", port), 10)
            held = [connect() for _ in range(32)]
            extra = connect()
            self.assertTrue(closed_by_peer(extra, 5))
            extra.close()
            for sock in held:
                sock.close()
            held = []
            try:
                for _ in range(8):
                    sock = connect()
                    sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: [::1]"
                                 b"\r\n" + auth + b"\r\n")
                    self.assertTrue(sock.recv(65536).startswith(
                        b"HTTP/1.1 200"))
                    held.append(sock)
                sock = connect()
                status, _, body = raw_exchange(
                    sock, b"GET /api/events HTTP/1.1\r\nHost: [::1]\r\n" +
                    auth + b"\r\n")
                sock.close()
                self.assertEqual(status, 503)
                self.assertIn("from this address", json.loads(body)["error"])
            finally:
                for sock in held:
                    sock.close()
            sock = connect()
            status, _, _ = raw_exchange(
                sock, b"GET /api/pages HTTP/1.1\r\nHost: [::1]\r\n"
                b"Authorization: Bearer guess\r\n\r\n")
            sock.close()
            self.assertEqual(status, 401)
            hub.wait_for_log(b"a wrong or missing token from ::/64\n", 5)
        finally:
            hub.stop()
            lampsrv.stop()


class StreamCloseTest(unittest.TestCase):
    """A phone closing the page ends its event stream: nothing of it is
    logged, however often."""

    def test_closed_event_streams_log_nothing(self):
        with h.Stack(fake=True) as stack:
            port = stack.hub.http_port
            before = stack.hub.log()
            for _ in range(300):
                stream = EventStream(port)
                stream.event_named("pages")
                stream.close()
            # Every stream's place is free again: the closes were seen.
            def all_closed():
                streams = [EventStream(port) for _ in range(8)]
                for stream in streams:
                    stream.close()
                return all("200" in stream.status_line for stream in streams)
            h.wait_until(all_closed, timeout=10, interval=0.2)
            time.sleep(0.5)
            added = stack.hub.log()[len(before):]
            self.assertNotIn(b"Closing connection", added)
            self.assertNotIn(b"error", added.lower())
            self.assertLess(added.count(b"\n"), 5, added[:500])


class SlowLampsrvTest(unittest.TestCase, CommonHeaders):
    """A slow or vanished lampsrv: the queue limit, lampsrv down, and the
    event stream's lampsrv event."""

    def test_queue_full_answers_503_with_retry_after(self):
        with h.Stack(fake=True) as stack:
            port = stack.hub.http_port
            stack.lampsrv.delay = 0.4
            results = []

            def post(i):
                # From four addresses: one gets 32 connections at most.
                conn = http.client.HTTPConnection(
                    "127.0.0.1", port, timeout=30,
                    source_address=("127.0.0.%d" % (2 + i % 4), 0))
                try:
                    conn.request("POST", "/api/houses/A",
                                 body='{"command":"all_units_on"}',
                                 headers=JSON)
                    response = conn.getresponse()
                    data = response.read()
                    heads = {k.lower(): v for k, v in response.getheaders()}
                    results.append((response.status, heads, json.loads(data),
                                    data))
                finally:
                    conn.close()
            threads = [threading.Thread(target=post, args=(i,))
                       for i in range(80)]
            for thread in threads:
                thread.start()
            h.wait_until(lambda: any(r[0] == 503 for r in results), 10)
            stack.lampsrv.delay = 0
            for thread in threads:
                thread.join(30)
            statuses = sorted(r[0] for r in results)
            self.assertEqual(len(statuses), 80)
            full = [r for r in results if r[0] == 503]
            self.assertTrue(full)
            self.assertTrue(all(r[0] in (200, 503) for r in results))
            # One in flight, 64 waiting, the rest refused.
            self.assertGreaterEqual(statuses.count(200), 65)
            for _, heads, document, _ in full:
                self.assertTrue(heads.get("retry-after", "").isdigit())
                self.assertIn("error", document)
                self.assert_api_headers(heads, "queue full")

    def test_lampsrv_down_is_503_and_an_event(self):
        with h.Stack(fake=True) as stack:
            port = stack.hub.http_port
            stream = EventStream(port)
            self.assertEqual(stream.event_named("pages")["lampsrv"], "up")
            stack.lampsrv.stop()
            status, heads, document, _ = request(port, "POST", "/api/units/A1",
                                                 body={"on": True})
            self.assertEqual(status, 503)
            self.assertIn("lampsrv", document["error"])
            self.assertEqual(stream.event_named("lampsrv"),
                             {"lampsrv": "down", "transmitter": None,
                              "saving": None, "listing": None,
                              "receiver": False, "unheard": ""})
            status, heads, document, _ = request(port, "POST", "/api/units/A2",
                                                 body={"on": True})
            self.assertEqual(status, 503)
            self.assertIn("lampsrv", document["error"])
            self.assertEqual(request(port, "GET", "/api/pages")[2]["lampsrv"],
                             "down")
            stream.close()

    def test_post_waits_for_lampsrv_while_others_are_served(self):
        with h.Stack(fake=True) as stack:
            port = stack.hub.http_port
            stack.lampsrv.delay = 1.0
            results = []
            started = time.monotonic()
            thread = threading.Thread(target=lambda: results.append(request(
                port, "POST", "/api/units/A1", body={"on": True})))
            thread.start()
            h.wait_until(lambda: "A1ON" in stack.lampsrv.requests, 5)
            # The loop is not blocked by the command in flight.
            self.assertEqual(request(port, "GET", "/api/pages")[0], 200)
            self.assertFalse(results)
            thread.join(10)
            self.assertEqual(results[0][0], 200)
            self.assertGreaterEqual(time.monotonic() - started, 0.9)


class TransmitterTest(unittest.TestCase, CommonHeaders):
    """lampsrv answers, but its serial port does not open (its STATUS says
    FAIL): commands are 503 with lampsrv's own line, the unit keeps its
    state, and the pages and the event stream say why."""

    def test_a_failing_port_is_503_with_lampsrvs_line(self):
        line = "lampsrv: cannot open /dev/ttyUSB0: No such file or directory"
        with h.Stack(fake=True) as stack:
            stack.lampsrv.status = ("FAIL %s\n" % line).encode()
            port = stack.hub.http_port
            stream = EventStream(port)
            stream.event_named("pages")
            for unit in ("A1", "A2"):
                status, heads, document, raw = request(
                    port, "POST", "/api/units/" + unit, body={"on": True})
                self.assertEqual(status, 503, raw)
                self.assertEqual(document["error"], line)
                self.assert_api_headers(heads, unit)
            event = stream.event_named("lampsrv")
            self.assertEqual(event, {"lampsrv": "up", "transmitter": line,
                                     "saving": None, "listing": None,
                                     "receiver": False, "unheard": ""})
            _, _, pages, _ = request(port, "GET", "/api/pages")
            self.assertEqual((pages["lampsrv"], pages["transmitter"]),
                             ("up", line))
            units = {u["code"]: u for p in pages["pages"] for u in p["units"]}
            self.assertEqual((units["A1"]["on"], units["A2"]["on"]),
                             (None, None))
            stream.close()


class BusyLampsrvTest(unittest.TestCase):
    """lampsrv serves one client at a time: a command it has taken but not
    answered yet is pending (202), never "lampsrv down"; one it never
    answers leaves the unit unknown, with a note."""

    def test_a_command_behind_an_idle_client_is_pending_then_sent(self):
        with h.Stack(commport="pty",
                     hub_args=["--lampsrv-wait", "30"]) as stack:
            port = stack.hub.http_port
            stream = EventStream(port)
            stream.event_named("pages")
            # Another client connects to lampsrv and sends nothing: lampsrv
            # waits up to 60 s for it; this one goes away after 8 s.
            idle = socket.create_connection(("127.0.0.1", stack.lampsrv.port))
            closer = threading.Timer(8, idle.close)
            closer.start()
            try:
                status, _, document, raw = request(
                    port, "POST", "/api/units/A1", body={"on": True})
                self.assertEqual(status, 202, raw)
                self.assertEqual((document["code"], document["pending"]),
                                 ("A1", True))
                events = []

                def sent(data):
                    return data.get("code") == "A1" and \
                        data.get("pending") is False

                while True:
                    name, data = stream.next_event()
                    events.append((name, data))
                    if name == "unit" and sent(data):
                        break
                self.assertEqual((data["on"], data["note"]), (True, None))
                self.assertFalse([d for n, d in events if n == "lampsrv"],
                                 events)
                self.assertIn("A1ON", stack.lampsrv.requests())
                self.assertEqual(request(port, "GET", "/api/pages")[2]
                                 ["lampsrv"], "up")
            finally:
                closer.cancel()
                idle.close()
                stream.close()

    def test_a_reply_that_never_comes_leaves_the_unit_unknown(self):
        with h.Stack(fake=True, hub_args=["--lampsrv-wait", "10"]) as stack:
            port = stack.hub.http_port
            stream = EventStream(port)
            stream.event_named("pages")
            request(port, "POST", "/api/units/A2", body={"on": True})
            stack.lampsrv.silent = True
            status, _, document, raw = request(port, "POST", "/api/units/A2",
                                               body={"on": False})
            self.assertEqual(status, 202, raw)
            self.assertTrue(document["pending"])
            unknown = stream.event_named(
                "unit", lambda d: d["code"] == "A2" and d["note"])
            self.assertEqual((unknown["on"], unknown["pending"]),
                             (None, False))
            self.assertIn("may have gone out", unknown["note"])
            _, _, pages, _ = request(port, "GET", "/api/pages")
            units = {u["code"]: u for p in pages["pages"] for u in p["units"]}
            self.assertEqual(units["A2"], unknown)
            self.assertEqual(pages["lampsrv"], "up")
            stream.close()


def commands_in(requests):
    """The requests that put frames on the air: lampsrv's log also has the
    hub's LOADs, which may reach it a moment after a slice was begun."""
    return [r for r in requests if r != "LOAD"]


def frames_of(requests):
    """The frames lampsrv was asked to put on the air: a dim or bright
    count, one for any other command (LOAD puts none)."""
    frames = 0
    for text in requests:
        if text == "LOAD":
            continue
        counted = re.match(r"^[A-P](?:DIM|BRIGHT)(\d+)$", text)
        frames += int(counted.group(1)) if counted else 1
    return frames


def units_of(port):
    _, pages = h.get_json(port, "/api/pages")
    return {u["code"]: u for p in pages["pages"] for u in p["units"]}


SIXTEEN_LAMPS = (b"<House>\n  <page>Lamps\n" + b"".join(
    b'    <unit="A%d">Lamp_%d</unit>\n' % (i, i) for i in range(1, 17)) +
    b"  </page>\n</House>\n")


class BookingTest(unittest.TestCase):
    """The transmitter is booked at most 96 frames (about two minutes)
    ahead, each command counted from the state it will run from, and what
    lampsrv logs stays within that."""

    def test_what_is_booked_is_what_goes_out(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-")
        with open(os.path.join(state_dir, "state.json"), "w") as f:
            json.dump({"units": {"A%d" % i: {"on": True, "level": 1}
                                 for i in range(1, 17)},
                       "last_addressed": {}}, f)
        lampsrv = h.Lampsrv(house=SIXTEEN_LAMPS).start()
        hub = h.Hub(lampsrv.port, state_dir=state_dir)
        try:
            hub.start()
            port = hub.http_port
            h.wait_until(lambda: h.get_json(port, "/api/pages")[1]
                         ["lampsrv"] == "up")
            before = len(lampsrv.requests())
            # Another client holds lampsrv: what the hub takes waits.
            idle = socket.create_connection(("127.0.0.1", lampsrv.own_port))
            try:
                status, _, _, raw = request(port, "POST", "/api/houses/A",
                                            body={"command": "all_lights_on"})
                self.assertEqual(status, 202, raw)
                # Each is one ON from level 1, but an ON and 31 dim steps
                # after all lights on.
                levels = [request(port, "POST", "/api/units/A%d" % i,
                                  body={"level": 1}) for i in range(1, 17)]
                dim = request(port, "POST", "/api/houses/A",
                              body={"command": "dim", "steps": 32})
            finally:
                idle.close()
            h.wait_until(lambda: not any(
                u["pending"] for u in units_of(port).values()), 60)
            sent = commands_in(lampsrv.requests()[before:])
            self.assertEqual(sent, ["AALON", "A1ON", "ADIM31", "A2ON",
                                    "ADIM31"])
            self.assertLessEqual(frames_of(sent), 96)
            self.assertEqual([r[0] for r in levels], [202] * 2 + [503] * 14)
            for status, heads, document, raw in levels[2:] + [dim]:
                self.assertEqual(status, 503, raw)
                # Room for it once all-lights-on, on the air, has gone.
                self.assertEqual(heads.get("retry-after"), "2", raw)
                self.assertIn("try again in 2 s", document["error"])
            units = units_of(port)
            self.assertEqual([units["A%d" % i]["level"] for i in (1, 2, 3)],
                             [1, 1, 32])
        finally:
            hub.stop()
            lampsrv.stop()
            shutil.rmtree(state_dir, ignore_errors=True)


class LostEchoTest(unittest.TestCase):
    """lampsrv had the request and sent its frames, but the connection
    closed before its echo (lampsrv restarted mid-frame): the command may
    have gone out, which is no "not sent"; the unit's state is what the
    answered steps left, unknown beyond, with a note."""

    def test_a_request_whose_echo_is_lost_may_have_gone_out(self):
        lampsrv = h.Lampsrv().start()
        relay = h.Relay(lampsrv.port).start()
        hub = h.Hub(relay.port)
        try:
            hub.start()
            port = hub.http_port
            h.wait_until(lambda: h.get_json(port, "/api/pages")[1]
                         ["lampsrv"] == "up")
            relay.drop.append("ADIM22")
            status, _, document, raw = request(port, "POST", "/api/units/A1",
                                               body={"level": 10})
            self.assertEqual(status, 202, raw)
            self.assertEqual(relay.dropped, ["ADIM22"])
            self.assertEqual(lampsrv.requests()[-2:], ["A1ON", "ADIM22"])
            # A1ON was answered: on; the dim may have gone out.
            self.assertEqual((document["on"], document["level"],
                              document["pending"]), (True, None, False))
            self.assertIn("without answering ADIM22", document["note"])
            self.assertIn("may have gone out", document["note"])

            relay.drop.append("A2ON")
            status, _, document, raw = request(port, "POST", "/api/units/A2",
                                               body={"on": True})
            self.assertEqual(status, 202, raw)
            self.assertEqual((document["on"], document["level"]),
                             (None, None))
            self.assertIn("may have gone out", document["note"])
            self.assertEqual(units_of(port)["A2"], document)
            _, pages = h.get_json(port, "/api/pages")
            self.assertEqual(pages["lampsrv"], "up")
            # The next command to the unit ends the note.
            status, _, document, raw = request(port, "POST", "/api/units/A2",
                                               body={"on": True})
            self.assertEqual(status, 200, raw)
            self.assertEqual((document["on"], document["note"]), (True, None))
        finally:
            hub.stop()
            relay.stop()
            lampsrv.stop()


class RfRepeatTest(unittest.TestCase):
    """rf_repeat sends every on, off, all-on and all-off request N times;
    dim and bright steps go once."""

    def test_on_and_off_go_n_times_dims_once(self):
        config_dir = tempfile.mkdtemp(prefix="lampsrv-hub-config-")
        config = os.path.join(config_dir, "hub.toml")
        with open(config, "w") as f:
            f.write("rf_repeat = 2\n")
        try:
            with h.Stack(hub_args=["--config", config]) as stack:
                port = stack.hub.http_port
                cases = [
                    ("/api/units/A1", {"level": 20},
                     ["A1ON", "A1ON", "ADIM12"]),
                    ("/api/units/A1", {"on": False}, ["A1OFF", "A1OFF"]),
                    ("/api/houses/A", {"command": "all_lights_on"},
                     ["AALON", "AALON"]),
                    ("/api/houses/A", {"command": "bright", "steps": 3},
                     ["ABRIGHT3"]),
                    ("/api/houses/B", {"command": "all_units_off"},
                     ["BAUOFF", "BAUOFF"]),
                ]
                for path, body, expected in cases:
                    before = len(stack.lampsrv.requests())
                    status, _, _, raw = request(port, "POST", path, body=body)
                    self.assertEqual(status, 200, raw)
                    self.assertEqual(
                        commands_in(stack.lampsrv.requests()[before:]),
                        expected, body)
        finally:
            shutil.rmtree(config_dir, ignore_errors=True)
        helped = subprocess.run([h.HUB, "--help"], stdout=subprocess.PIPE,
                                check=False)
        self.assertIn(b"--rf-repeat", helped.stdout)
        refused = subprocess.run([h.HUB, "--rf-repeat", "4"],
                                 stderr=subprocess.PIPE, check=False)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(b"--rf-repeat: 4 is outside 1 to 3", refused.stderr)


def connect_from(address, port):
    sock = socket.socket()
    sock.settimeout(10)
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def closed_by_peer(sock, timeout):
    """Whether the hub closes `sock` within `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


class BoundsTest(unittest.TestCase):
    """Slow or many clients cannot take the hub: idle connections time out
    (event streams do not), connections per address and event streams are
    bounded."""

    def test_idle_connection_times_out_but_an_event_stream_does_not(self):
        with h.Stack(commport="pty") as stack:
            port = stack.hub.http_port
            stream = EventStream(port)
            stream.event_named("pages")
            stalled = socket.create_connection(("127.0.0.1", port))
            stalled.sendall(b"GET /api/pages HTTP/1.1\r\nHost: 127")
            self.assertTrue(closed_by_peer(stalled, 20))
            stalled.close()
            # The stream, as idle as the stalled request, still delivers.
            self.assertEqual(request(port, "POST", "/api/units/A3",
                                     body={"on": True})[0], 200)
            self.assertEqual(stream.event_named("unit")["code"], "A3")
            stream.close()

    def test_connections_and_event_streams_per_address_are_bounded(self):
        with h.Stack() as stack:
            port = stack.hub.http_port
            held = []
            try:
                # One address gets 32 connections; the next is closed, and
                # another address is still served.
                for _ in range(32):
                    held.append(connect_from("127.0.0.2", port))
                extra = connect_from("127.0.0.2", port)
                self.assertTrue(closed_by_peer(extra, 5))
                extra.close()
                self.assertEqual(request(port, "GET", "/api/pages")[0], 200)
                for sock in held:
                    sock.close()
                held = []
                # 8 event streams from one address; the next is 503 there,
                # and another address still gets one.
                for _ in range(8):
                    held.append(open_stream_from("127.0.0.3", port))
                status, document = stream_refusal_from("127.0.0.3", port)
                self.assertEqual(status, 503)
                self.assertIn("from this address", document["error"])
                # 64 in all from eight addresses; the next is 503 anywhere.
                for i in range(56):
                    held.append(open_stream_from("127.0.0.%d" % (4 + i % 7),
                                                 port))
                status, document = stream_refusal_from("127.0.0.20", port)
                self.assertEqual(status, 503)
                self.assertIn("event streams", document["error"])
                # Other requests are still served.
                self.assertEqual(request(port, "GET", "/api/pages")[0], 200)
            finally:
                for sock in held:
                    sock.close()
            # Closed streams free their places, at the latest when the
            # keep-alive comment (every 15 s) finds their clients gone.
            def stream_opens():
                stream = EventStream(port)
                stream.close()
                return "200" in stream.status_line
            h.wait_until(stream_opens, timeout=25, interval=0.5)


class FloodTest(unittest.TestCase):
    """A full connection table and listen queue recover as soon as the
    flood ends, and trickled requests cannot lock other clients out. Every
    flood is bounded in sockets and in time."""

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE,
                        (soft, hard))
        want = 12000 if hard == resource.RLIM_INFINITY else min(hard, 12000)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        self.fd_room = max(soft, want) - 200

    def test_a_full_table_and_backlog_recover_when_the_flood_ends(self):
        # No lampsrv at all: the hub's own timers then never run its web
        # server, as with lampsrv down.
        hub = h.Hub(h.free_port()).start()
        try:
            port = hub.http_port
            flood = []
            deadline = time.monotonic() + 4
            limit = min(6000, self.fd_room)
            # Twenty addresses: far more than the 256 connections the hub
            # takes, then the listen queue (4096 here), then still more.
            while time.monotonic() < deadline and len(flood) < limit:
                sock = socket.socket()
                sock.setblocking(False)
                sock.bind(("127.0.0.%d" % (2 + len(flood) % 20), 0))
                sock.connect_ex(("127.0.0.1", port))
                flood.append(sock)
            # Held open past the hub's timeouts (5 s for a request, 10 s
            # idle), so that the connections it took time out while the
            # listen queue is still full of the flood's.
            time.sleep(10)
            for sock in flood:
                sock.close()
            ended = time.monotonic()
            # A client that retries its connect every 100 ms, as the flood
            # may have left the listen queue full for a moment.
            served = None
            while served is None and time.monotonic() - ended < 5:
                try:
                    status, _, _ = h.http_request(port, "GET", "/api/pages",
                                                  timeout=0.1)
                    served = (status, time.monotonic() - ended)
                except OSError:
                    pass
            self.assertIsNotNone(served, "not served within 5 s of the "
                                 "flood of %d connects" % len(flood))
            print("\nflood of %d connects from 20 addresses: a GET served "
                  "%.3f s after it ended" % (len(flood), served[1]),
                  file=sys.stderr)
            self.assertEqual(served[0], 200)
            self.assertLess(served[1], 1.0)
        finally:
            hub.stop()

    def test_trickled_requests_lock_no_one_out(self):
        with h.Stack(fake=True) as stack:
            port = stack.hub.http_port
            # Four addresses open all they may (and more) and trickle a
            # header a byte at a time, never finishing it.
            trickling = []
            for i in range(4 * 80):
                try:
                    sock = connect_from("127.0.0.%d" % (2 + i % 4), port)
                    sock.setblocking(False)
                    trickling.append(sock)
                except OSError:
                    pass
            header = b"GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\nX: "
            worst = 0.0
            gets = 0
            started = time.monotonic()
            dropped_at = None
            sent = 0
            while time.monotonic() - started < 9:
                alive = 0
                for sock in trickling:
                    try:
                        sock.send(header[sent % len(header):][:1]
                                  if sent < len(header) else b"x")
                        alive += 1
                    except OSError:
                        pass
                sent += 1
                if dropped_at is None and alive == 0:
                    dropped_at = time.monotonic() - started
                before = time.monotonic()
                status, _, _ = h.http_request(port, "GET", "/api/pages",
                                              timeout=5)
                self.assertEqual(status, 200)
                worst = max(worst, time.monotonic() - before)
                gets += 1
                time.sleep(0.3)
            for sock in trickling:
                sock.close()
            print("\n%d trickling connections from 4 addresses: %d GETs from "
                  "another, the slowest %.3f s; the trickles dropped after "
                  "%s s" % (len(trickling), gets, worst,
                            "%.1f" % dropped_at if dropped_at else "never"),
                  file=sys.stderr)
            self.assertLess(worst, 1.0)
            # However steadily the bytes came, no header took more than
            # about 5 s.
            self.assertIsNotNone(dropped_at)
            self.assertLess(dropped_at, 7.5)
            stack.hub.wait_for_log("dropped a request that did not arrive "
                                   "in 5 s from 127.0.0.2")


def open_stream_from(address, port):
    """An event stream from `address`, once its first event is in."""
    sock = connect_from(address, port)
    sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"event: pages" not in data:
        piece = sock.recv(65536)
        if not piece:
            raise AssertionError("no event stream: %r" % data)
        data += piece
    assert data.startswith(b"HTTP/1.1 200"), data
    return sock


def raw_exchange(sock, data, timeout=10):
    """Sends `data` and reads until the hub closes or a whole answer with a
    Content-Length is in; returns (status, headers, body bytes)."""
    sock.settimeout(timeout)
    sock.sendall(data)
    received = b""
    while True:
        piece = next_piece(sock, received)
        if not piece:
            break
        received += piece
        if b"\r\n\r\n" in received:
            head, body = received.split(b"\r\n\r\n", 1)
            heads = parse_head(head)[1]
            if "content-length" in heads and \
                    len(body) >= int(heads["content-length"]):
                break
    head, _, body = received.partition(b"\r\n\r\n")
    status, heads = parse_head(head)
    return status, heads, body


def answers_on(sock, data, count, timeout=10):
    """Sends `data` and reads up to `count` whole answers (each with a
    Content-Length) until the hub closes; returns [(status, headers,
    body bytes)]. A socket.timeout propagates."""
    sock.settimeout(timeout)
    sock.sendall(data)
    received = b""
    answers = []
    while len(answers) < count:
        end = received.find(b"\r\n\r\n")
        if end >= 0:
            status, heads = parse_head(received[:end])
            length = int(heads.get("content-length", "0"))
            if len(received) >= end + 4 + length:
                answers.append((status, heads,
                                received[end + 4:end + 4 + length]))
                received = received[end + 4 + length:]
                continue
        piece = next_piece(sock, received)
        if not piece:
            break
        received += piece
    assert not received, "not an answer: %r" % received[:200]
    return answers


def next_piece(sock, received):
    """What the hub sends next (b"" once it has closed); never a reset."""
    try:
        return sock.recv(65536)
    except ConnectionResetError:
        raise AssertionError("reset; received %r" % received[:200])


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines and lines[0] else 0
    heads = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        heads[name.strip().lower()] = value.strip()
    return status, heads


def stream_refusal_from(address, port):
    sock = connect_from(address, port)
    try:
        status, _, body = raw_exchange(
            sock, b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    finally:
        sock.close()
    return status, json.loads(body)


# What Home Assistant's proxy forwards from a browser showing its own page at
# http://homeassistant.local:8123 (its Host, Origin and Sec-Fetch-* headers,
# with X-Ingress-Path and X-Forwarded-*).
INGRESS_HEADERS = {
    "Host": "homeassistant.local:8123",
    "X-Ingress-Path": "/api/hassio_ingress/Hx3k9",
    "X-Forwarded-For": "192.168.1.30, 172.30.32.1",
    "X-Forwarded-Host": "homeassistant.local:8123",
    "X-Forwarded-Proto": "http",
    "Sec-Fetch-Site": "same-origin",
}


def ingress_request(address, port, method, path, body=None, headers=None):
    """One request from `address` to the ingress port: (status, headers,
    decoded JSON or None, body)."""
    sock = connect_from(address, port)
    try:
        all_headers = dict(INGRESS_HEADERS, **(headers or {}))
        data = body.encode() if body is not None else b""
        if body is not None:
            all_headers["Content-Length"] = str(len(data))
            all_headers["Content-Type"] = "application/json"
        lines = ["%s %s HTTP/1.1" % (method, path)]
        lines += ["%s: %s" % item for item in all_headers.items()]
        lines += ["Connection: close"]
        status, heads, raw = raw_exchange(
            sock, ("\r\n".join(lines) + "\r\n\r\n").encode() + data)
    finally:
        sock.close()
    try:
        document = json.loads(raw)
    except ValueError:
        document = None
    return status, heads, document, raw


class IngressTest(unittest.TestCase):
    """Home Assistant's ingress listener: its one peer, no token, framed by
    Home Assistant's page only; the direct port unchanged."""

    def test_ingress_takes_its_peer_only_and_no_token(self):
        ingress_port = h.free_port()
        with h.Stack(commport="pty", hub_args=[
                "--token", "s3cret-token",
                "--ingress", "127.0.0.1:%d" % ingress_port,
                "--ingress-peer", "127.0.0.2"]) as stack:
            # Any other peer is refused at once, and logged.
            stranger = connect_from("127.0.0.1", ingress_port)
            self.assertTrue(closed_by_peer(stranger, 5))
            stranger.close()
            stack.hub.wait_for_log("refused an ingress connection from "
                                   "127.0.0.1")
            # The peer is served without a token, framed by its own origin.
            for method, path, body in (("GET", "/", None),
                                       ("GET", "/api/pages", None),
                                       ("POST", "/api/units/A1",
                                        '{"on":true}')):
                headers = {}
                if method == "POST":
                    headers["Origin"] = "http://homeassistant.local:8123"
                status, heads, document, raw = ingress_request(
                    "127.0.0.2", ingress_port, method, path, body, headers)
                what = "%s %s" % (method, path)
                self.assertEqual(status, 200, what + ": " + repr(raw[:200]))
                self.assertEqual(heads.get("x-frame-options"), "SAMEORIGIN",
                                 what)
                self.assertIn("frame-ancestors 'self'",
                              heads.get("content-security-policy"), what)
            self.assertEqual(stack.lampsrv.requests()[-1], "A1ON")
            # Every Home Assistant user comes through the one peer: the
            # streams of one address are not bounded there.
            streams = [open_stream_from("127.0.0.2", ingress_port)
                       for _ in range(10)]
            for sock in streams:
                sock.close()
            # Other sites' requests are still refused there.
            for headers in ({"Origin": "http://evil.example",
                             "Sec-Fetch-Site": "cross-site"},
                            {"Origin": "http://evil.example"},
                            {"Origin": "https://homeassistant.local:8123"}):
                status, _, document, _ = ingress_request(
                    "127.0.0.2", ingress_port, "POST", "/api/units/A2",
                    '{"on":true}', headers)
                self.assertEqual(status, 403, headers)
                self.assertIn("error", document)
            self.assertNotIn("A2ON", stack.lampsrv.requests())
            # The direct port still needs its token and is never framed.
            port = stack.hub.http_port
            status, heads, _, _ = request(port, "GET", "/api/pages")
            self.assertEqual(status, 401)
            self.assertEqual(heads.get("x-frame-options"), "DENY")
            status, heads, _, _ = request(
                port, "GET", "/api/pages",
                headers={"Authorization": "Bearer s3cret-token"})
            self.assertEqual(status, 200)
            self.assertEqual(heads.get("x-frame-options"), "DENY")
            self.assertIn("frame-ancestors 'none'",
                          heads.get("content-security-policy"))
            # Forwarded headers do not open the direct port.
            status, _, _, _ = request(port, "GET", "/api/pages",
                                      headers=INGRESS_HEADERS)
            self.assertEqual(status, 421)


if __name__ == "__main__":
    unittest.main()
