#!/usr/bin/env python3
"""lampsrv-hub's MQTT bridge against a real broker: Debian's mosquitto on
free loopback ports (a listener that wants a password and a TLS listener
with a test CA), a paho client in the place of Home Assistant, and the real
lampsrv (or a fake one that records what it is asked) behind the hub.

    python3 hub/tests/mqtt_test.py --hub build/hub/lampsrv-hub \
        --lampsrv build/lampsrv
"""

import json
import os
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_harness as h  # noqa: E402

h.configure_from_command_line()

import mqtt_peers as peers  # noqa: E402
from mqtt_peers import MOSQUITTO, Client, TestCa, retained  # noqa: E402
HUB_PASSWORD = "hub-pw-" + uuid.uuid4().hex[:12]
HA_PASSWORD = "ha-pw-" + uuid.uuid4().hex[:12]
PREFIX = "homeassistant"
UNITS = {"A1": ("Floor lamp", "light"), "A2": ("Reading lamp", "light"),
         "A3": ("TV", "light"), "B1": ("Ceiling light", "light"),
         "B2": ("Coffee maker", "switch"), "C1": ("Porch light", "light"),
         "C2": ("Garden lights", "light")}


CA = None


class Broker(peers.Broker):
    """The shared broker with the users hub and ha, a TLS listener for a
    name only as well, and the hub's password in a file."""

    def __init__(self):
        super().__init__(CA, {"hub": HUB_PASSWORD, "ha": HA_PASSWORD},
                         ("ha", HA_PASSWORD), name_tls=True)
        self.hub_password_file = os.path.join(self.dir, "hub-password")
        with open(self.hub_password_file, "w") as f:
            f.write(HUB_PASSWORD + "\n")

    def hub_args(self, node="lampsrv", extra=()):
        return ["--mqtt", "mqtt://127.0.0.1:%d" % self.port,
                "--mqtt-user", "hub",
                "--mqtt-password-file", self.hub_password_file,
                "--node", node] + list(extra)


def commands(requests):
    """The requests lampsrv had, without the hub's LOAD refreshes."""
    return [r for r in requests if r != "LOAD"]


def config_topic(code, kind, node="lampsrv"):
    return "%s/%s/lampsrv_%s/%s/config" % (PREFIX, kind, node, code.lower())


def state_topic(code, node="lampsrv"):
    return "lampsrv/%s/%s/state" % (node, code.lower())


def set_topic(code, node="lampsrv"):
    return "lampsrv/%s/%s/set" % (node, code.lower())


def status_topic(node="lampsrv"):
    return "lampsrv/%s/status" % node


def expected_config(code, label, kind, dim_steps=32, node="lampsrv"):
    uid = "lampsrv_%s_%s" % (node, code.lower())
    config = {
        "name": None,
        "unique_id": uid,
        "command_topic": set_topic(code, node),
        "state_topic": state_topic(code, node),
        "availability": [{"topic": status_topic(node)}],
        "optimistic": True,
        "device": {"identifiers": [uid], "name": label,
                   "model": "X10 %s module" % (
                       "lamp" if kind == "light" else "appliance"),
                   "via_device": "lampsrv_" + node},
        "origin": {"name": "lampsrv-hub", "sw_version": VERSION},
    }
    if kind == "light":
        config.update({"schema": "json",
                       "supported_color_modes": ["brightness"],
                       "brightness_scale": dim_steps})
    return config


VERSION = subprocess.run([h.HUB, "--version"], stdout=subprocess.PIPE,
                         check=False).stdout.decode().split()[-1]


@unittest.skipUnless(os.path.exists(MOSQUITTO) and shutil.which("openssl")
                     and shutil.which("mosquitto_passwd"),
                     "needs mosquitto, mosquitto_passwd and openssl")
class BrokerTest(unittest.TestCase):
    """A fresh broker for every test, and a client on it."""

    @classmethod
    def setUpClass(cls):
        global CA
        if CA is None:
            CA = TestCa()

    def setUp(self):
        self.broker = Broker().start()
        self.addCleanup(self.broker.cleanup)
        self.ha = Client(self.broker)
        self.addCleanup(self.ha.close)
        self.ha.subscribe("#")

    def stack(self, fake=False, house=h.EXAMPLE_HOUSE, node="lampsrv",
              extra=("--appliances", "B2"), commport="pty"):
        stack = h.Stack(house=house, fake=fake, commport=commport,
                        hub_args=self.broker.hub_args(node, extra))
        stack.__enter__()
        self.addCleanup(stack.__exit__, None, None, None)
        stack.hub.wait_for_log("mqtt: connected to")
        return stack

    def wait_announced(self, node="lampsrv", units=UNITS):
        for code, (label, kind) in units.items():
            self.ha.wait_for(config_topic(code, kind, node),
                             expected_config(code, label, kind, node=node))
        self.ha.wait_for(status_topic(node), "online")

    def assert_password_never_logged(self, stack):
        self.assertNotIn(HUB_PASSWORD.encode(), stack.hub.log())


