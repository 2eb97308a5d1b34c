#!/usr/bin/env python3
"""lampsrv-hub with --esphome: its frames through an ESPHome radio over a
real mosquitto. A stand-in for the device (an MQTT client answering as
dist/esphome/x10-radio.yaml does) takes each message the hub publishes,
and the codes it took are written as an I/Q file that Debian's
`rtl_433 -R 22` reads back. With --rf-events as well, the stand-in plays
the codes live to rtl_433 through the stand-in rtl_tcp, and the hub hears
its own frames come back. lampsrv's side is the stand-in lampsrv, which
gives the listing. Exits 77 (skipped) where rtl_433, mosquitto or paho is
missing.

    python3 hub/tests/esphome_radio_test.py --hub build/hub/lampsrv-hub \
        --lampsrv build/lampsrv [--stand-in build/hub/lampsrv-stand-in]
"""

import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_harness as h  # noqa: E402

h.configure_from_command_line()

import mqtt_peers as peers  # noqa: E402
import x10_air  # noqa: E402
from rtl_tcp_standin import RTL_433, LiveRtl433, RtlTcpStandIn  # noqa: E402

if __name__ == "__main__" and not (
        os.access(RTL_433, os.X_OK) and os.path.exists(peers.MOSQUITTO) and
        peers.mqtt and shutil.which("openssl") and
        shutil.which("mosquitto_passwd")):
    print("hub_esphome_radio skipped: needs rtl_433, mosquitto, "
          "mosquitto_passwd, openssl and python3-paho-mqtt")
    sys.exit(77)

from rf_air_test import read_with_rtl_433, signed  # noqa: E402
from rf_hearing import EventSync, rtl_event  # noqa: E402

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PACKAGE = os.path.join(REPO, "dist", "esphome", "x10-radio.yaml")
HUB_PASSWORD = "hub-" + uuid.uuid4().hex[:12]
DEVICE_PASSWORD = "device-" + uuid.uuid4().hex[:12]
HOUSES = "ABCDEFGHIJKLMNOP"
# Units 1 and 16 of every house.
LISTING = "".join(
    "--PAGE--\nHouse %s\n%s1\nLamp %s1\n%s16\nLamp %s16\n" % ((c,) * 5)
    for c in HOUSES).encode()
# A radio frame's air time: five copies, each byte beside its complement
# (sixteen ones and sixteen zeros whatever the word).
FRAME_SECONDS = x10_air.code_duration_us(x10_air.raw_code(0x6000)) / 1e6
ANSWER_WAIT = 5

BROKER = None
CA = None


def setUpModule():
    global BROKER, CA
    CA = peers.TestCa()
    BROKER = peers.Broker(CA, {"hub": HUB_PASSWORD,
                               "device": DEVICE_PASSWORD},
                          ("device", DEVICE_PASSWORD)).start()


def tearDownModule():
    BROKER.cleanup()
    CA.cleanup()


class Device(peers.Client):
    """The ESPHome device as the package makes it: takes {"id","code"} on
    TOPIC/x10/send, answers {"id"} on TOPIC/x10/sent, says online or offline
    (retained) on TOPIC/status. `answer` is how it answers: "sent" at once,
    "silent" never, or a function given the id that gives the payloads to
    publish. With `air` (an RtlTcpStandIn) it plays each code there and
    answers once the code's air time is over, as transmit_raw returns.
    `took` lists (id, code) as they came."""

    def __init__(self, topic, status="online"):
        super().__init__(BROKER)
        self.topic = topic
        self.answer = "sent"
        self.air = None
        self.took = []
        self.subscribe(topic + "/x10/send")
        if status:
            self.say(status)

    def say(self, status):
        self.publish(self.topic + "/status", status, retain=True)

    def _on_message(self, client, userdata, message):
        super()._on_message(client, userdata, message)
        if message.topic != self.topic + "/x10/send":
            return
        sent = json.loads(message.payload)
        self.took.append((sent["id"], sent["code"]))
        if self.answer == "silent":
            return
        payloads = ([json.dumps({"id": sent["id"]})]
                    if self.answer == "sent" else self.answer(sent["id"]))
        if self.air is None:
            self._answer(payloads)
            return
        end = (self.air.play(sent["code"]) +
               x10_air.code_duration_us(sent["code"]) / 1e6)
        threading.Timer(max(0, end - time.monotonic()), self._answer,
                        args=(payloads,)).start()

    def _answer(self, payloads):
        for payload in payloads:
            self.client.publish(self.topic + "/x10/sent", payload, qos=1)

    def close(self):
        self.say("")  # no retained status left for the next test's hub
        super().close()


