"""Shared helpers for the process-level tests: running lampsrv, and watching
the DTR and RTS outputs of /dev/ttyS0 from a second descriptor."""

import array
import fcntl
import os
import subprocess
import termios
import threading
import time

LAMPSRV = None
RUNNER = []
SERIAL_PORT = "/dev/ttyS0"  # COM port 1, on Linux and under wine alike
TIOCGEXCL = 0x80045440


def configure(lampsrv, runner):
    global LAMPSRV, RUNNER
    LAMPSRV = os.path.abspath(lampsrv)
    RUNNER = runner.split() if runner else []


def command(args):
    return RUNNER + [LAMPSRV] + list(args)


def run(args, timeout=60, cwd=None):
    """Runs lampsrv to its end; returns its exit code and standard output."""
    done = subprocess.run(command(args), stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=timeout, cwd=cwd,
                          env=quiet_env())
    return done.returncode, text_lines(done.stdout)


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
