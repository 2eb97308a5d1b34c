#!/usr/bin/env python3
"""The tests' X10 air against Debian's rtl_433: frames made by x10_air.py
from lampsrv's command words, read back by `rtl_433 -R 22` from I/Q files,
and live through the rtl_tcp stand-in with rtl_433's own MQTT output to a
real mosquitto. Exits 77 (skipped) where rtl_433 is not installed.

    python3 hub/tests/rf_air_test.py [unittest options]
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x10_air  # noqa: E402
from x10_air import Heard, air_bits, command_word, raw_code  # noqa: E402
from rtl_tcp_standin import (  # noqa: E402
    RTL_433, TUNER_R820T, R820T_GAINS, LiveRtl433, RtlTcpStandIn)

if __name__ == "__main__" and not os.access(RTL_433, os.X_OK):
    print("hub_rf_air skipped: no rtl_433 here (Debian's rtl-433)")
    sys.exit(77)

import mqtt_peers as peers  # noqa: E402


def signed(bits):
    """The 32 bits as rtl_433 prints `data`: a signed 32-bit number."""
    return struct.unpack(">i", struct.pack(">I", bits))[0]


# A house-wide word's second byte: what rtl_433 22.11 names it (None: it
# reports no event), and the function it is.
FUNCTION_WORDS = [
    (0x98, "DIM", "DIM"),            # what remotes send
    (0x88, "BRI", "BRIGHT"),
    (0x90, "ALL LTS ON", "ALON"),
    (0x80, "ALL OFF", "AUOFF"),      # remotes' and lampsrv's alike
    (0xB8, "UNKNOWN", "DIM"),        # lampsrv's own
    (0xA8, "UNKNOWN", "BRIGHT"),
    (0x94, None, "ALON"),
    (0x84, None, "ALOFF"),
    (0x91, None, "AUON"),
]


def file_cases():
    """(name, word, copies, rtl_433's channel, id and state or None, the
    Heard it decodes to): every house's units 1 and 16 on and off and its
    house-wide words, five copies each, and a held dim and a lone copy."""
    cases = []
    for house in x10_air.HOUSE_BITS:
        for unit in (1, 16):
            for state in ("ON", "OFF"):
                name = "%s%d%s" % (house, unit, state)
                word = command_word(name)
                cases.append((name, word, 5, (house, unit, state),
                              Heard(house, unit, state, word, air_bits(word))))
        for bits, rtl_state, function in FUNCTION_WORDS:
            word = x10_air.HOUSE_BITS[house] | bits
            fields = (house, 0, rtl_state) if rtl_state else None
            cases.append(("%s %02X" % (house, bits), word, 5, fields,
                          Heard(house, None, function, word, air_bits(word))))
    held_dim = x10_air.HOUSE_BITS["C"] | 0x98
    cases.append(("C dim held", held_dim, 12, ("C", 0, "DIM"),
                  Heard("C", None, "DIM", held_dim, air_bits(held_dim))))
    lone = command_word("K9OFF")
    cases.append(("K9OFF once", lone, 1, ("K", 9, "OFF"),
                  Heard("K", 9, "OFF", lone, air_bits(lone))))
    return cases


def read_with_rtl_433(path):
    """rtl_433's events for the file, each with the second in the file at
    which its frame starts (`time` is "@0.100000s" when reading a file)."""
    result = subprocess.run([RTL_433, "-R", "22", "-F", "json", "-r", path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=120, check=True)
    events = []
    for line in result.stdout.decode().splitlines():
        event = json.loads(line)
        events.append((float(event.pop("time").strip("@s")), event))
    return events


class CommandWords(unittest.TestCase):
    """The words and the air bits, back and forth, without a radio."""

    def test_every_command_reads_back_to_itself(self):
        for house in x10_air.HOUSE_BITS:
            for unit in range(1, 17):
                for state in ("ON", "OFF"):
                    text = "%s%d%s" % (house, unit, state)
                    self.assertEqual(
                        x10_air.decode_word(command_word(text)),
                        (house, unit, state), text)
            for function in x10_air.FUNCTION_BITS:
                self.assertEqual(
                    x10_air.decode_word(command_word(house + function)),
                    (house, None, function), house + function)
        words = {command_word("%s%d%s" % (h, u, s))
                 for h in x10_air.HOUSE_BITS for u in range(1, 17)
                 for s in ("ON", "OFF")}
        self.assertEqual(len(words), 16 * 16 * 2)

    def test_lampsrv_words(self):
        # lampsrv's own (src/cm17a_command.cpp), written out.
        for text, word in [("A1ON", 0x6000), ("A1OFF", 0x6020),
                           ("B2ON", 0x7010), ("P16OFF", 0x3478),
                           ("J16OFF", 0xF478), ("M8ON", 0x0058),
                           ("ADIM", 0x60B8), ("abright", 0x60A8),
                           ("GALON", 0xA094), ("NAUOFF", 0x1080)]:
            self.assertEqual(command_word(text), word, text)

    def test_texts_that_are_not_commands(self):
        for text in ["", "Q1ON", "A0ON", "A17ON", "A1DIM", "ADIMMER", "1ON"]:
            with self.assertRaises(ValueError, msg=text):
                command_word(text)

    def test_words_that_are_no_command(self):
        # Bits lampsrv never sets, and a unit word with a function's bit.
        for word in [0x6100, 0x6200, 0x6800, 0x6004, 0x6002, 0x6001, 0x60C0,
                     0x6480]:
            with self.assertRaises(ValueError, msg=hex(word)):
                x10_air.decode_word(word)

    def test_air_bits_and_rtl_433_data(self):
        self.assertEqual(air_bits(0x6000), 1621033215)
        # J16OFF: first byte 0xF4, so rtl_433's `data` is negative.
        data = signed(air_bits(0xF478))
        self.assertLess(data, 0)
        self.assertEqual(x10_air.word_of_air_bits(data), 0xF478)
        for flipped in (1 << 31, 1 << 16, 1 << 15, 1):
            with self.assertRaises(ValueError, msg=hex(flipped)):
                x10_air.word_of_air_bits(air_bits(0xF478) ^ flipped)

    def test_events_of_other_devices_and_spoilt_frames(self):
        weather = {"model": "Acurite-Tower", "id": 1, "temperature_C": 20}
        self.assertIsNone(x10_air.decode_event(weather))
        self.assertIsNone(x10_air.decode_event({"model": "X10-RF"}))
        spoilt = {"model": "X10-RF", "data": signed(air_bits(0x6000) ^ 1)}
        with self.assertRaises(ValueError):
            x10_air.decode_event(spoilt)
        heard = {"model": "X10-RF", "data": signed(air_bits(0xF478))}
        self.assertEqual(x10_air.decode_event(heard),
                         Heard("J", 16, "OFF", 0xF478, air_bits(0xF478)))


class Samples(unittest.TestCase):
    """The I/Q rendering: the tone in marks, noise in spaces, edges on the
    running time's nearest sample."""

    @staticmethod
    def levels(samples):
        return [max(abs(samples[i] - 127.5), abs(samples[i + 1] - 127.5))
                for i in range(0, len(samples), 2)]

    def test_marks_and_spaces(self):
        # 550 us is 137.5 samples: the edges fall at 137.5 -> 138 (to the
        # even), 550, 687.5 -> 688 and 1100.
        levels = self.levels(x10_air.iq_samples([550, -1650, 550, -1650]))
        self.assertEqual(len(levels), 1100)
        loud = [n for n, level in enumerate(levels) if level > 50]
        self.assertEqual(loud[0], 0)
        runs = [n for n in range(1, 1100)
                if (levels[n] > 50) != (levels[n - 1] > 50)]
        self.assertEqual(runs, [138, 550, 688])
        for n, level in enumerate(levels):
            if n < 138 or 550 <= n < 688:
                # A tone of amplitude 100: its larger part is 70 or more.
                self.assertGreater(level, 65, n)
                self.assertLessEqual(level, 100 + x10_air.NOISE_UNITS + 1, n)
            else:
                self.assertLessEqual(level, x10_air.NOISE_UNITS + 1, n)

    def test_a_frame_takes_its_air_time(self):
        code = raw_code(0x6000, copies=2)
        # Each copy: 8.8 + 4.4 ms, 32 bits (A1 ON has 16 ones), the last
        # pulse and 40 ms.
        copy_us = 8800 + 4400 + 16 * 1100 + 16 * 2200 + 550 + 40000
        self.assertEqual(x10_air.code_duration_us(code), 2 * copy_us)
        self.assertEqual(len(x10_air.iq_samples(code)),
                         2 * round(2 * copy_us * 250000 / 1e6))


