"""Shared helpers for lampsrv-hub's process-level tests.

A test script takes the two programs on its command line and calls
configure_from_command_line() before it defines its tests:

    python3 hub/tests/some_test.py --hub build/hub/lampsrv-hub \
        --lampsrv build/lampsrv [--stand-in build/hub/lampsrv-stand-in] \
        [unittest options]

    import hub_harness as h
    h.configure_from_command_line()

    class T(unittest.TestCase):
        def test_pages(self):
            with h.Stack() as stack:          # real lampsrv + the hub
                status, _, body = h.http_request(stack.hub.http_port, "GET",
                                                 "/api/pages")

What it offers:

- HUB, LAMPSRV, STAND_IN: absolute paths of the two programs and of
  lampsrv-stand-in (set by configure_from_command_line()).
- free_port(): a free TCP port on 127.0.0.1, that no other test process
  on the machine took.
- EXAMPLE_HOUSE, EXAMPLE_LISTING: a house file (bytes) and the page listing
  lampsrv makes of it (bytes): pages "Living room" (A1 Floor lamp, A2
  Reading lamp, A3 TV), "Kitchen" (B1 Ceiling light, B2 Coffee maker),
  "Outside" (C1 Porch light, C2 Garden lights).
- write_house_file(directory, house): writes lampsrv.xml there.
- serial_port_present(): whether /dev/ttyS0 is there to run `lampsrv 1`
  (it opens the port: only holding it, as below).
- @needs_serial_port, @holds_serial_port: on a test class or method that
  opens /dev/ttyS0, so that it has the port to itself while tests run side
  by side (see lampsrv_harness); the first skips it where the port is not
  there.
- Lampsrv(house=EXAMPLE_HOUSE, commport="0", port=None, port_opens=None):
  the real lampsrv server in a temporary directory. COM port 0 opens nothing,
  so it replies at once; its STATUS is then answered in front of it as for a
  port that opens (so the hub takes its commands), unless port_opens=False:
  then STATUS says the port failed. commport="pty" drives a pseudo-terminal
  of the test's own (about 1.2 s a frame, and STATUS says the frames went
  out); commport="1" drives /dev/ttyS0 (about 1.2 s a frame). start() waits
  for its "CTRL-c to exit" line; stop() ends it; log() and wait_for_log(text)
  read its console; requests() lists the request texts it logged.
- FakeLampsrv(listing=EXAMPLE_LISTING, delay=0.0, port=None): a tiny
  lampsrv stand-in (lampsrv-stand-in, the C++ tests' own, one client at a
  time as lampsrv serves them): echoes every request (the listing for LOAD)
  after `delay` seconds a request, and records the request texts in
  `.requests`. Set `.delay`, `.drop = True` (close without a reply) or
  `.silent = True` (take a command and never answer it, the connection left
  open; LOAD and STATUS are still answered) at any time. STATUS is answered at once with `.status` (default "OK last
  frame sent\n"; "FAIL <line>\n" for a port that does not open) and only
  counted, in `.statuses`. start(), stop(); pause() refuses connections
  until resume().
- Relay(target_port, port=None): in a thread, passes every connection
  through to a lampsrv on 127.0.0.1:target_port (start(), stop(); .port).
  Each function put on the list `.spoil` spoils one reply to LOAD, oldest
  first: it gets lampsrv's reply (bytes) and gives what the client gets
  instead. EMPTY closes the connection without a reply, the request never
  reaching lampsrv (as while lampsrv restarts); CUT_AT_A_LABEL,
  CUT_AT_A_PAGE and GARBAGE spoil the example listing. `.loads` counts the
  LOADs it had. For each text put in `.drop` (changed at any time; each
  entry used once) it closes the client's connection once lampsrv has
  answered, the reply unsent: lampsrv sent the frames, the client never
  hears it did. `.dropped` lists those requests.
- Hub(lampsrv_port, http_port=None, state_dir=None, args=()): lampsrv-hub
  with --lampsrv 127.0.0.1:PORT --http 127.0.0.1:PORT --state-dir DIR (a
  temporary one by default) and any further arguments. start(wait=True)
  waits until GET /api/pages answers at all (any HTTP status);
  stop() sends SIGTERM and returns the exit code; log(), wait_for_log(text);
  state() reads state.json from the state directory (None while absent).
- Stack(house=EXAMPLE_HOUSE, commport="0", hub_args=(), fake=False): a
  context manager that starts a lampsrv (or a FakeLampsrv with fake=True)
  and a hub beside it, and stops both: .lampsrv, .hub.
- http_request(port, method, path, body=None, headers=None, timeout=10):
  one HTTP/1.1 request to 127.0.0.1:port; returns (status, headers as a
  dict with lower-case names, body bytes). A dict or list body is sent as
  JSON. get_json(port, path, headers=None) and post_json(port, path, value,
  headers=None) return (status, the decoded JSON or None).
- wait_until(predicate, timeout=10, interval=0.05): polls until it is true,
  else fails with AssertionError.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests"))
import lampsrv_harness  # noqa: E402

HUB = None
LAMPSRV = None
STAND_IN = None
SERIAL_PORT = "/dev/ttyS0"

EXAMPLE_HOUSE = b"""<House>
  <page>Living_room
    <unit="A1">Floor_lamp</unit>
    <unit="A2">Reading_lamp</unit>
    <unit="A3">TV</unit>
  </page>
  <page>Kitchen
    <unit="B1">Ceiling_light</unit>
    <unit="B2">Coffee_maker</unit>
  </page>
  <page>Outside
    <unit="C1">Porch_light</unit>
    <unit="C2">Garden_lights</unit>
  </page>
