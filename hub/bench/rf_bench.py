#!/usr/bin/env python3
"""lampsrv-hub hearing X10 radio: its speed and memory, with Debian's
rtl_433 live on the tests' stand-in rtl_tcp (hub/tests/rtl_tcp_standin.py)
publishing to Debian's mosquitto, and the hub beside the real lampsrv (COM
port 0, answered as a port that opens) subscribed to its events.

1. Heard to Home Assistant state: presses of one copy each, 0.25 s apart,
   over eight lamps (each on, then each off, again: every press changes a
   state, and a lamp's next press comes 2 s later, never a copy of the one
   before). For each, the time from a watcher seeing rtl_433's event on the
   broker to the same watcher seeing the hub's state topic of that lamp:
   median, 99th percentile and worst. The broker is as Debian ships it
   (Nagle's algorithm on its sockets) unless --nodelay.
2. The hub's resident memory (VmRSS, and its peak VmHWM, from
   /proc/PID/status) at start, after the presses, and after 100,000 events
   published straight to the events topic (presses of every house and unit,
   other devices' events, frames with their complements spoilt), in blocks
   of 500, each block handled before the next goes.

    python3 hub/bench/rf_bench.py --hub build/hub/lampsrv-hub \
        --lampsrv build/lampsrv [--presses 240] [--events 100000] \
        [--nodelay]

or cmake --build build --target run_rf_bench. About two minutes.
"""

import argparse
import json
import os
import random
import statistics
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                     "tests")
sys.path.insert(0, TESTS)
import hub_harness as h  # noqa: E402
import mqtt_peers as peers  # noqa: E402
import x10_air  # noqa: E402
from rf_hearing import (  # noqa: E402
    ALL_OFF, REMOTE_BRIGHT, REMOTE_DIM, Broker, EventSync, event_topic,
    house_word, rtl_event, state_topic)
from rtl_tcp_standin import RTL_433, LiveRtl433, RtlTcpStandIn  # noqa: E402
from x10_air import air_bits, command_word, raw_code  # noqa: E402

LAMPS = ["A%d" % unit for unit in range(1, 9)]
HOUSE = (b"<House>\n  <page>Lamps\n" +
         b"".join(b'    <unit="%s">Lamp_%s</unit>\n' % (c.encode(),
                                                        c.encode())
                  for c in LAMPS) +
         b"  </page>\n</House>\n")
PRESS_SPACING = 0.25
BLOCK = 500


def memory(pid):
    """(VmRSS, VmHWM) of process `pid`, in kB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def presses(count):
    """(lamp, on) for `count` presses: every lamp on, every lamp off, ..."""
    out = []
    while len(out) < count:
        for on in (True, False):
            out += [(code, on) for code in LAMPS]
    return out[:count]


def heard_to_state(air, ha, events_topic, count):
    """Plays `count` presses; returns the seconds from each one's event on
    the broker to its lamp's state there."""
    since = time.monotonic()
    at = since + 0.5
    for code, on in presses(count):
        air.play(raw_code(command_word(code + ("ON" if on else "OFF")), 1),
                 at=at)
        at += PRESS_SPACING
    by_bits = {air_bits(command_word(code + state)): (code, state == "ON")
               for code in LAMPS for state in ("ON", "OFF")}
    deadline = at + 20
    latencies = []
    pending = {}  # lamp: (when its event came, on)
    seen = 0
    while len(latencies) < count and time.monotonic() < deadline:
        timed = list(ha.timed)
        for when, topic, payload, _ in timed[seen:]:
            if when < since:
                continue
            if topic == events_topic:
                try:
                    bits = json.loads(payload)["data"] & 0xFFFFFFFF
                except (ValueError, KeyError, TypeError):
                    continue
                if bits in by_bits:
                    code, on = by_bits[bits]
                    pending[code] = (when, on)
                continue
            for code, (heard_at, on) in list(pending.items()):
                if topic == state_topic(code) and \
                        json.loads(payload)["state"] == ("ON" if on else
                                                         "OFF"):
                    latencies.append(when - heard_at)
                    del pending[code]
        seen = len(timed)
        time.sleep(0.01)
    if len(latencies) < count:
        raise SystemExit("only %d of %d presses reached their state" % (
            len(latencies), count))
    return latencies


