#!/usr/bin/env python3
"""The Home Assistant app as the Supervisor runs it: the image built with
podman from the folder scripts/ha-app.sh writes, run with the host's
/dev/ttyS0, a /data and a config folder, Debian's mosquitto with a password
on the test's own podman network (172.30.32.0/23), and a stand-in for the
Supervisor at its address 172.30.32.2 (tests/ha_supervisor.py: its API's
/services/mqtt and Home Assistant's ingress proxy).

The real base image cannot be pulled here, so the test makes a Debian
bookworm base with debootstrap and imports it under the base image's own
name (the FROM line of the app's Dockerfile) unless an image of that name
is there already; the image is built with --pull=never.

    python3 tests/ha_app_test.py [--work DIR] [unittest options]

Needs root, podman (with runc), debootstrap, mosquitto; with chromium,
chromium-driver and python3-selenium the remote is tried in a browser.
It prints the image's size and build time and the time from the start of
the container to the status topic's `online`.
"""

import argparse
import contextlib
import fcntl
import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import lampsrv_harness as lines  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--work", default=os.path.join(ROOT, "build-app"))
ARGS, rest = parser.parse_known_args()
sys.argv[1:] = rest

NETWORK = "lampsrv-ha-test"
SUBNET, GATEWAY = "172.30.32.0/23", "172.30.32.1"
SUPERVISOR_IP, APP_IP = "172.30.32.2", "172.30.32.10"
IMAGE = "localhost/lampsrv-app:test"
STANDIN_IMAGE = "localhost/lampsrv-test-supervisor:bookworm"
SUPERVISOR_TOKEN = "supervisor-" + uuid.uuid4().hex
# The login the Supervisor made for this app on the broker, and Home
# Assistant's own.
APP_PASSWORD = "app-pw-" + uuid.uuid4().hex[:12]
HA_PASSWORD = "ha-pw-" + uuid.uuid4().hex[:12]
NODE = "attic"
UNITS = {"A1": "light", "A2": "light", "A3": "light", "B1": "light",
         "B2": "switch", "C1": "light", "C2": "light"}
# CM17A command word of B2ON (house B 0111, unit 2).
B2ON = lines.HEADER + format(0x7010, "016b") + lines.FOOTER
MOSQUITTO = "/usr/sbin/mosquitto"

try:
    import paho.mqtt.client as mqtt
except ImportError:
    mqtt = None
sys.path.insert(0, os.path.join(ROOT, "hub", "tests"))
from phone_browser import (BROWSER_THERE, PhoneBrowser,  # noqa: E402
                           require_browser_in_ci)
require_browser_in_ci("ha_app_test")
if BROWSER_THERE:
    from selenium.webdriver.common.by import By
# Home Assistant's page, served by the stand-in, and the remote under it.
HOME_ASSISTANT = "http://%s:8123" % SUPERVISOR_IP
INGRESS_PATH = "/api/hassio_ingress/QzVYpUoOmIwX-ingress-session"
A1ON = lines.HEADER + format(0x6000, "016b") + lines.FOOTER


def limits():
    """--ulimit values below the hard limits (podman's defaults exceed
    them here)."""
    flags = []
    for name, which in (("nofile", resource.RLIMIT_NOFILE),
                        ("nproc", resource.RLIMIT_NPROC)):
        hard = resource.getrlimit(which)[1]
        value = 8192 if hard == resource.RLIM_INFINITY else min(8192, hard)
        flags += ["--ulimit", "%s=%d:%d" % (name, value, value)]
    return flags


PODMAN = ["podman", "--runtime", "runc", "--cgroup-manager=cgroupfs"]


