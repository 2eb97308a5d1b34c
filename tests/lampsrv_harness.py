"""Shared helpers for the process-level tests: running lampsrv, and watching
the DTR and RTS outputs of /dev/ttyS0 from a second descriptor."""

import argparse
import array
import contextlib
import fcntl
import functools
import os
import pwd
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

LAMPSRV = None
RUNNER = []
SERIAL_PORT = "/dev/ttyS0"  # COM port 1, on Linux and under wine alike
TIOCGEXCL = 0x80045440
# The frame around every command word, as the lines carry it.
HEADER, FOOTER = "1101010110101010", "10101101"


def configure_from_command_line():
    """Takes [--runner=CMD] LAMPSRV off the command line, before the tests
    are defined, so that skips can depend on them."""
    global LAMPSRV, RUNNER
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", default="")
    parser.add_argument("lampsrv")
    args, rest = parser.parse_known_args()
    LAMPSRV = os.path.abspath(args.lampsrv)
    RUNNER = args.runner.split() if args.runner else []
    sys.argv[1:] = rest


def command(args):
    return RUNNER + [LAMPSRV] + list(args)


def run(args, timeout=60, cwd=None):
    """Runs lampsrv to its end; returns its exit code and standard output."""
    done = subprocess.run(command(args), stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=timeout, cwd=cwd,
                          env=quiet_env())
    return done.returncode, text_lines(done.stdout)