def flood_events(count, rng):
    """`count` event payloads: presses of every house and unit (on, off,
    dims and brights, all units off) three in five, other devices' events
    (each its own id) one in five, spoilt X10 frames one in five."""
    words = ([command_word("%s%d%s" % (house, unit, state))
              for house in x10_air.HOUSE_BITS for unit in range(1, 17)
              for state in ("ON", "OFF")] +
             [house_word(house, bits) for house in x10_air.HOUSE_BITS
              for bits in (REMOTE_DIM, REMOTE_BRIGHT, ALL_OFF)])
    words = [w for w in words if w & 0xF000 != x10_air.HOUSE_BITS["P"]]
    for n in range(count):
        kind = n % 5
        if kind < 3:
            yield rtl_event(rng.choice(words))
        elif kind == 3:
            yield json.dumps({
                "time": "2027-01-02 20:00:00", "model": "Acurite-Tower",
                "id": n, "channel": "A", "battery_ok": 1,
                "temperature_C": 20 + n % 10, "humidity": 40 + n % 20,
                "mic": "CHECKSUM"})
        else:
            frame = rng.choice(words)
            yield rtl_event(frame, data=air_bits(frame) ^ (1 << rng.randrange(
                32)))


def flood(broker, events_topic, count):
    """Publishes `count` events in blocks, each handled before the next;
    returns the seconds it took. Its own client hears only the sync's
    topic: the hub's answers to the flood are not kept."""
    client = peers.Client(broker)
    try:
        client.subscribe(event_topic("P"))
        sync = EventSync(client, events_topic)
        payloads = flood_events(count, random.Random(27))
        start = time.monotonic()
        for block in range(0, count, BLOCK):
            info = None
            for _ in range(min(BLOCK, count - block)):
                info = client.client.publish(events_topic, next(payloads),
                                             qos=1)
            info.wait_for_publish()
            sync(timeout=60)
        return time.monotonic() - start
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hub", required=True)
    parser.add_argument("--lampsrv", required=True)
    parser.add_argument("--presses", type=int, default=240)
    parser.add_argument("--events", type=int, default=100000)
    parser.add_argument("--nodelay", action="store_true",
                        help="the broker with set_tcp_nodelay true")
    args = parser.parse_args()
    h.HUB = os.path.abspath(args.hub)
    h.LAMPSRV = os.path.abspath(args.lampsrv)
    if not os.access(RTL_433, os.X_OK) or not os.path.exists(
            peers.MOSQUITTO) or peers.mqtt is None:
        raise SystemExit("rf_bench needs rtl_433, mosquitto and "
                         "python3-paho-mqtt")
    ca = peers.TestCa()
    broker = Broker(ca)
    if args.nodelay:
        with open(broker.conf, "a") as f:
            f.write("set_tcp_nodelay true\n")
    broker.start()
    ha = peers.Client(broker)
    ha.subscribe("rtl_433/+/events")
    ha.subscribe("lampsrv/#")
    air = RtlTcpStandIn().start()
    stack = h.Stack(house=HOUSE, hub_args=broker.hub_args())
    stack.__enter__()
    radio = None
    try:
        stack.hub.wait_for_log("mqtt: connected to")
        pid = stack.hub.process.pid
        radio = LiveRtl433(air, broker, "rtl",
                           broker.passwords_of["rtl"]).start()
        radio.wait_live(ha)
        EventSync(ha, radio.events_topic)()
        at_start = memory(pid)
        latencies = heard_to_state(air, ha, radio.events_topic, args.presses)
        after_presses = memory(pid)
        seconds = flood(broker, radio.events_topic, args.events)
        after_flood = memory(pid)
    finally:
        if radio:
            radio.cleanup()
        stack.__exit__(None, None, None)
        air.stop()
        ha.close()
        broker.cleanup()
        ca.cleanup()
    ms = [1000 * s for s in latencies]
    print("heard to state (rtl_433's event to the hub's state topic, the "
          "broker %s), %d presses: median %.1f ms, p99 %.1f ms, worst %.1f "
          "ms" % ("with set_tcp_nodelay" if args.nodelay else "as shipped",
                  len(ms), statistics.median(ms), percentile(ms, 0.99),
                  max(ms)))
    print("the hub's memory: VmRSS %d kB at start, %d kB after the presses, "
          "%d kB after %d events (VmHWM %d kB)" % (
              at_start[0], after_presses[0], after_flood[0], args.events,
              after_flood[1]))
    print("%d events handled in %.1f s (%.0f a second)" % (
        args.events, seconds, args.events / seconds))


if __name__ == "__main__":
    main()
