#!/usr/bin/env python3
"""The web remote in a real browser (Debian's chromium through chromedriver)
against the real hub and a real lampsrv: the page as the hub serves it, a
tap on On reaching lampsrv (and the serial lines where the machine has
/dev/ttyS0), a level, a house Dim, the live update in a second browser, the
banners when lampsrv or the hub goes away, the access token, an empty
listing, and the layout on a phone in light and dark mode (screenshots kept
in the build tree).

    python3 hub/tests/web_test.py --hub build/hub/lampsrv-hub \
        --lampsrv build/lampsrv [--shots DIR] [unittest options]
"""

import argparse
import base64
import http.client
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import hub_harness as h  # noqa: E402
import lampsrv_harness as lines  # noqa: E402

_parser = argparse.ArgumentParser(add_help=False)
_parser.add_argument("--shots", default=None)
_args, _rest = _parser.parse_known_args()
sys.argv[1:] = _rest
h.configure_from_command_line()
SHOTS = _args.shots

WEB = os.path.join(HERE, "..", "http", "web")

from phone_browser import (BROWSER_THERE, HAVE_SELENIUM,  # noqa: E402
                           PhoneBrowser, require_browser_in_ci)
if HAVE_SELENIUM:
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
require_browser_in_ci("web_test")
needs_browser = unittest.skipUnless(
    BROWSER_THERE, "chromium, chromium-driver or python3-selenium missing")

DIM_STEPS = 32
# CM17A command words (house bits | unit or function bits) of the frames
# these tests cause.
WORDS = {"A1ON": 0x6000, "A2ON": 0x6010, "ADIM": 0x60B8}


def frame(name):
    return lines.HEADER + format(WORDS[name], "016b") + lines.FOOTER


def house_a_frames(watcher):
    """The whole frames for house A that the lines carried. Other programs
    on this machine may drive /dev/ttyS0 for other houses at the same time
    (lampsrv locks the port for each frame, so frames interleave but do not
    mix); a piece of theirs cut at either end of the watch is no frame."""
    house_a = lines.HEADER + "0110"
    return [f for f in watcher.frames()
            if len(f) == 40 and f.startswith(house_a)]


def serial_commport():
    """COM port 1 where /dev/ttyS0 is there and nobody holds it now; else
    0, and only lampsrv's console tells what went out."""
    if lines.serial_port_present() and lines.port_free_for_another_program():
        return "1"
    return "0"


def lampsrv_stack(**kwargs):
    """A hub beside a lampsrv whose transmitter works: the real lampsrv on
    /dev/ttyS0 where the machine has it and nobody holds it now, else the
    stand-in. (On COM port 0, which names no port, lampsrv sends nothing
    and the hub refuses every command, as it should.)"""
    if serial_commport() == "1":
        return h.Stack(commport="1", **kwargs)
    return h.Stack(fake=True, **kwargs)


def on_the_lines(stack):
    return isinstance(stack.lampsrv, h.Lampsrv) and stack.lampsrv.commport == "1"


def sent(lampsrv):
    """The commands lampsrv (or its stand-in) was asked for, oldest first:
    no LOAD, no STATUS."""
    texts = (lampsrv.requests() if callable(lampsrv.requests)
             else list(lampsrv.requests))
    return [t for t in texts if not t.startswith("LOA") and t != "STATUS"]


class NoWatcher:
    """Stands in for the line watcher where lampsrv drives no port."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class Browser(PhoneBrowser):
    """The remote in a phone's browser, with what the tests read of it."""

    def open(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.driver.get(self.base + "/")
        return self

    def open_url(self, url):
        self.base = url.rstrip("/")
        self.driver.get(url)
        return self

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, predicate, timeout=20, what="condition"):
        return self.until(predicate, timeout, lambda: (
            "browser: no %s after %s s; status %r, banner %r"
            % (what, timeout, self.status(), self.banner())))

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def house(self, letter):
        return self.find('.tile[data-house="%s"]' % letter)

    def status(self):
        return self.js("return document.getElementById('status')"
                       ".textContent")

    def banner(self):
        return self.js("const b = document.getElementById('banner');"
                       "return b.hidden ? '' : b.textContent")

    def wait_for_tiles(self, timeout=20):
        self.wait(lambda: self.finds(".tile[data-code]"), timeout, "tiles")

    def ready(self):
        """Tiles shown and commands enabled (the event stream is open)."""
        self.wait_for_tiles()
        self.wait(lambda: not self.find(".on-button").get_attribute(
            "disabled"), 20, "enabled buttons")
        return self

    def record(self, element):
        """From now on, notes every aria-busy value of `element` and every
        text of the status region."""
        self.js("""
            const el = arguments[0], status = document.getElementById('status');
            (window.recorders || []).forEach(r => r.disconnect());
            window.seen = {busy: [], status: []};
            const busy = new MutationObserver(
                () => seen.busy.push(el.getAttribute('aria-busy')));
            busy.observe(el, {attributes: true, attributeFilter: ['aria-busy']});
            const said = new MutationObserver(
                () => seen.status.push(status.textContent));
            said.observe(status, {childList: true, characterData: true,
                                  subtree: true});
            window.recorders = [busy, said];
        """, element)

    def seen(self):
        return self.js("return window.seen")

    def wait_status(self, text, timeout=60):
        self.wait(lambda: self.status() == text, timeout, repr(text))

    def severe_log(self):
        return [entry["message"] for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE"]

    def dark(self, on):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme",
                          "value": "dark" if on else "light"}]})

    def screenshot(self, path):
        """The whole page, not just the viewport."""
        height = self.js("return document.documentElement.scrollHeight")
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": self.width, "height": height,
                     "scale": 1}})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


