"""A stand-in rtl_tcp server on loopback, so that rtl_433 runs live on the
tests' own air: it sends the rtl_tcp greeting (`RTL0`, the tuner type and
the gain count as big-endian 32-bit words), then unsigned 8-bit I/Q samples
paced at the sample rate, noise while nothing is queued, and reads and drops
whatever the client sends (rtl_433 sets its frequency, rate and gain).

    with RtlTcpStandIn() as air, LiveRtl433(air, broker) as radio:
        radio.wait_live(client)              # rtl_433 hears and publishes
        air.play(x10_air.raw_code(0x6000))   # A1 ON, five copies

- RtlTcpStandIn(rate=250000): listens on 127.0.0.1 (`.port`), one client
  at a time. wait_for_client(timeout) waits for one; play(code, at=None)
  queues the raw timings `code` (ESPHome's form) to go out at the monotonic
  time `at` (now when None), after whatever is queued before it, and
  returns the time its first sample is due. `.connected_at` is when the
  client came.
- LiveRtl433(air, broker, user=None, password=None): Debian's rtl_433 with
  decoder 22 on the stand-in and its MQTT output on `broker` (an
  mqtt_peers.Broker, its client login unless told), its output in a log;
  `.events_topic` is where it publishes. wait_live(client) plays a probe
  frame until `client` (an mqtt_peers.Client) hears it there, and returns
  the seconds from rtl_433's start.
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import x10_air

RTL_433 = shutil.which("rtl_433") or "/usr/bin/rtl_433"
TUNER_R820T = 5
R820T_GAINS = 29
# Samples go out in slices of this many seconds: small against an X10
# pulse train's 40 ms gaps, large enough that Python keeps the pace.
SLICE_SECONDS = 0.01


class RtlTcpStandIn:
    def __init__(self, rate=x10_air.SAMPLE_RATE):
        self.rate = rate
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self.connected_at = None
        self._lock = threading.Condition()
        self._stop = threading.Event()
        self._origin = None  # when the current client's sample 0 was due
        self._sent = 0  # samples sent to the current client
        self._queue = []  # [first sample, I/Q bytes], in order
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_for_client(self, timeout=10):
        with self._lock:
            if not self._lock.wait_for(lambda: self._origin is not None,
                                       timeout):
                raise AssertionError("no client on the rtl_tcp stand-in")

    def play(self, code, at=None):
        """Queues the raw timings `code` at monotonic time `at` (now when
        None), after what is queued already; returns when its first sample
        is due. Needs a client: the air starts with its connection."""
        samples = x10_air.iq_samples(code, self.rate)
        with self._lock:
            if self._origin is None:
                raise AssertionError("play() with no client connected")
            wanted = time.monotonic() if at is None else at
            first = max(round((wanted - self._origin) * self.rate),
                        self._sent, self._queued_end())
            self._queue.append([first, samples])
            return self._origin + first / self.rate

    def _queued_end(self):
        if not self._queue:
            return 0
        first, samples = self._queue[-1]
        return first + len(samples) // 2

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            with conn:
                self._stream_to(conn)

    def _stream_to(self, conn):
        conn.settimeout(0.2)
        conn.sendall(b"RTL0" + struct.pack(">II", TUNER_R820T, R820T_GAINS))
        drain = threading.Thread(target=_drop_input, args=(conn,),
                                 daemon=True)
        drain.start()
        with self._lock:
            self._origin = self.connected_at = time.monotonic()
            self._sent = 0
            self._queue = []
            self._lock.notify_all()
        try:
            self._pace(conn)
        except OSError:
            pass  # the client left; wait for the next one
        finally:
            with self._lock:
                self._origin = None
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already gone
            drain.join()

    def _pace(self, conn):
        step = round(SLICE_SECONDS * self.rate)
        while not self._stop.is_set():
            with self._lock:
                due = round((time.monotonic() - self._origin) * self.rate)
                count = due - self._sent
                if count >= step:
                    piece = self._take(count)
            if count < step:
                time.sleep((step - count) / self.rate)
                continue
            _send_all(conn, piece, self._stop)

    def _take(self, count):
        """The next `count` samples: the queued frames where they fall,
        noise elsewhere. Called with the lock held."""
        pieces = []
        end = self._sent + count
        while self._sent < end:
            if self._queue and self._queue[0][0] <= self._sent:
                first, samples = self._queue[0]
                offset = 2 * (self._sent - first)
                piece = samples[offset:offset + 2 * (end - self._sent)]
                if offset + len(piece) >= len(samples):
                    self._queue.pop(0)
            else:
                upto = self._queue[0][0] if self._queue else end
                piece = x10_air.noise(min(upto, end) - self._sent)
            pieces.append(piece)
            self._sent += len(piece) // 2
        return b"".join(pieces)


def _drop_input(conn):
    """Reads and drops the client's commands until it closes."""
    while True:
        try:
            if not conn.recv(4096):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def _send_all(conn, data, stop):
    """sendall that gives up when `stop` is set, for a client that stopped
    reading."""
    view = memoryview(data)
    while view and not stop.is_set():
        try:
            view = view[conn.send(view):]
        except socket.timeout:
            continue