</House>
"""

EXAMPLE_LISTING = (b"--PAGE--\nLiving room\nA1\nFloor lamp\nA2\nReading lamp\n"
                   b"A3\nTV\n--PAGE--\nKitchen\nB1\nCeiling light\nB2\n"
                   b"Coffee maker\n--PAGE--\nOutside\nC1\nPorch light\nC2\n"
                   b"Garden lights\n")


def configure_from_command_line():
    """Takes --hub PATH, --lampsrv PATH and --stand-in PATH (lampsrv-stand-in,
    FakeLampsrv's server; by default the one beside the hub, where the build
    puts it) off the command line, leaving the rest (unittest's options) in
    sys.argv."""
    global HUB, LAMPSRV, STAND_IN
    parser = argparse.ArgumentParser()
    parser.add_argument("--hub", required=True)
    parser.add_argument("--lampsrv", required=True)
    parser.add_argument("--stand-in")
    args, rest = parser.parse_known_args()
    HUB = os.path.abspath(args.hub)
    LAMPSRV = os.path.abspath(args.lampsrv)
    STAND_IN = os.path.abspath(args.stand_in or os.path.join(
        os.path.dirname(HUB), "lampsrv-stand-in"))
    sys.argv[1:] = rest


def free_port():
    """A free TCP port on 127.0.0.1, as lampsrv's own tests pick them."""
    return lampsrv_harness.free_tcp_port()


def write_house_file(directory, house):
    with open(os.path.join(directory, "lampsrv.xml"), "wb") as f:
        f.write(house)


needs_serial_port = lampsrv_harness.needs_serial_port
holds_serial_port = lampsrv_harness.holds_serial_port


def serial_port_present():
    try:
        fd = os.open(SERIAL_PORT, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return False
    os.close(fd)
    return True


def wait_until(predicate, timeout=10, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise AssertionError("still not so after %s s" % timeout)
        time.sleep(interval)


class _Process:
    """A child process with its standard output collected as it comes."""

    def _spawn(self, args, cwd=None, env=None):
        self._log = b""
        self._log_changed = threading.Condition()
        self.process = subprocess.Popen(
            args, cwd=cwd, env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self):
        lampsrv_harness.collect_output(self)

    def log(self):
        with self._log_changed:
            return self._log

    def wait_for_log(self, text, timeout=30):
        """Waits until the log holds `text` (bytes or str); returns it."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        with self._log_changed:
            while text not in self._log:
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    raise AssertionError("no %r in the log:\n%s" % (
                        text, self._log.decode("latin-1")))
                self._log_changed.wait(min(left, 0.2))
            return self._log

    def running(self):
        return self.process.poll() is None

    def _end(self, sig, timeout):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=10)
        self.process.stdin.close()
        self.process.stdout.close()
        return self.process.returncode


class Relay:
    """A relay before a lampsrv that can spoil its replies to LOAD and lose
    the echo of chosen requests.

    With answers_status, it answers STATUS itself as lampsrv does for a
    port that opens: before a lampsrv on COM port 0 (whose port never
    opens, so its frames take no time), a test then sees a quick lampsrv
    whose frames go out."""

    def __init__(self, target_port, port=None, answers_status=False):
        self.target_port = target_port
        self.answers_status = answers_status
        self.spoil = []
        self.loads = 0
        self.drop = []
        self.dropped = []
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port or 0))
        self.port = self._listener.getsockname()[1]
        self._stopping = False
        self._thread = None

    def start(self):
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def _serve(self):
        while not self._stopping:
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            # lampsrv queues what it does not serve yet; so does the relay.
            threading.Thread(target=self._pass, args=(conn,),
                             daemon=True).start()

    def _spoiler(self, data):
        """The function that spoils this LOAD's reply, EMPTY, or None."""
        if not data.startswith(b"LOA"):
            return None
        with self._lock:
            self.loads += 1
            return self.spoil.pop(0) if self.spoil else None

    def _loses_echo(self, data):
        text = data[:-1].decode("latin-1")
        with self._lock:
            if text not in self.drop:
                return False
            self.drop.remove(text)
            self.dropped.append(text)
            return True

    def _pass(self, conn):
        with conn:
            conn.settimeout(120)
            try:
                data = b""
                while not data.endswith(b"\n"):
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    data += piece
                if self.answers_status and data == b"STATUS\n":
                    conn.sendall(b"OK last frame sent\n")
                    return
                spoil = self._spoiler(data)
                if spoil is EMPTY:
                    return
                reply = b""
                with socket.create_connection(
                        ("127.0.0.1", self.target_port), timeout=120) as up:
                    up.sendall(data)
                    while True:
                        piece = up.recv(65536)
                        if not piece:
                            break
                        reply += piece
                if not self._loses_echo(data):
                    conn.sendall(spoil(reply) if spoil else reply)
            except OSError:
                pass

    def stop(self):
        self._stopping = True
        if self._thread:
            self._thread.join(timeout=10)
        self._listener.close()


def CUT_AT_A_LABEL(reply):
    """The listing cut just after a code line: it ends before a label."""
    at = reply.rfind(b"C1\n")
    return reply[:at + 3] if at >= 0 else reply


def CUT_AT_A_PAGE(reply):
    """The listing cut at the line feed before its last page: whole lines,
    and two units fewer."""
    at = reply.rfind(b"--PAGE--\n")
    return reply[:at] if at > 0 else reply


def GARBAGE(reply):
    return b"\x00\xff\xfe<html>502 Bad Gateway</html>\r\n"


def EMPTY(reply):
    """No reply: the connection closed at once (lampsrv restarting)."""
    return b""


class Lampsrv(_Process):
    """The real lampsrv server in a temporary working directory."""

    def __init__(self, house=EXAMPLE_HOUSE, commport="0", port=None,
                 port_opens=None):
        self.port = port or free_port()
        self.commport = commport
        # COM port 0 never opens: lampsrv says so to STATUS, and the hub
        # then refuses commands. Unless asked for that, STATUS is answered
        # as for a port that opens.
        self.port_opens = commport == "0" if port_opens is None else port_opens
        self._front = None
        self.workdir = tempfile.mkdtemp(prefix="lampsrv-")
        self._pty = None
        if house is not None:
            write_house_file(self.workdir, house)

    def start(self):
        port = self.commport
        if port == "pty":
            # A pseudo-terminal opens as a serial port does: every frame
            # goes out (and takes its time), and STATUS says so.
            self._pty = os.openpty()
            port = os.ttyname(self._pty[1])
        own_port = self.port
        if self.port_opens and self.commport == "0":
            own_port = free_port()
        # Where lampsrv itself listens (behind the STATUS answerer, if any).
        self.own_port = own_port
        self._spawn([LAMPSRV, port, str(own_port)], cwd=self.workdir)
        self.wait_for_log(b"CTRL-c to exit...\n")
        if own_port != self.port:
            self._front = Relay(own_port, port=self.port,
                                answers_status=True).start()
        return self

    def requests(self, status=False):
        """The request texts lampsrv logged, oldest first; the hub's STATUS
        after each command only with status=True."""
        texts = []
        for line in self.log().split(b"\n"):
            if line.startswith(b"CommandStr=") and line.endswith(b"..."):
                texts.append(line[len(b"CommandStr="):-3].decode("latin-1"))
        if not status:
            texts = [t for t in texts if t != "STATUS"]
        return texts

    def stop(self):
        if self._front:
            self._front.stop()
            self._front = None
        code = self._end(signal.SIGKILL, 10)
        shutil.rmtree(self.workdir, ignore_errors=True)
        if self._pty:
            for fd in self._pty:
                os.close(fd)
            self._pty = None
        return code


class FakeLampsrv:
    """lampsrv's protocol from lampsrv-stand-in (the C++ tests' stand-in as
    a process): one request per connection, one client at a time, the echo
    (or the listing for a text that begins with LOA) after `delay` seconds;
    with `drop` the connection closes unanswered. Its settings are sent on
    its standard input, each in force when the assignment returns; reading
    `.requests` or `.statuses` first waits until it has told every request
    it had."""

    _SETTINGS = ("listing", "delay", "drop", "silent", "status")

    def __init__(self, listing=EXAMPLE_LISTING, delay=0.0, port=None):
        self._process = None
        self._steering = threading.Lock()  # one steering line at a time
        self._said = threading.Condition()
        self._acks = 0
        self._requests = []
        self._statuses = 0
        self.listing = listing
        self.delay = delay
        self.drop = False
        self.silent = False
        self.status = b"OK last frame sent\n"
        self.port = port or free_port()

    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)
        if name in self._SETTINGS and self._process:
            self._send(self._setting(name))

    def _setting(self, name):
        value = getattr(self, name)
        if name in ("listing", "status"):
            return "%s %s" % (name, bytes(value).hex())
        if name == "delay":
            return "delay %r" % float(value)
        return "%s %d" % (name, bool(value))

    @property
    def requests(self):
        self._sync()
        with self._said:
            return list(self._requests)

    @property
    def statuses(self):
        self._sync()
        with self._said:
            return self._statuses

    def start(self):
        self._process = subprocess.Popen(
            [STAND_IN, str(self.port)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE)
        line = self._process.stdout.readline()
        if not line.startswith(b"port "):
            raise AssertionError("lampsrv-stand-in did not start: %r" % line)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        for name in self._SETTINGS:
            self._send(self._setting(name))
        return self

    def _read(self):
        for line in self._process.stdout:
            word, _, value = line.rstrip(b"\n").partition(b" ")
            with self._said:
                if word == b"ok":
                    self._acks += 1
                elif word == b"status":
                    self._statuses += 1
                elif word == b"request":
                    self._requests.append(
                        bytes.fromhex(value.decode()).decode("latin-1"))
                else:
                    raise AssertionError("lampsrv-stand-in: %r" % line)
                self._said.notify_all()
        with self._said:
            self._said.notify_all()

    def _send(self, line):
        """Sends one steering line and waits until it is in force."""
        with self._steering, self._said:
            wanted = self._acks + 1
            self._process.stdin.write(line.encode() + b"\n")
            self._process.stdin.flush()
            while self._acks < wanted:
                if not self._reader.is_alive():
                    raise AssertionError("lampsrv-stand-in ended")
                self._said.wait(0.2)

    def _sync(self):
        if self._process and self._process.poll() is None:
            self._send("sync")

    def pause(self):
        """Stops listening: connections are refused until resume()."""
        self._send("pause")

    def resume(self):
        self._send("resume")
        return self

    def stop(self):
        if not self._process:
            return
        self._sync()
        self._process.stdin.close()
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._reader.join(timeout=10)
        self._process.stdout.close()
        self._process = None


class Hub(_Process):
    """lampsrv-hub beside a lampsrv on 127.0.0.1:`lampsrv_port`."""

    def __init__(self, lampsrv_port, http_port=None, state_dir=None, args=()):
        self.lampsrv_port = lampsrv_port
        self.http_port = http_port or free_port()
        self._own_state_dir = state_dir is None
        self.state_dir = state_dir or tempfile.mkdtemp(prefix="lampsrv-hub-")
        self.args = list(args)

    def command(self):
        return [HUB, "--lampsrv", "127.0.0.1:%d" % self.lampsrv_port,
                "--http", "127.0.0.1:%d" % self.http_port,
                "--state-dir", self.state_dir] + self.args

    def start(self, wait=True, timeout=20):
        env = dict(os.environ)
        env.pop("STATE_DIRECTORY", None)
        self._spawn(self.command(), env=env)
        if wait:
            self.wait_for_http(timeout)
        return self

    def wait_for_http(self, timeout=20):
        def answers():
            if not self.running():
                raise AssertionError("lampsrv-hub ended (%s):\n%s" % (
                    self.process.returncode, self.log().decode("latin-1")))
            try:
                http_request(self.http_port, "GET", "/api/pages", timeout=2)
                return True
            except OSError:
                return False
        wait_until(answers, timeout, 0.05)

    def state(self):
        try:
            with open(os.path.join(self.state_dir, "state.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def stop(self, timeout=10):
        code = self._end(signal.SIGTERM, timeout)
        if self._own_state_dir:
            shutil.rmtree(self.state_dir, ignore_errors=True)
        return code


class Stack:
    """A lampsrv (or FakeLampsrv) and a hub beside it, for a `with` block."""

    def __init__(self, house=EXAMPLE_HOUSE, commport="0", hub_args=(),
                 fake=False, state_dir=None):
        if fake:
            self.lampsrv = FakeLampsrv()
        else:
            self.lampsrv = Lampsrv(house=house, commport=commport)
        self.hub = Hub(self.lampsrv.port, state_dir=state_dir, args=hub_args)

    def __enter__(self):
        self.lampsrv.start()
        try:
            self.hub.start()
            self._settle()
        except BaseException:
            self.lampsrv.stop()
            raise
        return self

    def _settle(self, timeout=10):
        """Gives the hub its first LOAD and STATUS before the test begins
        (a slow build, such as the sanitizers', answers HTTP well before
        that), so a test's changes to lampsrv come after them. A lampsrv
        that does not answer is some tests' point: then it just goes on."""
        def up():
            try:
                return get_json(self.hub.http_port,
                                "/api/pages")[1].get("lampsrv") == "up"
            except (OSError, ValueError, AttributeError):
                return False
        try:
            wait_until(up, timeout, 0.05)
        except AssertionError:
            pass

    def __exit__(self, *exc):
        try:
            self.hub.stop()
        finally:
            self.lampsrv.stop()


def http_request(port, method, path, body=None, headers=None, timeout=10):
    """Returns (status, {lower-case name: value}, body bytes)."""
    headers = dict(headers or {})
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    elif isinstance(body, str):
        body = body.encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        data = response.read()
        return (response.status,
                {name.lower(): value for name, value in response.getheaders()},
                data)
    finally:
        conn.close()


def _decoded(data):
    try:
        return json.loads(data)
    except ValueError:
        return None


def get_json(port, path, headers=None):
    status, _, data = http_request(port, "GET", path, headers=headers)
    return status, _decoded(data)


def post_json(port, path, value, headers=None):
    status, _, data = http_request(port, "POST", path, body=value,
                                   headers=headers)
    return status, _decoded(data)