class FilesThroughRtl433(unittest.TestCase):
    """All the cases in one file, a tenth of a second of noise between
    them, read by one run of rtl_433: it reports each frame's events with
    the second at which the frame starts, so each case finds its own."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="lampsrv-rf-")
        cls.cases = file_cases()
        path, cls.starts = x10_air.write_cu8(
            cls.dir, "x10", [raw_code(word, copies)
                             for _, word, copies, _, _ in cls.cases])
        cls.events = read_with_rtl_433(path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def events_at(self, start):
        return [event for when, event in self.events
                if abs(when - start) < 0.001]

    def test_each_copy_is_one_event(self):
        for (name, word, copies, fields, heard), start in zip(self.cases,
                                                               self.starts):
            with self.subTest(name):
                events = self.events_at(start)
                if fields is None:
                    self.assertEqual(events, [])
                    continue
                house, unit, state = fields
                expected = {"model": "X10-RF", "id": unit, "channel": house,
                            "state": state, "data": signed(air_bits(word)),
                            "mic": "PARITY"}
                self.assertEqual(events, [expected] * copies)
                self.assertEqual(x10_air.decode_event(events[0]), heard)

    def test_no_event_but_the_cases(self):
        starts = set(self.starts)
        for when, event in self.events:
            self.assertTrue(any(abs(when - s) < 0.001 for s in starts),
                            (when, event))
        self.assertEqual(len(self.events), sum(
            copies for _, _, copies, fields, _ in self.cases if fields))


@unittest.skipUnless(os.path.exists(peers.MOSQUITTO) and peers.mqtt and
                     shutil.which("openssl") and
                     shutil.which("mosquitto_passwd"),
                     "needs mosquitto, mosquitto_passwd, openssl and "
                     "python3-paho-mqtt")
class LiveThroughRtlTcp(unittest.TestCase):
    """rtl_433 live on the stand-in, publishing to mosquitto."""

    @classmethod
    def setUpClass(cls):
        cls.ca = peers.TestCa()
        cls.broker = peers.Broker(cls.ca, {"rtl": "rtl-pw"},
                                  ("rtl", "rtl-pw")).start()
        cls.client = peers.Client(cls.broker)
        cls.client.subscribe("rtl_433/#")
        cls.air = RtlTcpStandIn().start()
        cls.radio = LiveRtl433(cls.air, cls.broker).start()
        cls.radio.wait_live(cls.client)
        cls.topic = "rtl_433/%s/events" % socket.gethostname()

    @classmethod
    def tearDownClass(cls):
        cls.radio.cleanup()
        cls.air.stop()
        cls.client.close()
        cls.broker.cleanup()
        cls.ca.cleanup()

    def events_after(self, since):
        return [(when, json.loads(payload))
                for when, topic, payload, _ in list(self.client.timed)
                if topic == self.topic and when >= since]

    def wait_for_event(self, since, word, timeout=10):
        """The events after `since`, once one of `word` is among them."""
        data = signed(air_bits(word))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            events = self.events_after(since)
            if any(event["data"] == data for _, event in events):
                return events
            time.sleep(0.02)
        self.fail("no event of %04X on %s; had %r\n%s" % (
            word, self.topic, self.events_after(since), self.radio.log()))

    def test_five_copies_arrive_as_five_events(self):
        since = time.monotonic()
        self.air.play(raw_code(command_word("A1ON")))
        # rtl_433 publishes in order: once the next frame is out, every
        # copy of the first is.
        end = command_word("B2OFF")
        self.air.play(raw_code(end, copies=1))
        events = [event for _, event in self.wait_for_event(since, end)]
        self.assertEqual(events[-1]["data"], signed(air_bits(end)))
        a1_on = [e for e in events if e["data"] == 1621033215]
        self.assertEqual(len(a1_on), 5, events)
        for event in a1_on:
            self.assertEqual(
                {k: event[k] for k in ("model", "channel", "id", "state")},
                {"model": "X10-RF", "channel": "A", "id": 1, "state": "ON"})
        self.assertEqual(len(events), 6, events)

    def test_a_frame_goes_out_at_its_moment(self):
        word = command_word("C3ON")
        code = raw_code(word, copies=2)
        wanted = time.monotonic() + 1.5
        since = time.monotonic()
        at = self.air.play(code, at=wanted)
        self.assertAlmostEqual(at, wanted, delta=1 / self.air.rate)
        events = self.wait_for_event(since, word)
        first_heard = min(when for when, event in events
                          if event["data"] == signed(air_bits(word)))
        self.assertGreaterEqual(first_heard,
                                at + x10_air.code_duration_us(code) / 1e6)


class StandInStream(unittest.TestCase):
    """The stand-in's side of rtl_tcp, read by a plain socket."""

    def setUp(self):
        self.air = RtlTcpStandIn().start()
        self.addCleanup(self.air.stop)
        self.conn = socket.create_connection(("127.0.0.1", self.air.port),
                                             timeout=5)
        self.addCleanup(self.conn.close)

    def read(self, count):
        data = bytearray()
        while len(data) < count:
            piece = self.conn.recv(count - len(data))
            self.assertTrue(piece, "the stand-in closed")
            data += piece
        return bytes(data)

    def test_greeting_then_paced_samples_and_frames_in_place(self):
        self.assertEqual(self.read(12), b"RTL0" + struct.pack(
            ">II", TUNER_R820T, R820T_GAINS))
        self.air.wait_for_client()
        # What rtl_433 sends (set the rate, the frequency, the gain mode)
        # changes nothing.
        self.conn.sendall(struct.pack(">BI", 2, 250000) +
                          struct.pack(">BI", 1, 310000000) +
                          struct.pack(">BI", 3, 0) + b"junk")
        origin = self.air.connected_at
        first_code = raw_code(command_word("A1ON"), copies=1)
        second_code = raw_code(command_word("A1OFF"), copies=1)
        first_at = self.air.play(first_code, at=origin + 0.3)
        # Asked for a moment inside the first frame, it follows it.
        second_at = self.air.play(second_code, at=origin + 0.31)
        first = round((first_at - origin) * self.air.rate)
        second = round((second_at - origin) * self.air.rate)
        first_bytes = x10_air.iq_samples(first_code)
        second_bytes = x10_air.iq_samples(second_code)
        self.assertEqual(first, 75000)
        self.assertEqual(second, first + len(first_bytes) // 2)
        stream = bytearray()
        wanted = 2 * second + len(second_bytes) + 2 * 2500
        while len(stream) < wanted:
            stream += self.read(min(65536, wanted - len(stream)))
            # Never ahead of the clock.
            due = (time.monotonic() - origin) * self.air.rate
            self.assertLessEqual(len(stream) // 2, due + 1)
        self.assertEqual(stream[2 * first:2 * second], first_bytes)
        self.assertEqual(stream[2 * second:2 * second + len(second_bytes)],
                         second_bytes)
        outside = (stream[:2 * first] +
                   stream[2 * second + len(second_bytes):])
        self.assertLessEqual(max(abs(b - 127.5) for b in outside),
                             x10_air.NOISE_UNITS + 1)


if __name__ == "__main__":
    unittest.main()