class Discovery(BrokerTest):
    def test_every_unit_announced_retained_key_by_key(self):
        stack = self.stack()
        self.wait_announced()
        held = retained(self.broker)
        for code, (label, kind) in UNITS.items():
            self.assertEqual(json.loads(held[config_topic(code, kind)]),
                             expected_config(code, label, kind), code)
            other = "switch" if kind == "light" else "light"
            self.assertNotIn(config_topic(code, other), held)
        self.assertEqual(held[status_topic()], b"online")
        # Nothing sent yet: every state is unknown, in each kind's words.
        self.assertEqual(json.loads(held[state_topic("A1")]), {"state": None})
        self.assertEqual(held[state_topic("B2")], b"None")
        hub_device = json.loads(
            held["%s/binary_sensor/lampsrv_lampsrv/lampsrv/config" % PREFIX])
        self.assertEqual(hub_device["device"]["identifiers"],
                         ["lampsrv_lampsrv"])
        self.assertEqual(hub_device["state_topic"], status_topic())
        self.assert_password_never_logged(stack)

    def test_node_and_dim_steps_reach_topics_and_scale(self):
        self.stack(node="den", extra=("--dim-steps", "16"))
        self.ha.wait_for(config_topic("A1", "light", "den"),
                         expected_config("A1", "Floor lamp", "light", 16,
                                         "den"))
        self.ha.wait_for(status_topic("den"), "online")
        held = retained(self.broker)
        self.assertFalse([t for t in held if "lampsrv_lampsrv" in t])

    def test_birth_message_republishes_everything(self):
        stack = self.stack()
        self.wait_announced()
        # Home Assistant restarted and lost what it knew; its birth message
        # must bring every config back.
        self.ha.publish(config_topic("A1", "light"), b"", retain=True)
        self.ha.publish(config_topic("B2", "switch"), b"", retain=True)
        self.ha.wait_for(config_topic("B2", "switch"), b"")
        birth = time.monotonic()
        self.ha.publish(PREFIX + "/status", "online")
        stack.hub.wait_for_log("Home Assistant is online")
        self.wait_announced()
        held = retained(self.broker)
        self.assertIn(config_topic("A1", "light"), held)
        self.assertIn(config_topic("B2", "switch"), held)
        # Every config again, those nobody touched too.
        for code, (label, kind) in UNITS.items():
            self.ha.wait_after(config_topic(code, kind),
                               expected_config(code, label, kind),
                               since=birth, timeout=10)

    def test_units_no_longer_listed_are_cleared(self):
        # A first run announces the example house with A3 a light.
        first = self.stack()
        self.wait_announced()
        self.ha.publish(set_topic("C2"), '{"state":"ON"}')
        self.ha.wait_for(state_topic("C2"),
                         {"state": "ON", "brightness": 32})
        first.__exit__(None, None, None)
        self.ha.wait_for(status_topic(), "offline")

        # The hub starts again with lampsrv down: with no listing yet,
        # nothing may be cleared.
        down = h.Hub(h.free_port(), args=self.broker.hub_args())
        down.start()
        try:
            down.wait_for_log("mqtt: connected to")
            time.sleep(1)
            held = retained(self.broker)
            self.assertIn(config_topic("C2", "light"), held)
            self.assertIn(config_topic("A1", "light"), held)
            self.assertEqual(held[status_topic()], b"offline")
        finally:
            down.stop()

        # Then with C2 gone from the house file and A3 now an appliance.
        house = h.EXAMPLE_HOUSE.replace(
            b'    <unit="C2">Garden_lights</unit>\n', b"")
        self.assertNotEqual(house, h.EXAMPLE_HOUSE)
        second = self.stack(house=house, extra=("--appliances", "B2,A3"))
        units = dict(UNITS)
        del units["C2"]
        units["A3"] = ("TV", "switch")
        self.wait_announced(units=units)
        self.ha.wait_for(config_topic("C2", "light"), b"")
        self.ha.wait_for(config_topic("A3", "light"), b"")
        held = retained(self.broker)
        self.assertNotIn(config_topic("C2", "light"), held)
        self.assertNotIn(state_topic("C2"), held)
        self.assertNotIn(config_topic("A3", "light"), held)
        self.assertIn(config_topic("A3", "switch"), held)
        self.assertIn(config_topic("C1", "light"), held)
        self.assertIn(b"clearing %s" % config_topic("C2", "light").encode(),
                      second.hub.log())


class Commands(BrokerTest):
    def test_light_and_switch_commands_reach_lampsrv(self):
        # lampsrv on a pseudo-terminal: every frame takes its 1.2 s, so the
        # dims are short ones.
        stack = self.stack()
        self.wait_announced()
        cases = [
            # (unit, payload, requests lampsrv logs, state published)
            ("A1", '{"state":"ON"}', ["A1ON"],
             {"state": "ON", "brightness": 32}),
            ("A1", '{"state":"ON","brightness":28}', ["A1ON", "ADIM4"],
             {"state": "ON", "brightness": 28}),
            ("A1", '{"state":"OFF"}', ["A1OFF"], {"state": "OFF"}),
            ("A2", '{"state":"ON","brightness":0}', ["A2OFF"],
             {"state": "OFF"}),
            ("B2", "ON", ["B2ON"], "ON"),
            ("B2", "OFF", ["B2OFF"], "OFF"),
        ]
        for code, payload, requests, state in cases:
            before = len(commands(stack.lampsrv.requests()))
            self.ha.publish(set_topic(code), payload)
            self.ha.wait_for(state_topic(code), state, timeout=30)
            self.assertEqual(commands(stack.lampsrv.requests())[before:],
                             requests, payload)
        held = retained(self.broker, "lampsrv/#")
        self.assertEqual(held[state_topic("B2")], b"OFF")
        self.assertEqual(json.loads(held[state_topic("A1")]),
                         {"state": "OFF"})
        # The hub's own states, coming back to it, are no stranger's.
        self.assertNotIn(b"put back", stack.hub.log())

    def test_retained_command_is_ignored(self):
        # Left on the broker before the hub starts: a stale command.
        self.ha.publish(set_topic("B2"), "ON", retain=True)
        self.ha.publish(set_topic("A1"), '{"state":"ON"}', retain=True)
        stack = self.stack(fake=True)
        self.wait_announced()
        stack.hub.wait_for_log(
            'ignored the retained command "ON" on ' + set_topic("B2"))
        stack.hub.wait_for_log("ignored the retained command "
                               '"{"state":"ON"}" on ' + set_topic("A1"))
        self.assertEqual(commands(stack.lampsrv.requests), [])
        # A live command on the same topic is taken.
        self.ha.publish(set_topic("B2"), "OFF")
        self.ha.wait_for(state_topic("B2"), "OFF")
        self.assertEqual(commands(stack.lampsrv.requests), ["B2OFF"])

    def test_malformed_commands_are_logged_and_dropped(self):
        stack = self.stack(fake=True)
        self.wait_announced()
        bad = [
            (set_topic("A1"), b"{\"state\":", b"not valid JSON"),
            (set_topic("A1"), b"TOGGLE", b"not ON, OFF or a JSON object"),
            # The hub's own refusals, in its words.
            (set_topic("A1"), b'{"state":"ON","brightness":99}',
             b"level 99 is outside 0 to 32"),
            (set_topic("B2"), b'{"state":"ON","brightness":5}',
             b"B2 is a switch: it takes on and off, not a level"),
            (set_topic("A1"), b"\xff\xfe\x00", b"not ON, OFF or a JSON object"),
            (set_topic("D9"), b"ON", b"no unit D9"),
            (set_topic("A1"), b"x" * 5000, b"longer than 1024 bytes"),
        ]
        for topic, payload, reason in bad:
            self.ha.publish(topic, payload)
            stack.hub.wait_for_log(reason)
        self.assertTrue(stack.hub.running())
        self.assertEqual(commands(stack.lampsrv.requests), [])
        self.ha.publish(set_topic("A1"), '{"state":"ON"}')
        self.ha.wait_for(state_topic("A1"), {"state": "ON", "brightness": 32})
        self.assertEqual(commands(stack.lampsrv.requests), ["A1ON"])

    def test_web_remote_and_mqtt_see_each_others_changes(self):
        stack = self.stack()
        self.wait_announced()
        port = stack.hub.http_port
        status, unit = h.post_json(port, "/api/units/A2", {"level": 29})
        self.assertEqual(status, 200, unit)
        self.ha.wait_for(state_topic("A2"), {"state": "ON", "brightness": 29})
        status, _ = h.post_json(port, "/api/units/B2", {"on": True})
        self.assertEqual(status, 200)
        self.ha.wait_for(state_topic("B2"), "ON")
        # A house command changes several units at once.
        status, _ = h.post_json(port, "/api/houses/C",
                                {"command": "all_lights_on"})
        self.assertEqual(status, 200)
        self.ha.wait_for(state_topic("C1"), {"state": "ON", "brightness": 32})
        self.ha.wait_for(state_topic("C2"), {"state": "ON", "brightness": 32})

        self.ha.publish(set_topic("A2"), '{"state":"ON","brightness":27}')
        self.ha.wait_for(state_topic("A2"), {"state": "ON", "brightness": 27},
                         timeout=30)

        def web_sees_level_27():
            _, pages = h.get_json(port, "/api/pages")
            units = {u["code"]: u for p in pages["pages"] for u in p["units"]}
            return units["A2"]["on"] is True and units["A2"]["level"] == 27
        h.wait_until(web_sees_level_27)

    def test_status_offline_while_lampsrv_is_unreachable(self):
        stack = self.stack(fake=True)
        self.wait_announced()
        self.ha.publish(set_topic("A1"), '{"state":"ON"}')
        self.ha.wait_for(state_topic("A1"), {"state": "ON", "brightness": 32})
        stack.lampsrv.pause()
        self.ha.publish(set_topic("A1"), '{"state":"OFF"}')
        self.ha.wait_for(status_topic(), "offline")
        # Home Assistant assumed the OFF worked; the state says otherwise
        # (lampsrv never took it: the lamp is still on).
        self.ha.wait_for(state_topic("A1"), {"state": "ON", "brightness": 32})
        stack.lampsrv.resume()
        self.ha.wait_for(status_topic(), "online", timeout=20)