class PrefixProxy:
    """A reverse proxy that serves the hub under a path prefix, as one in
    front of it on a home server would: /some/prefix/X is forwarded to the
    hub as /X with the client's own Host header, the reply passed back as it
    comes (the event stream unbuffered); every other path is 404. Notes
    each path it was asked for in `.paths`. `.fail` maps a path under the
    prefix (e.g. "api/units/A2") to a status to answer in the hub's place
    (with a JSON error), or to "drop" to close the connection unanswered."""

    PREFIX = "/some/prefix/"
    HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection",
           "upgrade", "te", "trailer"}

    def __init__(self, hub_port):
        self.hub_port = hub_port
        self.paths = []
        self.fail = {}
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def forward(self):
                proxy.paths.append(self.path)
                if not self.path.startswith(proxy.PREFIX):
                    self.send_error(404)
                    return
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                fault = proxy.fail.get(self.path[len(proxy.PREFIX):])
                if fault == "drop":
                    self.close_connection = True
                    return
                if fault:
                    text = b'{"error":"refused by the test"}'
                    self.send_response(fault)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(text)))
                    self.end_headers()
                    self.wfile.write(text)
                    return
                headers = {name: value for name, value in self.headers.items()
                           if name.lower() not in proxy.HOP}
                upstream = http.client.HTTPConnection(
                    "127.0.0.1", proxy.hub_port, timeout=60)
                try:
                    upstream.request(self.command,
                                     "/" + self.path[len(proxy.PREFIX):],
                                     body=body, headers=headers)
                    reply = upstream.getresponse()
                    self.send_response_only(reply.status, reply.reason)
                    for name, value in reply.getheaders():
                        if name.lower() not in proxy.HOP:
                            self.send_header(name, value)
                    self.send_header("Connection", "close")
                    self.end_headers()
                    while True:
                        data = reply.read1(65536)
                        if not data:
                            break
                        self.wfile.write(data)
                        self.wfile.flush()
                except (OSError, http.client.HTTPException):
                    pass  # either side went away
                finally:
                    upstream.close()

            do_GET = do_POST = do_HEAD = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever,
                         daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False

    def url(self):
        return "http://127.0.0.1:%d%s" % (self.port, self.PREFIX)


class WebTest(unittest.TestCase):
    def browser(self, width=390, height=844):
        browser = Browser(width, height)
        self.addCleanup(browser.quit)
        return browser


