#!/usr/bin/env python3
"""lampsrv-hub hearing X10 radio, with real parts all the way: Debian's
rtl_433 live on the tests' stand-in rtl_tcp, publishing with its own MQTT
output to Debian's mosquitto, and the hub (beside the real lampsrv, on
/dev/ttyS0 where the machine has one) subscribed to its events. One broker,
one rtl_433 and one hub serve every case; each case uses units of its own.
Exits 77 (skipped) where rtl_433, mosquitto or paho is missing.

    python3 hub/tests/rf_hearing_test.py --hub build/hub/lampsrv-hub \
        --lampsrv build/lampsrv [unittest options]
"""

import json
import os
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_harness as h  # noqa: E402

h.configure_from_command_line()

import lampsrv_harness as lines  # noqa: E402
import mqtt_peers as peers  # noqa: E402
import x10_air  # noqa: E402
from rtl_tcp_standin import RTL_433, LiveRtl433, RtlTcpStandIn  # noqa: E402
from x10_air import air_bits, command_word, raw_code  # noqa: E402
from rf_hearing import (  # noqa: E402
    ALL_OFF, LAST_HEARD_CONFIG, LAST_HEARD_STATE, NODE, PREFIX, REMOTE_DIM,
    Broker, EventSync, event_config_topic, event_topic, event_types,
    house_word, light, parsed, rtl_event, sensor_config_topic, signed,
    state_topic)

MISSING = [name for name, there in [
    ("rtl_433", os.access(RTL_433, os.X_OK)),
    ("mosquitto", os.path.exists(peers.MOSQUITTO)),
    ("mosquitto_passwd", shutil.which("mosquitto_passwd")),
    ("openssl", shutil.which("openssl")),
    ("python3-paho-mqtt", peers.mqtt)] if not there]
if __name__ == "__main__" and MISSING:
    print("hub_rf_hearing skipped: no %s here" % ", ".join(MISSING))
    sys.exit(77)

DIM_STEPS = 32
UNHEARD = ("the last 3 commands were not heard on the air: is the "
           "transmitter sending, and the receiver in range?")
# Each case has units of its own: A1 the palm pad's, A2 the hub's own
# command, A3 the remote dim, A4 the commands nobody hears, A5 the bad
# input's, house C all units off, B2 (not listed) the bare event, E5 the
# motion sensor. House P is the tests' sync marker (P16 OFF is rtl_433's
# probe).
HOUSE = b"""<House>
  <page>Living_room
    <unit="A1">Floor_lamp</unit>
    <unit="A2">Reading_lamp</unit>
    <unit="A3">Sofa_lamp</unit>
    <unit="A4">Desk_lamp</unit>
    <unit="A5">Hall_lamp</unit>
  </page>
  <page>Outside
    <unit="C1">Porch_light</unit>
    <unit="C2">Garden_lights</unit>
  </page>
</House>
"""
APPLIANCES = "C2"
SENSOR = "E5"  # house E: its first byte is 0x80, rtl_433's `data` negative


def word(text):
    return command_word(text)


def collapsed(payloads):
    """The payloads with runs of one payload taken once."""
    out = []
    for payload in payloads:
        if not out or out[-1] != payload:
            out.append(payload)
    return out


class Echo:
    """Plays back, live, each frame lampsrv puts on /dev/ttyS0's DTR and
    RTS lines (lampsrv's tests' LineWatcher decodes them), five copies a
    frame (the hub goes by `data`, not by how many); `.words` lists them in
    order."""

    COPIES = 5
    FRAME_BITS = len(lines.HEADER) + 16 + len(lines.FOOTER)

    def __init__(self, air):
        self.air = air
        self.words = []
        self.error = None
        self._stop = threading.Event()
        self._watcher = lines.LineWatcher()
        self._thread = threading.Thread(target=self._play, daemon=True)

    def __enter__(self):
        self._watcher.__enter__()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._watcher.__exit__(*exc)
        if self.error:
            raise AssertionError(self.error)

    def _play(self):
        while not self._stop.is_set() and not self.error:
            frames = [f for f in self._watcher.frames()
                      if len(f) >= self.FRAME_BITS]
            for bits in frames[len(self.words):]:
                if not (bits.startswith(lines.HEADER) and
                        bits[len(lines.HEADER) + 16:] == lines.FOOTER):
                    self.error = "not a CM17A frame on the lines: " + bits
                    return
                frame_word = int(bits[len(lines.HEADER):][:16], 2)
                self.words.append(frame_word)
                self.air.play(raw_code(frame_word, self.COPIES))
            time.sleep(0.01)