def run_with_errors(args, timeout=60, cwd=None, as_user=None):
    """Runs lampsrv to its end, as `as_user` (a user name) when given;
    returns its exit code, standard output, standard error and the seconds
    it took."""
    start = time.monotonic()
    done = subprocess.run(command(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=timeout, cwd=cwd, env=quiet_env(),
                          preexec_fn=_become(as_user))
    return (done.returncode, text_lines(done.stdout), text_lines(done.stderr),
            time.monotonic() - start)


def start_process(args, as_user=None):
    """Starts lampsrv with its standard output and error piped."""
    return subprocess.Popen(command(args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=quiet_env(), preexec_fn=_become(as_user))


def _become(user):
    if user is None:
        return None
    entry = pwd.getpwnam(user)

    def drop_privileges():
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
    return drop_privileges


def lock_file_for(device):
    """The file lampsrv takes a lock on before it opens `device`."""
    real = os.path.realpath(device)
    name = real[len("/dev/"):] if real.startswith("/dev/") else real
    return "/run/lock/lampsrv-%s.lock" % name.replace("/", "_")


def text_lines(output):
    """Windows console text mode ends lines in CR LF; compare them as LF."""
    return output.replace(b"\r\n", b"\n") if RUNNER else output


def quiet_env():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    return env


def _open_port():
    return os.open(SERIAL_PORT, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)


def _modem_bits(fd):
    buf = array.array("i", [0])
    fcntl.ioctl(fd, termios.TIOCMGET, buf, True)
    return buf[0]


def serial_port_present():
    try:
        fd = _open_port()
    except OSError:
        return False
    try:
        _modem_bits(fd)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def port_free_for_another_program():
    """True when the port opens, takes a lock and is not in exclusive mode."""
    fd = _open_port()
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        exclusive = array.array("i", [0])
        fcntl.ioctl(fd, TIOCGEXCL, exclusive, True)
        return exclusive[0] == 0
    except OSError:
        return False
    finally:
        os.close(fd)


# The one serial port is the machine's, and the tests run side by side (ctest
# -j, and two builds' tests at once): a second program on it would raise the
# lines under the first one's frames, or find lampsrv's lock on it taken. A
# test that opens /dev/ttyS0 holds MACHINE_PORT_LOCK, which every program
# driving the port on this machine takes (`flock /tmp/ttyS0.lock CMD` takes
# it for all the tests CMD runs: taking it again would wait for ever), then
# TESTS_PORT_LOCK, which keeps this run's own tests off the port at once.
MACHINE_PORT_LOCK = "/tmp/ttyS0.lock"
TESTS_PORT_LOCK = "/tmp/lampsrv-tests-ttyS0.lock"


def lock_held_above(lock):
    """Whether a process this one runs under holds the flock on `lock`'s
    file."""
    inode = os.fstat(lock.fileno()).st_ino
    holders = set()
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if len(fields) > 5 and fields[1] == "FLOCK" and \
                    fields[5].rsplit(":", 1)[-1] == str(inode):
                holders.add(int(fields[4]))
    pid = os.getppid()
    while pid > 1:
        if pid in holders:
            return True
        with open("/proc/%d/stat" % pid) as stat:
            pid = int(stat.read().rsplit(")", 1)[1].split()[1])
    return False


@contextlib.contextmanager
def serial_port_lock():
    """Holds the port's locks (see MACHINE_PORT_LOCK) while in its block."""
    with contextlib.ExitStack() as held:
        for path in (MACHINE_PORT_LOCK, TESTS_PORT_LOCK):
            lock = held.enter_context(open(path, "a"))
            if path == MACHINE_PORT_LOCK and lock_held_above(lock):
                continue
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _holding_the_port(test, only_there):
    """`test` (a class or a method) run holding serial_port_lock() where
    the machine has /dev/ttyS0; when `only_there`, skipped where the port
    does not work, as seen holding the lock."""
    def enter(enter_context, then):
        if os.path.exists(SERIAL_PORT):
            enter_context(serial_port_lock())
            if RUNNER:
                then(_wine_server_gone)  # before the lock goes
        if only_there and not serial_port_present():
            raise unittest.SkipTest("no /dev/ttyS0 here")

    if isinstance(test, type):
        set_up_class = test.setUpClass.__func__

        def locked_set_up_class(cls):
            enter(cls.enterClassContext, cls.addClassCleanup)
            set_up_class(cls)
        test.setUpClass = classmethod(locked_set_up_class)
        return test

    @functools.wraps(test)
    def locked_test(*args, **kwargs):
        with contextlib.ExitStack() as held:
            enter(held.enter_context, held.callback)
            return test(*args, **kwargs)
    return locked_test


def _wine_server_gone():
    """Waits for wine's server to end. It opens the port for a program as
    its controlling terminal and holds it after the program's end; its own
    end, seconds later, hangs the port up, failing every descriptor on it
    (EIO), another test's too."""
    subprocess.run(["wineserver", "-w"], timeout=120, env=quiet_env())


# Decorators for a test class or method that opens /dev/ttyS0; its CTest
# entry is put under RESOURCE_LOCK ttyS0 for their names. Every open of the
# port raises DTR and RTS, under another program's frames too, so a test
# never opens it, not even to see whether it is there, without the lock.
def needs_serial_port(test):
    """Runs where /dev/ttyS0 works, holding the port; else skipped."""
    return _holding_the_port(test, only_there=True)


def holds_serial_port(test):
    """Holds the port where the machine has /dev/ttyS0 (the test itself
    sees whether it works)."""
    return _holding_the_port(test, only_there=False)


class LineWatcher:
    """Samples DTR and RTS about every half millisecond while in its block."""

    def __init__(self):
        self.states = []  # (seconds, dtr, rts) at every change
        self._stop = threading.Event()

    def __enter__(self):
        self._fd = _open_port()
        self._thread = threading.Thread(target=self._sample)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        os.close(self._fd)

    def _sample(self):
        last = None
        while not self._stop.is_set():
            bits = _modem_bits(self._fd)
            state = (bool(bits & termios.TIOCM_DTR),
                     bool(bits & termios.TIOCM_RTS))
            if state != last:
                self.states.append((time.monotonic(),) + state)
                last = state
            time.sleep(0.0005)

    def frames(self, shortest=0.005):
        """The bits sent after each reset (both lines low): '1' for a DTR
        drop, '0' for an RTS drop. States held for less than `shortest`
        seconds are the moment between two line operations, not a phase."""
        frames = []
        held = [(later[0] - state[0],) + state[1:]
                for state, later in zip(self.states, self.states[1:])]
        for seconds, dtr, rts in held:
            if seconds < shortest:
                continue
            if not dtr and not rts:
                frames.append("")
            elif frames and dtr != rts:
                frames[-1] += "0" if dtr else "1"
        return frames

    def phases(self, between_operations=0.002):
        """For each frame, the seconds its phases held: the reset (both lines
        low), then every state to the frame's last idle phase, which ends at
        the next reset or at the last change seen. States held for less than
        `between_operations` seconds are the moment between the two line
        operations of a step, not a phase."""
        frames = []
        held = [(later[0] - state[0],) + state[1:]
                for state, later in zip(self.states, self.states[1:])]
        for seconds, dtr, rts in held:
            if seconds < between_operations:
                continue
            if not dtr and not rts:
                frames.append([])
            if frames:
                frames[-1].append(seconds)
        return frames


_ports_handed_out = set()
# Byte PORT of this file is locked (a record lock, which ends with the
# process) by the test process that took the port: tests running side by
# side never take one another's port between its probe and the bind.
PORTS_TAKEN = "/tmp/lampsrv-tests-ports"
_ports_taken = None


def _take_port(port):
    global _ports_taken
    if _ports_taken is None:
        _ports_taken = os.open(PORTS_TAKEN, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.lockf(_ports_taken, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        return True
    except OSError:
        return False


def collect_output(holder):
    """Appends what `holder.process` writes to `holder._log` until its end,
    notifying `holder._log_changed` at every piece and at the end."""
    while True:
        piece = holder.process.stdout.read1(65536)
        with holder._log_changed:
            if not piece:
                holder._log_changed.notify_all()
                return
            holder._log += piece
            holder._log_changed.notify_all()


def free_tcp_port():
    """A loopback port free now, below Linux's ephemeral range (32768 on):
    there a port the system picked could be taken before the server binds
    it, by an outgoing connection of this machine. Never the same one twice
    in a run, nor one that another test process on the machine took."""
    while True:
        port = random.randint(20000, 32000)
        if port in _ports_handed_out or not _take_port(port):
            continue
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        _ports_handed_out.add(port)
        return port


def request(port, data, timeout=30):
    """One connection: send `data`, return every byte until the close. With
    nothing to send, the client closes its side at once."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(data)
        if not data:
            conn.shutdown(socket.SHUT_WR)
        return receive_all(conn)


def receive_all(conn):
    reply = b""
    while True:
        piece = conn.recv(65536)
        if not piece:
            return reply
        reply += piece


class Server:
    """lampsrv in server mode in a fresh working directory, with its console
    log collected as it comes."""

    def __init__(self, house_file=None, commport="0", port=None):
        self.port = port or free_tcp_port()
        self.workdir = tempfile.mkdtemp(prefix="lampsrv-")
        if house_file is not None:
            with open(os.path.join(self.workdir, "lampsrv.xml"), "wb") as f:
                f.write(house_file)
        self.args = [commport, str(self.port)]
        self._log = b""
        self._log_changed = threading.Condition()

    def start(self, wait_for=b"CTRL-c to exit...\n"):
        self.process = subprocess.Popen(
            command(self.args), cwd=self.workdir, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, env=quiet_env())
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        if wait_for is not None:
            self.wait_for_log(wait_for)
        return self

    def _read_log(self):
        collect_output(self)

    def log(self):
        with self._log_changed:
            return text_lines(self._log)

    def wait_for_log(self, text, timeout=60, start=0):
        """Waits until the log, from byte `start` of what log() returns, holds
        `text`; returns the log."""
        deadline = time.monotonic() + timeout
        with self._log_changed:
            while text not in text_lines(self._log)[start:]:
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None
                                 and not self._reader.is_alive()):
                    raise AssertionError("no %r in the log:\n%s" % (
                        text, text_lines(self._log).decode("latin-1")))
                self._log_changed.wait(min(left, 0.2))
            return text_lines(self._log)

    def press_key(self, timeout=30):
        """Writes one byte to standard input; returns the exit code."""
        self.process.stdin.write(b"x")
        self.process.stdin.flush()
        code = self.process.wait(timeout=timeout)
        self._reader.join(timeout=10)
        return code

    def wait(self, timeout=30):
        code = self.process.wait(timeout=timeout)
        self._reader.join(timeout=10)
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=10)
        self.process.stdin.close()
        self.process.stdout.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def descriptor_count(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))