@h.needs_serial_port
class OnTheAir(BrokerTest):
    def test_command_puts_the_frame_on_ttys0(self):
        sys.path.insert(0, os.path.join(os.path.dirname(
            os.path.abspath(__file__)), "..", "..", "tests"))
        import lampsrv_harness as lines
        # lampsrv's direct mode shows the frame that B2ON must produce.
        with lines.LineWatcher() as watcher:
            subprocess.run([h.LAMPSRV, "1", "B2ON"], check=True,
                           stdout=subprocess.DEVNULL, timeout=30)
            direct = watcher.frames()
        self.assertEqual(len(direct), 1)
        self.stack(commport="1")
        self.wait_announced()
        with lines.LineWatcher() as watcher:
            self.ha.publish(set_topic("B2"), "ON")
            self.ha.wait_for(state_topic("B2"), "ON", timeout=30)
            frames = watcher.frames()
        self.assertEqual(frames, direct)


class Connection(BrokerTest):
    def test_last_will_after_kill_9(self):
        stack = self.stack()
        self.wait_announced()
        stack.hub.process.kill()
        stack.hub.process.wait()
        self.ha.wait_for(status_topic(), "offline", timeout=10)
        self.assertEqual(retained(self.broker, status_topic())[status_topic()],
                         b"offline")

    def test_clean_stop_says_offline(self):
        stack = self.stack()
        self.wait_announced()
        self.assertEqual(stack.hub.stop(), 0)
        self.ha.wait_for(status_topic(), "offline")
        self.assertNotIn(b"lost the connection", stack.hub.log())

    def test_broker_restart_reconnects_and_republishes(self):
        stack = self.stack()
        self.wait_announced()
        self.broker.stop()
        stack.hub.wait_for_log("lost the connection")
        time.sleep(2)  # a refused attempt or two
        self.ha.close()
        self.broker.start()
        self.ha = Client(self.broker)
        self.addCleanup(self.ha.close)
        self.ha.subscribe("#")
        # The restarted broker kept nothing: all of it is the hub's doing.
        self.wait_announced()
        self.assertEqual(stack.hub.log().count(b"mqtt: connected to"), 2)
        self.assertEqual(stack.hub.log().count(b"cannot connect"), 1)
        self.ha.publish(set_topic("B2"), "ON")
        self.ha.wait_for(state_topic("B2"), "ON")

    def test_broker_down_at_start(self):
        self.broker.stop()
        hub = h.Hub(h.free_port(), args=self.broker.hub_args())
        hub.start()
        self.addCleanup(hub.stop)
        hub.wait_for_log("cannot connect to 127.0.0.1:%d: Connection refused"
                         % self.broker.port)
        self.broker.start()
        hub.wait_for_log("mqtt: connected to", timeout=20)

    def test_wrong_password_is_logged_and_retried(self):
        self.broker.set_users({"hub": "something else", "ha": HA_PASSWORD})
        self.broker.reload()
        time.sleep(0.5)
        stack = h.Stack(fake=True, hub_args=self.broker.hub_args(
            extra=("--appliances", "B2")))
        stack.__enter__()
        self.addCleanup(stack.__exit__, None, None, None)
        stack.hub.wait_for_log("the broker refused the connection")
        self.assertTrue(stack.hub.running())
        status, _ = h.get_json(stack.hub.http_port, "/api/pages")
        self.assertEqual(status, 200)
        # Told once, however often it retries.
        time.sleep(3.5)
        self.assertEqual(stack.hub.log().count(b"refused the connection"), 1)
        self.assertGreaterEqual(
            self.broker.broker_log().count("not authorised"), 2)
        self.broker.set_users({"hub": HUB_PASSWORD, "ha": HA_PASSWORD})
        self.broker.reload()
        stack.hub.wait_for_log("mqtt: connected to", timeout=30)
        self.wait_announced()
        self.assert_password_never_logged(stack)

    def tls_hub(self, args=(), env=None, url=None, node="tls"):
        saved = dict(os.environ)
        os.environ.update(env or {})
        try:
            hub = h.Hub(h.free_port(), args=[
                "--mqtt", url or "mqtts://127.0.0.1:%d" % self.broker.tls_port,
                "--mqtt-user", "hub",
                "--mqtt-password-file", self.broker.hub_password_file,
                "--node", node] + list(args))
            hub.start()
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.addCleanup(hub.stop)
        return hub

    def test_tls_with_the_given_ca(self):
        hub = self.tls_hub(["--mqtt-ca", CA.ca])
        hub.wait_for_log("mqtt: connected to 127.0.0.1:%d" %
                         self.broker.tls_port)
        self.ha.wait_for(status_topic("tls"), "offline")  # no lampsrv there

    def test_tls_with_the_system_cas(self):
        # OpenSSL's system store, pointed at the test CA for this run.
        hub = self.tls_hub(env={"SSL_CERT_FILE": CA.ca})
        hub.wait_for_log("mqtt: connected to")
        self.ha.wait_for(status_topic("tls"), "offline")

    def test_tls_checks_the_name_given_not_the_address_reached(self):
        # The hub connects to the address it resolved (127.0.0.1); the
        # certificate names localhost only, as the URL does.
        port = self.broker.name_tls_port
        hub = self.tls_hub(["--mqtt-ca", CA.ca],
                           url="mqtts://localhost:%d" % port)
        hub.wait_for_log("mqtt: connected to localhost:%d" % port)
        self.ha.wait_for(status_topic("tls"), "offline")
        # The same broker by its address: not the name in its certificate.
        by_address = self.tls_hub(["--mqtt-ca", CA.ca], node="tls2",
                                  url="mqtts://127.0.0.1:%d" % port)
        by_address.wait_for_log("cannot connect to 127.0.0.1:%d: A TLS error"
                                % port)
        self.assertNotIn(b"mqtt: connected", by_address.log())

    def test_tls_refuses_an_unknown_ca(self):
        hub = self.tls_hub(["--mqtt-ca", CA.other])
        hub.wait_for_log("cannot connect to 127.0.0.1:%d: A TLS error" %
                         self.broker.tls_port)
        time.sleep(2.5)
        self.assertNotIn(b"mqtt: connected", hub.log())
        self.assertNotIn(status_topic("tls"), self.ha.last)