@lines.holds_serial_port
class Hearing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.addClassCleanup(lambda: print(
            "\nthe suite took %.1f s" % (time.monotonic() - started),
            file=sys.stderr))
        cls.ca = peers.TestCa()
        cls.addClassCleanup(cls.ca.cleanup)
        cls.broker = Broker(cls.ca).start()
        cls.addClassCleanup(cls.broker.cleanup)
        cls.ha = peers.Client(cls.broker)
        cls.addClassCleanup(cls.ha.close)
        cls.ha.subscribe("#")
        cls.air = RtlTcpStandIn().start()
        cls.addClassCleanup(cls.air.stop)
        # On /dev/ttyS0 lampsrv's frames can be heard back; elsewhere a
        # pseudo-terminal takes them as a port that opens does.
        cls.on_serial_port = h.serial_port_present()
        cls.stack = h.Stack(house=HOUSE, commport="1" if
                            cls.on_serial_port else "pty",
                            hub_args=cls.broker.hub_args(
                                ["--appliances", APPLIANCES,
                                 "--sensors", SENSOR]))
        cls.stack.__enter__()
        cls.addClassCleanup(cls.stack.__exit__, None, None, None)
        cls.hub = cls.stack.hub
        cls.hub.wait_for_log("mqtt: connected to")
        cls.ha.wait_for("lampsrv/%s/status" % NODE, "online")
        cls.before_radio = cls.pages()
        cls.radio = LiveRtl433(cls.air, cls.broker, "rtl",
                               cls.broker.passwords_of["rtl"]).start()
        cls.addClassCleanup(cls.radio.cleanup)
        cls.radio.wait_live(cls.ha)
        cls.events_topic = cls.radio.events_topic
        cls.sync = EventSync(cls.ha, cls.events_topic)

    # The hub, the broker and the air.

    @classmethod
    def pages(cls):
        status, document = h.get_json(cls.hub.http_port, "/api/pages")
        assert status == 200, (status, document)
        return document

    def units(self):
        return {u["code"]: u for p in self.pages()["pages"]
                for u in p["units"]}

    def unit(self, code):
        return self.units()[code]

    def last(self, topic, timeout=10):
        """The last payload on `topic`, once there is one."""
        h.wait_until(lambda: topic in self.ha.last, timeout)
        return parsed(self.ha.last[topic])

    def retained(self, topic):
        """What the broker holds retained on `topic`, read by a fresh
        client (it must hold something)."""
        fresh = peers.Client(self.broker)
        try:
            fresh.subscribe(topic)
            h.wait_until(lambda: fresh.messages, 5)
            (_, payload, retained), = fresh.messages
        finally:
            fresh.close()
        self.assertTrue(retained, topic)
        return parsed(payload)

    def messages(self, topic, since):
        return [parsed(p) for when, t, p, _ in list(self.ha.timed)
                if t == topic and when >= since]

    def publish_events(self, payloads):
        """Publishes each payload to the events topic, in order; sync()
        then tells when the hub has handled them."""
        info = None
        for payload in payloads:
            info = self.ha.client.publish(self.events_topic, payload, qos=1)
        if info:
            info.wait_for_publish()

    def play(self, presses):
        """Plays the presses [(word, copies, seconds of quiet before)] one
        after another; returns {air bits: copies} of all of them."""
        copies_of = {}
        end = time.monotonic()
        for frame_word, copies, quiet in presses:
            code = raw_code(frame_word, copies)
            start = self.air.play(code, at=end + quiet)
            end = start + x10_air.code_duration_us(code) / 1e6
            bits = air_bits(frame_word)
            copies_of[bits] = copies_of.get(bits, 0) + copies
        return copies_of

    def wait_for_rtl_433(self, copies_of, since, timeout=15):
        """Waits until rtl_433 has published every copy played."""
        def heard():
            counts = {}
            for payload in self.messages(self.events_topic, since):
                if isinstance(payload, dict) and isinstance(
                        payload.get("data"), int):
                    bits = payload["data"] & 0xFFFFFFFF
                    counts[bits] = counts.get(bits, 0) + 1
            return all(counts.get(bits, 0) >= n
                       for bits, n in copies_of.items())
        try:
            h.wait_until(heard, timeout)
        except AssertionError:
            self.fail("rtl_433 did not publish every copy:\n" +
                      self.radio.log())

    # Presses heard on the air.

    # name; the presses (word, copies, seconds of quiet before); each
    # unit's on, level and estimated in the web API afterwards; the state
    # topics' payloads that may come, in order, the first and the last of
    # them certain (a dim may show each step or only where it ends); each
    # house's event types fired.
    PRESSES = [
        ("a palm pad's A1 ON",
         [(word("A1ON"), 5, 0)],
         {"A1": (True, DIM_STEPS, False)},
         {"A1": [light(DIM_STEPS)]},
         {"A": ["A1 on"]}),
        ("B2 OFF of a unit in no listing",
         [(word("B2OFF"), 5, 0)],
         {},
         {},
         {"B": ["B2 off"]}),
        ("C1 and C2 on, then all units off",
         [(word("C1ON"), 5, 0), (word("C2ON"), 5, 0),
          (house_word("C", ALL_OFF), 5, 0)],
         {"C1": (False, 0, False), "C2": (False, None, False)},
         {"C1": [light(DIM_STEPS), light(0)], "C2": ["ON", "OFF"]},
         {"C": ["C1 on", "C2 on", "C all units off"]}),
        # Twelve copies held are three steps, and a press of three after
        # two seconds (more than a second apart as they arrive, whatever
        # half-second block rtl_433 reads them in) one more.
        ("A3 ON, then a remote's dim held and pressed again",
         [(word("A3ON"), 5, 0), (house_word("A", REMOTE_DIM), 12, 0),
          (house_word("A", REMOTE_DIM), 3, 2.0)],
         {"A3": (True, DIM_STEPS - 4, True)},
         {"A3": [light(level) for level in range(DIM_STEPS,
                                                 DIM_STEPS - 5, -1)]},
         {"A": ["A3 on", "A dim", "A dim"]}),
        ("the motion sensor E5 on and off",
         [(word("E5ON"), 5, 0), (word("E5OFF"), 5, 0)],
         {},
         {"E5": ["ON", "OFF"]},
         {"E": ["E5 on", "E5 off"]}),
    ]

    def test_presses_heard_change_state_and_fire_events(self):
        for name, presses, api, states, events in self.PRESSES:
            with self.subTest(name):
                before = self.units()
                since = time.monotonic()
                copies_of = self.play(presses)
                self.wait_for_rtl_433(copies_of, since)
                self.sync()
                for house, types in events.items():
                    self.assertEqual(
                        self.messages(event_topic(house), since),
                        [{"event_type": t} for t in types], house)
                for code, payloads in states.items():
                    seen = collapsed(self.messages(state_topic(code), since))
                    self.assertTrue(seen, code)
                    self.assertEqual((seen[0], seen[-1]),
                                     (payloads[0], payloads[-1]), code)
                    self.assertEqual([p for p in payloads if p in seen],
                                     seen, code)
                units = self.units()
                for code, (on, level, estimated) in api.items():
                    self.assertEqual(
                        (units[code]["on"], units[code]["level"],
                         units[code]["estimated"]),
                        (on, level, estimated), code)
                # Nothing else changed, and no unit was heard as the hub's.
                for code, unit in units.items():
                    if code not in api:
                        self.assertEqual(unit, before[code], code)
                    self.assertEqual(unit["heard"], before[code]["heard"],
                                     code)
        # Each house heard is an event entity, kept (retained).
        for house in "ABCE":
            config = self.last(event_config_topic(house))
            self.assertEqual(config["event_types"], event_types(house))
            self.assertEqual(config["state_topic"], event_topic(house))
        self.assertEqual(self.retained(event_config_topic("B")),
                         self.last(event_config_topic("B")))
        # B2 is in no listing: nothing but the event, no light, switch or
        # state of its own.
        self.assertFalse([t for _, t, _, _ in list(self.ha.timed)
                          if "/b2/" in t])
        self.assertNotIn("B2", self.units())

    def test_the_sensor_is_a_motion_binary_sensor(self):
        config = self.last(sensor_config_topic(SENSOR))
        self.assertEqual(config["device_class"], "motion")
        self.assertEqual(config["state_topic"], state_topic(SENSOR))
        self.assertEqual(config.get("payload_on", "ON"), "ON")
        self.assertEqual(config.get("payload_off", "OFF"), "OFF")
        for kind in ("light", "switch"):
            self.assertNotIn("%s/%s/lampsrv_%s/%s/config" % (
                PREFIX, kind, NODE, SENSOR.lower()), self.ha.last)

    def test_receiver_known_once_rtl_433_is_heard(self):
        before = self.before_radio
        self.assertIs(before["receiver"], False)
        self.assertEqual(before["unheard"], "")
        for page in before["pages"]:
            for unit in page["units"]:
                self.assertIsNone(unit["heard"], unit)
                self.assertIs(unit["estimated"], False, unit)
        # rtl_433's probe frame, played until it was on the broker.
        h.wait_until(lambda: self.pages()["receiver"] is True, 5)

    # The hub's own commands heard back, or not.

    def test_never_played_back_marked_not_heard(self):
        # Lights off: lampsrv's word gives rtl_433 nothing to report, so it
        # is never marked not heard; then three commands nobody hears.
        since = time.monotonic()
        port = self.hub.http_port
        status, _ = h.post_json(port, "/api/houses/C",
                                {"command": "all_lights_off"})
        self.assertEqual(status, 200)
        answered = []
        for on in (True, False, True):
            status, _ = h.post_json(port, "/api/units/A4", {"on": on})
            self.assertEqual(status, 200)
            answered.append(time.monotonic())
        first_not_heard, _ = self.ha.wait_after(
            LAST_HEARD_STATE, "not heard", since=since, timeout=15)
        # The first verdict comes about 5 s after A4's first command went
        # out (sooner: the lights off was judged, or the wait is short).
        after = first_not_heard - answered[0]
        self.assertTrue(4.0 < after < 7.0, "not heard %.1f s after A4's "
                        "first command went out" % after)

        def unheard_said():
            return self.pages()["unheard"] == UNHEARD
        h.wait_until(unheard_said, 10)
        # Only after the third (the lights off counted for nothing).
        after = time.monotonic() - answered[2]
        self.assertGreater(after, 4.0, "the unheard line %.1f s after the "
                           "third command went out" % after)
        self.assertEqual(self.hub.log().count(UNHEARD.encode()), 1)
        units = self.units()
        self.assertIs(units["A4"]["heard"], False)
        self.assertIsNone(units["C1"]["heard"])
        self.assertEqual(self.ha.last[LAST_HEARD_STATE], b"not heard")

    def test_own_command_heard_back_not_applied_twice(self):
        if not self.on_serial_port:
            self.skipTest("no /dev/ttyS0 here")
        # A2 at an estimate first: on, and a remote's dim (straight to the
        # broker, quicker than the air).
        dim = house_word("A", REMOTE_DIM)
        self.publish_events([rtl_event(word("A2ON"))] * 5 +
                            [rtl_event(dim)] * 5)
        self.sync()
        a2 = self.unit("A2")
        self.assertEqual((a2["on"], a2["level"], a2["estimated"]),
                         (True, DIM_STEPS - 1, True))
        since = time.monotonic()
        with Echo(self.air) as echo:
            status, _ = h.post_json(self.hub.http_port, "/api/units/A2",
                                    {"level": DIM_STEPS - 3})
            self.assertEqual(status, 200)
            h.wait_until(lambda: self.unit("A2")["heard"] is True, 10)
        # lampsrv's own dim words among the frames: heard back, each is no
        # remote's dim.
        self.assertIn(house_word("A", 0xB8), echo.words)
        self.assertIn(word("A2ON"), echo.words)
        self.wait_for_rtl_433({air_bits(w): echo.words.count(w) * Echo.COPIES
                               for w in echo.words}, since)
        self.sync()
        a2 = self.unit("A2")
        self.assertEqual((a2["on"], a2["level"], a2["estimated"],
                          a2["heard"]), (True, DIM_STEPS - 3, False, True))
        self.assertEqual(self.pages()["unheard"], "")
        self.assertEqual(json.loads(self.ha.last[state_topic("A2")]),
                         light(DIM_STEPS - 3))
        self.ha.wait_for(LAST_HEARD_STATE, "heard")
        config = self.last(LAST_HEARD_CONFIG)
        self.assertEqual((config["name"], config["state_topic"],
                          config["entity_category"]),
                         ("Last command heard", LAST_HEARD_STATE,
                          "diagnostic"))

    # What no X10 radio sent, published straight to the events topic.

    def test_bad_input_ignored_quietly(self):
        # A5 on, so that a stray A5 OFF would show.
        self.publish_events([rtl_event(word("A5ON"))])
        self.sync()
        self.assertIs(self.unit("A5")["on"], True)
        a5_off = air_bits(word("A5OFF"))
        bad = [
            b"", b"not json", b"{", b"[1,2]", b'"X10-RF"', b"\xff\xfe\x00",
            b'{"model":"X10-RF"}',
            b'{"model":"X10-RF","data":"%d"}' % signed(a5_off),
            b'{"model":"X10-RF","data":1.5}',
            b'{"model":"X10-RF","data":null}',
            # Beyond rtl_433's signed 32 bits, A5 OFF in the low ones.
            b'{"model":"X10-RF","data":%d}' % ((1 << 40) | a5_off),
            # Other devices rtl_433 hears, with fields an X10 event has.
            json.dumps({"time": "2027-01-02 20:00:00",
                        "model": "Acurite-Tower", "id": 5, "channel": "A",
                        "battery_ok": 1, "temperature_C": 21.4,
                        "humidity": 45, "state": "OFF",
                        "mic": "CHECKSUM"}).encode(),
            json.dumps({"time": "2027-01-02 20:00:00", "model": "Schrader",
                        "type": "TPMS", "flags": "0x00", "id": "0A1B2C3D",
                        "pressure_kPa": 230.0, "temperature_C": 18,
                        "data": signed(a5_off), "mic": "CRC"}).encode(),
        ]
        # Complements that match, and a bit no command word has.
        bad.append(b'{"model":"X10-RF","id":0,"channel":"A",'
                   b'"state":"UNKNOWN","data":%d,"mic":"PARITY"}' % signed(
                       air_bits(word("A5OFF") | 0x100)))
        # X10-RF with complements that do not match, in either byte.
        for flipped in (1 << 16, 1 << 24, 1, 1 << 8):
            bad.append(rtl_event(word("A5OFF"),
                                 data=a5_off ^ flipped).encode())
        # Once each, with two large ones: JSON nested deeper than any
        # parser's recursion should go, and 100 kB of one string.
        once = bad + [b"[" * 100000 + b"]" * 100000,
                      b'{"model":"X10-RF","x":"%s"}' % (b"x" * 100000)]
        before = self.pages()
        lines_before = self.hub.log().count(b"\n")
        since = time.monotonic()
        self.publish_events(once)
        self.sync()
        # A flood of them, in blocks the broker queues whole.
        flood = 3000
        for start in range(0, flood, 500):
            self.publish_events(bad[n % len(bad)] for n in range(
                start, min(start + 500, flood)))
            self.sync()
        after = self.pages()
        self.assertEqual(after["pages"], before["pages"])
        published = {t for when, t, _, _ in list(self.ha.timed)
                     if when >= since and t.startswith("lampsrv/")}
        self.assertEqual(published, {event_topic("P")})
        # Thousands of them, a few tens of lines at most.
        self.assertLess(self.hub.log().count(b"\n") - lines_before, 40,
                        self.hub.log()[-3000:])
        # The two large ones never reach the hub: it asks the broker for no
        # packet over 8 KiB, and the broker drops them.
        self.assertEqual(after["rf_ignored"] - before["rf_ignored"],
                         len(bad) + flood)
        self.assertTrue(self.hub.running())


if __name__ == "__main__":
    unittest.main(verbosity=2)