# The probe, a frame no test plays otherwise: P16 OFF.
PROBE_WORD = 0x3478
# rtl_433 reads rtl_tcp's samples in blocks of about half a second, and
# publishes a frame about a second after it ends; its MQTT connection is up
# about a second after it starts.
PROBE_AGAIN = 3.0


class LiveRtl433:
    def __init__(self, air, broker, user=None, password=None):
        if user is None:
            user, password = broker.client_login
        self.dir = tempfile.mkdtemp(prefix="lampsrv-rtl433-")
        self.log_path = os.path.join(self.dir, "rtl_433.log")
        self.events_topic = "rtl_433/%s/events" % socket.gethostname()
        self.args = [RTL_433, "-R", "22",
                     "-d", "rtl_tcp://127.0.0.1:%d" % air.port,
                     "-s", str(air.rate), "-f", x10_air.FREQUENCY,
                     "-F", "mqtt://%s:%d,user=%s,pass=%s" % (
                         broker.address, broker.port, user, password)]
        self.air = air
        self.process = None
        self.started_at = None

    def start(self):
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                self.args, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, cwd=self.dir)
        self.started_at = time.monotonic()
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_live(self, client, timeout=20):
        """Waits until rtl_433 is on the stand-in, then plays one copy of
        the probe frame until `client` (subscribed to the events topic) has
        it, again only after PROBE_AGAIN seconds; returns the seconds from
        rtl_433's start to the probe heard. rtl_433 holds what it decodes
        before its MQTT connection is up and publishes it then."""
        deadline = self.started_at + timeout
        while not self.air.connected_at:
            self._check_running(deadline)
            time.sleep(0.02)
        probe = x10_air.air_bits(PROBE_WORD)
        while True:
            since = time.monotonic()
            self.air.play(x10_air.raw_code(PROBE_WORD, copies=1))
            while time.monotonic() < since + PROBE_AGAIN:
                for when, topic, payload, _ in list(client.timed):
                    if (when >= since and topic == self.events_topic and
                            _event_data(payload) == probe):
                        return when - self.started_at
                self._check_running(deadline)
                time.sleep(0.02)

    def _check_running(self, deadline):
        if self.process.poll() is not None:
            raise AssertionError("rtl_433 ended:\n" + self.log())
        if time.monotonic() > deadline:
            raise AssertionError("rtl_433 is not live:\n" + self.log())


def _event_data(payload):
    """The unsigned `data` of an event's JSON payload, None without one."""
    try:
        return int(json.loads(payload)["data"]) & 0xFFFFFFFF
    except (ValueError, KeyError, TypeError):
        return None
