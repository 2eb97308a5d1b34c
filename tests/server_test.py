#!/usr/bin/env python3
"""lampsrv in server mode, over loopback: start-up, the request protocol as
a client sees it, the console log, and staying up under bad clients."""

import calendar
import os
import re
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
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


class OverLongHouseFile(unittest.TestCase):
    def test_a_file_over_the_limit_is_said_at_start_and_lists_nothing(self):
        # An 18 KB comment before <House> counts too: lampsrv's 16383
        # characters end inside it, so </House> is not among them.
        comment = b"<!--" + b"x" * 18000 + b"-->\r\n"
        server = harness.Server(b"notes\r\n" + comment + HOUSE).start()
        self.addCleanup(server.stop)
        self.assertEqual(server.log()[:server.log().index(b"Formated")], (
            b"file=lampsrv.xml\n\n"
            b"lampsrv.xml is too long: lampsrv reads its first 16383 "
            b"characters (not counting spaces, tabs and line ends), and cuts "
            b"it in line 2\n"
            b"<House> not found\n"))
        self.assertEqual(harness.request(server.port, b"LOAD\n"), b"")
        # Everything else as before.
        self.assertEqual(harness.request(server.port, b"A1ON\n"), b"A1ON")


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


NO_FRAME_YET, LAST_SENT = b"OK no frame sent yet\n", b"OK last frame sent\n"
OPENS_AGAIN = b"OK port opens again\n"
STARTED = re.compile(rb"(.*); started (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC, "
                     rb"pid (\d+)\n\Z", re.S)


def split_status(reply):
    """A STATUS reply as (its line without the start, the start's time and
    pid as texts)."""
    match = STARTED.match(reply)
    if not match:
        raise AssertionError("no start at the end of %r" % reply)
    return match.group(1) + b"\n", (match.group(2).decode(),
                                    int(match.group(3)))


def verdict(reply):
    return split_status(reply)[0]


def status_log(reply):
    """A STATUS's whole log: one line, the connection's lines too."""
    return b"STATUS from 127.0.0.1: " + reply


def linux_only(test):
    return unittest.skipIf(bool(harness.RUNNER) or not sys.platform.startswith(
        "linux"), "Linux devices")(test)


class Status(ServerTest):
    """On COM port 0, which no machine has."""

    def test_fail_line_is_the_logged_line_and_each_status_tries_again(self):
        self.assertEqual(verdict(self.request(b"STATUS\n")), NO_FRAME_YET)
        self.assertEqual(self.request(b"A1ON\n"), b"A1ON")
        logged = re.findall(rb"lampsrv: cannot open [^\n]*",
                            self.server.wait_for_log(b"Sent 4 bytes\n"))
        # Windows gives the system's words.
        self.assertEqual(logged, [
            b"lampsrv: cannot open \\\\.\\COM0: File not found"
            if harness.RUNNER else
            b"lampsrv: cannot open COM port 0: no such port"])
        for _ in range(2):
            before = len(self.server.log())
            reply = self.request(b"STATUS\n")
            self.assertEqual(verdict(reply), b"FAIL " + logged[0] + b"\n")
            log = self.server.wait_for_log(status_log(reply), start=before)
            self.assertEqual(log[before:], status_log(reply))
        # Every other request as before.
        self.assertEqual(self.request(b"LOAD\n"), LISTING)
        self.assertEqual(self.request(b"STATUS\r\n"), b"STATUS\r")
        self.assertEqual(self.request(b"status\n"), b"status")

    def test_the_start_tells_one_run_from_the_next(self):
        before = time.time()
        second = harness.Server(HOUSE, commport=self.commport).start()
        self.addCleanup(second.stop)
        after = time.time()
        replies = [harness.request(second.port, b"STATUS\n")
                   for _ in range(3)]
        when, pid = split_status(replies[0])[1]
        started = calendar.timegm(time.strptime(when, "%Y-%m-%d %H:%M:%S"))
        self.assertTrue(int(before) <= started <= after, (before, when, after))
        if not harness.RUNNER:  # wine's pids are Windows's own
            self.assertEqual(pid, second.process.pid)
        # The same all its run, another for another run (in the same second
        # as a rule).
        self.assertEqual(len(set(replies)), 1, replies)
        self.assertNotEqual(split_status(self.request(b"STATUS\n"))[1],
                            (when, pid))
        # Three STATUS, three lines of log.
        log = second.wait_for_log(status_log(replies[0]) * 3)
        self.assertTrue(log.endswith(b"CTRL-c to exit...\n" +
                                     status_log(replies[0]) * 3), log)


