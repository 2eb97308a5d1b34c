"""X10 RF on the air, for the tests: a CM17A command word (the 16 bits that
lampsrv sends) as the frame a radio sends, in pulse timings and as I/Q
samples, and rtl_433's JSON events read back to the word and command.

A frame: 8.8 ms of carrier, 4.4 ms of silence, 32 bits (the word's first
byte, its complement, the second byte, its complement, each most
significant bit first), each a 0.55 ms pulse and then 0.55 ms of silence for
a 0 or 1.65 ms for a 1, one more pulse and about 40 ms of silence. The
timings are in the form of ESPHome's remote_transmitter raw codes:
microseconds, marks positive and spaces negative.

- command_word("A1ON"), command_word("ADIM"): lampsrv's command word for a
  command text: a house letter, then a unit 1-16 and ON or OFF, or one of
  DIM, BRIGHT, ALON, ALOFF, AUON, AUOFF.
- air_bits(word): the 32 bits on the air, as rtl_433's `data` has them.
- raw_code(word, copies=5): the frame's timings, `copies` times.
- iq_samples(code): the timings as unsigned 8-bit I/Q at 250 kHz;
  noise(samples) and silence(seconds): the air between frames.
- write_cu8(directory, name, codes): a NAME_310M_250k.cu8 file of the codes.
- decode_event(event): an rtl_433 event back to a Heard (house, unit,
  function, word, data), None for other devices' events.
"""

import math
import os
import random
import re
from collections import namedtuple

SAMPLE_RATE = 250000
FREQUENCY = "310M"

HEADER_MARK_US = 8800
HEADER_SPACE_US = 4400
PULSE_US = 550
ZERO_SPACE_US = 550
ONE_SPACE_US = 1650
FRAME_GAP_US = 40000

# lampsrv's word (see src/cm17a_command.cpp): the house in the top four
# bits, the unit in 0x400, 0x040, 0x010 and 0x008, 0x020 for off.
HOUSE_BITS = dict(zip("ABCDEFGHIJKLMNOP", (
    0x6000, 0x7000, 0x4000, 0x5000, 0x8000, 0x9000, 0xA000, 0xB000,
    0xE000, 0xF000, 0xC000, 0xD000, 0x0000, 0x1000, 0x2000, 0x3000)))
UNIT_BITS = {unit: (0x010 if (unit - 1) & 1 else 0) |
             (0x008 if (unit - 1) & 2 else 0) |
             (0x040 if (unit - 1) & 4 else 0) |
             (0x400 if (unit - 1) & 8 else 0) for unit in range(1, 17)}
OFF_BIT = 0x020
# House-wide functions in the second byte: lampsrv's words, and the ones X10
# remotes send for dim, bright and all lights on (their all units off is
# lampsrv's).
FUNCTION_BITS = {"DIM": 0xB8, "BRIGHT": 0xA8, "ALON": 0x94, "ALOFF": 0x84,
                 "AUON": 0x91, "AUOFF": 0x80}
REMOTE_FUNCTION_BITS = {"DIM": 0x98, "BRIGHT": 0x88, "ALON": 0x90,
                        "AUOFF": 0x80}

_HOUSE_OF_BITS = {bits: house for house, bits in HOUSE_BITS.items()}
_UNIT_OF_BITS = {bits: unit for unit, bits in UNIT_BITS.items()}
_FUNCTION_OF_BITS = {bits: name for table in (REMOTE_FUNCTION_BITS,
                                              FUNCTION_BITS)
                     for name, bits in table.items()}
_HOUSE_MASK = 0xF000
_UNIT_MASK = 0x0458

Heard = namedtuple("Heard", "house unit function word data")
Heard.__doc__ = """A frame as heard: house "A"-"P", unit 1-16 (None for a
house-wide function), function ("ON", "OFF", or a name of FUNCTION_BITS),
the 16-bit command word and the 32 bits on the air (unsigned)."""


def command_word(text):
    """lampsrv's command word for `text` (any case); ValueError when it is
    not a command."""
    match = re.fullmatch(r"([A-P])(?:(1[0-6]|[1-9])(ON|OFF)|([A-Z]+))",
                         text.upper())
    if not match:
        raise ValueError("not a command: %r" % text)
    house, unit, state, function = match.groups()
    if function is not None:
        if function not in FUNCTION_BITS:
            raise ValueError("not a command: %r" % text)
        return HOUSE_BITS[house] | FUNCTION_BITS[function]
    return (HOUSE_BITS[house] | UNIT_BITS[int(unit)] |
            (OFF_BIT if state == "OFF" else 0))


def air_bits(word):
    """The 32 bits on the air for a 16-bit word: each byte, then its
    complement."""
    if not 0 <= word <= 0xFFFF:
        raise ValueError("not a 16-bit word: %r" % word)
    first, second = word >> 8, word & 0xFF
    return (first << 24 | (first ^ 0xFF) << 16 | second << 8 |
            (second ^ 0xFF))


def raw_code(word, copies=5):
    """The frame of `word`, `copies` times, as raw timings (microseconds,
    marks positive, spaces negative), each copy ending in its gap."""
    bits = air_bits(word)
    frame = [HEADER_MARK_US, -HEADER_SPACE_US]
    for shift in range(31, -1, -1):
        one = bits >> shift & 1
        frame += [PULSE_US, -(ONE_SPACE_US if one else ZERO_SPACE_US)]
    frame += [PULSE_US, -FRAME_GAP_US]
    return frame * copies


