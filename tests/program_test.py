#!/usr/bin/env python3
"""Runs lampsrv as a process: direct mode, and the frame on the real lines."""

import fcntl
import os
import re
import shutil
import sys
import tempfile
import termios
import threading
import time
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

    def test_invalid_commands_and_ports_that_do_not_open(self):
        # COM port 0 names no device, so the first valid command ends the run
        # with the reason on standard error and exit code 1.
        windows = bool(harness.RUNNER)
        cases = [
            (["0", "XYZ", "A1ON", "B2OFF"], b"XYZ is an invalid command.\n",
             b"\\\\.\\COM0: " if windows else
             b"COM port 0: no such port\n"),
            (["0", "A1ON", "XYZ"], b"",
             b"\\\\.\\COM0: " if windows else
             b"COM port 0: no such port\n"),
            (["1", "0"], b"0 is an invalid command.\n", None),
            (["1", "65536", "", "Q1ON"],
             b"65536 is an invalid command.\n is an invalid command.\n"
             b"Q1ON is an invalid command.\n", None),
            (["/nonexistent/ttyUSB0", "A1ON", "XYZ"], b"",
             b"/nonexistent/ttyUSB0: " if windows else
             b"/nonexistent/ttyUSB0: No such file or directory\n"),
        ]
        for args, expected, failure in cases:
            code, out, err, _ = harness.run_with_errors(args)
            self.assertEqual(out, expected, args)
            if failure is None:
                self.assertEqual((code, err), (0, b""), args)
                continue
            self.assertEqual(code, 1, args)
            # One line; Windows words the reason itself.
            self.assertTrue(err.startswith(b"lampsrv: cannot open " + failure),
                            (args, err))
            self.assertTrue(err.endswith(b"\n") and err.count(b"\n") == 1,
                            (args, err))


def linux_only(test):
    return unittest.skipIf(bool(harness.RUNNER) or not sys.platform.startswith(
        "linux"), "Linux devices and lock files")(test)


def as_root_only(test):
    return unittest.skipUnless(os.geteuid() == 0, "needs root")(test)


@linux_only
class OpenFailureReasons(unittest.TestCase):
    def test_reasons_name_the_device(self):
        workdir = tempfile.mkdtemp(prefix="lampsrv-")
        os.chmod(workdir, 0o755)
        refused = os.path.join(workdir, "ttyUSB9")
        with open(refused, "w"):
            pass
        os.chmod(refused, 0)
        # Root may open anything: be someone else for the refusal.
        user = "nobody" if os.geteuid() == 0 else None
        try:
            cases = [
                (refused, user, re.escape(refused.encode()) +
                 rb": Permission denied \(add the user to the \S+ group\)"),
                ("/dev/null", None, rb"/dev/null: not a serial port"),
            ]
            for device, as_user, reason in cases:
                code, out, err, _ = harness.run_with_errors(
                    [device, "A1ON", "B2OFF"], as_user=as_user)
                self.assertEqual((code, out), (1, b""), device)
                self.assertRegex(err, b"^lampsrv: cannot open " + reason +
                                 b"\n$")
        finally:
            shutil.rmtree(workdir)