def decoded_frames(codes):
    """rtl_433's events for the codes, one list for each code in order."""
    workdir = tempfile.mkdtemp(prefix="lampsrv-esphome-")
    try:
        path, starts = x10_air.write_cu8(workdir, "radio", codes)
        events = read_with_rtl_433(path)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return [[event for when, event in events if abs(when - start) < 0.001]
            for start in starts]


class RadioTest(unittest.TestCase):
    """A hub with --esphome on the shared broker, its stand-in lampsrv and
    its device, each test with a topic of its own."""

    def start(self, extra=(), status="online"):
        self.topic = "radio-" + uuid.uuid4().hex[:8]
        self.device = Device(self.topic, status)
        self.addCleanup(self.device.close)
        self.lampsrv = h.FakeLampsrv(listing=LISTING).start()
        self.addCleanup(self.lampsrv.stop)
        password_file = os.path.join(BROKER.dir, "hub-password")
        with open(password_file, "w") as f:
            f.write(HUB_PASSWORD + "\n")
        self.node = "n" + uuid.uuid4().hex[:8]
        self.hub = h.Hub(self.lampsrv.port, args=[
            "--mqtt", "mqtt://127.0.0.1:%d" % BROKER.port,
            "--mqtt-user", "hub", "--mqtt-password-file", password_file,
            "--node", self.node, "--esphome", self.topic] + list(extra))
        self.hub.start()
        self.addCleanup(self.stop_hub)
        if status == "online":
            self.wait_for_transmitter(None)

    def stop_hub(self):
        """Stops the hub: a clean exit, and no sanitizer's report."""
        code = self.hub.stop()
        log = self.hub.log()
        self.assertEqual(code, 0, log)
        self.assertNotIn(b"runtime error:", log)
        self.assertNotIn(b"Sanitizer", log)

    def pages(self):
        return h.get_json(self.hub.http_port, "/api/pages")[1]

    def wait_for_transmitter(self, transmitter):
        h.wait_until(lambda: self.pages()["lampsrv"] == "up" and
                     self.pages()["transmitter"] == transmitter)

    def post(self, path, body):
        status, _, data = h.http_request(self.hub.http_port, "POST", path,
                                         body, timeout=30)
        return status, json.loads(data)

    def unit(self, code, body):
        return self.post("/api/units/" + code, body)

    def house(self, letter, command, steps=None):
        body = {"command": command}
        if steps is not None:
            body["steps"] = steps
        return self.post("/api/houses/" + letter, body)


