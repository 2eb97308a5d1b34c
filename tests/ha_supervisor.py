#!/usr/bin/env python3
"""A stand-in for Home Assistant's Supervisor, for the app's container
test. It runs in a container at the Supervisor's address (172.30.32.2) on
the test's own network and serves:

- port 80, the Supervisor's API: GET /services/mqtt with the app's bearer
  token answers {"result": "ok", "data": {...}} as the Supervisor does
  (the broker's host, port, ssl, username, password, protocol); any other
  token gets 401.
- port 8123, Home Assistant's side of ingress: GET / is a page that frames
  the app's remote under /api/hassio_ingress/TOKEN/, as Home Assistant's
  panel does, and every request under that prefix is passed to the app's
  ingress port from this address, as Home Assistant and the Supervisor
  pass it on: the prefix taken off, every header but the hop-by-hop ones
  kept, X-Ingress-Path, X-Hass-Source, X-Forwarded-For, X-Forwarded-Host
  and X-Forwarded-Proto added, the answer streamed back as it comes.

    python3 ha_supervisor.py --token TOKEN --mqtt JSON --app HOST:PORT
"""

import argparse
import http.client
import http.server
import json
import sys
import threading

HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate",
              "proxy-authorization", "te", "trailers", "transfer-encoding",
              "upgrade", "host", "content-length"}
PREFIX = "/api/hassio_ingress/QzVYpUoOmIwX-ingress-session"

args = None


def log(*parts):
    print("supervisor:", *parts, flush=True)


class Api(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *values):
        log("api", self.client_address[0], fmt % values)

    def do_GET(self):
        if self.headers.get("Authorization") != "Bearer " + args.token:
            self.answer(401, {"result": "error", "message": "Unauthorized"})
        elif self.path == "/services/mqtt":
            self.answer(200, {"result": "ok", "data": json.loads(args.mqtt)})
        else:
            self.answer(404, {"result": "error", "message": "Not found"})

    def answer(self, status, document):
        body = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


FRAME_PAGE = """<!doctype html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Home Assistant</title>
<style>body{margin:0} iframe{border:0;width:100vw;height:100vh}</style>
</head><body><iframe id="panel" src="%s/"></iframe></body></html>
""" % PREFIX


class Ingress(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *values):
        log("ingress", self.client_address[0], fmt % values)

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_PUT(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def route(self):
        if self.path in ("/", "/frame"):
            body = FRAME_PAGE.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/favicon.ico":
            self.send_response(204)
            self.end_headers()
        elif self.path == PREFIX or self.path.startswith(PREFIX + "/"):
            self.forward(self.path[len(PREFIX):] or "/")
        else:
            self.send_error(404)

    def forward(self, path):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {name: value for name, value in self.headers.items()
                   if name.lower() not in HOP_BY_HOP}
        client = self.client_address[0]
        forwarded = self.headers.get("X-Forwarded-For")
        headers["X-Forwarded-For"] = (forwarded + ", " if forwarded else "") + client
        headers["X-Forwarded-Host"] = self.headers.get("Host", "")
        headers["X-Forwarded-Proto"] = "http"
        headers["X-Ingress-Path"] = PREFIX
        headers["X-Hass-Source"] = "core.ingress"
        host, port = args.app.rsplit(":", 1)
        upstream = http.client.HTTPConnection(host, int(port), timeout=600)
        try:
            upstream.request(self.command, path, body=body, headers=headers)
            answer = upstream.getresponse()
        except OSError as error:
            upstream.close()
            self.send_error(502, "the app: %s" % error)
            return
        self.send_response(answer.status, answer.reason)
        for name, value in answer.getheaders():
            if name.lower() not in HOP_BY_HOP:
                self.send_header(name, value)
        # Streamed as it comes (the event stream never ends): the end of
        # the connection ends the body.
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            while True:
                piece = answer.read1(65536)
                if not piece:
                    break
                self.wfile.write(piece)
                self.wfile.flush()
        except OSError:
            pass
        finally:
            upstream.close()


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--token", required=True)
    parser.add_argument("--mqtt", required=True)
    parser.add_argument("--app", required=True)
    args = parser.parse_args()
    api = http.server.ThreadingHTTPServer(("0.0.0.0", 80), Api)
    ingress = http.server.ThreadingHTTPServer(("0.0.0.0", 8123), Ingress)
    ingress.daemon_threads = True
    threading.Thread(target=ingress.serve_forever, daemon=True).start()
    log("listening on 80 (API) and 8123 (ingress)")
    try:
        api.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
