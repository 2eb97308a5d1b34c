"""What the hearing tests and the radio benchmark share: rtl_433 22.11's
X10-RF events (as it publishes them), the hub's topics and event types for
what it hears, a broker with the users hub, ha and rtl, and a sync on the
hub's handling of the events topic.

- rtl_event(word, data=None): the compact JSON of one copy's event.
- event_type(word): "A1 on", "A dim"; event_types(house): the entity's list.
- Broker(ca): mqtt_peers.Broker with `passwords_of` each user, and
  hub_args(extra) for the hub subscribed to RF_EVENTS.
- EventSync(client, events_topic, node=NODE)(): returns once the hub (of
  that node name) has handled every event published before it.
"""

import json
import os
import struct
import time
import uuid

import mqtt_peers as peers
import x10_air
from x10_air import air_bits, command_word

NODE = "lampsrv"
PREFIX = "homeassistant"
RF_EVENTS = "rtl_433/+/events"

# A house-wide word's second byte as remotes send it (and lampsrv's dim and
# bright), what rtl_433 names it, and the hub's event type of each function.
REMOTE_DIM, REMOTE_BRIGHT, REMOTE_ALL_ON, ALL_OFF = 0x98, 0x88, 0x90, 0x80
RTL_433_FUNCTION_STATES = {REMOTE_DIM: "DIM", REMOTE_BRIGHT: "BRI",
                           REMOTE_ALL_ON: "ALL LTS ON", ALL_OFF: "ALL OFF",
                           0xB8: "UNKNOWN", 0xA8: "UNKNOWN"}
EVENT_TYPES_OF_FUNCTIONS = {"DIM": "dim", "BRIGHT": "bright",
                            "ALON": "all lights on", "AUOFF": "all units off"}


def house_word(house, function_bits):
    return x10_air.HOUSE_BITS[house] | function_bits


def signed(bits):
    """The 32 bits as rtl_433 prints `data`: a signed 32-bit number."""
    return struct.unpack(">i", struct.pack(">I", bits & 0xFFFFFFFF))[0]


def rtl_event(frame_word, data=None):
    """The event rtl_433 22.11 publishes for one copy of `frame_word` (its
    `data` replaced by `data` when given), as compact JSON."""
    house, unit, function = x10_air.decode_word(frame_word)
    if unit is None:
        unit, state = 0, RTL_433_FUNCTION_STATES[frame_word & 0xFF]
    else:
        state = function
    event = {"time": "2027-01-02 20:00:00", "model": "X10-RF", "id": unit,
             "channel": house, "state": state,
             "data": signed(air_bits(frame_word) if data is None else data),
             "mic": "PARITY"}
    return json.dumps(event, separators=(",", ":"))


def event_type(frame_word):
    """The hub's event type for a press of `frame_word`: "A1 on",
    "A dim"."""
    house, unit, function = x10_air.decode_word(frame_word)
    if unit is None:
        return "%s %s" % (house, EVENT_TYPES_OF_FUNCTIONS[function])
    return "%s%d %s" % (house, unit, function.lower())


def event_types(house):
    """Every event type of a house, in the order its entity lists them."""
    return (["%s%d %s" % (house, unit, state) for unit in range(1, 17)
             for state in ("on", "off")] +
            ["%s %s" % (house, name) for name in
             ("dim", "bright", "all lights on", "all units off")])


def state_topic(code):
    return "lampsrv/%s/%s/state" % (NODE, code.lower())


def event_topic(house, node=NODE):
    return "lampsrv/%s/house_%s/event" % (node, house.lower())


def event_config_topic(house):
    return "%s/event/lampsrv_%s/house_%s/config" % (PREFIX, NODE,
                                                    house.lower())


def sensor_config_topic(code):
    return "%s/binary_sensor/lampsrv_%s/%s/config" % (PREFIX, NODE,
                                                      code.lower())


LAST_HEARD_CONFIG = "%s/sensor/lampsrv_%s/last_heard/config" % (PREFIX, NODE)
LAST_HEARD_STATE = "lampsrv/%s/last_heard/state" % NODE


def light(level):
    """A light's state payload."""
    if level == 0:
        return {"state": "OFF"}
    return {"state": "ON", "brightness": level}


def parsed(payload):
    try:
        return json.loads(payload)
    except ValueError:
        return payload.decode("latin-1")


class Broker(peers.Broker):
    """mosquitto with the users hub, ha (the test's client) and rtl
    (rtl_433), and the hub's password in a file."""

    def __init__(self, ca):
        self.passwords_of = {name: "%s-pw-%s" % (name, uuid.uuid4().hex[:8])
                             for name in ("hub", "ha", "rtl")}
        super().__init__(ca, self.passwords_of,
                         ("ha", self.passwords_of["ha"]))
        self.hub_password_file = os.path.join(self.dir, "hub-password")
        with open(self.hub_password_file, "w") as f:
            f.write(self.passwords_of["hub"] + "\n")

    def hub_args(self, extra=()):
        """The hub's MQTT arguments, subscribed to rtl_433's events."""
        return ["--mqtt", "mqtt://127.0.0.1:%d" % self.port,
                "--mqtt-user", "hub",
                "--mqtt-password-file", self.hub_password_file,
                "--node", NODE, "--rf-events", RF_EVENTS] + list(extra)


class EventSync:
    """Tells when the hub has handled every event published so far to
    `events_topic` by `client` (an mqtt_peers.Client subscribed to the
    hub's topics): the hub handles them in order, and a press of house P
    (in no listing; another unit each time, never rtl_433's probe P16
    OFF) fires its event entity."""

    def __init__(self, client, events_topic, node=NODE):
        self.client = client
        self.events_topic = events_topic
        self.node = node
        self.markers = 0

    def __call__(self, timeout=20):
        self.markers += 1
        unit = 1 + self.markers % 15
        marker = command_word("P%d%s" % (
            unit, "ON" if self.markers % 2 else "OFF"))
        since = time.monotonic()
        self.client.publish(self.events_topic, rtl_event(marker))
        self.client.wait_after(event_topic("P", self.node),
                               {"event_type": event_type(marker)},
                               since=since, timeout=timeout)