class Frames(RadioTest):
    """What the hub asks is what rtl_433 hears from the device's codes."""

    def test_every_house_units_1_and_16_and_the_house_commands(self):
        self.start()
        # (what is asked, rtl_433's id and state, the function heard)
        asked = []
        for house in HOUSES:
            for unit in (1, 16):
                for on in (True, False):
                    state = "ON" if on else "OFF"
                    asked.append((("unit", "%s%d" % (house, unit),
                                   {"on": on}), (house, unit, state),
                                  (house, unit, state)))
            for command, rtl_state, function in [
                    ("dim", "DIM", "DIM"), ("bright", "BRI", "BRIGHT"),
                    ("all_lights_on", "ALL LTS ON", "ALON"),
                    ("all_units_off", "ALL OFF", "AUOFF")]:
                steps = 1 if command in ("dim", "bright") else None
                asked.append((("house", house, command, steps),
                              (house, 0, rtl_state), (house, None, function)))
        for how, _, _ in asked:
            if how[0] == "unit":
                status, _ = self.unit(how[1], how[2])
            else:
                status, _ = self.house(*how[1:])
            self.assertEqual(status, 200, how)
        self.assertEqual(len(self.device.took), len(asked))
        frames = decoded_frames([code for _, code in self.device.took])
        for (how, (house, unit, state), heard), events in zip(asked, frames):
            with self.subTest(how):
                self.assertEqual(len(events), 5, events)
                for event in events:
                    self.assertEqual(
                        (event["model"], event["channel"], event["id"],
                         event["state"]), ("X10-RF", house, unit, state))
                    self.assertEqual(x10_air.decode_event(event)[:3], heard)
        ids = [message_id for message_id, _ in self.device.took]
        self.assertEqual(len(set(ids)), len(ids))

    def test_a_dim_of_five_steps_is_five_frames(self):
        self.start()
        self.assertEqual(self.house("C", "dim", 5)[0], 200)
        frames = decoded_frames([code for _, code in self.device.took])
        self.assertEqual(len(frames), 5)
        word = x10_air.HOUSE_BITS["C"] | 0x98
        for events in frames:
            self.assertEqual([e["data"] for e in events],
                             [signed(x10_air.air_bits(word))] * 5)

    def test_rf_repeat_sends_the_whole_message_again(self):
        self.start(["--rf-repeat", "2"])
        self.assertEqual(self.unit("B16", {"on": True})[0], 200)
        self.assertEqual(len(self.device.took), 2)
        (first_id, first), (second_id, second) = self.device.took
        self.assertNotEqual(first_id, second_id)
        self.assertEqual(first, second)
        frames = decoded_frames([first, second])
        self.assertEqual([[(e["channel"], e["id"], e["state"]) for e in f]
                          for f in frames], [[("B", 16, "ON")] * 5] * 2)