class RawClient:
    """MQTT 3.1.1 straight on a socket, for floods that paho would queue
    message by message."""

    def __init__(self, port, user, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        client_id = ("raw-" + uuid.uuid4().hex[:8]).encode()
        self._send(0x10, self._text(b"MQTT") + bytes([4, 0xC2]) +
                   struct.pack(">H", 60) + self._text(client_id) +
                   self._text(user.encode()) + self._text(password.encode()))
        connack = self._read(4)
        if connack[0] != 0x20 or connack[3] != 0:
            raise AssertionError("CONNACK %r" % connack)

    @staticmethod
    def _text(data):
        return struct.pack(">H", len(data)) + data

    @staticmethod
    def _head(kind, length):
        head = bytes([kind])
        while True:
            byte, length = length % 128, length // 128
            head += bytes([byte | (128 if length else 0)])
            if not length:
                return head

    def _send(self, kind, body):
        self.sock.sendall(self._head(kind, len(body)) + body)

    def _read(self, count):
        data = b""
        while len(data) < count:
            piece = self.sock.recv(count - len(data))
            if not piece:
                raise AssertionError("the broker closed the connection")
            data += piece
        return data

    def publish_many(self, topic, payload, count):
        """`count` publishes at QoS 0, not retained."""
        topic = self._text(topic.encode())
        head = self._head(0x30, len(topic) + len(payload)) + topic
        if count == 1:
            self.sock.sendall(head)
            self.sock.sendall(payload)
            return
        packet = head + payload
        for _ in range(count // 1000):
            self.sock.sendall(packet * 1000)
        self.sock.sendall(packet * (count % 1000))

    def ping(self):
        """Returns once the broker has read everything sent before."""
        self.sock.sendall(b"\xc0\x00")
        if self._read(2) != b"\xd0\x00":
            raise AssertionError("no PINGRESP")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.sock.sendall(b"\xe0\x00")
        except OSError:
            pass
        self.sock.close()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class Strangers(BrokerTest):
    """Another client's messages on the hub's own topics: Home Assistant
    would show them (a config replaced or deleted, a wrong state, the
    entities unavailable), so the hub puts back what it published."""

    def test_what_another_client_writes_on_the_hubs_topics_is_put_back(self):
        # What a hub of an earlier run left retained is no stranger's: the
        # hub's own announcement follows it.
        self.ha.publish(state_topic("A1"), '{"state":"ON","brightness":5}',
                        retain=True)
        self.ha.publish(config_topic("A2", "light"), json.dumps(
            expected_config("A2", "Old label", "light")), retain=True)
        stack = self.stack(fake=True)
        self.wait_announced()
        time.sleep(1.5)  # past the hub's second look at a message
        self.assertNotIn(b"put back", stack.hub.log())
        held = retained(self.broker)
        hacked = json.dumps({"name": "HACKED", "command_topic": "evil/set"})
        rows = [
            # (topic, what another client writes, retained)
            (config_topic("A1", "light"), hacked, True),
            (config_topic("B1", "light"), b"", True),  # deletes the entity
            (state_topic("A2"), b"junk", True),
            (state_topic("B2"), b"ON", False),
            (status_topic(), b"junk", True),
        ]
        seen = len(self.ha.messages)
        for topic, junk, retain in rows:
            self.ha.publish(topic, junk, retain=retain)
        for topic, junk, _ in rows:
            with self.subTest(topic):
                self.ha.wait_for(topic, held[topic], timeout=5)
        time.sleep(1.5)
        after = retained(self.broker)
        log = stack.hub.log()
        for topic, junk, _ in rows:
            with self.subTest(topic):
                self.assertEqual(after[topic], held[topic])
                # Once: the hub's put-back came back as it was sent.
                self.assertEqual(
                    [p for t, p, _ in self.ha.messages[seen:] if t == topic],
                    [junk.encode() if isinstance(junk, str) else junk,
                     held[topic]])
                self.assertEqual(log.count(
                    b"mqtt: put back what the hub published on %s: another "
                    b"client wrote something else there\n" % topic.encode()),
                    1)
        self.assertEqual(log.count(b"put back"), len(rows))
        self.assertEqual(after, held)
        # Commands still take their way, and their states stay.
        self.ha.publish(set_topic("A1"), '{"state":"ON"}')
        self.ha.wait_for(state_topic("A1"), {"state": "ON", "brightness": 32})
        self.assertEqual(commands(stack.lampsrv.requests), ["A1ON"])
        self.assertEqual(stack.hub.log().count(b"put back"), len(rows))


class LampsrvTrouble(BrokerTest):
    """What Home Assistant sees while the link to lampsrv misbehaves: a
    dropped LOAD, a unit removed, a reply that never comes, a transmitter
    whose port does not open."""

    def messages_since(self, count, topic):
        return [p for t, p, _ in self.ha.messages[count:] if t == topic]

    def refused_then_back(self, stack, drop_first_load):
        """lampsrv refuses a command's connection (the hub then asks for
        LOAD again until it answers); with `drop_first_load` the first of
        those LOADs is closed unanswered. Returns the requests' count from
        when lampsrv came back."""
        lampsrv = stack.lampsrv
        lampsrv.pause()
        self.ha.publish(set_topic("B2"), "ON")
        self.ha.wait_for(status_topic(), "offline")
        lampsrv.drop = drop_first_load
        back = len(lampsrv.requests)
        lampsrv.resume()
        if drop_first_load:
            h.wait_until(lambda: "LOAD" in lampsrv.requests[back:], timeout=20)
            lampsrv.drop = False
        self.ha.wait_for(status_topic(), "online", timeout=20)
        return back

    def test_a_dropped_load_clears_nothing(self):
        stack = self.stack(fake=True)
        self.wait_announced()
        seen = len(self.ha.messages)
        self.refused_then_back(stack, drop_first_load=True)
        time.sleep(5)  # past the hub's second look at a shorter listing
        cleared = [t for t, p, _ in self.ha.messages[seen:]
                   if t.endswith("/config") and p == b""]
        self.assertEqual(cleared, [])
        self.assertNotIn(b"clearing", stack.hub.log())
        held = retained(self.broker)
        for code, (label, kind) in UNITS.items():
            self.assertEqual(json.loads(held[config_topic(code, kind)]),
                             expected_config(code, label, kind), code)
        _, pages = h.get_json(stack.hub.http_port, "/api/pages")
        self.assertEqual(sum(len(p["units"]) for p in pages["pages"]), 7)

    def test_a_removed_unit_is_cleared_after_the_confirming_load(self):
        stack = self.stack(fake=True)
        self.wait_announced()
        lampsrv = stack.lampsrv
        lampsrv.listing = h.EXAMPLE_LISTING.replace(b"C2\nGarden lights\n",
                                                    b"")
        self.assertNotEqual(lampsrv.listing, h.EXAMPLE_LISTING)
        back = self.refused_then_back(stack, drop_first_load=False)
        h.wait_until(lambda: "LOAD" in lampsrv.requests[back:], timeout=20)
        time.sleep(1)
        # One listing without C2 is not yet enough.
        self.assertNotEqual(self.ha.last[config_topic("C2", "light")], b"")
        self.ha.wait_for(config_topic("C2", "light"), b"", timeout=20)
        self.assertGreaterEqual(lampsrv.requests[back:].count("LOAD"), 2)
        held = retained(self.broker)
        self.assertNotIn(config_topic("C2", "light"), held)
        self.assertNotIn(state_topic("C2"), held)
        self.assertIn(config_topic("C1", "light"), held)

    def test_a_reply_that_never_comes_leaves_the_state_unknown(self):
        stack = self.stack(fake=True,
                           extra=("--appliances", "B2", "--lampsrv-wait", "10"))
        self.wait_announced()
        self.ha.publish(set_topic("A1"), '{"state":"ON"}')
        self.ha.wait_for(state_topic("A1"), {"state": "ON", "brightness": 32})
        lampsrv = stack.lampsrv
        lampsrv.delay = 15  # past the hub's wait
        seen = len(self.ha.messages)
        self.ha.publish(set_topic("A1"), '{"state":"OFF"}')
        h.wait_until(lambda: "A1OFF" in lampsrv.requests, timeout=10)
        time.sleep(0.5)
        lampsrv.delay = 0
        began = time.monotonic()
        self.ha.wait_for(state_topic("A1"), {"state": None}, timeout=20)
        waited = time.monotonic() - began
        # Pending all along: available, and nothing said for the lamp until
        # the wait ran out.
        self.assertGreater(waited, 8)
        self.assertEqual(self.messages_since(seen, status_topic()), [])
        self.assertEqual(self.messages_since(seen, state_topic("A1")),
                         [b'{"state":null}'])
        self.assertEqual(self.ha.last[status_topic()], b"online")

    def test_a_lost_echo_leaves_what_lampsrv_answered(self):
        # A relay before a real lampsrv passes each request and loses the
        # echo of the ones named: the frames went out, the hub never heard.
        lampsrv = h.Lampsrv().start()
        self.addCleanup(lampsrv.stop)
        relay = h.Relay(lampsrv.port).start()
        self.addCleanup(relay.stop)
        hub = h.Hub(relay.port, args=self.broker.hub_args(
            "lampsrv", ("--appliances", "B2"))).start()
        self.addCleanup(hub.stop)
        hub.wait_for_log("mqtt: connected to")
        self.wait_announced()
        self.ha.publish(set_topic("A1"), '{"state":"ON"}')
        self.ha.wait_for(state_topic("A1"), {"state": "ON", "brightness": 32})
        seen = len(self.ha.messages)
        relay.drop.append("ADIM4")
        self.ha.publish(set_topic("A1"), '{"state":"ON","brightness":28}')
        # A1ON was answered, the dim may have gone out: on, at a level not
        # known.
        self.ha.wait_for(state_topic("A1"), {"state": "ON"})
        self.assertEqual(relay.dropped, ["ADIM4"])
        relay.drop.append("B2OFF")
        self.ha.publish(set_topic("B2"), "OFF")
        self.ha.wait_for(state_topic("B2"), "None")
        log = hub.wait_for_log("without answering B2OFF: it may have gone out")
        self.assertIn(b"mqtt: A1: lampsrv at 127.0.0.1:%d closed the "
                      b"connection without answering ADIM4: it may have gone "
                      b"out" % relay.port, log)
        self.assertNotIn(b"not sent", log)
        # Available all along: lampsrv answered.
        self.assertEqual(self.messages_since(seen, status_topic()), [])
        self.assertEqual(self.ha.last[status_topic()], b"online")

    def test_a_failing_transmitter_makes_the_entities_unavailable(self):
        stack = self.stack(fake=True)
        self.wait_announced()
        self.ha.publish(set_topic("A1"), '{"state":"ON"}')
        self.ha.wait_for(state_topic("A1"), {"state": "ON", "brightness": 32})
        lampsrv = stack.lampsrv
        line = b"lampsrv: cannot open /dev/ttyUSB0: No such file or directory"
        lampsrv.status = b"FAIL " + line + b"\n"
        seen = len(self.ha.messages)
        self.ha.publish(set_topic("A1"), '{"state":"OFF"}')
        self.ha.wait_for(status_topic(), "offline")
        # Nothing went out: the old state again, for Home Assistant's
        # optimistic OFF.
        h.wait_until(lambda: self.messages_since(seen, state_topic("A1")))
        self.assertEqual(
            [json.loads(p)
             for p in self.messages_since(seen, state_topic("A1"))],
            [{"state": "ON", "brightness": 32}])
        stack.hub.wait_for_log(b"mqtt: Home Assistant's entities are "
                               b"unavailable: lampsrv's transmitter fails: " +
                               line)
        lampsrv.status = b"OK port opens again\n"
        self.ha.wait_for(status_topic(), "online", timeout=45)
        stack.hub.wait_for_log("entities are available again")
        self.assertEqual(stack.hub.log().count(b"entities are unavailable"), 1)
        self.ha.publish(set_topic("A1"), '{"state":"OFF"}')
        self.ha.wait_for(state_topic("A1"), {"state": "OFF"})


class Restarts(BrokerTest):
    """Home Assistant deletes an entity, with its area, name and history
    links, when its config is cleared: across a hub restart nothing but a
    confirmed listing that lacks a unit may do that."""

    def hub(self, port, state_dir, extra=()):
        hub = h.Hub(port, state_dir=state_dir,
                    args=self.broker.hub_args(extra=("--appliances", "B2") +
                                              tuple(extra)))
        hub.start()
        self.addCleanup(hub.stop)
        return hub

    def cleared_since(self, seen):
        return [t for t, p, _ in self.ha.messages[seen:]
                if t.endswith("/config") and p == b""]

    def assert_every_config_held(self):
        held = retained(self.broker)
        for code, (label, kind) in UNITS.items():
            self.assertEqual(json.loads(held[config_topic(code, kind)]),
                             expected_config(code, label, kind), code)

    def test_a_spoiled_first_load_after_a_restart_clears_no_config(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        self.addCleanup(shutil.rmtree, state_dir, True)
        lampsrv = h.Lampsrv().start()
        self.addCleanup(lampsrv.stop)
        relay = h.Relay(lampsrv.port).start()
        self.addCleanup(relay.stop)
        first = self.hub(relay.port, state_dir)
        self.wait_announced()
        self.assertEqual(first.stop(), 0)
        self.ha.wait_for(status_topic(), "offline")
        for spoil in (h.EMPTY, h.CUT_AT_A_LABEL, h.GARBAGE, h.CUT_AT_A_PAGE):
            with self.subTest(spoil.__name__):
                seen = len(self.ha.messages)
                loads = relay.loads
                relay.spoil = [spoil]
                hub = self.hub(relay.port, state_dir)
                try:
                    # The spoiled LOAD, then the one that puts it right.
                    try:
                        h.wait_until(lambda: relay.loads >= loads + 2,
                                     timeout=10)
                        time.sleep(0.5)
                    finally:
                        self.assertEqual(self.cleared_since(seen), [])
                    self.ha.wait_for(status_topic(), "online", timeout=20)
                    self.assertNotIn(b"clearing", hub.log())
                    self.assert_every_config_held()
                    _, pages = h.get_json(hub.http_port, "/api/pages")
                    self.assertEqual(
                        sum(len(p["units"]) for p in pages["pages"]), 7)
                    self.assertIsNone(pages["listing"])
                finally:
                    self.assertEqual(hub.stop(), 0)
                    self.ha.wait_for(status_topic(), "offline")

    def test_a_listing_without_units_clears_no_config_with_none_stored(self):
        # The hub has no stored listing to go by (a first start after an
        # upgrade, a lost state folder, a save that failed) and lampsrv
        # lists no units: every unit on the broker looks gone, and none is.
        lampsrv = h.FakeLampsrv().start()
        self.addCleanup(lampsrv.stop)
        first = self.hub(lampsrv.port, None)
        self.wait_announced()
        configs = {t: p for t, p in retained(self.broker).items()
                   if t.endswith("/config")}
        self.assertEqual(first.stop(), 0)
        self.ha.wait_for(status_topic(), "offline")

        def absent(path):
            pass

        def cut_short(path):
            with open(path, "wb") as f:
                f.write(h.EXAMPLE_LISTING[:40])

        def unreadable(path):
            os.mkdir(path)

        rows = [(absent, b"NOFILE", b"lampsrv has no house file"),
                (absent, b"", b"lampsrv's listing is empty"),
                (cut_short, b"NOFILE", b"lampsrv has no house file"),
                (unreadable, b"", b"lampsrv's listing is empty")]
        for stored, answer, problem in rows:
            with self.subTest(stored=stored.__name__, answer=answer):
                state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
                self.addCleanup(shutil.rmtree, state_dir, True)
                stored(os.path.join(state_dir, "listing.txt"))
                for topic, payload in configs.items():  # as the hub left them
                    self.ha.publish(topic, payload, retain=True)
                lampsrv.listing = answer
                loads = lampsrv.requests.count("LOAD")
                seen = len(self.ha.messages)
                hub = self.hub(lampsrv.port, state_dir)
                try:
                    hub.wait_for_log(b"mqtt: Home Assistant's entities are "
                                     b"unavailable: " + problem)
                    # The first LOAD, and the one that asks again.
                    h.wait_until(lambda: lampsrv.requests.count("LOAD") >=
                                 loads + 2, timeout=10)
                    time.sleep(0.5)
                    self.assertEqual(self.cleared_since(seen), [])
                    self.assertNotIn(b"clearing", hub.log())
                    self.assert_every_config_held()
                    self.assertEqual(self.ha.last[status_topic()],
                                     b"offline")
                finally:
                    self.assertEqual(hub.stop(), 0)
        # And a listing with units still clears the one it lacks.
        lampsrv.listing = h.EXAMPLE_LISTING.replace(b"C2\nGarden lights\n",
                                                    b"")
        hub = self.hub(lampsrv.port, None)
        self.ha.wait_for(config_topic("C2", "light"), b"")
        self.assertIn(config_topic("C1", "light"), retained(self.broker))
        self.assertEqual(hub.stop(), 0)

    def test_an_over_long_house_file_keeps_the_entities_unavailable(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        self.addCleanup(shutil.rmtree, state_dir, True)
        lampsrv = h.Lampsrv().start()
        self.addCleanup(lampsrv.stop)
        first = self.hub(lampsrv.port, state_dir)
        self.wait_announced()
        self.assertEqual(first.stop(), 0)
        lampsrv.stop()
        # An 18 KB comment before <House>: lampsrv's buffer ends inside it.
        comment = b"<!-- " + b"x" * 18000 + b" -->\n"
        lampsrv = h.Lampsrv(house=comment + h.EXAMPLE_HOUSE).start()
        self.addCleanup(lampsrv.stop)
        seen = len(self.ha.messages)
        hub = self.hub(lampsrv.port, state_dir)
        # The first LOAD, and the second that says the same.
        h.wait_until(lambda: lampsrv.requests().count("LOAD") >= 2,
                     timeout=20)
        time.sleep(0.5)
        self.assertEqual(self.cleared_since(seen), [])
        self.assert_every_config_held()
        line = (b"lampsrv's listing is empty (its house file may be over its "
                b"limit: see lampsrv's log): the 7 units it listed last are "
                b"kept; asking again in 3 s, then every 60 s\n")
        self.assertEqual(hub.log().count(line), 1, hub.log())
        self.assertIn(b"mqtt: Home Assistant's entities are unavailable: "
                      b"lampsrv's listing is empty", hub.log())
        self.assertEqual(self.ha.last[status_topic()], b"offline")
        _, pages = h.get_json(hub.http_port, "/api/pages")
        self.assertEqual(pages["lampsrv"], "up")
        self.assertTrue(pages["listing"].startswith("lampsrv's listing is "
                                                    "empty"), pages)
        self.assertEqual(sum(len(p["units"]) for p in pages["pages"]), 7)


def rtl433_event(data):
    """One copy of a frame as rtl_433 22.11 publishes it: compact JSON,
    `data` the 32 bits as a signed number."""
    if data >= 1 << 31:
        data -= 1 << 32
    return json.dumps({"time": "2027-01-02 20:00:00", "model": "X10-RF",
                       "id": 0, "channel": "A", "state": "UNKNOWN",
                       "data": data, "mic": "PARITY"},
                      separators=(",", ":"))


def unit_of(pages, code):
    return [u for p in pages["pages"] for u in p["units"]
            if u["code"] == code][0]


def air_bits(first, second):
    return (first << 24) | ((first ^ 0xFF) << 16) | (second << 8) | (
        second ^ 0xFF)


class HearingTheAir(BrokerTest):
    """rtl_433's events published on the broker, as its MQTT output does:
    presses change the states and fire the houses' events, motion sensors
    follow, junk is counted, and the air's configs outlive a restart."""

    EVENTS = "rtl_433/radio/events"
    HEAR = ("--appliances", "B2", "--rf-events", "rtl_433/+/events",
            "--sensors", "D5")

    def copies(self, data, count=5):
        for _ in range(count):
            self.ha.publish(self.EVENTS, rtl433_event(data))

    def test_presses_sensors_junk_and_a_restart(self):
        stack = self.stack(fake=True, extra=self.HEAR)
        self.wait_announced()
        house_a = "lampsrv/lampsrv/house_a/event"
        house_a_config = "%s/event/lampsrv_lampsrv/house_a/config" % PREFIX
        d5_config = config_topic("D5", "binary_sensor")
        last_heard_config = "%s/sensor/lampsrv_lampsrv/last_heard/config" % (
            PREFIX)
        # A palm pad's A1 ON, five copies: one press.
        self.copies(air_bits(0x60, 0x00))
        self.ha.wait_for(state_topic("A1"), {"state": "ON", "brightness": 32})
        self.ha.wait_for(house_a, {"event_type": "A1 on"})
        config = json.loads(retained(self.broker)[house_a_config])
        self.assertEqual(config["state_topic"], house_a)
        self.assertEqual(len(config["event_types"]), 36)
        # A motion sensor not in the house file.
        self.copies(air_bits(0x50, 0x40))  # D5 ON: house D, unit 5
        self.ha.wait_for(state_topic("D5"), "ON")
        self.copies(air_bits(0x50, 0x60))
        self.ha.wait_for(state_topic("D5"), "OFF")
        self.assertEqual(json.loads(retained(self.broker)[d5_config])[
            "device_class"], "motion")
        # Junk, another device, a spoilt complement.
        for junk in ("{", "[]", '{"model":"Acurite-Tower","id":7}',
                     rtl433_event(air_bits(0x60, 0x00) ^ 1)):
            self.ha.publish(self.EVENTS, junk)
        h.wait_until(lambda: h.get_json(stack.hub.http_port, "/api/pages")[
            1]["rf_ignored"] == 4)
        _, pages = h.get_json(stack.hub.http_port, "/api/pages")
        self.assertTrue(pages["receiver"])
        self.assertTrue(unit_of(pages, "A1")["on"])
        presses = [p for t, p, _ in self.ha.messages if t == house_a]
        self.assertEqual(presses, [b'{"event_type":"A1 on"}'])

        # Restarted, with an A1 OFF left retained on the events topic: a
        # press long past is no press, and the air's configs stay.
        seen = len(self.ha.messages)
        stack.__exit__(None, None, None)
        self.ha.publish(self.EVENTS, rtl433_event(air_bits(0x60, 0x20)),
                        retain=True)
        self.addCleanup(self.ha.publish, self.EVENTS, b"", True)
        stack = self.stack(fake=True, extra=self.HEAR)
        self.wait_announced()
        h.wait_until(lambda: h.get_json(stack.hub.http_port, "/api/pages")[
            1]["rf_ignored"] == 1)
        time.sleep(1)
        _, pages = h.get_json(stack.hub.http_port, "/api/pages")
        self.assertFalse(pages["receiver"])
        self.assertIsNot(unit_of(pages, "A1")["on"], False)
        cleared = [t for t, p, _ in self.ha.messages[seen:]
                   if t.endswith("/config") and p == b""]
        self.assertEqual(cleared, [])
        held = retained(self.broker)
        for topic in (house_a_config, d5_config, last_heard_config):
            self.assertIn(topic, held)


class Floods(BrokerTest):
    def test_birth_flood_and_a_huge_publish_leave_memory_as_it_was(self):
        # Under the address sanitizer freed memory would stay in its
        # quarantine and count as resident.
        asan = os.environ.get("ASAN_OPTIONS", "")
        with unittest.mock.patch.dict(os.environ, {
                "ASAN_OPTIONS": asan + ":quarantine_size_mb=0"
                ":thread_local_quarantine_size_kb=0"}):
            stack = self.stack(fake=True)
        self.wait_announced()
        # The watching client takes no part: it would keep 200 MB itself.
        self.ha.close()
        time.sleep(1)
        start = rss_kib(stack.hub.process.pid)

        # 50,000 birth messages as fast as the broker takes them.
        with RawClient(self.broker.port, "ha", HA_PASSWORD) as raw:
            raw.publish_many(PREFIX + "/status", b"online", 50000)
        stack.hub.wait_for_log("Home Assistant is online", timeout=30)
        time.sleep(6)  # past the longest wait of a coalesced republish
        after_births = rss_kib(stack.hub.process.pid)
        republished = stack.hub.log().count(b"announcing every unit again")

        # One publish of 200 MB on a unit's set topic.
        with RawClient(self.broker.port, "ha", HA_PASSWORD) as raw:
            raw.publish_many(set_topic("A1"), b"x" * (200 << 20), 1)
            raw.ping()  # the broker has taken all of it
        time.sleep(2)
        after_huge = rss_kib(stack.hub.process.pid)
        print("\nhub RSS: %d KiB before, %d KiB after 50,000 births "
              "(%d republish(es)), %d KiB after a 200 MiB publish" % (
                  start, after_births, republished, after_huge),
              file=sys.stderr)
        self.assertGreaterEqual(republished, 1)
        self.assertLessEqual(republished, 2)
        self.assertLess(after_births - start, 8 * 1024)
        self.assertLess(after_huge - start, 8 * 1024)
        # The broker never handed it over: the hub would have logged it.
        self.assertNotIn(b"longer than 1024 bytes", stack.hub.log())
        self.assertTrue(stack.hub.running())

        # And the bridge still takes commands.
        self.ha = Client(self.broker)
        self.ha.subscribe("lampsrv/#")
        self.ha.publish(set_topic("A1"), '{"state":"ON"}')
        self.ha.wait_for(state_topic("A1"), {"state": "ON", "brightness": 32})

    def test_a_junk_flood_keeps_no_fault_out_of_the_log(self):
        stack = self.stack(fake=True)
        self.wait_announced()
        # One client, 300 payloads each new (in letters: numbers alone would
        # not tell lines apart), then a command that works.
        with RawClient(self.broker.port, "ha", HA_PASSWORD) as raw:
            for i in range(300):
                raw.publish_many(set_topic("A1"), b"junk " + bytes(
                    [97 + i % 26, 97 + i // 26 % 26]), 1)
            raw.publish_many(set_topic("B2"), b"ON", 1)
            raw.ping()
        self.ha.wait_for(state_topic("B2"), "ON")
        # Then lampsrv stops answering, and a command fails.
        stack.lampsrv.pause()
        self.ha.publish(set_topic("A1"), '{"state":"ON"}')
        self.ha.wait_for(status_topic(), "offline")
        down = b"lampsrv at 127.0.0.1:%d is not answering" % stack.lampsrv.port
        log = stack.hub.wait_for_log(b"mqtt: A1: " + down)
        self.assertIn(b"\n" + down, log)
        self.assertIn(b"\nmqtt: Home Assistant's entities are unavailable: "
                      b"lampsrv does not answer\n", log)
        self.assertEqual(log.count(b"\nmqtt: dropped \"junk "), 10)
        self.assertEqual(stack.hub.stop(), 0)
        self.assertIn(b"\nlampsrv-hub: held back 290 log lines that clients "
                      b"caused in the last minute: 290 like \"mqtt: dropped "
                      b"{} on {}: {}\"\n", stack.hub.log())


class SameNode(BrokerTest):
    def test_two_hubs_with_one_node_back_off_and_say_why(self):
        # The broker closes one hub's connection whenever the other's
        # arrives with the same client id.
        first = self.stack(fake=True)
        second = h.Stack(fake=True, hub_args=self.broker.hub_args(
            extra=("--appliances", "B2")))
        second.__enter__()
        self.addCleanup(second.__exit__, None, None, None)
        second.hub.wait_for_log("mqtt: connected to")
        time.sleep(16)
        logs = first.hub.log() + second.hub.log()
        connects = logs.count(b"mqtt: connected to")
        print("\ntwo hubs with one node: %d connects in about 16 s" %
              connects, file=sys.stderr)
        # Backing off 1, 2, 4, 8 s each: under a dozen (17 in 15 s when
        # every accepted connection started the backoff again).
        self.assertLessEqual(connects, 11)
        self.assertGreaterEqual(connects, 4)
        told = b"another client with the same id (lampsrv-hub-lampsrv) " \
            b"is the usual cause"
        # Each hub says it once at most, and one of them has said it.
        self.assertLessEqual(first.hub.log().count(told), 1)
        self.assertLessEqual(second.hub.log().count(told), 1)
        self.assertIn(told, logs, logs.decode("latin-1"))


class SilentNameServer:
    """A UDP socket on port 53 of a loopback address that takes every
    question and answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for last in range(53, 80):
            self.address = "127.83.0.%d" % last
            try:
                self.sock.bind((self.address, 53))
                return
            except OSError:
                continue
        raise unittest.SkipTest("no loopback address free for port 53")

    def close(self):
        self.sock.close()


class PrivateResolverHub(h.Hub):
    """The hub in a mount namespace of its own, with `resolv_conf` over
    /etc/resolv.conf."""

    def __init__(self, resolv_conf, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.resolv_conf = resolv_conf

    def command(self):
        inner = " ".join(shlex.quote(a) for a in super().command())
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount --bind %s /etc/resolv.conf && exec %s" % (
                    shlex.quote(self.resolv_conf), inner)]


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0


class SlowResolver(BrokerTest):
    @unittest.skipUnless(can_unshare(), "needs root and unshare --mount")
    def test_gets_are_served_while_the_name_server_does_not_answer(self):
        server = SilentNameServer()
        self.addCleanup(server.close)
        resolv_conf = os.path.join(self.broker.dir, "resolv.conf")
        with open(resolv_conf, "w") as f:
            f.write("nameserver %s\noptions timeout:30 attempts:1\n" %
                    server.address)
        lampsrv = h.FakeLampsrv().start()
        self.addCleanup(lampsrv.stop)
        args = self.broker.hub_args()
        # A name only the (silent) name server could resolve.
        args[1] = "mqtt://mqtt-broker.home.arpa:%d" % self.broker.port
        hub = PrivateResolverHub(resolv_conf, lampsrv.port, args=args)
        hub.start(wait=False)
        self.addCleanup(hub.stop)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", hub.http_port),
                                         timeout=1).close()
                return True
            except OSError:
                return hub.running() and False
        h.wait_until(listening, timeout=10)
        # Start-up, the first lookup given up after 10 s, and the next one:
        # every GET answered within a client's patience of 2 s.
        times, failures = [], []
        until = time.monotonic() + 13
        while time.monotonic() < until:
            began = time.monotonic()
            try:
                status, _, _ = h.http_request(hub.http_port, "GET",
                                              "/api/pages", timeout=2)
                self.assertEqual(status, 200)
                times.append(time.monotonic() - began)
            except OSError as error:
                failures.append(repr(error))
            time.sleep(0.05)
        times.sort()
        if times:
            print("\nGET /api/pages while the name server is silent: %d "
                  "served, p50 %.1f ms, worst %.1f ms, %d failed" % (
                      len(times), 1000 * times[len(times) // 2],
                      1000 * times[-1], len(failures)), file=sys.stderr)
        self.assertEqual(failures, [])
        hub.wait_for_log("no address for mqtt-broker.home.arpa within 10 s "
                         "(the name server does not answer)", timeout=5)
        self.assertNotIn(b"mqtt: connected", hub.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
