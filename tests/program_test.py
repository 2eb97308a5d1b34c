#!/usr/bin/env python3
"""Runs lampsrv as a process: direct mode, and the frame on the real lines."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import lampsrv_harness as harness  # noqa: E402

harness.configure_from_command_line()

USAGE = (b"usage: lampsrv [COM] [port] or [command] <command> <...>\n"
         b"\n"
         b"       [COM] = com port of cm17a device\n"
         b"\n"
         b"       [port] = port the server will listen on\n"
         b"\n"
         b"       Instead of the [port] put commands to send to the cm17a\n"
         b"       [command] = command(s) to send (ie A1ON B2OFF ADIM ABRIGHT)\n"
         b"\n")

HEADER, FOOTER = harness.HEADER, harness.FOOTER


class DirectMode(unittest.TestCase):
    def test_usage_text_byte_for_byte(self):
        for args in ([], ["1"]):
            code, out = harness.run(args)
            self.assertEqual(out, USAGE)
            self.assertEqual(code, 0)

    def test_invalid_commands_and_absent_port(self):
        # COM port 0 names no device, so the first valid command ends the run.
        cases = [
            (["0", "XYZ", "A1ON", "B2OFF"], b"XYZ is an invalid command.\n"),
            (["0", "A1ON", "XYZ"], b""),
            (["1", "0"], b"0 is an invalid command.\n"),
            (["1", "65536", "", "Q1ON"],
             b"65536 is an invalid command.\n is an invalid command.\n"
             b"Q1ON is an invalid command.\n"),
            (["/nonexistent/ttyUSB0", "A1ON", "XYZ"], b""),
        ]
        for args, expected in cases:
            code, out = harness.run(args)
            self.assertEqual(out, expected, args)
            self.assertEqual(code, 0, args)


@unittest.skipUnless(harness.serial_port_present(), "no /dev/ttyS0 here")
class RealSerialLines(unittest.TestCase):
    def test_a1on_puts_its_frame_on_dtr_and_rts(self):
        with harness.LineWatcher() as watcher:
            code, out = harness.run(["1", "A1ON", "XYZ", "B2OFF"])
        self.assertEqual((code, out), (0, b"XYZ is an invalid command.\n"))
        self.assertEqual(watcher.frames(), [
            HEADER + "0110000000000000" + FOOTER,
            HEADER + "0111000000110000" + FOOTER,
        ])
        self.assertTrue(harness.port_free_for_another_program())


if __name__ == "__main__":
    unittest.main(verbosity=2)