class Outcomes(RadioTest):
    """Sent on the device's answer, unknown without one, refused while it
    is away; the booking at the radio's air time."""

    def test_only_the_answer_with_the_message_id_counts(self):
        self.start()
        def others_first(message_id):
            # Another hub's message, junk, an id of the wrong type: none of
            # them is the answer; the right one follows a second later.
            threading.Timer(1, self.device.client.publish, args=(
                self.topic + "/x10/sent", json.dumps({"id": message_id}),
                1)).start()
            return [json.dumps({"id": message_id + "0"}), "sent",
                    json.dumps({"id": 7}), json.dumps([message_id])]
        self.device.answer = others_first
        begun = time.monotonic()
        status, unit = self.unit("A1", {"on": True})
        self.assertEqual((status, unit["on"], unit["note"]), (200, True, None))
        self.assertGreaterEqual(time.monotonic() - begun, 1)

    def test_a_device_that_never_answers_leaves_the_state_unknown(self):
        self.start()
        self.device.answer = "silent"
        begun = time.monotonic()
        status, unit = self.unit("D16", {"on": True})
        took = time.monotonic() - begun
        self.assertEqual(status, 202)
        self.assertIsNone(unit["on"])
        self.assertIn("the ESPHome radio %s did not say it sent D16ON within "
                      "5 s" % self.topic, unit["note"])
        self.assertGreaterEqual(took, FRAME_SECONDS + ANSWER_WAIT - 0.1)
        self.assertLess(took, FRAME_SECONDS + ANSWER_WAIT + 3)
        self.assertEqual(len(self.device.took), 1)

    def test_an_offline_device_refuses_at_once(self):
        self.start()
        availability = "lampsrv/%s/status" % self.node
        self.device.subscribe(availability)
        self.device.wait_for(availability, "online")
        self.device.say("offline")
        self.wait_for_transmitter(
            "the ESPHome radio %s is offline" % self.topic)
        self.device.wait_for(availability, "offline")
        begun = time.monotonic()
        status, answer = self.unit("A1", {"on": True})
        self.assertLess(time.monotonic() - begun, 2)  # no 5 s wait
        self.assertEqual(status, 503)
        self.assertEqual(answer["error"], "not sent: the ESPHome radio %s is "
                         "offline" % self.topic)
        self.device.say("online")
        self.wait_for_transmitter(None)
        self.device.wait_for(availability, "online")
        self.assertEqual(self.unit("A1", {"on": True})[0], 200)
        self.assertEqual(len(self.device.took), 1)
        self.hub.wait_for_log("radio: the ESPHome radio %s is offline: "
                              "commands are refused" % self.topic)

    def test_a_device_never_seen_online_refuses(self):
        self.start(status=None)
        self.wait_for_transmitter(
            "the ESPHome radio %s has not said it is online" % self.topic)
        status, answer = self.unit("A1", {"on": True})
        self.assertEqual(status, 503)
        self.assertIn("not sent", answer["error"])
        self.assertEqual(self.device.took, [])

    def test_each_connection_names_itself_when_the_broker_is_down(self):
        lampsrv = h.FakeLampsrv(listing=LISTING).start()
        self.addCleanup(lampsrv.stop)
        port = h.free_port()  # nothing listens there
        self.hub = h.Hub(lampsrv.port, args=[
            "--mqtt", "mqtt://127.0.0.1:%d" % port, "--node", "down",
            "--esphome", "radio-down"])
        self.hub.start()
        self.addCleanup(self.stop_hub)
        refused = "cannot connect to 127.0.0.1:%d: Connection refused" % port
        self.hub.wait_for_log("mqtt (ESPHome radio): " + refused)
        self.hub.wait_for_log("mqtt: " + refused)

    def test_the_booking_counts_the_radios_air_time(self):
        self.start()
        self.device.answer = "silent"
        # Three dims of 32 frames book the radio's 96 frames.
        outcomes = []
        posts = [threading.Thread(target=lambda letter=letter: outcomes.append(
            self.house(letter, "dim", 32)[0])) for letter in "ABC"]
        posts[0].start()
        h.wait_until(lambda: len(self.device.took) == 1)
        for post in posts[1:]:
            post.start()
        # Both queued behind the first (whichever comes first: they book
        # alike).
        time.sleep(1)
        status, headers, data = h.http_request(
            self.hub.http_port, "POST", "/api/units/D1", {"on": True})
        booked = int(-(-96 * FRAME_SECONDS // 1))
        first = int(-(-32 * FRAME_SECONDS // 1))
        self.assertEqual((status, json.loads(data)["error"]), (
            503, "the transmitter is booked for the next %d s; try again in "
            "%d s" % (booked, first)))
        self.assertEqual(headers["retry-after"], str(first))
        # The first dim's first frame, unanswered until now, then the rest.
        self.device.answer = "sent"
        self.device.client.publish(self.topic + "/x10/sent", json.dumps(
            {"id": self.device.took[0][0]}), qos=1)
        for post in posts:
            post.join(30)
        self.assertEqual(outcomes, [200, 200, 200])
        self.assertEqual(len(self.device.took), 96)


class HeardBack(RadioTest):
    """With --rf-events as well: the device plays each code it takes on the
    stand-in rtl_tcp, Debian's rtl_433 hears it live there and publishes to
    the broker, and the hub marks its own commands heard. One rtl_433 for
    the class; a hub for each case."""

    @classmethod
    def setUpClass(cls):
        cls.air = RtlTcpStandIn().start()
        cls.addClassCleanup(cls.air.stop)
        cls.listener = peers.Client(BROKER)
        cls.addClassCleanup(cls.listener.close)
        cls.listener.subscribe("#")
        cls.radio = LiveRtl433(cls.air, BROKER).start()
        cls.addClassCleanup(cls.radio.cleanup)
        cls.radio.wait_live(cls.listener)

    def start_hearing(self):
        self.start(["--rf-events", "rtl_433/+/events"])
        self.sync = EventSync(self.listener, self.radio.events_topic,
                              self.node)

    def unit_view(self, code):
        return {u["code"]: u for p in self.pages()["pages"]
                for u in p["units"]}[code]

    def heard_since(self, since):
        """rtl_433's events since `since`: {(channel, id, state, word):
        copies}."""
        counts = {}
        for when, topic, payload, _ in list(self.listener.timed):
            if when < since or topic != self.radio.events_topic:
                continue
            event = json.loads(payload)
            key = (event["channel"], event["id"], event["state"],
                   x10_air.word_of_air_bits(event["data"]))
            counts[key] = counts.get(key, 0) + 1
        return counts

    def test_frames_played_back_are_heard_and_not_applied_again(self):
        self.start_hearing()
        self.device.air = self.air
        steps = self.pages()["dim_steps"]
        since = time.monotonic()
        # From unknown: on (full), then three dims, which the radio sends as
        # the remotes' 0x98 (lampsrv's 0xB8 is no remote's).
        status, unit = self.unit("A1", {"level": steps - 3})
        self.assertEqual((status, unit["level"]), (200, steps - 3))
        dim = x10_air.HOUSE_BITS["A"] | 0x98
        played = {("A", 1, "ON", x10_air.command_word("A1ON")): 5,
                  ("A", 0, "DIM", dim): 15}
        try:
            h.wait_until(lambda: self.heard_since(since) == played, 15)
        except AssertionError:
            self.fail("rtl_433 heard %r" % self.heard_since(since))
        self.sync()
        a1 = self.unit_view("A1")
        self.assertEqual(
            (a1["on"], a1["level"], a1["estimated"], a1["heard"]),
            (True, steps - 3, False, True))
        pages = self.pages()
        self.assertEqual((pages["receiver"], pages["unheard"]), (True, ""))
        self.assertEqual(len(self.device.took), 4)

    def test_frames_never_played_are_not_heard(self):
        self.start_hearing()
        # A receiver known first: an event since the hub started.
        self.listener.publish(self.radio.events_topic,
                              rtl_event(x10_air.command_word("P2ON")))
        h.wait_until(lambda: self.pages()["receiver"] is True)
        status, unit = self.unit("B16", {"on": True})
        answered = time.monotonic()
        self.assertEqual((status, unit["heard"]), (200, None))
        h.wait_until(lambda: self.unit_view("B16")["heard"] is False, 10)
        after = time.monotonic() - answered
        self.assertTrue(4.5 < after < 6.5, "not heard %.1f s after the "
                        "answer" % after)
        self.assertEqual(len(self.device.took), 1)


class Package(unittest.TestCase):
    """dist/esphome/x10-radio.yaml is YAML (ESPHome's own tags taken as
    plain values), and its topics and fields are the hub's."""

    @classmethod
    def setUpClass(cls):
        import yaml

        class Loader(yaml.SafeLoader):
            pass

        def tagged(loader, tag, node):
            if isinstance(node, yaml.ScalarNode):
                return loader.construct_scalar(node)
            if isinstance(node, yaml.SequenceNode):
                return loader.construct_sequence(node)
            return loader.construct_mapping(node)
        Loader.add_multi_constructor("!", tagged)
        with open(PACKAGE) as f:
            cls.text = f.read()
        cls.package = yaml.load(cls.text, Loader=Loader)

    def test_topics_and_fields(self):
        package = self.package
        prefix = package["substitutions"]["radio_topic"]
        mqtt = package["mqtt"]
        self.assertEqual(mqtt["topic_prefix"], "${radio_topic}")
        self.assertEqual(mqtt["birth_message"],
                         {"topic": "${radio_topic}/status",
                          "payload": "online"})
        self.assertEqual(mqtt["will_message"],
                         {"topic": "${radio_topic}/status",
                          "payload": "offline"})
        [handler] = mqtt["on_json_message"]
        self.assertEqual(handler["topic"], "${radio_topic}/x10/send")
        actions = handler["then"]
        transmit = [a["remote_transmitter.transmit_raw"] for a in actions
                    if "remote_transmitter.transmit_raw" in a]
        self.assertEqual(len(transmit), 1)
        self.assertIn('x["code"]', transmit[0]["code"])
        answer = [a["mqtt.publish_json"] for a in actions
                  if "mqtt.publish_json" in a]
        self.assertEqual(answer[0]["topic"], "${radio_topic}/x10/sent")
        self.assertIn('root["id"]', answer[0]["payload"])
        self.assertIn('x["id"]', answer[0]["payload"])
        self.assertTrue(prefix)

    def test_the_frequencies(self):
        self.assertIn(self.package["substitutions"]["frequency"],
                      ("310MHz", "433.92MHz"))
        self.assertIn("433.92MHz", self.text)
        self.assertEqual(self.package["cc1101"]["frequency"], "${frequency}")
        self.assertIn("remote_transmitter", self.package)


if __name__ == "__main__":
    unittest.main()