def code_duration_us(code):
    """How long the timings `code` take on the air."""
    return sum(abs(t) for t in code)


# The carrier 25 kHz above the tuned frequency: one cycle is ten whole
# samples, and it sits away from 0 Hz, where a real tuner has its DC spike
# (rtl_433's on-off demodulation takes any offset alike). rtl_433 hears
# nothing of a tone of amplitude 20 over this noise, all of one of 50.
TONE_PERIOD_SAMPLES = 10
TONE_AMPLITUDE = 100
NOISE_UNITS = 3


class _Air:
    """Blocks of samples cut into marks and spaces: a tone with a little
    noise, and the noise alone, made once (seeded, so that every run
    renders the same bytes)."""

    def __init__(self, seed=0x10):
        rng = random.Random(seed)

        def noisy(level):
            return max(0, min(255, round(127.5 + level +
                                         rng.uniform(-NOISE_UNITS,
                                                     NOISE_UNITS))))
        tone = []
        length = 1 << 14  # longer than any mark (8.8 ms is 2200 samples)
        length -= length % TONE_PERIOD_SAMPLES
        for n in range(length):
            phase = 2 * math.pi * n / TONE_PERIOD_SAMPLES
            tone += [noisy(TONE_AMPLITUDE * math.cos(phase)),
                     noisy(TONE_AMPLITUDE * math.sin(phase))]
        self.tone = bytes(tone)
        self.noise = bytes(noisy(0) for _ in range(2 * (1 << 16)))

    def cut(self, block, samples):
        whole, part = divmod(2 * samples, len(block))
        return block * whole + block[:part]


_AIR = None


def _air():
    global _AIR
    if _AIR is None:
        _AIR = _Air()
    return _AIR


def iq_samples(code, rate=SAMPLE_RATE):
    """Raw timings `code` as unsigned 8-bit I/Q pairs at `rate`: the tone
    during each mark, noise during each space. Edges fall on the nearest
    sample to the running time, so long codes keep their timing."""
    air = _air()
    pieces = []
    elapsed_us = 0
    edge = 0
    for timing in code:
        elapsed_us += abs(timing)
        next_edge = round(elapsed_us * rate / 1000000)
        pieces.append(air.cut(air.tone if timing > 0 else air.noise,
                              next_edge - edge))
        edge = next_edge
    return b"".join(pieces)


def noise(samples):
    """Noise alone, `samples` I/Q pairs."""
    return _air().cut(_air().noise, samples)


def silence(seconds, rate=SAMPLE_RATE):
    """Noise alone for `seconds`, as I/Q pairs."""
    return noise(round(seconds * rate))


def cu8_name(name):
    """The file name rtl_433 reads the frequency and the rate from."""
    return "%s_%s_%dk.cu8" % (name, FREQUENCY, SAMPLE_RATE // 1000)


def write_cu8(directory, name, codes, spacing=0.1):
    """Writes the raw codes `codes` (a list of them) into
    directory/NAME_310M_250k.cu8, `spacing` seconds of noise before each and
    after the last; returns the path and the second in the file at which
    each code starts."""
    path = os.path.join(directory, cu8_name(name))
    starts = []
    position = 0.0
    with open(path, "wb") as f:
        for code in codes:
            f.write(silence(spacing))
            position += spacing
            starts.append(position)
            f.write(iq_samples(code))
            position += code_duration_us(code) / 1e6
        f.write(silence(spacing))
    return path, starts


def word_of_air_bits(data):
    """The 16-bit word in rtl_433's `data` (the 32 bits, signed or not);
    ValueError when a byte's complement does not follow it."""
    data &= 0xFFFFFFFF
    first, first_inverse = data >> 24, data >> 16 & 0xFF
    second, second_inverse = data >> 8 & 0xFF, data & 0xFF
    if first ^ first_inverse != 0xFF or second ^ second_inverse != 0xFF:
        raise ValueError("complements do not match in %08X" % data)
    return first << 8 | second


def decode_word(word):
    """A command word back to (house, unit, function): unit None for a
    house-wide function. Remotes' dim, bright and all lights on words are
    named as lampsrv's. ValueError for a word that is neither."""
    house = _HOUSE_OF_BITS[word & _HOUSE_MASK]
    rest = word & ~_HOUSE_MASK
    if rest in _FUNCTION_OF_BITS:
        return house, None, _FUNCTION_OF_BITS[rest]
    if rest & ~(_UNIT_MASK | OFF_BIT):
        raise ValueError("not an X10 command word: %04X" % word)
    unit = _UNIT_OF_BITS[rest & _UNIT_MASK]
    return house, unit, "OFF" if rest & OFF_BIT else "ON"


def decode_event(event):
    """rtl_433's JSON event (a dict) as Heard; None when it is another
    device's. ValueError when its `data` is not a command's frame."""
    if event.get("model") != "X10-RF" or "data" not in event:
        return None
    data = int(event["data"]) & 0xFFFFFFFF
    word = word_of_air_bits(data)
    house, unit, function = decode_word(word)
    return Heard(house, unit, function, word, data)