@needs_browser
@lines.holds_serial_port
class OnePhoneAndAnother(WebTest):
    """Two phones on one hub, lampsrv on /dev/ttyS0 where it is free."""

    @classmethod
    def setUpClass(cls):
        cls.stack = lampsrv_stack(hub_args=["--appliances", "A3,B2"])
        cls.commport = "1" if on_the_lines(cls.stack) else None
        print("\n%s" % ("lampsrv on /dev/ttyS0, frames decoded from the lines"
                        if cls.commport else "the lampsrv stand-in"),
              file=sys.stderr)
        cls.stack.__enter__()
        try:
            cls.phone = Browser().open(cls.stack.hub.http_port)
            cls.other = Browser().open(cls.stack.hub.http_port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for name in ("phone", "other"):
            if hasattr(cls, name):
                getattr(cls, name).quit()
        cls.stack.__exit__(None, None, None)

    def setUp(self):
        self.phone.ready()
        self.other.ready()
        self.lampsrv = self.stack.lampsrv
        self.sent_before = len(sent(self.lampsrv))

    def watcher(self):
        return lines.LineWatcher() if self.commport == "1" else NoWatcher()

    def requests_since(self):
        return sent(self.lampsrv)[self.sent_before:]

    def test_page_and_assets_come_from_the_hub_alone(self):
        for name in sorted(os.listdir(WEB)):
            if name in ("CMakeLists.txt", "embed_assets.cmake"):
                continue
            with self.subTest(name):
                status, headers, body = h.http_request(
                    self.stack.hub.http_port, "GET", "/" + name)
                with open(os.path.join(WEB, name), "rb") as f:
                    self.assertEqual((status, body), (200, f.read()))
                self.assertIn("default-src 'self'",
                              headers["content-security-policy"])
        _, headers, body = h.http_request(self.stack.hub.http_port, "GET", "/")
        with open(os.path.join(WEB, "index.html"), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertTrue(headers["content-type"].startswith("text/html"))
        # Everything the page loaded came from the hub, and the policy
        # refused nothing (an inline style or script would show here).
        loaded = self.phone.js("return performance.getEntriesByType("
                               "'resource').map(e => e.name)")
        self.assertTrue(loaded)
        for url in loaded:
            self.assertTrue(url.startswith(self.phone.base + "/"), url)
        self.assertEqual(self.phone.severe_log(), [])
        self.assertEqual(self.phone.js(
            "const m = document.querySelector('link[rel=manifest]');"
            "return m && m.href"), self.phone.base + "/manifest.webmanifest")

    def test_sections_and_tiles_follow_the_listing(self):
        titles = [e.text for e in self.phone.finds(".page h2")]
        self.assertEqual(titles, ["Living room", "Kitchen", "Outside",
                                  "Houses"])
        tiles = [(t.get_attribute("data-code"),
                  t.find_element(By.CSS_SELECTOR, ".label").text,
                  bool(t.find_elements(By.CSS_SELECTOR, "input[type=range]")))
                 for t in self.phone.finds(".tile[data-code]")]
        self.assertEqual(tiles, [
            ("A1", "Floor lamp", True), ("A2", "Reading lamp", True),
            ("A3", "TV", False), ("B1", "Ceiling light", True),
            ("B2", "Coffee maker", False), ("C1", "Porch light", True),
            ("C2", "Garden lights", True)])
        self.assertEqual([t.get_attribute("data-house")
                          for t in self.phone.finds(".tile[data-house]")],
                         ["A", "B", "C"])
        self.assertEqual(self.phone.banner(), "")

    def test_on_reaches_lampsrv_and_the_other_phone(self):
        on = self.phone.tile("A1").find_element(By.CSS_SELECTOR, ".on-button")
        self.phone.record(on)
        with self.watcher() as watcher:
            on.click()
            self.phone.wait_status("Floor lamp: sent On")
        seen = self.phone.seen()
        self.assertEqual(seen["busy"], ["true", "false"])
        self.assertEqual(seen["status"], ["Floor lamp: sending On…",
                                          "Floor lamp: sent On"])
        self.assertEqual(self.requests_since(), ["A1ON"])
        if self.commport:
            self.assertEqual(house_a_frames(watcher), [frame("A1ON")])
        self.assertEqual(self.phone.state_of("A1"),
                         "sent On, level %d" % DIM_STEPS)
        self.assertEqual(on.get_attribute("aria-pressed"), "true")
        # The other phone hears it from the event stream.
        self.other.wait(lambda: self.other.state_of("A1") ==
                        "sent On, level %d" % DIM_STEPS, 10, "A1 on elsewhere")
        self.assertIn("is-on", self.other.tile("A1").get_attribute("class"))
        self.assertEqual(self.other.status(), "")

    def test_a_level_dragged_on_the_slider(self):
        slider = self.phone.tile("A2").find_element(By.CSS_SELECTOR,
                                                    "input[type=range]")
        # A tap near the top end: a level a few steps below full, sent once
        # when the finger lifts.
        offset = int(slider.size["width"] * 0.4)
        with self.watcher() as watcher:
            ActionChains(self.phone.driver).move_to_element_with_offset(
                slider, offset, 0).click().perform()
            level = int(slider.get_attribute("value"))
            self.phone.wait_status("Reading lamp: sent level %d" % level)
        self.assertTrue(16 < level < DIM_STEPS, level)
        # A unit of unknown state goes on first (full), then dims the rest.
        dims = DIM_STEPS - level
        self.assertEqual(self.requests_since(), ["A2ON", "ADIM%d" % dims])
        if self.commport:
            self.assertEqual(house_a_frames(watcher),
                             [frame("A2ON")] + [frame("ADIM")] * dims)
        expected = "sent On, level %d" % level
        self.assertEqual(self.phone.state_of("A2"), expected)
        self.other.wait(lambda: self.other.state_of("A2") == expected, 10,
                        "A2's level elsewhere")

    def test_house_dim_by_the_chosen_steps(self):
        house = self.phone.house("A")
        menu = Select(house.find_element(By.CSS_SELECTOR, "select"))
        self.assertEqual([o.text for o in menu.options],
                         ["1", "2", "4", "8", "16", "32"])
        self.assertEqual(menu.first_selected_option.text, "4")
        menu.select_by_value("2")
        dim = house.find_element(By.CSS_SELECTOR, ".dim-button")
        self.phone.record(dim)
        with self.watcher() as watcher:
            dim.click()
            self.phone.wait_status("House A: sent Dim 2 steps")
        self.assertEqual(self.phone.seen()["busy"], ["true", "false"])
        self.assertEqual(self.requests_since(), ["ADIM2"])
        if self.commport:
            self.assertEqual(house_a_frames(watcher), [frame("ADIM")] * 2)


@needs_browser
@lines.holds_serial_port
class UnderAPathPrefix(WebTest):
    """The same page behind a reverse proxy that puts it under a path."""

    def test_pages_commands_and_live_updates(self):
        with lampsrv_stack() as stack, \
                PrefixProxy(stack.hub.http_port) as proxy:
            phone = self.browser().open_url(proxy.url()).ready()
            self.assertEqual(phone.banner(), "")
            self.assertEqual(len(phone.finds(".tile[data-code]")), 7)
            on = phone.tile("A1").find_element(By.CSS_SELECTOR, ".on-button")
            on.click()
            phone.wait_status("Floor lamp: sent On")
            self.assertEqual(sent(stack.lampsrv)[-1], "A1ON")
            # A command from elsewhere arrives through the event stream.
            status, _ = h.post_json(stack.hub.http_port, "/api/units/C1",
                                    {"on": True})
            self.assertEqual(status, 200)
            phone.wait(lambda: phone.state_of("C1") == "sent On, level %d"
                       % DIM_STEPS, 10, "C1 on from the event stream")
            # The page, its assets, the manifest and what it names: all
            # asked for under the prefix, none refused.
            manifest = phone.js("return document.querySelector("
                                "'link[rel=manifest]').href")
            self.assertEqual(manifest, proxy.url() + "manifest.webmanifest")
            named = phone.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const href = document.querySelector('link[rel=manifest]').href;
                fetch(href).then(r => r.json()).then(m => done(
                    [m.start_url, m.scope].concat(m.icons.map(i => i.src))
                      .map(u => new URL(u, href).href)));""")
            self.assertEqual(named[:2], [proxy.url(), proxy.url()])
            for url in named[2:]:
                status, _, _ = h.http_request(
                    proxy.port, "GET", url[len("http://127.0.0.1:%d"
                                               % proxy.port):])
                self.assertEqual(status, 200, url)
            outside = [p for p in proxy.paths
                       if not p.startswith(PrefixProxy.PREFIX)]
            self.assertEqual(outside, [])
            for name in ("app.js", "style.css", "api/pages", "api/events",
                         "api/units/A1"):
                self.assertIn(PrefixProxy.PREFIX + name, proxy.paths)
            self.assertEqual(phone.severe_log(), [])


class StreamHog:
    """Holds event streams of the hub open from loopback addresses other
    than 127.0.0.1 (where the browser is), one address after another as the
    hub stops taking more from one, until the hub refuses a stream from
    127.0.0.1 too. Bounded in addresses and streams."""

    def __init__(self, port):
        self.port = port
        self.held = []

    def open(self, source):
        sock = socket.socket()
        sock.settimeout(5)
        try:
            sock.bind((source, 0))
            sock.connect(("127.0.0.1", self.port))
            sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                         b"Accept: text/event-stream\r\n\r\n" % self.port)
            head = b""
            while b"\r\n" not in head:
                data = sock.recv(4096)
                if not data:
                    break
                head += data
        except OSError:
            head = b""
        status = int(head.split()[1]) if head.startswith(b"HTTP/") else None
        if status == 200:
            self.held.append(sock)
        else:
            sock.close()
        return status

    def __enter__(self):
        for n in range(2, 66):
            for _ in range(160):
                if self.open("127.0.0.%d" % n) != 200 or len(self.held) > 400:
                    break
            if self.open("127.0.0.1") == 503:
                return self
        raise AssertionError("the hub still takes streams from 127.0.0.1 "
                             "with %d open" % len(self.held))

    def __exit__(self, *exc):
        for sock in self.held:
            sock.close()
        self.held = []
        return False


@needs_browser
@lines.holds_serial_port
class DimSteps(WebTest):
    def test_the_steps_menu_follows_the_hub(self):
        for steps, choices in ((8, ["1", "2", "4", "8"]),
                               (12, ["1", "2", "4", "8", "12"])):
            with self.subTest(steps=steps), lampsrv_stack(
                    hub_args=["--dim-steps", str(steps)]) as stack:
                phone = self.browser().open(stack.hub.http_port).ready()
                house = phone.house("A")
                menu = Select(house.find_element(By.CSS_SELECTOR, "select"))
                self.assertEqual([o.text for o in menu.options], choices)
                self.assertEqual(menu.first_selected_option.text, "4")
                self.assertEqual(phone.tile("A1").find_element(
                    By.CSS_SELECTOR, "input[type=range]").get_attribute("max"),
                    str(steps))
                menu.select_by_value(str(steps))
                house.find_element(By.CSS_SELECTOR, ".dim-button").click()
                phone.wait_status("House A: sent Dim %d steps" % steps)
                self.assertEqual(sent(stack.lampsrv)[-1],
                                 "ADIM%d" % steps)


@needs_browser
@lines.holds_serial_port
class FailedCommands(WebTest):
    """A command that fails, whatever the way, leaves the tile showing what
    the hub assumes: the slider goes back."""

    def slide(self, phone, code):
        phone.js("document.getElementById('status').textContent = ''")
        slider = phone.tile(code).find_element(By.CSS_SELECTOR,
                                               "input[type=range]")
        ActionChains(phone.driver).move_to_element_with_offset(
            slider, int(slider.size["width"] * 0.4), 0).click().perform()
        return slider

    def check_back(self, phone, slider, level):
        phone.wait(lambda: " not sent: " in phone.status(), 30, "not sent")
        # The level asked for was another; the slider shows the old one.
        self.assertRegex(phone.status(), r"^Reading lamp: level \d+ not sent: ")
        self.assertNotEqual(phone.status().split()[3], str(level))
        self.assertEqual(slider.get_attribute("value"), str(level))
        self.assertEqual(phone.tile("A2").find_element(
            By.CSS_SELECTOR, ".level-text").text, str(level))
        self.assertEqual(phone.state_of("A2"), "sent On, level %d" % level)
        self.assertNotEqual(slider.get_attribute("aria-busy"), "true")

    def test_the_slider_goes_back(self):
        with lampsrv_stack() as stack, \
                PrefixProxy(stack.hub.http_port) as proxy:
            self.assertEqual(h.post_json(stack.hub.http_port, "/api/units/A2",
                                         {"on": True})[0], 200)
            phone = self.browser().open_url(proxy.url()).ready()
            before = len(sent(stack.lampsrv))
            for fault in (400, 404, 503, 504, "drop"):
                with self.subTest(fault=fault):
                    proxy.fail = {"api/units/A2": fault}
                    slider = self.slide(phone, "A2")
                    self.check_back(phone, slider, DIM_STEPS)
                    phone.ready()
            proxy.fail = {}
            self.assertEqual(sent(stack.lampsrv)[before:], [])
            # The hub's own refusal: lampsrv gone.
            stack.lampsrv.stop()
            slider = self.slide(phone, "A2")
            self.check_back(phone, slider, DIM_STEPS)
            phone.wait(lambda: "cannot reach lampsrv" in phone.banner(), 30,
                       "lampsrv banner")


@needs_browser
@lines.holds_serial_port
class NoEventStream(WebTest):
    """The hub has no event stream left for this phone: the remote works on
    from the API, refreshed now and then, and says that live updates are
    paused, never that the hub is away."""

    def test_commands_and_refreshes_without_a_stream(self):
        with lampsrv_stack() as stack, StreamHog(stack.hub.http_port) as hog:
            phone = self.browser().open(stack.hub.http_port).ready()
            phone.wait(lambda: phone.find("#live").is_displayed(), 20,
                       "the paused line")
            self.assertIn("Live updates are paused",
                          phone.find("#live").text)
            self.assertEqual(phone.banner(), "")
            phone.tile("B1").find_element(By.CSS_SELECTOR,
                                          ".on-button").click()
            phone.wait_status("Ceiling light: sent On")
            self.assertEqual(sent(stack.lampsrv)[-1], "B1ON")
            # A change made elsewhere shows with the next refresh.
            h.post_json(stack.hub.http_port, "/api/units/C1", {"on": True})
            phone.wait(lambda: phone.state_of("C1").startswith("sent On"),
                       25, "C1 on after a refresh")
            self.assertEqual(phone.banner(), "")
            hog.__exit__(None, None, None)
            # Streams free again: the page takes one and goes live.
            phone.wait(lambda: not phone.find("#live").is_displayed(), 40,
                       "live again")
            h.post_json(stack.hub.http_port, "/api/units/C1", {"on": False})
            phone.wait(lambda: phone.state_of("C1") == "sent Off", 5,
                       "C1 off from the stream")


class HubOnSmallDisk(h.Hub):
    """The hub in a mount namespace of its own with its state directory on
    a tmpfs of 256 KiB, which the test can fill (through /proc/PID/root) to
    see what the hub does with a state it cannot save."""

    def command(self):
        return ["unshare", "-m", "sh", "-c",
                'mount -t tmpfs -o size=256k tmpfs "$0" && exec "$@"',
                self.state_dir] + super().command()

    def filler(self):
        return "/proc/%d/root%s/filler" % (self.process.pid, self.state_dir)

    def fill(self):
        fd = os.open(self.filler(), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for _ in range(1024):  # more than the tmpfs holds
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass  # full
        finally:
            os.close(fd)

    def free(self):
        os.remove(self.filler())


def can_mount_namespaces():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(
        ["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /mnt"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@needs_browser
@lines.holds_serial_port
class WhatLampsrvAndTheHubReport(WebTest):
    """lampsrv busy with another client, a reply that never comes, a
    transmitter whose port does not open, a state that cannot be saved:
    the tile or a banner says each in words."""

    def test_a_command_waiting_at_a_busy_lampsrv(self):
        with h.Stack(fake=True) as stack:
            phone = self.browser().open(stack.hub.http_port).ready()
            on = phone.tile("A1").find_element(By.CSS_SELECTOR, ".on-button")
            phone.record(on)
            # lampsrv serving another client: the reply comes after the
            # hub's usual wait but well within its longest.
            stack.lampsrv.delay = 12
            on.click()
            phone.wait(lambda: phone.state_of("A1") == "waiting for lampsrv",
                       15, "waiting for lampsrv")
            self.assertEqual(phone.status(),
                             "Floor lamp: On waiting for lampsrv…")
            self.assertIn("is-pending", phone.tile("A1").get_attribute("class"))
            self.assertEqual(phone.banner(), "")
            self.assertFalse(on.get_attribute("disabled"))
            stack.lampsrv.delay = 0
            phone.wait(lambda: phone.state_of("A1") == "sent On, level %d"
                       % DIM_STEPS, 20, "sent On")
            self.assertEqual(phone.status(), "Floor lamp: sent On")
            self.assertNotIn("is-pending",
                             phone.tile("A1").get_attribute("class"))
            self.assertEqual(phone.seen()["status"][-2:], [
                "Floor lamp: On waiting for lampsrv…", "Floor lamp: sent On"])

    def test_a_reply_that_never_comes(self):
        with h.Stack(fake=True, hub_args=["--lampsrv-wait", "10"]) as stack:
            phone = self.browser().open(stack.hub.http_port).ready()
            stack.lampsrv.delay = 25
            phone.tile("A2").find_element(By.CSS_SELECTOR,
                                          ".on-button").click()
            phone.wait(lambda: phone.state_of("A2") == "waiting for lampsrv",
                       15, "waiting for lampsrv")
            phone.wait(lambda: "did not answer" in phone.state_of("A2"), 20,
                       "the unknown outcome")
            note = phone.state_of("A2")
            self.assertRegex(note, r"^lampsrv did not answer within \d+ s: "
                             r"the command may have gone out, so the state "
                             r"is not known$")
            self.assertIn("has-note", phone.tile("A2").get_attribute("class"))
            self.assertTrue(phone.status().startswith("Reading lamp: On: "
                                                      "lampsrv did not answer"))
            # The same words after a reload, from the pages document.
            phone.driver.refresh()
            phone.ready()
            self.assertEqual(phone.state_of("A2"), note)
            # The next command that goes through clears it.
            stack.lampsrv.delay = 0
            time.sleep(25)  # the stand-in finishes the request it holds
            phone.tile("A2").find_element(By.CSS_SELECTOR,
                                          ".off-button").click()
            phone.wait(lambda: phone.state_of("A2") == "sent Off", 20,
                       "sent Off")

    def test_a_transmitter_whose_port_does_not_open(self):
        # COM port 9 is /dev/ttyS8, which this machine does not have.
        with h.Stack(commport="9") as stack:
            phone = self.browser().open(stack.hub.http_port).ready()
            on = phone.tile("A1").find_element(By.CSS_SELECTOR, ".on-button")
            on.click()
            phone.wait(lambda: "transmitter" in phone.banner(), 30,
                       "transmitter banner")
            line = "lampsrv: cannot open /dev/ttyS8: No such file or directory"
            self.assertIn(line, phone.banner())
            self.assertEqual(phone.status(), "Floor lamp: On not sent: " + line)
            self.assertEqual(phone.state_of("A1"), "not sent yet")
            # The buttons stay: lampsrv tries its port for each command, and
            # the hub says why it refuses one.
            self.assertFalse(on.get_attribute("disabled"))
            phone.tile("B1").find_element(By.CSS_SELECTOR,
                                          ".off-button").click()
            phone.wait_status("Ceiling light: Off not sent: " + line, 30)
            # A page opened now learns it from the pages document.
            other = self.browser().open(stack.hub.http_port).ready()
            other.wait(lambda: line in other.banner(), 10, "banner")

    def test_a_listing_without_units_keeps_the_tiles_with_a_warning(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        self.addCleanup(shutil.rmtree, state_dir, True)
        with h.Stack(fake=True, state_dir=state_dir) as stack:
            h.wait_until(lambda: os.path.exists(
                os.path.join(state_dir, "listing.txt")))
            stack.hub.stop()
            # lampsrv restarted with a house file over its limit.
            stack.lampsrv.listing = b""
            stack.hub = h.Hub(stack.lampsrv.port, state_dir=state_dir).start()
            phone = self.browser().open(stack.hub.http_port).ready()
            phone.wait(lambda: phone.find("#listing-warning").is_displayed(),
                       20, "the warning")
            warning = phone.find("#listing-warning").text
            self.assertIn("lampsrv's listing is empty", warning)
            self.assertIn("The units shown are the ones it listed last.",
                          warning)
            self.assertEqual(phone.banner(), "")
            phone.tile("A1").find_element(By.CSS_SELECTOR,
                                          ".on-button").click()
            phone.wait_status("Floor lamp: sent On")
            stack.lampsrv.listing = h.EXAMPLE_LISTING
            # The hub asks again 3 s after the empty listing, then every
            # 60 s: a slow browser start may have let the first go by.
            phone.wait(lambda: not phone.find("#listing-warning")
                       .is_displayed(), 80, "the warning gone")

    @unittest.skipUnless(can_mount_namespaces(),
                         "needs root and mount namespaces (unshare)")
    def test_a_state_that_cannot_be_saved(self):
        with lampsrv_stack() as stack:
            hub = stack.hub
            hub.stop()
            stack.hub = HubOnSmallDisk(stack.lampsrv.port).start()
            phone = self.browser().open(stack.hub.http_port).ready()
            self.assertFalse(phone.find("#warning").is_displayed())
            stack.hub.fill()
            phone.tile("A1").find_element(By.CSS_SELECTOR,
                                          ".on-button").click()
            phone.wait_status("Floor lamp: sent On")
            phone.wait(lambda: phone.find("#warning").is_displayed(), 20,
                       "the warning")
            warning = phone.find("#warning").text
            self.assertIn("No space left on device", warning)
            self.assertIn("cannot save", warning)
            self.assertEqual(phone.banner(), "")
            stack.hub.free()
            phone.wait(lambda: not phone.find("#warning").is_displayed(), 30,
                       "the warning gone")


@needs_browser
@lines.holds_serial_port
class WhenThingsGoAway(WebTest):
    def test_lampsrv_stopped_then_back(self):
        with h.Stack() as stack:
            phone = self.browser().open(stack.hub.http_port).ready()
            self.assertEqual(phone.banner(), "")
            port = stack.lampsrv.port
            stack.lampsrv.stop()
            phone.house("A").find_element(By.CSS_SELECTOR,
                                          ".dim-button").click()
            phone.wait(lambda: "cannot reach lampsrv" in phone.banner(), 30,
                       "lampsrv banner")
            self.assertRegex(phone.status(), "^House A: Dim 4 steps not sent: ")
            buttons = phone.finds("button:not([type=submit])")
            self.assertTrue(buttons)
            for button in buttons:
                self.assertTrue(button.get_attribute("disabled"), button.text)
            stack.lampsrv = h.Lampsrv(port=port).start()
            phone.wait(lambda: phone.banner() == "", 90, "banner gone")
            self.assertFalse(phone.find(".dim-button").get_attribute(
                "disabled"))
            # The Dim that failed is not sent again by itself.
            time.sleep(1)
            self.assertEqual(sent(stack.lampsrv), [])

    def test_hub_stopped_then_back(self):
        with lampsrv_stack() as stack:
            phone = self.browser().open(stack.hub.http_port).ready()
            hub = stack.hub
            hub.stop()
            phone.wait(lambda: "hub cannot be reached" in phone.banner(), 60,
                       "hub banner")
            self.assertTrue(phone.find(".on-button").get_attribute("disabled"))
            stack.hub = h.Hub(stack.lampsrv.port, http_port=hub.http_port,
                              args=()).start()
            phone.wait(lambda: phone.banner() == "", 30, "banner gone")
            on = phone.tile("C1").find_element(By.CSS_SELECTOR, ".on-button")
            on.click()
            phone.wait_status("Porch light: sent On")


@needs_browser
@lines.holds_serial_port
class AccessToken(WebTest):
    def test_asked_once_and_kept(self):
        with lampsrv_stack(hub_args=["--token", "s3cret"]) as stack:
            phone = self.browser().open(stack.hub.http_port)
            phone.wait(lambda: phone.find("#login").is_displayed(), 10,
                       "token form")
            self.assertEqual(phone.finds(".tile"), [])
            field = phone.find("#token")
            field.send_keys("wrong")
            phone.find("#login button").click()
            phone.wait(lambda: phone.find("#login-error").is_displayed(), 10,
                       "token refused")
            field.send_keys("s3cret")
            phone.find("#login button").click()
            phone.ready()
            self.assertFalse(phone.find("#login").is_displayed())
            phone.driver.refresh()
            phone.ready()
            self.assertFalse(phone.find("#login").is_displayed())
            phone.tile("B1").find_element(By.CSS_SELECTOR, ".off-button").click()
            phone.wait_status("Ceiling light: sent Off")
            self.assertEqual(sent(stack.lampsrv)[-1], "B1OFF")


@needs_browser
class EmptyListing(WebTest):
    def test_no_pages(self):
        with h.Stack(house=None) as stack:
            phone = self.browser().open(stack.hub.http_port)
            phone.wait(lambda: phone.finds(".empty"), 20, "empty note")
            self.assertIn("No pages", phone.find(".empty").text)
            self.assertIn("NOFILE", phone.find(".empty").text)
            self.assertEqual(phone.finds(".tile"), [])


def luminance(css_colour):
    """Relative brightness 0..1 of "rgb(r, g, b)"."""
    r, g, b = [int(part) for part in
               css_colour[css_colour.index("(") + 1:-1].split(",")[:3]]
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255


@needs_browser
@lines.holds_serial_port
class PhoneLayout(WebTest):
    """At 390 and 320 px wide, light and dark: nothing wider than the
    screen, every control at least 44 px square, the colours following the
    system's scheme. Screenshots go to --shots for a look."""

    def test_widths_and_schemes(self):
        shots = SHOTS or tempfile.mkdtemp(prefix="lampsrv-web-shots-")
        os.makedirs(shots, exist_ok=True)
        with lampsrv_stack(hub_args=["--appliances", "A3,B2"]) as stack:
            # On the serial lines, level 20 is 13 frames of 1.2 s.
            for code, body in (("A1", {"level": 20}), ("A3", {"on": False})):
                status, _, _ = h.http_request(
                    stack.hub.http_port, "POST", "/api/units/" + code,
                    body=body, timeout=60)
                self.assertEqual(status, 200)
            for width in (390, 320):
                phone = self.browser(width).open(stack.hub.http_port).ready()
                for dark in (False, True):
                    with self.subTest(width=width, dark=dark):
                        phone.dark(dark)
                        self.check_layout(phone, dark)
                        phone.screenshot(os.path.join(shots, "remote-%d-%s.png"
                                         % (width, "dark" if dark else
                                            "light")))
        print("\nscreenshots in", shots, file=sys.stderr)

    def check_layout(self, phone, dark):
        self.assertLessEqual(
            phone.js("return document.documentElement.scrollWidth"),
            phone.width)
        small = phone.js("""
            return [...document.querySelectorAll('button, select, input')]
              .filter(e => e.offsetParent !== null)
              .map(e => [e.className || e.tagName, e.getBoundingClientRect()])
              .filter(([, r]) => r.width < 44 || r.height < 44)
              .map(([name, r]) => name + ' ' + r.width + 'x' + r.height)""")
        self.assertEqual(small, [])
        background = luminance(phone.js(
            "return getComputedStyle(document.body).backgroundColor"))
        text = luminance(phone.js(
            "return getComputedStyle(document.body).color"))
        if dark:
            self.assertLess(background, 0.2)
            self.assertGreater(text, 0.7)
        else:
            self.assertGreater(background, 0.8)
            self.assertLess(text, 0.3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
