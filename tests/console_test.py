#!/usr/bin/env python3
"""lampsrv at a terminal on Linux: the terminal's modes under job control in
an interactive shell on a pseudo-terminal, and the order of direct mode's
lines among its frames when standard output is a pipe."""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import lampsrv_harness as harness  # noqa: E402

harness.configure_from_command_line()

# dash leaves the terminal's modes to its jobs: it neither saves them when a
# job stops nor puts them back, so what the terminal shows after a job is
# what that job left (bash would put its own back and hide a fault).
SHELL = shutil.which("dash")
PROMPT = b"lampsrv-test$ "
KEYBOARD = termios.ICANON | termios.ECHO
LFLAG = 3  # index of c_lflag in a termios.tcgetattr list


def pty_available():
    try:
        master, slave = os.openpty()
    except OSError:
        return False
    os.close(master)
    os.close(slave)
    return True


needs_linux_pty = unittest.skipUnless(
    sys.platform.startswith("linux") and not harness.RUNNER
    and pty_available(), "needs Linux pseudo-terminals")


def process_state(pid):
    """The state letter of /proc/PID/stat ('T' stopped, 'Z' ended), or None
    once the process is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(b")") + 2:][:1].decode()


def session_members(sid):
    """The live processes of session `sid`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        if int(fields[3]) == sid and fields[0] != b"Z":
            members.append(int(entry))
    return members


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class ShellOnTerminal:
    """An interactive dash with job control on a fresh pseudo-terminal, in a
    session of its own, with everything written to the terminal collected."""

    def __init__(self):
        self.workdir = tempfile.mkdtemp(prefix="lampsrv-")
        self.master, self.slave = os.openpty()
        self._output = b""
        self._changed = threading.Condition()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "PS1": PROMPT.decode(), "TERM": "dumb",
               "HOME": self.workdir}
        self.shell = subprocess.Popen(
            [SHELL, "-i"], stdin=self.slave, stdout=self.slave,
            stderr=self.slave, cwd=self.workdir, env=env,
            start_new_session=True, preexec_fn=self._take_as_terminal)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.mark = 0
        try:
            self.wait_for(PROMPT)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _take_as_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    def _read(self):
        while True:
            try:
                piece = os.read(self.master, 65536)
            except OSError:
                piece = b""
            with self._changed:
                self._output += piece.replace(b"\r\n", b"\n")
                self._changed.notify_all()
            if not piece:
                return

    def type(self, data):
        os.write(self.master, data)

    def wait_for(self, text, timeout=30):
        """Waits for `text` in the output after the last one waited for."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = self._output.find(text, self.mark)
                if found >= 0:
                    self.mark = found + len(text)
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r on the terminal after:\n%s" % (
                        text, self._output[self.mark:].decode("latin-1")))
                self._changed.wait(min(left, 0.2))

    def modes(self):
        return termios.tcgetattr(self.slave)

    def keyboard(self):
        """ICANON and ECHO as the terminal has them now."""
        return self.modes()[LFLAG] & KEYBOARD

    def wait_for_keyboard(self, flags, what):
        wait_until(lambda: self.keyboard() == flags, what)

    def exit_status_of_last_job(self):
        self.type(b"echo status=$?\n")
        self.wait_for(b"\nstatus=")
        self.wait_for(PROMPT)
        with self._changed:
            before_prompt = self._output[:self.mark - len(PROMPT)]
        return int(before_prompt[before_prompt.rindex(b"status=") + 7:])

    def lampsrv(self):
        """The pid of the lampsrv started from this shell."""
        def find():
            for pid in session_members(self.shell.pid):
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        argv0 = f.read().split(b"\0")[0]
                except OSError:
                    continue
                if argv0 == harness.LAMPSRV.encode():
                    return pid
            return None
        return wait_until(find, "lampsrv to start")

    def close(self):
        for pid in session_members(self.shell.pid) + [self.shell.pid]:
            for sig in (signal.SIGKILL, signal.SIGCONT):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        self.shell.wait(timeout=30)
        wait_until(lambda: not session_members(self.shell.pid),
                   "the session's processes to end")
        os.close(self.slave)
        self._reader.join(timeout=10)
        os.close(self.master)
        shutil.rmtree(self.workdir, ignore_errors=True)


@needs_linux_pty
@unittest.skipIf(SHELL is None, "no dash to run jobs in")
class JobControl(unittest.TestCase):
    def setUp(self):
        self.term = ShellOnTerminal()
        self.addCleanup(self.term.close)
        self.shell_modes = self.term.modes()
        self.assertEqual(self.shell_modes[LFLAG] & KEYBOARD, KEYBOARD)
        self.port = harness.free_tcp_port()

    def start_server(self, suffix=b""):
        self.term.type(b"%s 0 %d%s\n" % (harness.LAMPSRV.encode(), self.port,
                                         suffix))
        self.term.wait_for(b"CTRL-c to exit...\n")
        return self.term.lampsrv()

    def bring_back_and_stop_with_a_key(self, pid):
        self.term.type(b"fg\n")
        self.term.wait_for_keyboard(0, "lampsrv to take the terminal again")
        self.assertEqual(harness.request(self.port, b"B2OFF\n"), b"B2OFF")
        self.term.type(b"x")
        self.term.wait_for(PROMPT)
        wait_until(lambda: process_state(pid) is None, "lampsrv to end")
        # The key was lampsrv's and went with it: had it been left for the
        # shell, the shell would read "xecho" and print no status.
        self.assertEqual(self.term.exit_status_of_last_job(), 0)
        self.assertEqual(self.term.modes(), self.shell_modes)

    def test_ctrl_z_gives_the_terminal_back_and_fg_takes_it_again(self):
        pid = self.start_server()
        self.term.wait_for_keyboard(0, "non-canonical, no-echo mode")
        self.term.type(b"\x1a")
        self.term.wait_for(b"Stopped")
        self.term.wait_for(PROMPT)
        self.assertEqual(process_state(pid), "T")
        self.assertEqual(self.term.modes(), self.shell_modes)
        # The shell reads and echoes a line as usual.
        self.term.type(b"echo back-at-$((40+2))\n")
        self.term.wait_for(b"echo back-at-$((40+2))\nback-at-42\n")
        self.term.wait_for(PROMPT)
        self.bring_back_and_stop_with_a_key(pid)

    def test_in_the_background_it_serves_and_leaves_the_terminal_alone(self):
        pid = self.start_server(b" &")
        self.assertEqual(harness.request(self.port, b"A1ON\n"), b"A1ON")
        self.assertNotIn(process_state(pid), ("T", "Z", None))
        self.assertEqual(self.term.modes(), self.shell_modes)
        # A line typed ahead waits unread in the terminal while a foreground
        # command runs: the server polls the keyboard meanwhile (at least
        # every 3 seconds, and after every request) and must not take it.
        self.term.type(b"sleep 5\n")
        wait_until(lambda: os.tcgetpgrp(self.term.master) not in (
            self.term.shell.pid, os.getpgid(pid)), "sleep in the foreground")
        self.term.type(b"echo typed-ahead-$((1+1))\n")
        for _ in range(3):
            self.assertEqual(harness.request(self.port, b"A1ON\n"), b"A1ON")
            time.sleep(1)
        self.term.wait_for(b"typed-ahead-2\n", timeout=60)
        self.term.wait_for(PROMPT)
        self.assertEqual(harness.request(self.port, b"A1OFF\n"), b"A1OFF")
        self.assertNotIn(process_state(pid), ("T", "Z", None))
        self.assertEqual(self.term.modes(), self.shell_modes)
        self.bring_back_and_stop_with_a_key(pid)


def word_frame(word):
    return harness.HEADER + format(word, "016b") + harness.FOOTER


# Two frames no other test sends, so that a run sharing the port stands out.
FIRST, SECOND = ("P16OFF", 0x3478), ("J16OFF", 0xF478)


def run_timing_lines(args):
    """Runs direct mode with standard output and error on one pipe; returns
    the exit code, the lines with the moment each arrived, and the moments
    of start and end."""
    with tempfile.TemporaryDirectory(prefix="lampsrv-") as workdir:
        start = time.monotonic()
        process = subprocess.Popen(
            harness.command(args), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=workdir,
            env=harness.quiet_env())
        try:
            lines = [(time.monotonic(), line) for line in process.stdout]
            code = process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
        return code, lines, start, time.monotonic()


@needs_linux_pty
class DirectModeOutputOrder(unittest.TestCase):
    args = [FIRST[0], "XYZ", SECOND[0]]
    invalid = b"XYZ is an invalid command.\n"

    def test_invalid_command_line_comes_while_the_run_goes_on(self):
        # A pseudo-terminal stands in for the serial port: each frame takes
        # its 1.2 seconds whether or not lines change.
        master, slave = os.openpty()
        device = os.ttyname(slave)
        os.close(slave)
        try:
            code, lines, start, end = run_timing_lines([device] + self.args)
        finally:
            # Gone while the pseudo-terminal is still this test's (see
            # program_test's BusyPort).
            lock_file = harness.lock_file_for(device)
            if os.path.exists(lock_file):
                os.unlink(lock_file)
            os.close(master)
        self.assertEqual((code, [line for _, line in lines]),
                         (0, [self.invalid]))
        arrived = lines[0][0]
        self.assertGreater(arrived - start, 0.6, "after the first frame")
        self.assertGreater(end - arrived, 0.6, "before the second frame")

    def test_the_line_after_a_failed_open_comes_first(self):
        code, lines, _, _ = run_timing_lines(["0", "XYZ", "A1ON", "B2OFF"])
        self.assertEqual((code, [line for _, line in lines]), (1, [
            self.invalid, b"lampsrv: cannot open COM port 0: no such port\n"]))

    @harness.needs_serial_port
    def test_invalid_command_line_comes_between_the_frames(self):
        ours = [word_frame(FIRST[1]), word_frame(SECOND[1])]
        # Another program opening the port raises both lines and spoils the
        # frames it falls into: such a run proves nothing, so try again.
        for _ in range(3):
            with harness.LineWatcher() as watcher:
                code, lines, _, _ = run_timing_lines(["1"] + self.args)
            self.assertEqual((code, [line for _, line in lines]),
                             (0, [self.invalid]))
            if [f for f in watcher.frames() if f in ours] == ours:
                break
        else:
            self.skipTest("other programs kept disturbing the port")
        # Each frame begins with a reset. The line must come at the second
        # frame's, not a frame's time (1.2 seconds) later at the exit: the
        # line and the sampled lines each arrive a little late.
        arrived = lines[0][0]
        resets = [i for i, (state, later) in enumerate(
                      zip(watcher.states, watcher.states[1:]))
                  if not state[1] and not state[2]
                  and later[0] - state[0] >= 0.005
                  and abs(state[0] - arrived) < 0.5]
        self.assertTrue(resets, "no frame starts as the line comes")
        before, after = harness.LineWatcher(), harness.LineWatcher()
        before.states = watcher.states[:resets[0]]
        after.states = watcher.states[resets[0]:]
        self.assertEqual([f for f in before.frames() if f in ours], ours[:1])
        self.assertEqual([f for f in after.frames() if f in ours], ours[1:])

if __name__ == "__main__":
    unittest.main(verbosity=2)
