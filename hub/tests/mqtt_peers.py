"""The MQTT peers the tests need: Debian's mosquitto with a password file, a
plain listener and TLS ones under a CA of the test's own, and a paho client
in the place of Home Assistant. Used by hub/tests/mqtt_test.py (on loopback)
and tests/ha_app_test.py (on the gateway of the app's container network)."""

import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests"))
from lampsrv_harness import free_tcp_port  # noqa: E402

try:
    import paho.mqtt.client as mqtt
except ImportError:  # the callers skip without it
    mqtt = None

MOSQUITTO = "/usr/sbin/mosquitto"


def run(args, **kwargs):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kwargs)


class TestCa:
    """A CA and two server certificates, made once with openssl: `cert`
    for the address `address` and the name localhost, `name_cert` for the
    name localhost only; `other` is a CA that signed nothing here."""

    def __init__(self, address="127.0.0.1"):
        self.dir = tempfile.mkdtemp(prefix="lampsrv-mqtt-ca-")
        os.chmod(self.dir, 0o755)
        self.ca = self._ca("ca", "lampsrv test CA")
        self.other = self._ca("other", "another CA")
        self.cert, self.key = self._server(
            "server", "IP:%s,DNS:localhost" % address)
        self.name_cert, self.name_key = self._server("name", "DNS:localhost")

    def _server(self, name, names):
        key = os.path.join(self.dir, name + ".key")
        csr = os.path.join(self.dir, name + ".csr")
        cert = os.path.join(self.dir, name + ".crt")
        ext = os.path.join(self.dir, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\n" % names +
                    "basicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
             "-out", csr, "-subj", "/CN=localhost"])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca,
             "-CAkey", os.path.join(self.dir, "ca.key"), "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext])
        os.chmod(key, 0o644)
        return cert, key

    def _ca(self, name, subject):
        key = os.path.join(self.dir, name + ".key")
        cert = os.path.join(self.dir, name + ".crt")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
             "-out", cert, "-days", "2", "-subj", "/CN=" + subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        return cert

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Broker:
    """mosquitto with a password file of `users` ({user: password}), a
    plain listener on `address`:`port` and a TLS one on `tls_port` with the
    CA's `cert` (`name_tls_port`: one with its `name_cert`, when asked), no
    persistence: a restart forgets every retained message. `client_login`
    is the (user, password) a Client takes unless told; `log_all` logs
    every packet, and with it each client's user name. The log is the file
    `log`."""

    def __init__(self, ca, users, client_login, address="127.0.0.1",
                 port=None, name_tls=False, log_all=False):
        self.dir = tempfile.mkdtemp(prefix="lampsrv-mqtt-")
        os.chmod(self.dir, 0o755)
        self.address = address
        self.ca = ca.ca
        self.client_login = client_login
        self.port = port or free_tcp_port()
        self.tls_port = free_tcp_port()
        self.passwords = os.path.join(self.dir, "passwd")
        self.set_users(users)
        self.log = os.path.join(self.dir, "broker.log")
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        listeners = ("listener %d %s\n" % (self.port, address) +
                     "listener %d %s\n" % (self.tls_port, address) +
                     "cafile %s\ncertfile %s\nkeyfile %s\n" % (
                         ca.ca, ca.cert, ca.key))
        if name_tls:  # a certificate for a name only
            self.name_tls_port = free_tcp_port()
            listeners += ("listener %d %s\n" % (self.name_tls_port, address) +
                          "cafile %s\ncertfile %s\nkeyfile %s\n" % (
                              ca.ca, ca.name_cert, ca.name_key))
        with open(self.conf, "w") as f:
            f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name +
                    "per_listener_settings false\n"
                    "allow_anonymous false\n"
                    "password_file %s\n" % self.passwords +
                    "persistence false\n" +
                    ("log_type all\n" if log_all else "") + listeners)
        self.process = None
        self._log_file = None

    def set_users(self, users):
        first = True
        for user, password in users.items():
            run(["mosquitto_passwd", "-b"] + (["-c"] if first else []) +
                [self.passwords, user, password])
            first = False
        os.chmod(self.passwords, 0o644)

    def start(self):
        self._log_file = open(self.log, "ab")
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.conf],
                                        stdout=self._log_file,
                                        stderr=self._log_file)
        deadline = time.monotonic() + 10
        while not self._listening():
            if time.monotonic() > deadline:
                raise AssertionError("mosquitto does not listen: " +
                                     self.broker_log())
            time.sleep(0.05)
        return self

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError("mosquitto ended: " + self.broker_log())
        try:
            with socket.create_connection((self.address, self.port),
                                          timeout=1):
                return True
        except OSError:
            return False

    def reload(self):
        """Reads the password file again (SIGHUP)."""
        self.process.send_signal(signal.SIGHUP)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process = None
        if self._log_file:
            self._log_file.close()
            self._log_file = None

    def broker_log(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """Home Assistant's side: a paho client that records every message
    (`messages`: topic, payload bytes, retain; `timed`: the same with the
    monotonic time it came first) and keeps the last payload of each
    topic."""

    def __init__(self, broker, user=None, password=None):
        if user is None:
            user, password = broker.client_login
        self.messages = []  # (topic, payload bytes, retain)
        self.timed = []  # (monotonic time, topic, payload bytes, retain)
        self.last = {}
        self._changed = threading.Condition()
        self._subscribed = threading.Event()
        self.client = mqtt.Client(client_id="test-" + uuid.uuid4().hex[:8],
                                  protocol=mqtt.MQTTv311)
        self.client.username_pw_set(user, password)
        connected = threading.Event()
        self.client.on_connect = lambda *a: connected.set()
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: self._subscribed.set()
        self.client.connect(broker.address, broker.port)
        self.client.loop_start()
        if not connected.wait(10):
            raise AssertionError("the test client did not connect")

    def _on_message(self, client, userdata, message):
        with self._changed:
            self.messages.append((message.topic, message.payload,
                                  message.retain))
            self.timed.append((time.monotonic(), message.topic,
                               message.payload, message.retain))
            self.last[message.topic] = message.payload
            self._changed.notify_all()

    def subscribe(self, topic="#"):
        self._subscribed.clear()
        self.client.subscribe(topic, 1)
        if not self._subscribed.wait(10):
            raise AssertionError("no SUBACK for " + topic)

    def publish(self, topic, payload, retain=False):
        info = self.client.publish(topic, payload, qos=1, retain=retain)
        info.wait_for_publish()

    def wait_for(self, topic, payload, timeout=10):
        """Waits until the last message on `topic` is `payload` (bytes or
        str; a dict or list is compared as JSON)."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not payload_is(self.last.get(topic), payload):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s is %r, not %r" % (
                        topic, self.last.get(topic), payload))
                self._changed.wait(left)

    def wait_after(self, topic, payload=None, since=0.0, timeout=30):
        """The first message on `topic` that came at `since` or later (with
        `payload`, as in wait_for, when given): returns (time, payload)."""
        def found():
            for when, t, p, _ in self.timed:
                if t == topic and when >= since and (
                        payload is None or payload_is(p, payload)):
                    return when, p
            return None
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                hit = found()
                if hit:
                    return hit
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [(t, p) for _, t, p, _ in self.timed if t == topic]
                    raise AssertionError("no %r on %s; it had %r" % (
                        payload, topic, seen[-5:]))
                self._changed.wait(left)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def payload_is(got, payload):
    """Whether the payload `got` (bytes or None) is `payload` (bytes or
    str; a dict or list is compared as JSON)."""
    if got is None:
        return False
    if isinstance(payload, (dict, list)):
        try:
            return json.loads(got) == payload
        except ValueError:
            return False
    return got == (payload.encode() if isinstance(payload, str) else payload)


def retained(broker, topic_filter="#", settle=0.5):
    """What the broker holds retained under `topic_filter` now: a fresh
    subscription's retained messages, {topic: payload bytes}."""
    client = Client(broker)
    try:
        client.subscribe(topic_filter)
        time.sleep(settle)
        return {t: p for t, p, r in client.messages if r}
    finally:
        client.close()
