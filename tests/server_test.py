#!/usr/bin/env python3
"""lampsrv in server mode, over loopback: start-up, the request protocol as
a client sees it, the console log, and staying up under bad clients."""

import os
import re
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import lampsrv_harness as harness  # noqa: E402

harness.configure_from_command_line()

HOUSE = (b"<House>\r\n  <page>Living_room\r\n"
         b"    <unit=\"A1\">Floor_lamp</unit>\r\n"
         b"    <unit=\"A2\">TV</unit>\r\n  </page>\r\n"
         b"  <page>Porch\r\n    <unit=\"B1\">Porch_light</unit>\r\n"
         b"  </page>\r\n</House>\r\n")
LISTING = (b"--PAGE--\nLiving room\nA1\nFloor lamp\nA2\nTV\n"
           b"--PAGE--\nPorch\nB1\nPorch light\n")
OPEN = b"received:\n/" + b"*" * 53 + b"\n"
CLOSE = b"\\" + b"*" * 53 + b"\n"
HEADER, FOOTER = harness.HEADER, harness.FOOTER


def exchange_log(between, sent):
    return (b"calling accept()\nconnection from 127.0.0.1\n" + OPEN + between
            + CLOSE + b"Sent %d bytes\n" % sent)


class ServerTest(unittest.TestCase):
    commport = "0"  # names no serial device: commands are not transmitted

    def setUp(self):
        self.server = harness.Server(HOUSE, commport=self.commport).start()
        self.addCleanup(self.server.stop)

    def request(self, data):
        return harness.request(self.server.port, data)


class StartAndStop(ServerTest):
    def test_start_up_lines(self):
        self.assertEqual(self.server.log(), (
            b"file=lampsrv.xml\n\nFormated xml config...\n" + LISTING +
            b"\n\ncalling socket()...\ncalling bind()...\ncalling listen()..."
            b"\nserver running on port:%d\nCTRL-c to exit...\n"
            % self.server.port))

    @unittest.skipIf(harness.RUNNER, "wine's console poll does not read pipes")
    def test_one_byte_on_standard_input_stops_it(self):
        self.assertEqual(self.request(b"A1ON\n"), b"A1ON")
        self.assertEqual(self.server.press_key(), 0)

    def test_port_in_use_fails_to_bind(self):
        second = harness.Server(HOUSE, port=self.server.port)
        self.addCleanup(second.stop)
        second.start(wait_for=None)
        self.assertEqual(second.wait(), 1)
        self.assertRegex(second.log(), re.compile(
            rb"calling bind\(\)\.\.\.\nbind\(\) failed; err=\d+\n$"))

    def test_missing_house_file_still_serves(self):
        server = harness.Server(None).start()
        self.addCleanup(server.stop)
        self.assertIn(b"/nNo config file:lampsrv.xml\n", server.log())
        self.assertEqual(harness.request(server.port, b"LOAD\n"), b"NOFILE")