def podman(*args, check=True, timeout=900, quiet=False):
    done = subprocess.run(PODMAN + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError("podman %s: %s" % (
            " ".join(args[:3]), done.stdout.decode(errors="replace")))
    if not quiet and done.returncode != 0:
        sys.stderr.write(done.stdout.decode(errors="replace"))
    return done.stdout.decode(errors="replace")


def podman_usable():
    if os.geteuid() != 0 or not shutil.which("podman") or not shutil.which("runc"):
        return False
    return subprocess.run(PODMAN + ["info"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def base_image():
    """The FROM of the app's Dockerfile (its build stage)."""
    with open(os.path.join(ROOT, "dist", "home-assistant", "Dockerfile.in")) as f:
        for line in f:
            if line.startswith("FROM ") and " AS build" in line:
                return line.split()[1]
    raise AssertionError("no build stage in Dockerfile.in")


def make_base(name):
    """A Debian bookworm minbase, as debian:bookworm-slim keeps it (no apt
    lists, no documentation), imported as `name`."""
    root = tempfile.mkdtemp(prefix="lampsrv-base-", dir=ARGS.work)
    try:
        start = time.monotonic()
        subprocess.run(["debootstrap", "--variant=minbase", "bookworm", root,
                        "http://deb.debian.org/debian"], check=True,
                       stdout=subprocess.DEVNULL)
        for path in ("var/cache/apt/archives", "var/lib/apt/lists"):
            for entry in os.listdir(os.path.join(root, path)):
                full = os.path.join(root, path, entry)
                if os.path.isfile(full):
                    os.unlink(full)
        tar = subprocess.Popen(["tar", "-C", root, "-c", "."],
                               stdout=subprocess.PIPE)
        subprocess.run(PODMAN + ["import", "-", name], stdin=tar.stdout,
                       check=True, stdout=subprocess.DEVNULL)
        tar.wait()
        print("base image %s: debootstrap and import in %.0f s" % (
            name, time.monotonic() - start), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def build_images():
    base = base_image()
    if subprocess.run(PODMAN + ["image", "exists", base]).returncode != 0:
        make_base(base)
    app_dir = os.path.join(ARGS.work, "lampsrv")
    shutil.rmtree(app_dir, ignore_errors=True)
    subprocess.run(["sh", os.path.join(ROOT, "scripts", "ha-app.sh"), app_dir],
                   check=True)
    start = time.monotonic()
    log = podman("build", "--pull=never", *limits(), "-t", IMAGE, app_dir)
    seconds = time.monotonic() - start
    with open(os.path.join(ARGS.work, "app-build.log"), "w") as f:
        f.write(log)
    size = int(podman("image", "inspect", "--format", "{{.Size}}", IMAGE))
    print("app image: %.1f MB, built in %.0f s" % (size / 1e6, seconds),
          flush=True)
    # The stand-in's image: the same base with Python.
    standin = os.path.join(ARGS.work, "standin")
    os.makedirs(standin, exist_ok=True)
    with open(os.path.join(standin, "Containerfile"), "w") as f:
        f.write("FROM %s\nRUN apt-get update && apt-get install -y "
                "--no-install-recommends python3 && rm -rf /var/lib/apt/lists/*\n"
                % base)
    podman("build", "--pull=never", *limits(), "-t", STANDIN_IMAGE, standin)
    return size


def read_log(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


class Broker:
    """mosquitto on the test network's gateway address, with a password
    file: the app's login (as the Supervisor hands it out) and Home
    Assistant's."""

    def __init__(self, port):
        self.dir = tempfile.mkdtemp(prefix="lampsrv-ha-broker-")
        os.chmod(self.dir, 0o755)
        self.port = port
        self.passwords = os.path.join(self.dir, "passwd")
        for n, (user, password) in enumerate(
                (("addons", APP_PASSWORD), ("homeassistant", HA_PASSWORD))):
            subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if n == 0 else [])
                           + [self.passwords, user, password], check=True,
                           stdout=subprocess.DEVNULL)
        os.chmod(self.passwords, 0o644)
        self.make_certificates()
        self.tls_port = lines.free_tcp_port()
        self.log = os.path.join(self.dir, "broker.log")
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("user root\nallow_anonymous false\n"
                    "password_file %s\npersistence false\n"
                    "log_dest file %s\nlog_type all\n"
                    "listener %d %s\n" % (self.passwords, self.log, self.port,
                                          GATEWAY) +
                    "listener %d %s\ncafile %s\ncertfile %s\nkeyfile %s\n" % (
                        self.tls_port, GATEWAY, self.ca, self.cert, self.key))
        self.process = subprocess.Popen([MOSQUITTO, "-c", conf],
                                        stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((GATEWAY, self.port), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise AssertionError("mosquitto: " + read_log(self.log))
                time.sleep(0.1)

    def make_certificates(self):
        """A CA of the test's own, and the broker's certificate for the
        gateway's address, made with openssl."""
        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = lambda name: os.path.join(self.dir, name)  # noqa: E731
        self.ca, self.cert, self.key = path("ca.crt"), path("server.crt"), path("server.key")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", path("ca.key"), "-out", self.ca,
                "-days", "2", "-subj", "/CN=lampsrv test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(path("server.ext"), "w") as f:
            f.write("subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n" % GATEWAY)
        openssl("req", *ec, "-keyout", self.key, "-out", path("server.csr"),
                "-subj", "/CN=%s" % GATEWAY)
        openssl("x509", "-req", "-in", path("server.csr"), "-CA", self.ca,
                "-CAkey", path("ca.key"), "-CAcreateserial", "-out", self.cert,
                "-days", "2", "-extfile", path("server.ext"))
        os.chmod(self.key, 0o644)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """Home Assistant's side of the broker: records every message with the
    time it came."""

    def __init__(self, broker):
        self.messages = []  # (monotonic time, topic, payload bytes, retain)
        self.changed = threading.Condition()
        self.client = mqtt.Client(client_id="ha-" + uuid.uuid4().hex[:8],
                                  protocol=mqtt.MQTTv311)
        self.client.username_pw_set("homeassistant", HA_PASSWORD)
        connected = threading.Event()
        subscribed = threading.Event()
        self.client.on_connect = lambda *a: connected.set()
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_message = self.on_message
        self.client.connect(GATEWAY, broker.port)
        self.client.loop_start()
        assert connected.wait(10), "the test client did not connect"
        self.client.subscribe("#", 1)
        assert subscribed.wait(10), "no SUBACK"

    def on_message(self, client, userdata, message):
        with self.changed:
            self.messages.append((time.monotonic(), message.topic,
                                  message.payload, message.retain))
            self.changed.notify_all()

    def wait_for(self, topic, payload=None, since=0.0, timeout=30):
        """The first message on `topic` after `since` (with `payload`, as
        bytes, str or a JSON value, when given): returns (time, payload)."""
        def found():
            for when, t, p, _ in self.messages:
                if t != topic or when < since:
                    continue
                if payload is None:
                    return when, p
                if isinstance(payload, (dict, list)):
                    try:
                        if json.loads(p) == payload:
                            return when, p
                    except ValueError:
                        pass
                elif p == (payload.encode() if isinstance(payload, str) else payload):
                    return when, p
            return None
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                hit = found()
                if hit:
                    return hit
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [(t, p) for _, t, p, _ in self.messages if t == topic]
                    raise AssertionError("no %r on %s; it had %r" % (
                        payload, topic, seen[-5:]))
                self.changed.wait(left)

    def publish(self, topic, payload, retain=False):
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def topic(code, leaf):
    return "lampsrv/%s/%s/%s" % (NODE, code.lower(), leaf)


STATUS = "lampsrv/%s/status" % NODE


class App:
    """One container of the app, with its own /data and config folder."""

    def __init__(self, options, env=None, house=None):
        self.dir = tempfile.mkdtemp(prefix="lampsrv-ha-app-")
        self.data = os.path.join(self.dir, "data")
        self.config = os.path.join(self.dir, "config")
        os.makedirs(self.data)
        os.makedirs(self.config)
        with open(os.path.join(self.data, "options.json"), "w") as f:
            json.dump(options, f)
        if house is not None:
            house(self.config)
        self.name = "lampsrv-ha-app-" + uuid.uuid4().hex[:8]
        self.env = {"SUPERVISOR_TOKEN": SUPERVISOR_TOKEN}
        self.env.update(env or {})

    def start(self):
        flags = ["run", "-d", "--name", self.name, "--init",
                 "--network", NETWORK, "--ip", APP_IP,
                 "--add-host", "supervisor:" + SUPERVISOR_IP,
                 "-v", self.data + ":/data", "-v", self.config + ":/config"]
        if os.path.exists(lines.SERIAL_PORT):
            flags += ["--device", lines.SERIAL_PORT]
        for name, value in self.env.items():
            flags += ["-e", "%s=%s" % (name, value)]
        podman(*(flags + limits() + [IMAGE]))
        return self

    def log(self):
        return podman("logs", self.name, check=False, quiet=True)

    def wait_for_log(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if text in log:
                return log
            if time.monotonic() > deadline:
                raise AssertionError("no %r in the app's log:\n%s" % (text, log))
            time.sleep(0.2)

    def running(self):
        return podman("inspect", "--format", "{{.State.Running}}",
                      self.name).strip() == "true"

    def stop(self, timeout=10):
        """SIGTERM, as the Supervisor stops an app; the exit code."""
        podman("stop", "-t", str(timeout), self.name)
        return int(podman("inspect", "--format", "{{.State.ExitCode}}",
                          self.name).strip())

    def exec(self, *command):
        return podman("exec", self.name, *command)

    def remove(self):
        podman("rm", "-f", "-t", "0", self.name, check=False, quiet=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def lock_held_above(lock):
    """Whether a process this one runs under holds the flock on `lock`'s
    file (as `flock /tmp/ttyS0.lock sh scripts/test.sh` does): taking it
    again would wait for ever."""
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
    """The lock every test that drives or watches /dev/ttyS0 takes."""
    with open("/tmp/ttyS0.lock", "a") as lock:
        if lock_held_above(lock):
            yield
            return
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


BROKER = None
STANDIN = "lampsrv-ha-supervisor"
# One run at a time on a machine: the network, its addresses, the stand-in's
# name and the image's tag are the same for every run.
RUN_LOCK = None


def start_the_test_network():
    global BROKER, RUN_LOCK
    if not podman_usable():
        if os.environ.get("CI"):
            raise AssertionError("podman with runc is needed, as root")
        raise unittest.SkipTest("podman with runc, as root, is not here")
    if mqtt is None or not os.path.exists(MOSQUITTO):
        raise unittest.SkipTest("needs mosquitto and python3-paho-mqtt")
    RUN_LOCK = open("/tmp/lampsrv-ha-app-test.lock", "w")
    fcntl.flock(RUN_LOCK, fcntl.LOCK_EX)
    os.makedirs(ARGS.work, exist_ok=True)
    build_images()
    podman("rm", "-f", "-t", "0", STANDIN, check=False, quiet=True)
    podman("network", "rm", "-f", NETWORK, check=False, quiet=True)
    podman("network", "create", "--subnet", SUBNET, "--gateway", GATEWAY,
           NETWORK)
    # The broker the Supervisor offers: on the gateway, the host's address
    # on this network, which exists once a container is on it.
    port = lines.free_tcp_port()
    service = {"addon": "core_mosquitto", "host": GATEWAY, "port": port,
               "ssl": False, "protocol": "3.1.1", "username": "addons",
               "password": APP_PASSWORD}
    podman("run", "-d", "--name", STANDIN, "--network", NETWORK,
           "--ip", SUPERVISOR_IP, "-v", HERE + ":/tests:ro", *limits(),
           STANDIN_IMAGE, "python3", "/tests/ha_supervisor.py",
           "--token", SUPERVISOR_TOKEN, "--mqtt", json.dumps(service),
           "--app", APP_IP + ":8099")
    deadline = time.monotonic() + 20
    while True:
        try:
            with socket.socket() as probe:
                probe.bind((GATEWAY, port))
            break
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("no %s on this machine" % GATEWAY)
            time.sleep(0.2)
    BROKER = Broker(port)


def stop_the_test_network():
    if BROKER is not None:
        BROKER.stop()
    podman("rm", "-f", "-t", "0", STANDIN, check=False, quiet=True)
    podman("network", "rm", "-f", NETWORK, check=False, quiet=True)


GOOD = {"serial_port": lines.SERIAL_PORT, "appliances": ["B2"],
        "dim_steps": 16, "node": NODE}


class AppFolderTest(unittest.TestCase):
    """What scripts/ha-app.sh writes, checked without building it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="lampsrv-ha-folder-")
        subprocess.run(["sh", os.path.join(ROOT, "scripts", "ha-app.sh"),
                        cls.dir], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_folder_holds_all_the_supervisor_builds_from(self):
        self.assertEqual(sorted(os.listdir(self.dir)), [
            "CHANGELOG.md", "DOCS.md", "Dockerfile", "config.yaml",
            "icon.png", "logo.png", "run.sh", "source.tar.gz"])
        names = subprocess.run(["tar", "-tzf", os.path.join(self.dir, "source.tar.gz")],
                               check=True, stdout=subprocess.PIPE).stdout.decode().split()
        for needed in ("CMakeLists.txt", "hub/CMakeLists.txt", "src/server.cpp",
                       "examples/lampsrv.xml", "dist/changelog"):
            self.assertIn(needed, names)
        self.assertFalse([n for n in names if n.startswith(("build", ".git/"))])
        for image, size in (("icon.png", (128, 128)), ("logo.png", (250, 100))):
            with open(os.path.join(self.dir, image), "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual((int.from_bytes(head[16:20], "big"),
                              int.from_bytes(head[20:24], "big")), size)

    def test_config_yaml_names_what_the_start_script_reads(self):
        import yaml
        with open(os.path.join(self.dir, "config.yaml")) as f:
            config = yaml.safe_load(f)
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            version = f.read().split("project(lampsrv VERSION ", 1)[1].split()[0]
        self.assertEqual(config["version"], version)
        with open(os.path.join(self.dir, "Dockerfile")) as f:
            self.assertIn('io.hass.version="%s"' % version, f.read())
        expected = {"arch": ["amd64", "aarch64"], "uart": True,
                    "services": ["mqtt:need"], "ingress": True,
                    "ingress_port": 8099,
                    "map": [{"type": "addon_config", "read_only": False}],
                    "ports": {"8080/tcp": None, "8081/tcp": None}}
        for key, value in expected.items():
            self.assertEqual(config[key], value, key)
        self.assertTrue(config["panel_icon"].startswith("mdi:"))
        self.assertNotIn("init", config)  # the Supervisor's own init
        schema, options = config["schema"], config["options"]
        self.assertEqual(schema["serial_port"], "device(subsystem=tty)")
        optional = ["broker_url", "broker_user", "broker_password",
                    "broker_ca", "remote_token"]
        for name in optional:
            self.assertTrue(schema[name].endswith("?"), name)
            self.assertNotIn(name, options)  # a default would make it required
        self.assertLessEqual(set(options), set(schema))
        with open(os.path.join(self.dir, "run.sh")) as f:
            script = f.read()
        read = {word.split(")")[0] for word in script.split("$(option ")[1:]}
        self.assertEqual(read, set(schema))


class AppTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_the_test_network()

    @classmethod
    def tearDownClass(cls):
        stop_the_test_network()

    def setUp(self):
        self.ha = Client(BROKER)
        self.addCleanup(self.ha.close)

    def app(self, options, env=None, house=None):
        app = App(options, env, house)
        self.addCleanup(app.remove)
        self.addCleanup(self.keep_log, app)
        return app

    def keep_log(self, app):
        """The app's and the stand-in's logs, in the work folder."""
        name = "%s-%s.log" % (self.id().split(".")[-1], app.name)
        with open(os.path.join(ARGS.work, name), "w") as f:
            f.write(app.log())
            f.write("\n---- the stand-in\n")
            f.write(podman("logs", "--tail", "200", STANDIN, check=False,
                           quiet=True))

    def test_bad_options_give_one_line_and_wait_for_the_stop(self):
        def directory_as_house(config):
            os.mkdir(os.path.join(config, "lampsrv.xml"))
        no_port = dict(GOOD)
        del no_port["serial_port"]
        cases = [
            ("no serial port", no_port, {}, None,
             "lampsrv-app: no serial port chosen"),
            ("a port that is not there", dict(GOOD, serial_port="/dev/ttyUSB9"),
             {}, None,
             "lampsrv-app: the serial port /dev/ttyUSB9 does not exist"),
            ("an unreadable house file", GOOD, {}, directory_as_house,
             "lampsrv-app: cannot read the house file"),
            ("the Supervisor refuses the token", GOOD,
             {"SUPERVISOR_TOKEN": "not-the-token"}, None,
             "lampsrv-app: no MQTT broker from the Supervisor"),
            ("the Supervisor does not answer", GOOD,
             {"LAMPSRV_APP_SUPERVISOR": "http://%s:9" % SUPERVISOR_IP}, None,
             "lampsrv-app: no MQTT broker from the Supervisor"),
            ("a broker that refuses the login",
             dict(GOOD, broker_url="mqtt://%s:%d" % (GATEWAY, BROKER.port),
                  broker_user="addons", broker_password="wrong"), {}, None,
             "mqtt: cannot connect to %s:%d: the broker refused the "
             "connection: Not authorized" % (GATEWAY, BROKER.port)),
            ("a broker URL the hub refuses",
             dict(GOOD, broker_url="mqtt://%s:99999" % GATEWAY), {}, None,
             "lampsrv-app: lampsrv-hub refused an option"),
        ]
        if not os.path.exists(lines.SERIAL_PORT):
            cases = cases[:2]
        for name, options, env, house, line in cases:
            with self.subTest(name):
                app = self.app(options, env, house).start()
                app.wait_for_log(line)
                time.sleep(3)
                log = app.log()
                self.assertEqual(log.count(line), 1, log)
                self.assertTrue(app.running(), log)
                started = time.monotonic()
                self.assertEqual(app.stop(), 0, app.log())
                self.assertLess(time.monotonic() - started, 8)
                print("%s: %s" % (name, [l for l in log.splitlines() if line in l][0]))

    @unittest.skipUnless(os.path.exists(lines.SERIAL_PORT), "no /dev/ttyS0 here")
    def test_the_app_from_its_start_to_a_restart(self):
        token = "remote-" + uuid.uuid4().hex
        app = self.app(dict(GOOD, remote_token=token))
        started = time.monotonic()
        app.start()
        when, _ = self.ha.wait_for(STATUS, "online", since=started, timeout=60)
        print("container start to online: %.2f s" % (when - started))
        log = app.log()
        self.assertIn("copied the example house file", log)
        with open(os.path.join(ROOT, "examples", "lampsrv.xml"), "rb") as f:
            example = f.read()
        with open(os.path.join(app.config, "lampsrv.xml"), "rb") as f:
            self.assertEqual(f.read(), example)

        # Every unit announced, with the options' appliances, dim steps and
        # node, and its state; the hub logged in with the Supervisor's
        # login for this app.
        for code, kind in UNITS.items():
            _, config = self.ha.wait_for(
                "homeassistant/%s/lampsrv_%s/%s/config" % (kind, NODE, code.lower()))
            config = json.loads(config)
            self.assertEqual(config["command_topic"], topic(code, "set"))
            if kind == "light":
                self.assertEqual(config["brightness_scale"], 16)
            self.ha.wait_for(topic(code, "state"))
        self.assertIn("u'addons'", read_log(BROKER.log))
        self.assertNotIn(APP_PASSWORD, app.log())
        # The password and the token are files of the hub's user alone.
        for secret in ("mqtt-password", "token"):
            self.assertEqual(app.exec("busybox", "stat", "-c", "%a %u",
                                      "/run/lampsrv-hub/" + secret).strip(),
                             "600 101")

        # A command from Home Assistant goes out on the serial lines.
        with serial_port_lock():
            with lines.LineWatcher() as watcher:
                self.ha.publish(topic("B2", "set"), "ON")
                self.ha.wait_for(topic("B2", "state"), "ON", timeout=30)
            frames = [f for f in watcher.frames()
                      if len(f) == 40 and f.startswith(B2ON[:20])]
        self.assertEqual(frames, [B2ON])

        # The remote's own port wants the token.
        url = "http://%s:8081/api/pages" % APP_IP
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(url, timeout=10)
        self.assertEqual(refused.exception.code, 401)
        request = urllib.request.Request(
            url, headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(request, timeout=10) as answer:
            self.assertIn(b'"Coffee maker"', answer.read())

        # The Supervisor's stop: offline, a clean exit, the reason logged.
        stopped = time.monotonic()
        self.assertEqual(app.stop(), 0, app.log())
        self.ha.wait_for(STATUS, "offline", since=stopped, timeout=10)
        self.assertIn("lampsrv-app: stopping: the Supervisor asked", app.log())
        with open(os.path.join(app.data, "hub", "state.json")) as f:
            self.assertIn("B2", f.read())

        # Started again, the hub publishes B2's state from /data (the
        # broker's retained copy is gone).
        self.ha.publish(topic("B2", "state"), b"", retain=True)
        restarted = time.monotonic()
        podman("start", app.name)
        self.ha.wait_for(STATUS, "online", since=restarted, timeout=60)
        self.ha.wait_for(topic("B2", "state"), "ON", since=restarted)
        self.assertNotIn("copied the example house file",
                         app.log().split("stopping: the Supervisor asked")[1])

        # lampsrv ends: the app ends with it, and says why.
        app.exec("busybox", "killall", "lampsrv")
        deadline = time.monotonic() + 15
        while app.running() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(app.running())
        self.assertIn("lampsrv-app: lampsrv ended", app.log())


    @unittest.skipUnless(os.path.exists(lines.SERIAL_PORT), "no /dev/ttyS0 here")
    def test_a_broker_of_the_users_own_over_tls(self):
        def ca_only_root_reads(config):
            shutil.copy(BROKER.ca, os.path.join(config, "broker-ca.pem"))
            os.chmod(os.path.join(config, "broker-ca.pem"), 0o600)
        app = self.app(dict(GOOD, broker_url="mqtts://%s:%d" % (GATEWAY, BROKER.tls_port),
                            broker_user="homeassistant", broker_password=HA_PASSWORD,
                            broker_ca="broker-ca.pem"), house=ca_only_root_reads)
        started = time.monotonic()
        app.start()
        self.ha.wait_for(STATUS, "online", since=started, timeout=60)
        self.assertIn("the hub on the broker mqtts://%s:%d" % (GATEWAY, BROKER.tls_port),
                      app.log())
        self.ha.wait_for("homeassistant/switch/lampsrv_%s/b2/config" % NODE,
                         since=started)
        self.assertEqual(app.stop(), 0, app.log())

    @unittest.skipUnless(os.path.exists(lines.SERIAL_PORT), "no /dev/ttyS0 here")
    @unittest.skipUnless(BROWSER_THERE, "chromium, chromium-driver or "
                         "python3-selenium missing")
    def test_the_remote_through_ingress_in_a_browser(self):
        app = self.app(dict(GOOD, remote_token="remote-" + uuid.uuid4().hex))
        started = time.monotonic()
        app.start()
        self.ha.wait_for(STATUS, "online", since=started, timeout=60)

        # Only the Supervisor's address reaches the ingress port: this
        # machine, 172.30.32.1 on the network, gets no answer at all.
        with self.assertRaises((OSError, http.client.HTTPException)):
            connection = http.client.HTTPConnection(APP_IP, 8099, timeout=10)
            try:
                connection.request("GET", "/api/pages")
                connection.getresponse().read()
            finally:
                connection.close()
        # Through the proxy the remote may be framed by Home Assistant's
        # page alone; on its own port, by nobody.
        with urllib.request.urlopen(HOME_ASSISTANT + INGRESS_PATH + "/",
                                    timeout=10) as answer:
            self.assertEqual(answer.headers["X-Frame-Options"], "SAMEORIGIN")
            self.assertIn("frame-ancestors 'self'",
                          answer.headers["Content-Security-Policy"])
        with urllib.request.urlopen("http://%s:8081/" % APP_IP,
                                    timeout=10) as answer:
            self.assertEqual(answer.headers["X-Frame-Options"], "DENY")

        browser = Browser()
        self.addCleanup(browser.quit)
        driver = browser.driver
        driver.get(HOME_ASSISTANT + "/")
        driver.switch_to.frame(driver.find_element(By.ID, "panel"))
        browser.wait(lambda: len(driver.find_elements(
            By.CSS_SELECTOR, ".tile[data-code]")) == len(UNITS), "the tiles")
        self.assertEqual(driver.execute_script("return location.pathname"),
                         INGRESS_PATH + "/")
        on = browser.tile("A1").find_element(By.CSS_SELECTOR, ".on-button")

        # A tap: the frame on the serial lines, the state in Home Assistant.
        with serial_port_lock():
            browser.wait(lambda: on.is_enabled(), "On enabled (events open)")
            since = time.monotonic()
            with lines.LineWatcher() as watcher:
                on.click()
                self.ha.wait_for(topic("A1", "state"), {"state": "ON", "brightness": 16},
                                 since=since, timeout=30)
            frames = [f for f in watcher.frames()
                      if len(f) == 40 and f.startswith(A1ON[:20])]
        self.assertEqual(frames, [A1ON])
        browser.wait(lambda: "sent On" in browser.state_of("A1"), "A1 on")

        # Live: a command from Home Assistant shows on the open page.
        self.ha.publish(topic("B2", "set"), "ON")
        browser.wait(lambda: "sent On" in browser.state_of("B2"), "B2 on",
                     timeout=30)
        errors = [entry for entry in driver.get_log("browser")
                  if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])


class Browser(PhoneBrowser):
    def wait(self, predicate, what, timeout=20):
        return self.until(predicate, timeout, lambda: (
            "browser: no %s after %s s" % (what, timeout)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
