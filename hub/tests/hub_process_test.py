"""lampsrv-hub as a process beside the real lampsrv: start-up and stop, its
exit codes, the assumed state across a restart, lampsrv going away and
coming back, and the remote answering while a command is on the air or a
save waits for a slow disk.

    python3 hub/tests/hub_process_test.py --hub build/hub/lampsrv-hub \
        --lampsrv build/lampsrv
"""

import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_harness as h  # noqa: E402

h.configure_from_command_line()


def command(port, path, body):
    return h.post_json(port, path, body)


class StartAndStop(unittest.TestCase):
    def test_start_up_line_and_a_clean_stop(self):
        with h.Stack() as stack:
            log = stack.hub.wait_for_log(b"answers\n").decode()
            self.assertIn(
                "lampsrv-hub 1.0.0: remote on http://127.0.0.1:%d/, lampsrv at "
                "127.0.0.1:%d\n" % (stack.hub.http_port, stack.lampsrv.port),
                log)
            self.assertEqual(stack.hub.stop(), 0)
            self.assertIn(b"lampsrv-hub 1.0.0: stopped\n", stack.hub.log())

    def test_exit_codes_for_bad_settings(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-hub-dir")
        cases = [
            (["--dim-steps", "0"], 2, "--dim-steps"),
            (["--lampsrv", "nowhere"], 2, "--lampsrv"),
            (["--state-dir", missing], 1, "state directory " + missing),
        ]
        for args, code, text in cases:
            done = subprocess.run([h.HUB] + args, capture_output=True,
                                  timeout=10, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, code, args)
            self.assertIn(text, done.stderr.decode(), args)
            self.assertEqual(done.stderr.decode().count("\n"), 1, args)

    def test_http_port_taken(self):
        lampsrv = h.Lampsrv().start()
        try:
            first = h.Hub(lampsrv.port).start()
            second = h.Hub(lampsrv.port, http_port=first.http_port)
            second.start(wait=False)
            second.process.wait(timeout=10)
            self.assertEqual(second.stop(), 1)
            self.assertTrue(first.running())
            first.stop()
        finally:
            lampsrv.stop()


class OneHubToAStateDirectory(unittest.TestCase):
    def test_a_second_hub_on_the_same_directory_stops_at_once(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        lampsrv = h.Lampsrv().start()
        first = h.Hub(lampsrv.port, state_dir=state_dir).start()
        try:
            second = h.Hub(lampsrv.port, state_dir=state_dir)
            second.start(wait=False)
            second.process.wait(timeout=10)
            self.assertEqual(second.stop(), 1)
            log = second.log().decode()
            self.assertEqual(
                log, "lampsrv-hub: state directory %s is in use by another "
                "lampsrv-hub\n" % state_dir)
            self.assertTrue(first.running())
            self.assertEqual(first.stop(), 0)
            # The lock goes with the process.
            again = h.Hub(lampsrv.port, state_dir=state_dir).start()
            self.assertEqual(again.stop(), 0)
        finally:
            first.stop()
            lampsrv.stop()
            shutil.rmtree(state_dir, ignore_errors=True)


class AFailingLoop(unittest.TestCase):
    def test_a_failed_poll_ends_the_hub_with_status_1(self):
        fake = h.FakeLampsrv().start()
        hub = h.Hub(fake.port).start()
        try:
            h.wait_until(lambda: fake.statuses >= 1)
            # Fewer descriptors allowed than the loop watches: poll fails.
            resource.prlimit(hub.process.pid, resource.RLIMIT_NOFILE, (1, 1))
            try:
                h.http_request(hub.http_port, "GET", "/api/pages", timeout=2)
            except OSError:
                pass
            hub.process.wait(timeout=70)
            self.assertEqual(hub.stop(), 1)
            self.assertIn(b"lampsrv-hub: poll: Invalid argument; stopping\n",
                          hub.log())
        finally:
            hub.stop()
            fake.stop()


class AssumedState(unittest.TestCase):
    def test_state_survives_a_restart(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        try:
            with h.Stack(state_dir=state_dir) as stack:
                port = stack.hub.http_port
                status, unit = command(port, "/api/units/a2", {"level": 20})
                self.assertEqual(status, 200, unit)
                self.assertEqual((unit["code"], unit["on"], unit["level"]),
                                 ("A2", True, 20))
                # lampsrv had every request of it before the hub said so.
                self.assertEqual(stack.lampsrv.requests()[-2:],
                                 ["A2ON", "ADIM12"])
                # Written off the loop, soon after the answer (which does
                # not wait for the disk).
                h.wait_until(lambda: stack.hub.state() is not None)
                saved = stack.hub.state()
                self.assertEqual(saved["units"]["A2"],
                                 {"on": True, "level": 20})
            with h.Stack(state_dir=state_dir) as stack:
                status, pages = h.get_json(stack.hub.http_port, "/api/pages")
                units = {u["code"]: u for p in pages["pages"]
                         for u in p["units"]}
                self.assertEqual((units["A2"]["on"], units["A2"]["level"]),
                                 (True, 20))
                self.assertIsNone(units["A1"]["on"])
        finally:
            shutil.rmtree(state_dir, ignore_errors=True)

    def test_the_last_change_is_saved_on_sigterm(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
            fake = h.FakeLampsrv().start()
            hub = h.Hub(fake.port, state_dir=state_dir).start()
            try:
                h.wait_until(lambda: fake.statuses >= 1)
                for body in ({"on": True}, {"on": False}, {"level": 9}):
                    status, unit = command(hub.http_port, "/api/units/A2",
                                           body)
                    self.assertEqual(status, 200, unit)
                # At once: the last change waits for the save interval.
                hub.process.send_signal(sig)
                self.assertEqual(hub.stop(), 0)
                self.assertEqual(hub.state()["units"]["A2"],
                                 {"on": True, "level": 9}, sig)
            finally:
                hub.stop()
                fake.stop()
                shutil.rmtree(state_dir, ignore_errors=True)

    def test_levels_above_the_dim_steps_are_lowered_once_with_a_line(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        try:
            with open(os.path.join(state_dir, "state.json"), "w") as f:
                json.dump({"units": {"A1": {"on": True, "level": 30},
                                     "A2": {"on": True, "level": 4}},
                           "last_addressed": {}}, f)
            with h.Stack(state_dir=state_dir,
                         hub_args=["--dim-steps", "16"]) as stack:
                stack.hub.wait_for_log(b"answers\n")
                _, pages = h.get_json(stack.hub.http_port, "/api/pages")
                units = {u["code"]: u for p in pages["pages"]
                         for u in p["units"]}
                self.assertEqual(units["A1"]["level"], 16)
                self.assertEqual(units["A2"]["level"], 4)
                log = stack.hub.log().decode()
                self.assertEqual(log.count(
                    "state: 1 saved level above the dim steps lowered to 16\n"),
                    1, log)
        finally:
            shutil.rmtree(state_dir, ignore_errors=True)


def strace_traces():
    """Whether strace is there and may trace a child here (a container may
    forbid ptrace)."""
    if not shutil.which("strace"):
        return False
    done = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"],
                          capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=30)
    return done.returncode == 0


class StracedHub(h.Hub):
    """The hub under strace, which changes what some of its calls (of any
    of its threads) do: `strace_args` say which and how."""

    def __init__(self, lampsrv_port, state_dir, strace_args):
        super().__init__(lampsrv_port, state_dir=state_dir)
        self.strace_args = list(strace_args)

    def command(self):
        # LeakSanitizer cannot run under ptrace: an ASan build's hub would
        # end with status 1 for it.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                      "detect_leaks=0"]))
        return (["strace", "-f", "-qq", "-o", "/dev/null",
                 "-E", "ASAN_OPTIONS=" + asan] + self.strace_args +
                super().command())

    def hub_pid(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.process.pid:
                return int(entry)
        return None

    def stop(self, timeout=60):
        # strace passes no signal on (it would detach): the hub is told
        # itself, and strace ends with it, with its exit status.
        pid = self.hub_pid() if self.running() else None
        if pid:
            os.kill(pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
        return super().stop(timeout)


def slow_disk_hub(lampsrv_port, state_dir, delay):
    """Every fsync (and fdatasync) held `delay` seconds before it runs, as
    on a slow SD card."""
    return StracedHub(lampsrv_port, state_dir, [
        "--seccomp-bpf", "-e", "trace=fsync,fdatasync",
        "-e", "inject=fsync,fdatasync:delay_enter=%d" % int(delay * 1000000)])


def read_only_hub(lampsrv_port, state_dir):
    """Its state folder read-only: the save's temporary file cannot be
    made."""
    return StracedHub(lampsrv_port, state_dir, [
        "-P", os.path.join(state_dir, "state.json.tmp"),
        "-e", "trace=openat", "-e", "inject=openat:error=EROFS"])


class SlowDisk(unittest.TestCase):
    """Saving the state waits for the disk (fsync), which on an SD card can
    take seconds: the web remote answers meanwhile."""
    FSYNC_DELAY = 5.0

    def units(self, port):
        status, pages = h.get_json(port, "/api/pages")
        self.assertEqual(status, 200)
        return {u["code"]: u for p in pages["pages"] for u in p["units"]}

    @unittest.skipUnless(strace_traces(), "strace cannot trace a child here")
    def test_the_remote_answers_while_a_save_waits_on_fsync(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        saved = os.path.join(state_dir, "state.json")
        lampsrv = h.Lampsrv().start()
        hub = slow_disk_hub(lampsrv.port, state_dir,
                            self.FSYNC_DELAY).start()
        try:
            h.wait_until(lambda: h.get_json(hub.http_port, "/api/pages")[1]
                         ["lampsrv"] == "up")
            result = {}
            first = threading.Thread(target=lambda: result.update(
                reply=command(hub.http_port, "/api/units/A1", {"on": True})))
            first.start()
            # Written, and its fsync held for 5 s from about now: until it
            # returns there is no state.json (the rename comes after it).
            h.wait_until(lambda: os.path.exists(saved + ".tmp"), timeout=20)
            self.assertEqual(self.units(hub.http_port)["A1"]["on"], True)
            status, unit = command(hub.http_port, "/api/units/A2",
                                   {"level": 9})
            self.assertEqual(status, 200, unit)
            self.assertFalse(os.path.exists(saved),
                             "answered only once the fsync had returned")
            first.join(timeout=30)
            self.assertEqual(result["reply"][0], 200, result)

            # GET latencies while states change and every save waits.
            latencies = []
            for turn in range(40):
                if turn % 8 == 0:
                    status, unit = command(hub.http_port, "/api/units/A3",
                                           {"on": turn % 16 == 0})
                    self.assertEqual(status, 200, unit)
                started = time.monotonic()
                self.units(hub.http_port)
                latencies.append(time.monotonic() - started)
                time.sleep(0.05)
            latencies.sort()
            sys.stderr.write(
                "GET /api/pages with every fsync %.1f s late: %d GETs, "
                "median %.1f ms, worst %.1f ms\n" % (
                    self.FSYNC_DELAY, len(latencies),
                    1000 * latencies[len(latencies) // 2],
                    1000 * latencies[-1]))

            # SIGTERM: the hub waits for the disk, and the last change is
            # on it.
            self.assertEqual(hub.stop(), 0)
            units = hub.state()["units"]
            self.assertEqual((units["A1"], units["A2"], units["A3"]["on"]),
                             ({"on": True, "level": 32},
                              {"on": True, "level": 9}, True))
        finally:
            hub.stop()
            lampsrv.stop()
            shutil.rmtree(state_dir, ignore_errors=True)
class ListingKept(unittest.TestCase):
    def test_a_restart_shows_the_last_listing_while_lampsrv_is_away(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        self.addCleanup(shutil.rmtree, state_dir, True)
        with h.Stack(state_dir=state_dir) as stack:
            stack.hub.wait_for_log(b"answers\n")
            port = stack.lampsrv.port
        with open(os.path.join(state_dir, "listing.txt"), "rb") as f:
            self.assertEqual(f.read(), h.EXAMPLE_LISTING)
        self.assertFalse(os.path.exists(
            os.path.join(state_dir, "listing.txt.tmp")))
        # lampsrv is gone: the units are still the house's.
        hub = h.Hub(port, state_dir=state_dir).start()
        try:
            _, pages = h.get_json(hub.http_port, "/api/pages")
            self.assertEqual(pages["lampsrv"], "down")
            self.assertEqual(
                [(u["code"], u["label"]) for p in pages["pages"]
                 for u in p["units"]][:2],
                [("A1", "Floor lamp"), ("A2", "Reading lamp")])
            self.assertEqual(
                sum(len(p["units"]) for p in pages["pages"]), 7)
            status, reply = command(hub.http_port, "/api/units/A1",
                                    {"on": True})
            self.assertEqual(status, 503, reply)
        finally:
            hub.stop()


class LampsrvRestarted(unittest.TestCase):
    """lampsrv reads its house file only when it starts; its STATUS names
    that start, and the hub asks STATUS every 30 s."""

    def units(self, hub):
        _, pages = h.get_json(hub.http_port, "/api/pages")
        return [u["code"] for p in pages["pages"] for u in p["units"]]

    def test_a_unit_taken_out_of_the_house_file_goes_within_half_a_minute(self):
        without_a3 = h.EXAMPLE_HOUSE.replace(b'<unit="A3">TV</unit>', b"")
        self.assertNotEqual(without_a3, h.EXAMPLE_HOUSE)
        lampsrv = h.Lampsrv(commport="pty").start()
        hub = h.Hub(lampsrv.port).start()
        try:
            hub.wait_for_log(b"answers\n")
            self.assertIn("A3", self.units(hub))
            # Just after the hub's first STATUS: the next is half a minute
            # away, so the hub never finds lampsrv away, and no command
            # goes to it.
            lampsrv.stop()
            lampsrv = h.Lampsrv(house=without_a3, commport="pty",
                                port=lampsrv.port).start()
            restarted = time.monotonic()
            h.wait_until(lambda: "A3" not in self.units(hub), timeout=45,
                         interval=0.2)
            took = time.monotonic() - restarted
            sys.stderr.write("a unit taken out of the house file left the "
                             "API %.1f s after lampsrv's restart\n" % took)
            self.assertLess(took, 40)
            self.assertEqual(len(self.units(hub)), 6)
            log = hub.log().decode()
            self.assertIn("lampsrv at 127.0.0.1:%d started again (" %
                          lampsrv.port, log)
            self.assertNotIn("is not answering", log)
            # lampsrv's output reaches the test through a reader thread that
            # may lag behind the reply the hub acted on.
            h.wait_until(lambda: len(lampsrv.requests()) >= 2)
            # Each STATUS is one line of lampsrv's log.
            console = lampsrv.log()
            self.assertNotIn(b"CommandStr=STATUS", console)
            self.assertRegex(console, rb"\nSTATUS from 127\.0\.0\.1: OK no "
                             rb"frame sent yet; started [^\n]*, pid %d\n" %
                             lampsrv.process.pid)
            self.assertEqual(lampsrv.requests(), ["LOAD", "LOAD"])
        finally:
            hub.stop()
            lampsrv.stop()


class LampsrvAway(unittest.TestCase):
    def test_commands_fail_while_lampsrv_is_gone_and_work_once_it_is_back(self):
        lampsrv = h.Lampsrv().start()
        hub = h.Hub(lampsrv.port).start()
        try:
            h.wait_until(lambda: h.get_json(hub.http_port, "/api/pages")[1]
                         ["lampsrv"] == "up")
            lampsrv.stop()
            status, reply = command(hub.http_port, "/api/units/A1",
                                    {"on": True})
            self.assertEqual(status, 503)
            self.assertIn("not answering", reply["error"])
            self.assertIn("127.0.0.1:%d" % lampsrv.port, reply["error"])
            status, pages = h.get_json(hub.http_port, "/api/pages")
            self.assertEqual(pages["lampsrv"], "down")
            # Nothing it was asked is taken as sent.
            units = {u["code"]: u for p in pages["pages"] for u in p["units"]}
            self.assertIsNone(units["A1"]["on"])

            lampsrv = h.Lampsrv(port=lampsrv.port).start()
            # The hub asks again in the background, every 5 s.
            h.wait_until(lambda: h.get_json(hub.http_port, "/api/pages")[1]
                         ["lampsrv"] == "up", timeout=15)
            status, unit = command(hub.http_port, "/api/units/A1",
                                   {"on": True})
            self.assertEqual(status, 200, unit)
            self.assertEqual(unit["on"], True)
            self.assertEqual(lampsrv.requests(), ["LOAD", "A1ON"])
            log = hub.log().decode()
            self.assertEqual(len(re.findall("is not answering", log)), 1, log)
        finally:
            hub.stop()
            lampsrv.stop()


class LampsrvBusy(unittest.TestCase):
    """lampsrv serves one connection at a time: a client that connects and
    says nothing holds it up to 60 s."""

    def units(self, port):
        _, pages = h.get_json(port, "/api/pages")
        return pages, {u["code"]: u for p in pages["pages"]
                       for u in p["units"]}

    def test_a_busy_lampsrv_is_waited_for_and_never_called_down(self):
        with h.Stack(hub_args=["--lampsrv-wait", "10"]) as stack:
            port = stack.hub.http_port
            stack.hub.wait_for_log(b"answers\n")
            idle = socket.create_connection(
                ("127.0.0.1", stack.lampsrv.own_port))
            try:
                # lampsrv has taken the idle client; the hub's request
                # waits in its listen queue.
                time.sleep(0.5)
                started = time.monotonic()
                status, unit = command(port, "/api/units/A1", {"on": True})
                self.assertEqual(status, 202, unit)
                self.assertTrue(unit["pending"], unit)
                self.assertLess(time.monotonic() - started, 9)
                pages, units = self.units(port)
                self.assertEqual(pages["lampsrv"], "up")
                self.assertTrue(units["A1"]["pending"])
                # No reply within --lampsrv-wait: the state is not known,
                # and the page says why.
                h.wait_until(lambda: self.units(port)[1]["A1"]["note"],
                             timeout=15)
                pages, units = self.units(port)
                self.assertEqual(
                    units["A1"]["note"],
                    "lampsrv did not answer within 10 s: the command may "
                    "have gone out, so the state is not known")
                self.assertEqual((units["A1"]["on"], units["A1"]["pending"]),
                                 (None, False))
                self.assertEqual(pages["lampsrv"], "up")
            finally:
                idle.close()
            # lampsrv gets to it once the idle client is gone: it may well
            # have gone out, as the note said.
            h.wait_until(lambda: "A1ON" in stack.lampsrv.requests())
            # A later reply, within the wait, counts as sent.
            idle = socket.create_connection(
                ("127.0.0.1", stack.lampsrv.own_port))
            threading.Timer(8, idle.close).start()
            time.sleep(0.5)
            status, unit = command(port, "/api/units/A2", {"on": True})
            self.assertEqual(status, 202, unit)
            h.wait_until(lambda: self.units(port)[1]["A2"]["on"] is True,
                         timeout=15)
            pages, units = self.units(port)
            self.assertEqual((units["A2"]["pending"], units["A2"]["note"]),
                             (False, None))
            self.assertNotIn("is not answering", stack.hub.log().decode())


def queued_connections(port):
    """How many connections wait in the listen queue on `port` (Linux shows
    it as a listening socket's rx_queue in /proc/net/tcp)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                return int(queues.split(":")[1], 16)
    return None


class AStop(unittest.TestCase):
    """SIGTERM while lampsrv has a command's request: lampsrv may act on it
    once the hub has gone (here it serves another client first, the request
    in its listen queue), so what it would change is saved as not known."""

    def units(self, port):
        _, pages = h.get_json(port, "/api/pages")
        return {u["code"]: u for p in pages["pages"] for u in p["units"]}

    def test_a_request_lampsrv_has_is_saved_as_maybe_gone_out(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        self.addCleanup(shutil.rmtree, state_dir, True)
        with h.Stack(state_dir=state_dir) as stack:
            port = stack.hub.http_port
            status, unit = command(port, "/api/units/A1", {"on": False})
            self.assertEqual(status, 200, unit)
            h.wait_until(lambda: (stack.hub.state() or {"units": {}})
                         ["units"].get("A1") == {"on": False, "level": 0})
            own = stack.lampsrv.own_port
            served = stack.lampsrv.log().count(b"connection from")
            idle = socket.create_connection(("127.0.0.1", own))
            self.addCleanup(idle.close)
            h.wait_until(lambda: stack.lampsrv.log().count(
                b"connection from") > served)
            result = {}
            post = threading.Thread(target=lambda: result.update(
                reply=command(port, "/api/units/A1", {"on": True})))
            post.start()
            h.wait_until(lambda: queued_connections(own) == 1)

            self.assertEqual(stack.hub.stop(), 0)
            post.join(timeout=10)
            note = ("lampsrv-hub stopped before lampsrv at 127.0.0.1:%d "
                    "answered A1ON: it may have gone out, so the state is not "
                    "known" % stack.lampsrv.port)
            status, unit = result["reply"]
            self.assertEqual(status, 202, unit)
            self.assertEqual((unit["on"], unit["note"]), (None, note))
            self.assertNotIn("A1", stack.hub.state()["units"])
            self.assertIn(("state: %s\n" % note).encode(), stack.hub.log())
            # It did go out, once the other client was gone.
            idle.close()
            h.wait_until(lambda: "A1ON" in stack.lampsrv.requests())
            hub = h.Hub(stack.lampsrv.port, state_dir=state_dir).start()
            try:
                h.wait_until(lambda: h.get_json(hub.http_port, "/api/pages")
                             [1]["lampsrv"] == "up")
                self.assertIsNone(self.units(hub.http_port)["A1"]["on"])
            finally:
                hub.stop()

    @unittest.skipUnless(strace_traces(), "strace cannot trace a child here")
    def test_a_change_the_read_only_folder_did_not_take_is_said_lost(self):
        state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
        self.addCleanup(shutil.rmtree, state_dir, True)
        lampsrv = h.Lampsrv().start()
        hub = read_only_hub(lampsrv.port, state_dir).start()
        try:
            h.wait_until(lambda: h.get_json(hub.http_port, "/api/pages")[1]
                         ["lampsrv"] == "up")
            status, unit = command(hub.http_port, "/api/units/A1",
                                   {"on": True})
            self.assertEqual(status, 200, unit)
            hub.wait_for_log("the state is kept in memory")
            self.assertEqual(hub.stop(), 0)
            log = hub.log().decode()
            self.assertEqual(log.count(
                "state: stopping, and what changed since the last save is "
                "lost: cannot save state.json: Read-only file system\n"), 1,
                log)
            self.assertIsNone(hub.state())
        finally:
            hub.stop()
            lampsrv.stop()


class OddFilesInTheStateFolder(unittest.TestCase):
    """What has the name of a file of the hub's own in its state folder:
    the hub starts and answers, reads only regular files, never writes
    through a link, and saves its files in their place."""

    def test_the_hub_starts_reads_only_regular_files_and_saves(self):
        outside = tempfile.mkdtemp(prefix="lampsrv-hub-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        target = os.path.join(outside, "precious")

        with open(target, "w") as f:
            f.write("not the hub's\n")

        def link_to_target(path):
            os.symlink(target, path)
        cases = [
            ("listing.txt", os.mkfifo, "listing: %s is no regular file\n"),
            ("state.json", os.mkfifo, "state: %s is no regular file; "
             "starting with nothing assumed\n"),
            ("state.json.tmp", link_to_target, None),
        ]
        lampsrv = h.Lampsrv().start()
        self.addCleanup(lampsrv.stop)
        for name, make, line in cases:
            with self.subTest(name):
                state_dir = tempfile.mkdtemp(prefix="lampsrv-hub-state-")
                self.addCleanup(shutil.rmtree, state_dir, True)
                path = os.path.join(state_dir, name)
                make(path)
                hub = h.Hub(lampsrv.port, state_dir=state_dir)
                try:
                    hub.start(timeout=10)
                    h.wait_until(lambda: h.get_json(
                        hub.http_port, "/api/pages")[1]["lampsrv"] == "up")
                    status, unit = command(hub.http_port, "/api/units/A1",
                                           {"on": True})
                    self.assertEqual(status, 200, unit)
                    self.assertEqual(hub.stop(), 0)
                    if line:
                        self.assertIn((line % path).encode(), hub.log())
                finally:
                    hub.stop()
                self.assertEqual(hub.state()["units"]["A1"],
                                 {"on": True, "level": 32})
                for saved in ("state.json", "listing.txt"):
                    saved = os.path.join(state_dir, saved)
                    self.assertTrue(os.path.isfile(saved) and
                                    not os.path.islink(saved), saved)
                self.assertFalse(os.path.lexists(path + ".tmp") or
                                 os.path.lexists(os.path.join(
                                     state_dir, "state.json.tmp")))
                with open(target) as f:
                    self.assertEqual(f.read(), "not the hub's\n")


class OnTheAir(unittest.TestCase):
    def post_in_background(self, port, path, body):
        result = {}

        def post():
            result["reply"] = command(port, path, body)
        thread = threading.Thread(target=post)
        thread.start()
        return thread, result

    def test_the_remote_answers_while_a_command_waits_for_lampsrv(self):
        fake = h.FakeLampsrv(delay=0).start()
        hub = h.Hub(fake.port).start()
        try:
            h.wait_until(lambda: fake.requests == ["LOAD"])
            fake.delay = 2.0
            thread, result = self.post_in_background(
                hub.http_port, "/api/houses/B", {"command": "all_units_off"})
            h.wait_until(lambda: "BAUOFF" in fake.requests)
            status, pages = h.get_json(hub.http_port, "/api/pages")
            self.assertEqual(status, 200)
            self.assertTrue(thread.is_alive())  # still on the air
            thread.join(timeout=20)
            self.assertEqual(result["reply"][0], 200, result)
        finally:
            hub.stop()
            fake.stop()

    @h.needs_serial_port
    def test_a_level_through_the_real_port(self):
        # COM port 1: lampsrv puts every frame on /dev/ttyS0's lines.
        with h.Stack(commport="1") as stack:
            thread, result = self.post_in_background(
                stack.hub.http_port, "/api/units/C1", {"level": 30})
            h.wait_until(lambda: "C1ON" in stack.lampsrv.requests(),
                         timeout=20)
            status, _ = h.get_json(stack.hub.http_port, "/api/pages")
            self.assertEqual(status, 200)
            thread.join(timeout=60)
            status, unit = result["reply"]
            self.assertEqual(status, 200, unit)
            self.assertEqual((unit["on"], unit["level"]), (True, 30))
            self.assertEqual(stack.lampsrv.requests()[-2:], ["C1ON", "CDIM2"])


if __name__ == "__main__":
    unittest.main()