class Protocol(ServerTest):
    def test_replies(self):
        cases = [
            (b"A1ON\n", b"A1ON"), (b"B2OFF\n", b"B2OFF"),
            (b"AALON\n", b"AALON"), (b"LOAD\n", LISTING), (b"LOA\n", LISTING),
            (b"load\n", b"load"), (b"ADIM3\n", b"ADIM3"), (b"ADIM\n", b"ADIM"),
            (b"ADIM-2\n", b"ADIM-2"), (b"ADIM 2\n", b"ADIM 2"),
            (b"aDIM2\n", b"aDIM2"), (b"QDIM2\n", b"QDIM2"),
            (b"ABRIGHT2\n", b"ABRIGHT2"), (b"ABRIGHT\n", b"ABRIGHT"),
            (b"abright3\n", b"abright3"), (b"adim\n", b"adim"),
            (b"ADIM3\r\n", b"ADIM3\r"), (b"A1OFF\r\n", b"A1OFF\r"),
            (b"A1OFF", b"A1OF"), (b"A1ON\nB2OFF\n", b"A1ON\nB2OFF"),
            (b"\n", b""), (b"A1ON%s%n\n", b"A1ON%s%n"),
            (b"A1ON\n\0B2OFF\n", b"A1ON"), (b"\0A1ON\n", b""),
            (b"\x1b[2J\xff\n", b"\x1b[2J\xff"),
        ]
        for sent, reply in cases:
            self.assertEqual(self.request(sent), reply, sent)

    def test_console_log_of_an_exchange(self):
        # The server runs on COM port 0, which no machine has: every frame
        # is logged as not sent, in the system's words on Windows.
        failed = (b"lampsrv: cannot open \\\\.\\COM0: File not found\n"
                  if harness.RUNNER else
                  b"lampsrv: cannot open COM port 0: no such port\n")
        cases = [
            (b"ADIM3\n", b"\nCommandStr=ADIM3...\nDim Count=3\n" + failed * 3,
             5),
            (b"ABRIGHT2\n", b"\nCommandStr=ABRIGHT2...\nABRIGHT\n" +
             failed * 2, 8),
            (b"LOAD\n", b"\nCommandStr=LOAD...\nLOAD\nCommandStr," + LISTING
             + b"<", len(LISTING)),
            (b"A1ON\n", b"\nCommandStr=A1ON...\n" + failed, 4),
        ]
        for sent, between, length in cases:
            before = len(self.server.log())
            self.request(sent)
            expected = exchange_log(between, length)
            log = self.server.wait_for_log(expected)
            self.assertEqual(log[before:], expected, sent)

    def test_client_that_closes_at_once(self):
        before = len(self.server.log())
        socket.create_connection(("127.0.0.1", self.server.port)).close()
        log = self.server.wait_for_log(b"Sent 0 bytes\n")
        self.assertEqual(log[before:], exchange_log(b"", 0))
        self.assertEqual(self.request(b"A1ON\n"), b"A1ON")

    def test_buffers_are_clean_between_connections(self):
        self.assertEqual(self.request(b"A10OFF\n"), b"A10OFF")
        self.assertEqual(self.request(b"A1ON\n"), b"A1ON")
        self.assertEqual(self.request(b"LOAD\n"), LISTING)
        self.assertEqual(self.request(b"B\n"), b"B")

    def test_request_of_63999_bytes(self):
        data = b"x" * 63998 + b"\n"
        with socket.create_connection(("127.0.0.1", self.server.port)) as conn:
            conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
            self.assertEqual(harness.receive_all(conn), data[:-1])
        self.assertEqual(self.request(b"A1ON\n"), b"A1ON")


class Reliability(ServerTest):
    def test_fifty_clients_at_once_all_get_their_reply(self):
        replies = [None] * 50

        def client(i):
            replies[i] = self.request(b"LOAD\n" if i % 2 else b"A%dON\n" % i)

        threads = [threading.Thread(target=client, args=(i,))
                   for i in range(50)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        for i, reply in enumerate(replies):
            self.assertEqual(reply, LISTING if i % 2 else b"A%dON" % i)

    def test_client_that_resets_before_the_reply(self):
        for data in (b"LOAD\n", b"A1ON\n", b""):
            conn = socket.create_connection(("127.0.0.1", self.server.port))
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                            struct.pack("ii", 1, 0))
            conn.sendall(data)
            conn.close()  # with linger 0: a reset
        self.assertEqual(self.request(b"LOAD\n"), LISTING)

    @unittest.skipIf(harness.RUNNER or not os.path.isdir("/proc/self/fd"),
                     "needs the server's own /proc entry")
    def test_no_descriptor_leaks_over_200_requests(self):
        self.assertEqual(self.request(b"A1ON\n"), b"A1ON")
        before = self.server.descriptor_count()
        for i in range(200):
            data = [b"LOAD\n", b"A1ON\n", b"", b"\0\n", b"ADIM2\n"][i % 5]
            self.request(data)
        self.assertEqual(self.request(b"A1ON\n"), b"A1ON")
        self.assertEqual(self.server.descriptor_count(), before)


@unittest.skipUnless(harness.serial_port_present(), "no /dev/ttyS0 here")
class RealSerialLines(ServerTest):
    commport = "1"

    def test_dim_repeat_sends_its_frames_before_the_reply(self):
        with harness.LineWatcher() as watcher:
            self.assertEqual(self.request(b"ADIM3\n"), b"ADIM3")
            frames = watcher.frames()
        self.assertEqual(frames, [HEADER + "0110000010111000" + FOOTER] * 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