@linux_only
@unittest.skipUnless(os.access("/run/lock", os.W_OK), "no writable /run/lock")
class BusyPort(unittest.TestCase):
    """A pseudo-terminal stands in for the serial port: lampsrv opens, locks
    and closes it like one, and sends its frame into the void."""

    def setUp(self):
        self.master, slave = os.openpty()
        self.device = os.ttyname(slave)
        os.close(slave)
        self.lock_file = harness.lock_file_for(self.device)

    def tearDown(self):
        # The lock file goes while the pseudo-terminal is still this test's:
        # once closed, its name may be another test's at once.
        if os.path.exists(self.lock_file):
            os.unlink(self.lock_file)
        os.close(self.master)

    def hold(self, path, seconds, exclusive_tty=False):
        """Holds `path` for `seconds` from a thread: an flock, or for a tty
        exclusive mode. Returns the thread to join."""
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOCTTY, 0o644)
        if exclusive_tty:
            fcntl.ioctl(fd, termios.TIOCEXCL)
        else:
            fcntl.flock(fd, fcntl.LOCK_EX)

        def release():
            time.sleep(seconds)
            if exclusive_tty:
                fcntl.ioctl(fd, termios.TIOCNXCL)
            os.close(fd)
        thread = threading.Thread(target=release)
        thread.start()
        return thread

    def test_another_lampsrv_is_waited_for(self):
        holder = self.hold(self.lock_file, 1.0)
        code, out, err, seconds = harness.run_with_errors(
            [self.device, "A1ON"])
        holder.join()
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertGreater(seconds, 1.0 + 1.2, "sent after the holder")

    def test_another_lampsrv_holding_on_for_5_seconds_fails_the_run(self):
        holder = self.hold(self.lock_file, 7.0)
        code, out, err, seconds = harness.run_with_errors(
            [self.device, "A1ON", "XYZ"])
        holder.join()
        self.assertEqual((code, out), (1, b""))
        self.assertEqual(err, b"lampsrv: cannot open " + self.device.encode() +
                         b": Device or resource busy (another lampsrv held "
                         b"it for 5 seconds)\n")
        self.assertGreaterEqual(seconds, 5.0)

    def test_another_program_holding_the_device_fails_at_once(self):
        # Each further open would raise DTR and RTS under that program.
        holder = self.hold(self.device, 3.0)
        code, out, err, seconds = harness.run_with_errors(
            [self.device, "A1ON"])
        holder.join()
        self.assertEqual((code, out), (1, b""))
        self.assertEqual(err, b"lampsrv: cannot open " + self.device.encode() +
                         b": Device or resource busy (in use by another "
                         b"program)\n")
        self.assertLess(seconds, 2.0)

    @as_root_only
    def test_exclusive_mode_turns_a_user_away_until_it_ends(self):
        # Refused before the tty driver raises any line: safe to retry.
        os.chmod(self.device, 0o666)
        holder = self.hold(self.device, 1.0, exclusive_tty=True)
        code, out, err, seconds = harness.run_with_errors(
            [self.device, "A1ON"], as_user="nobody")
        holder.join()
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertGreater(seconds, 1.0 + 1.2)


@harness.needs_serial_port
class RealSerialLines(unittest.TestCase):
    def test_a1on_puts_its_frame_on_dtr_and_rts(self):
        expected = [
            HEADER + "0110000000000000" + FOOTER,
            HEADER + "0111000000110000" + FOOTER,
        ]
        # The watcher is a thread that polls the lines every half
        # millisecond; a rare stall of 15 ms hides a phase from it. A fault
        # in the frames shows in every try.
        for _ in range(3):
            with harness.LineWatcher() as watcher:
                code, out = harness.run(["1", "A1ON", "XYZ", "B2OFF"])
            self.assertEqual((code, out), (0, b"XYZ is an invalid command.\n"))
            if watcher.frames() == expected:
                break
        self.assertEqual(watcher.frames(), expected)
        self.assertTrue(harness.port_free_for_another_program())

    def test_two_runs_started_together_send_both_frames_whole(self):
        # Each waits for the other without opening the port, so neither
        # disturbs the other's frame, as root too.
        with harness.LineWatcher() as watcher:
            runs = [harness.start_process(["1", command])
                    for command in ("A1ON", "B2OFF")]
            results = [run.communicate(timeout=30) + (run.returncode,)
                       for run in runs]
        self.assertEqual(results, [(b"", b"", 0), (b"", b"", 0)])
        self.assertEqual(sorted(watcher.frames()), [
            HEADER + "0110000000000000" + FOOTER,
            HEADER + "0111000000110000" + FOOTER,
        ])
        phases = watcher.phases()
        self.assertEqual([len(frame) for frame in phases], [82, 81])
        # The watcher sees a change up to a sample late (a Python thread
        # polling the lines: up to about 2 ms on a busy machine), and a late
        # sample lengthens one phase by what it takes off the next: so look
        # at neighbours together. A reset cut by another open lasts under
        # 1 ms, far below these bounds; the phases' own precision is
        # frame_bench's to measure.
        for frame in phases:
            self.assertGreater(min(frame), 0.010, frame)
            pairs = [a + b for a, b in zip(frame, frame[1:])]
            self.assertGreater(min(pairs), 0.026, frame)
            self.assertGreater(sorted(frame)[len(frame) // 2], 0.0149, frame)


if __name__ == "__main__":
    unittest.main(verbosity=2)