@linux_only
class StatusOfADevice(unittest.TestCase):
    """A device named by its path, in a folder of the test's own."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="lampsrv-device-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def serve(self, device):
        server = harness.Server(HOUSE, commport=device).start()
        self.addCleanup(server.stop)
        return lambda data: harness.request(server.port, data)

    def test_a_device_that_is_no_serial_port(self):
        request = self.serve("/dev/null")
        self.assertEqual(request(b"A1ON\n"), b"A1ON")
        self.assertEqual(verdict(request(b"STATUS\n")),
                         b"FAIL lampsrv: cannot open /dev/null: not a serial "
                         b"port\n")

    def test_an_adapter_plugged_in_again_shows_at_once(self):
        # A pseudo-terminal stands in for the adapter; the symlink is its
        # /dev/serial/by-id name, there while it is plugged in.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        pty = os.ttyname(slave)
        os.close(slave)
        lock_file = harness.lock_file_for(pty)
        self.addCleanup(lambda: os.path.exists(lock_file) and
                        os.unlink(lock_file))
        device = os.path.join(self.workdir, "cm17a")
        request = self.serve(device)
        self.assertEqual(request(b"A1ON\n"), b"A1ON")
        self.assertEqual(verdict(request(b"STATUS\n")),
                         b"FAIL lampsrv: cannot open " + device.encode() +
                         b": No such file or directory\n")
        os.symlink(pty, device)
        self.assertEqual(verdict(request(b"STATUS\n")), OPENS_AGAIN)
        os.unlink(device)
        # Known to open: not tried again until a frame fails.
        self.assertEqual(verdict(request(b"STATUS\n")), OPENS_AGAIN)
        os.symlink(pty, device)
        self.assertEqual(request(b"A1ON\n"), b"A1ON")
        os.unlink(device)
        self.assertEqual(verdict(request(b"STATUS\n")), LAST_SENT)
        self.assertEqual(request(b"A1ON\n"), b"A1ON")
        self.assertEqual(request(b"STATUS\n")[:5], b"FAIL ")


@harness.needs_serial_port
class RealSerialLines(ServerTest):
    commport = "1"

    def test_dim_repeat_sends_its_frames_before_the_reply(self):
        with harness.LineWatcher() as watcher:
            self.assertEqual(self.request(b"ADIM3\n"), b"ADIM3")
            frames = watcher.frames()
        self.assertEqual(frames, [HEADER + "0110000010111000" + FOOTER] * 3)

    def test_status_of_a_working_port_leaves_the_lines_alone(self):
        self.assertEqual(verdict(self.request(b"STATUS\n")), NO_FRAME_YET)
        self.assertEqual(self.request(b"A1ON\n"), b"A1ON")
        with harness.LineWatcher() as watcher:
            self.assertEqual(verdict(self.request(b"STATUS\n")), LAST_SENT)
        self.assertEqual(len(watcher.states), 1, watcher.states)


@linux_only
@harness.needs_serial_port
class RealSerialLinesStatusTrial(unittest.TestCase):
    def test_the_trial_of_a_mended_port_sends_no_frame(self):
        workdir = tempfile.mkdtemp(prefix="lampsrv-device-")
        self.addCleanup(shutil.rmtree, workdir, True)
        device = os.path.join(workdir, "cm17a")
        server = harness.Server(HOUSE, commport=device).start()
        self.addCleanup(server.stop)
        self.assertEqual(harness.request(server.port, b"A1ON\n"), b"A1ON")
        os.symlink(harness.SERIAL_PORT, device)
        with harness.LineWatcher() as watcher:
            self.assertEqual(
                verdict(harness.request(server.port, b"STATUS\n")),
                OPENS_AGAIN)
        # Held open by the watcher, the port's lines stay as they are: no
        # reset, no bit.
        self.assertEqual(len(watcher.states), 1, watcher.states)
        self.assertTrue(harness.port_free_for_another_program())


if __name__ == "__main__":
    unittest.main(verbosity=2)
