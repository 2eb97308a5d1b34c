#!/usr/bin/env python3
"""The Home Assistant app as the Supervisor installs and runs it: the
images of both architectures built by scripts/ha-app-image.sh and pushed
as one manifest list to a real registry on loopback (Debian's
docker-registry; a registries.conf.d drop-in lets podman use it over plain
HTTP), the repository read as the Supervisor reads it (tests/ha_repository.py:
exactly one app, its config.yaml and translations checked), and each
architecture's image pulled by the name and version config.yaml gives.
The pulled amd64 image is run with the host's /dev/ttyS0, a /data and a
config folder, Debian's mosquitto with a password on the test's own podman
network (172.30.32.0/23), and a stand-in for the Supervisor at its address
172.30.32.2 (tests/ha_supervisor.py: its API's /services/mqtt and Home
Assistant's ingress proxy); the pulled aarch64 image is started under
qemu-user-static and must come online and answer. The image tested is the
image that ships.

The real base image cannot be pulled here, so scripts/ha-app-image.sh makes
a Debian bookworm base with debootstrap and imports it under the base
image's own name (the FROM line of the app's Dockerfile).

    python3 tests/ha_app_test.py [--work DIR] [unittest options]

Needs root, podman (with runc), debootstrap, docker-registry, mosquitto,
qemu-user-static; with chromium, chromium-driver and python3-selenium the
remote is tried in a browser. It prints the images' sizes and build times,
the pull times, and the time from the pull to the status topic's `online`.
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
import ha_repository as repository  # noqa: E402
import lampsrv_harness as lines  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--work", default=os.path.join(ROOT, "build-app"))
ARGS, rest = parser.parse_known_args()
ARGS.work = os.path.abspath(ARGS.work)
sys.argv[1:] = rest

NETWORK = "lampsrv-ha-test"
SUBNET, GATEWAY = "172.30.32.0/23", "172.30.32.1"
SUPERVISOR_IP, APP_IP = "172.30.32.2", "172.30.32.10"
# The pulled images, by architecture (set by install_from_the_registry).
IMAGE = "localhost/lampsrv-app-pulled:amd64"
AARCH64_IMAGE = "localhost/lampsrv-app-pulled:aarch64"
PLATFORMS = {"amd64": "linux/amd64", "aarch64": "linux/arm64"}
MANIFEST_LIST = "application/vnd.docker.distribution.manifest.list.v2+json"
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

sys.path.insert(0, os.path.join(ROOT, "hub", "tests"))
import mqtt_peers as peers  # noqa: E402
from mqtt_peers import MOSQUITTO, mqtt  # noqa: E402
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


class Registry:
    """Debian's docker-registry on a free loopback port, with a drop-in
    that lets podman push to it and pull from it over plain HTTP."""

    DROP_INS = "/etc/containers/registries.conf.d"

    def __init__(self):
        self.port = lines.free_tcp_port()
        self.address = "127.0.0.1:%d" % self.port
        self.dir = os.path.join(ARGS.work, "registry")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        conf = os.path.join(self.dir, "config.yml")
        with open(conf, "w") as f:
            f.write("version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
                    "    rootdirectory: %s\nhttp:\n  addr: %s\n"
                    % (os.path.join(self.dir, "data"), self.address))
        self.drop_in = os.path.join(self.DROP_INS, "lampsrv-test-%d.conf" % self.port)
        os.makedirs(self.DROP_INS, exist_ok=True)
        with open(self.drop_in, "w") as f:
            f.write('[[registry]]\nlocation = "%s"\ninsecure = true\n' % self.address)
        self.log = open(os.path.join(self.dir, "registry.log"), "w")
        self.process = subprocess.Popen(["docker-registry", "serve", conf],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                self.get("/v2/")
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise AssertionError("docker-registry: " + read_log(self.log.name))
                time.sleep(0.1)

    def get(self, path, accept=None):
        request = urllib.request.Request("http://%s%s" % (self.address, path),
                                         headers={"Accept": accept} if accept else {})
        with urllib.request.urlopen(request, timeout=5) as answer:
            return json.loads(answer.read() or b"null")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log.close()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.drop_in)


def build_and_push(registry):
    """scripts/ha-app-image.sh, as the release workflow runs it."""
    start = time.monotonic()
    done = subprocess.run(["sh", os.path.join(ROOT, "scripts", "ha-app-image.sh"),
                           registry.address], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT,
                          env=dict(os.environ, LAMPSRV_APP_WORK=os.path.join(ARGS.work, "image")),
                          timeout=1800)
    output = done.stdout.decode(errors="replace")
    print(output.rstrip(), flush=True)
    if done.returncode != 0:
        raise AssertionError("scripts/ha-app-image.sh failed:\n" + output)
    print("both images built and pushed in %.0f s" % (time.monotonic() - start), flush=True)


INSTALLED = {}  # what the install found: the reference, the version


def pull(arch):
    """The app's image for `arch`, pulled from the registry as the
    Supervisor pulls it (the name and version of config.yaml), under a
    local name of its own: (name, seconds)."""
    reference = INSTALLED["reference"]
    for name in ((IMAGE, AARCH64_IMAGE)[arch == "aarch64"], reference):
        podman("rmi", "-f", name, check=False, quiet=True)
    start = time.monotonic()
    image_id = podman("pull", "-q", "--platform", PLATFORMS[arch],
                      reference).strip().splitlines()[-1]
    seconds = time.monotonic() - start
    name = (IMAGE, AARCH64_IMAGE)[arch == "aarch64"]
    podman("tag", image_id, name)
    podman("rmi", reference, check=False, quiet=True)
    return name, seconds


def install_from_the_registry(registry):
    """The install as the Supervisor does it: the repository as cloned,
    its one app and that app's rules, then each architecture's image by
    the name and version that config.yaml gives, with the registry host
    replaced by the test's registry."""
    tree = repository.export_tree(ROOT, tempfile.mkdtemp(prefix="lampsrv-clone-",
                                                         dir=ARGS.work))
    try:
        problems, folder = repository.check_repository(tree)
        assert not problems, "the repository breaks the rules:\n" + "\n".join(problems)
        config = repository.load(os.path.join(folder, "config.yaml"))
        path = config["image"].split("/", 1)[1]
        tags = registry.get("/v2/%s/tags/list" % path)["tags"]
        assert tags == [config["version"]], tags
        # One manifest list for both architectures, under the generic name.
        listing = registry.get("/v2/%s/manifests/%s" % (path, tags[0]), accept=MANIFEST_LIST)
        assert listing["mediaType"] == MANIFEST_LIST, listing
        platforms = sorted(m["platform"]["architecture"] for m in listing["manifests"])
        assert platforms == sorted(PLATFORMS[a].split("/")[1] for a in config["arch"]), platforms
        problem = repository.version_problem(
            repository.versions(tree, folder, image_tag=tags[0]))
        assert problem is None, problem
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    INSTALLED["reference"] = "%s/%s:%s" % (registry.address, path, config["version"])
    INSTALLED["version"] = config["version"]
    # Pulls are real: the images built here leave the local storage first.
    podman("manifest", "rm", INSTALLED["reference"], check=False, quiet=True)
    for arch in config["arch"]:
        podman("rmi", "-f", "localhost/lampsrv-app-build:" + arch, check=False, quiet=True)
    for arch in config["arch"]:
        name, seconds = pull(arch)
        inspect = json.loads(podman("image", "inspect", name))[0]
        labels = inspect["Config"]["Labels"]
        assert inspect["Architecture"] == PLATFORMS[arch].split("/")[1], inspect["Architecture"]
        assert labels["io.hass.version"] == config["version"], labels
        assert labels["io.hass.arch"] == arch, labels
        assert labels["io.hass.type"] == "app", labels
        # The Supervisor's watchdog reads the HEALTHCHECK, which only
        # Docker's image format holds.
        check = inspect.get("Healthcheck") or {}
        assert check.get("Test") == ["CMD", "/health.sh"], inspect.get("Healthcheck")
        assert (check["Interval"], check["Retries"]) == (20 * 10**9, 2), check
        print("pulled %s for %s: %.1f MB in %.1f s" % (
            INSTALLED["reference"], arch, inspect["Size"] / 1e6, seconds), flush=True)


def build_images():
    global REGISTRY
    base = None
    with open(os.path.join(ROOT, "ha-app", "lampsrv", "Dockerfile")) as f:
        for line in f:
            if line.startswith("FROM ") and " AS build" in line:
                base = line.split()[-3]
    REGISTRY = Registry()
    build_and_push(REGISTRY)
    install_from_the_registry(REGISTRY)
    # The stand-in's image: the build stage's base with Python.
    standin = os.path.join(ARGS.work, "standin")
    os.makedirs(standin, exist_ok=True)
    with open(os.path.join(standin, "Containerfile"), "w") as f:
        f.write("FROM %s\nRUN apt-get update && apt-get install -y "
                "--no-install-recommends python3 && rm -rf /var/lib/apt/lists/*\n"
                % base)
    podman("build", "--pull=never", *limits(), "-t", STANDIN_IMAGE, standin)


def emulation_for_aarch64():
    """qemu-user-static's aarch64 emulation registered with the kernel
    (binfmt_misc, as binfmt-support does at boot): whether it is on."""
    binfmt = "/proc/sys/fs/binfmt_misc"
    if not os.path.exists(os.path.join(binfmt, "register")):
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", binfmt],
                       stderr=subprocess.DEVNULL)
    entry = os.path.join(binfmt, "qemu-aarch64")
    rule = "/usr/lib/binfmt.d/qemu-aarch64.conf"
    if not os.path.exists(entry) and os.path.exists(rule):
        with open(rule) as f, open(os.path.join(binfmt, "register"), "w") as register:
            register.write(f.read())
    try:
        with open(entry) as f:
            return f.readline().strip() == "enabled"
    except OSError:
        return False


def read_log(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


# ---- The MQTT side: the broker the Supervisor offers and Home Assistant's
# client of it, the shared peers (hub/tests/mqtt_peers.py) with this test's
# logins and addresses.

class Broker(peers.Broker):
    """mosquitto on the test network's gateway address, with a password
    file: the app's login (as the Supervisor hands it out) and Home
    Assistant's; a TLS listener under a CA of the test's own, with a
    certificate for the gateway's address; every packet logged."""

    def __init__(self, port):
        self.test_ca = peers.TestCa(GATEWAY)
        super().__init__(
            self.test_ca, {"addons": APP_PASSWORD, "homeassistant": HA_PASSWORD},
            ("homeassistant", HA_PASSWORD), address=GATEWAY, port=port,
            log_all=True)
        self.start()

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        self.test_ca.cleanup()


class Client(peers.Client):
    """Home Assistant's side of the broker, subscribed to everything:
    wait_for gives the first message on a topic since a time."""

    def __init__(self, broker):
        super().__init__(broker)
        self.subscribe("#")

    def wait_for(self, topic, payload=None, since=0.0, timeout=30):
        return self.wait_after(topic, payload, since, timeout)


# ---- The app's side.

def topic(code, leaf):
    return "lampsrv/%s/%s/%s" % (NODE, code.lower(), leaf)


STATUS = "lampsrv/%s/status" % NODE


class App:
    """One container of the app, with its own /data and config folder."""

    def __init__(self, options, env=None, house=None, image=None, mounts=()):
        self.image = image or IMAGE
        self.mounts = list(mounts)  # (host path, container path) read-only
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
        self.removed = False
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
        for host, inside in self.mounts:
            flags += ["-v", "%s:%s:ro" % (host, inside)]
        podman(*(flags + limits() + [self.image]))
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

    def health(self):
        """The image's HEALTHCHECK run once, as the Supervisor's Docker runs
        it (podman cannot schedule it here): (healthy, the probe's line)."""
        done = subprocess.run(PODMAN + ["healthcheck", "run", self.name],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=60)
        if done.returncode not in (0, 1):
            raise AssertionError("podman healthcheck run: " + done.stdout.decode())
        state = json.loads(podman("inspect", "--format", "{{json .State.Health}}",
                                  self.name))
        return done.returncode == 0, state["Log"][-1]["Output"].strip()

    def set_lampsrv_heard(self, seconds_ago):
        """Sets the probe's note of lampsrv's last answer (a second of the
        machine's uptime, in /tmp/lampsrv-heard) that far back."""
        self.exec("sh", "-c", "read -r up _ </proc/uptime && "
                  "echo $((${up%%.*} - %d)) >/tmp/lampsrv-heard" % seconds_ago)

    def host_pids(self):
        """lampsrv's and the hub's process ids on this machine."""
        pids = {}
        for line in podman("top", self.name, "hpid", "comm").splitlines()[1:]:
            fields = line.split()
            if len(fields) == 2 and fields[1] in ("lampsrv", "lampsrv-hub"):
                pids[fields[1]] = int(fields[0])
        return pids

    def remove(self):
        self.removed = True
        podman("rm", "-f", "-t", "0", self.name, check=False, quiet=True)
        shutil.rmtree(self.dir, ignore_errors=True)


BROKER = None
REGISTRY = None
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
    try:
        build_images()
    except BaseException:
        stop_the_test_network()
        raise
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
    if REGISTRY is not None:
        REGISTRY.stop()
    podman("rm", "-f", "-t", "0", STANDIN, check=False, quiet=True)
    podman("network", "rm", "-f", NETWORK, check=False, quiet=True)


GOOD = {"serial_port": lines.SERIAL_PORT, "appliances": ["B2"],
        "dim_steps": 16, "node": NODE}
# A secret that must never reach the app's log.
SECRET = "never-logged-" + uuid.uuid4().hex[:8]


def script_of(folder):
    with open(os.path.join(folder, "run.sh")) as f:
        return f.read()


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
            "CHANGELOG.md", "DOCS.md", "Dockerfile", "README.md", "apparmor.txt",
            "config.yaml", "health.sh", "icon.png", "logo.png", "run.sh",
            "source.tar.gz", "translations"])
        # The committed folder is the one source: the same files, less the
        # image (the Supervisor builds this one).
        committed = os.path.join(ROOT, "ha-app", "lampsrv")
        for name in ("DOCS.md", "Dockerfile", "run.sh", "health.sh", "apparmor.txt",
                     "translations/en.yaml"):
            with open(os.path.join(committed, name), "rb") as a, \
                    open(os.path.join(self.dir, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        for script in ("run.sh", "health.sh"):  # the Supervisor's build copies them as they are
            self.assertEqual(os.stat(os.path.join(self.dir, script)).st_mode & 0o777, 0o755)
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
        self.assertNotIn("image", config)  # built by the Supervisor itself
        # The Supervisor's local build gives the version as BUILD_VERSION;
        # the pulled images' labels are checked against it in AppTest.
        with open(os.path.join(self.dir, "Dockerfile")) as f:
            self.assertIn('io.hass.version="${BUILD_VERSION}"', f.read())
        expected = {"arch": ["amd64", "aarch64"], "uart": True,
                    "services": ["mqtt:need"], "ingress": True,
                    "map": [{"type": "addon_config", "read_only": False}],
                    "ports": {"8080/tcp": None, "8081/tcp": None}}
        for key, value in expected.items():
            self.assertEqual(config[key], value, key)
        # The ingress port is the default 8099, where the hub's ingress
        # listener is; the image's HEALTHCHECK is the watchdog.
        self.assertNotIn("ingress_port", config)
        self.assertIn("--ingress 0.0.0.0:8099", script_of(self.dir))
        self.assertNotIn("watchdog", config)
        self.assertTrue(config["panel_icon"].startswith("mdi:"))
        self.assertNotIn("init", config)  # the Supervisor's own init
        schema, options = config["schema"], config["options"]
        # A serial port, or the ESPHome radio in its place: the start
        # script asks for one of the two.
        self.assertEqual(schema["serial_port"], "device(subsystem=tty)?")
        optional = ["serial_port", "esphome", "broker_url", "broker_user",
                    "broker_password", "broker_ca", "remote_token"]
        for name in optional:
            self.assertTrue(schema[name].endswith("?"), name)
            self.assertNotIn(name, options)  # a default would make it required
        self.assertLessEqual(set(options), set(schema))
        script = script_of(self.dir)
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

    def app(self, options, env=None, house=None, image=None, mounts=()):
        app = App(options, env, house, image, mounts)
        self.addCleanup(app.remove)
        self.addCleanup(self.keep_log, app)
        return app

    def keep_log(self, app):
        """The app's and the stand-in's logs, in the work folder."""
        if app.removed:
            return
        name = "%s-%s.log" % (self.id().split(".")[-1], app.name)
        with open(os.path.join(ARGS.work, name), "w") as f:
            f.write(app.log())
            f.write("\n---- the stand-in\n")
            f.write(podman("logs", "--tail", "200", STANDIN, check=False,
                           quiet=True))

    def test_bad_options_give_one_line_and_wait_for_the_stop(self):
        def directory_as_house(config):
            os.mkdir(os.path.join(config, "lampsrv.xml"))

        def fifo_as_house(config):
            os.mkfifo(os.path.join(config, "lampsrv.xml"))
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
            ("a FIFO as house file", GOOD, {}, fifo_as_house,
             "lampsrv-app: cannot read the house file lampsrv.xml in the "
             "app's config folder (/addon_configs/..._lampsrv): it is not a "
             "file"),
            # The hub refuses both, but the start script would show the
            # login first, or leave the Log tab with the hub's own words.
            ("a login in broker_url",
             dict(GOOD, broker_url="mqtt://lamps:%s@%s:%d" % (SECRET, GATEWAY, 1883)),
             {}, None, "lampsrv-app: the broker_url may not hold a login"),
            ("a remote_token with a line break",
             dict(GOOD, remote_token="first-line\n" + SECRET), {}, None,
             "lampsrv-app: the remote_token may hold only visible characters"),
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
            # The hub reads the password's file to its first line break.
            ("a broker_password with a line break",
             dict(GOOD, broker_url="mqtt://%s:%d" % (GATEWAY, BROKER.port),
                  broker_user="addons", broker_password=APP_PASSWORD + "\n" + SECRET),
             {}, None, "lampsrv-app: the broker_password may not hold a line break"),
        ]
        # broker_ca: only a regular file of at most 1 MB in the config
        # folder is copied for the hub.
        outside = "it is not in the config folder"

        def folder(config):
            os.mkdir(os.path.join(config, "certs"))

        def link_out(config):
            os.symlink("/dev/zero", os.path.join(config, "ca.pem"))

        def two_megabytes(config):
            with open(os.path.join(config, "ca.pem"), "wb") as f:
                f.write(b"-" * 2 * 1024 * 1024)
        for ca, make, why in [("/dev/zero", None, outside),
                              ("ca.pem", link_out, outside),
                              ("../data/options.json", None, outside),
                              ("certs", folder, "it is not a file"),
                              ("ca.pem", two_megabytes, "it is larger than 1 MB"),
                              ("nothing.pem", None, "there is no such file")]:
            cases.append((
                "broker_ca %s%s" % (ca, " (%s)" % make.__name__ if make else ""),
                dict(GOOD, broker_url="mqtts://%s:%d" % (GATEWAY, BROKER.tls_port),
                     broker_user="homeassistant", broker_password=HA_PASSWORD,
                     broker_ca=ca), {}, make,
                "lampsrv-app: cannot take the broker's CA certificate %s (broker_ca): %s; "
                "put the certificate's file in" % (ca, why)))
        if not os.path.exists(lines.SERIAL_PORT):
            cases = cases[:2]
        for name, options, env, house, line in cases:
            with self.subTest(name):
                app = self.app(options, env, house).start()
                try:
                    app.wait_for_log(line)
                    time.sleep(3)
                    log = app.log()
                    self.assertEqual(log.count(line), 1, log)
                    self.assertNotIn(SECRET, log)
                    # The start script's own line, never a tool's.
                    self.assertNotRegex(log, r"(?m)^(cp|chown|head|cat|realpath|wc|jq): ")
                    self.assertTrue(app.running(), log)
                    # Nothing of a refused CA file is left for the hub.
                    self.assertEqual(app.exec("sh", "-c", "[ -e /run/lampsrv-hub/broker-ca.pem ]"
                                              " || echo none").strip(), "none")
                    started = time.monotonic()
                    self.assertEqual(app.stop(), 0, app.log())
                    self.assertLess(time.monotonic() - started, 8)
                    print("%s: %s" % (name, [l for l in log.splitlines() if line in l][0]))
                finally:
                    # Each case's container goes with it, whatever it found:
                    # its address is the next case's.
                    self.keep_log(app)
                    app.remove()

    @unittest.skipUnless(os.path.exists(lines.SERIAL_PORT), "no /dev/ttyS0 here")
    def test_the_app_from_its_start_to_a_restart(self):
        token = "remote-" + uuid.uuid4().hex
        app = self.app(dict(GOOD, remote_token=token))
        # As the store's Install and Start: the pull, then the container.
        pulling = time.monotonic()
        _, pull_seconds = pull("amd64")
        started = time.monotonic()
        app.start()
        when, _ = self.ha.wait_for(STATUS, "online", since=started, timeout=60)
        print("pull to online: %.2f s (the pull %.2f s, container start to online "
              "%.2f s)" % (when - pulling, pull_seconds, when - started))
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
        with lines.serial_port_lock():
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


    @contextlib.contextmanager
    def stopped(self, app, process):
        """`process` of the app held by SIGSTOP, continued afterwards."""
        app.exec("busybox", "killall", "-STOP", process)
        try:
            yield
        finally:
            app.exec("busybox", "killall", "-CONT", process)

    @unittest.skipUnless(os.path.exists(lines.SERIAL_PORT), "no /dev/ttyS0 here")
    def test_the_health_check_and_the_stop(self):
        token = "remote-" + uuid.uuid4().hex
        app = self.app(dict(GOOD, dim_steps=32, remote_token=token))
        started = time.monotonic()
        app.start()
        while True:
            healthy, line = app.health()
            if healthy:
                break
            self.assertLess(time.monotonic() - started, 30, line)
            time.sleep(0.5)
        print("container start to the first healthy check: %.1f s"
              % (time.monotonic() - started))
        self.assertTrue(line.startswith("healthy: lampsrv answers STATUS: OK"), line)

        # Either one held: the hub is sick at once; lampsrv, which may be
        # busy with another client's long dim, once it has not answered
        # for longer than the hub waits for it (100 s, its note of the
        # last answer set back here). Continued, the app is healthy again.
        with self.stopped(app, "lampsrv-hub"):
            self.assertEqual(app.health(),
                             (False, "unhealthy: lampsrv-hub does not answer on port 8081"))
        self.assertEqual(app.health()[0], True)
        with self.stopped(app, "lampsrv"):
            healthy, line = app.health()
            self.assertTrue(healthy, line)
            self.assertIn("healthy: lampsrv is busy (no answer to STATUS within 10 s", line)
            app.set_lampsrv_heard(101)
            healthy, line = app.health()
            self.assertFalse(healthy, line)
            self.assertRegex(line, r"^unhealthy: lampsrv has not answered for 10[12] s$")
        healthy, line = app.health()
        self.assertTrue(healthy, line)
        self.assertIn("lampsrv answers STATUS", line)

        # All through a 32-step dim for the hub, lampsrv is busy, not sick.
        answer = {}

        def dim():
            request = urllib.request.Request(
                "http://%s:8081/api/houses/A" % APP_IP, method="POST",
                data=json.dumps({"command": "dim", "steps": 32}).encode(),
                headers={"Authorization": "Bearer " + token,
                         "Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=150) as done:
                answer["status"] = done.status
        verdicts = []
        with lines.serial_port_lock():
            dimming = threading.Thread(target=dim)
            began = time.monotonic()
            dimming.start()
            while dimming.is_alive():
                verdicts.append(app.health())
            dimming.join()
        print("a 32-step dim of %.0f s: %d health checks, %d of them with lampsrv busy"
              % (time.monotonic() - began, len(verdicts),
                 sum("lampsrv is busy" in line for _, line in verdicts)))
        self.assertEqual(answer.get("status"), 200)
        self.assertEqual([line for healthy, line in verdicts if not healthy], [])
        self.assertTrue(any("lampsrv is busy" in line for _, line in verdicts), verdicts)

        # The Supervisor's stop: both end by themselves and the app exits 0
        # (at the timeout, podman's SIGKILL would make it 137).
        pids = app.host_pids()
        self.assertEqual(sorted(pids), ["lampsrv", "lampsrv-hub"])
        stopping = time.monotonic()
        said = podman("stop", "-t", "10", app.name)
        seconds = time.monotonic() - stopping
        print("podman stop to the app's exit: %.2f s" % seconds)
        self.assertNotIn("SIGKILL", said)
        self.assertEqual(podman("inspect", "--format", "{{.State.ExitCode}}",
                                app.name).strip(), "0")
        for name, pid in pids.items():
            self.assertFalse(os.path.exists("/proc/%d" % pid), name)
        log = app.log()
        self.assertIn("lampsrv-app: stopping: the Supervisor asked", log)
        self.assertRegex(log, r"(?m)^lampsrv-hub \S+: stopped$")

    @unittest.skipUnless(os.path.exists(lines.SERIAL_PORT), "no /dev/ttyS0 here")
    def test_a_lampsrv_that_refuses_is_unhealthy_at_once(self):
        # A lampsrv that runs but never listens: not busy, so no grace.
        stub = os.path.abspath(os.path.join(ARGS.work, "lampsrv-stub"))
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nexec sleep 3600\n")
        os.chmod(stub, 0o755)
        app = self.app(GOOD, mounts=[(stub, "/usr/bin/lampsrv")]).start()
        started = time.monotonic()
        while True:
            healthy, line = app.health()
            if "lampsrv-hub" not in line:
                break
            self.assertLess(time.monotonic() - started, 30, line)
            time.sleep(0.5)
        self.assertEqual((healthy, line),
                         (False, "unhealthy: lampsrv does not serve port 8080 (refused or closed)"))

    @unittest.skipUnless(os.path.exists(lines.SERIAL_PORT), "no /dev/ttyS0 here")
    def test_a_stop_while_the_supervisor_keeps_its_answer_exits_0(self):
        # A Supervisor that takes the connection and says nothing: the
        # start script waits (up to 20 s) for the broker's address. The
        # stop's SIGTERM, then, must not kill the script (143), nor wait
        # for podman's SIGKILL at 10 s (137).
        with socket.socket() as silent:
            silent.bind((GATEWAY, 0))
            silent.listen(1)
            silent.settimeout(30)
            app = self.app(GOOD, {"LAMPSRV_APP_SUPERVISOR": "http://%s:%d"
                                  % silent.getsockname()}).start()
            connection, _ = silent.accept()
            with connection:
                stopping = time.monotonic()
                self.assertEqual(app.stop(), 0, app.log())
                seconds = time.monotonic() - stopping
        print("stopped during the broker lookup: exit 0 in %.2f s" % seconds)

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
    def test_the_start_script_hands_the_hub_its_options(self):
        # A hub that only writes down its arguments, in place of the real one.
        stub = os.path.abspath(os.path.join(ARGS.work, "hub-stub"))
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >/data/hub/args\n"
                    "exec sleep 3600\n")
        os.chmod(stub, 0o755)
        cases = [(1, None), (3, "3")]
        for repeat, passed in cases:
            with self.subTest(rf_repeat=repeat):
                token = "remote-" + uuid.uuid4().hex
                app = self.app(dict(GOOD, rf_repeat=repeat, remote_token=token,
                                    rf_events="rtl_433/+/events",
                                    sensors=["A5", "A6"]),
                               mounts=[(stub, "/usr/bin/lampsrv-hub")]).start()
                path = os.path.join(app.data, "hub", "args")
                deadline = time.monotonic() + 30
                while not os.path.exists(path) and time.monotonic() < deadline:
                    time.sleep(0.2)
                time.sleep(0.5)
                with open(path) as f:
                    args = f.read().split("\n")
                if passed is None:
                    self.assertNotIn("--rf-repeat", args)
                else:
                    self.assertEqual(args[args.index("--rf-repeat") + 1], passed)
                self.assertEqual(args[args.index("--dim-steps") + 1], "16")
                self.assertEqual(args[args.index("--appliances") + 1], "B2")
                self.assertEqual(args[args.index("--rf-events") + 1],
                                 "rtl_433/+/events")
                self.assertEqual(args[args.index("--sensors") + 1], "A5,A6")
                self.assertEqual(args[args.index("--token-file") + 1],
                                 "/run/lampsrv-hub/token")
                self.assertNotIn(token, "\n".join(args))  # a file, not the command line
                self.assertNotIn(APP_PASSWORD, "\n".join(args))
                self.assertEqual(app.stop(), 0, app.log())

    @unittest.skipUnless(os.path.exists(lines.SERIAL_PORT), "no /dev/ttyS0 here")
    def test_the_pulled_aarch64_image_starts_and_answers(self):
        if not emulation_for_aarch64():
            raise AssertionError("qemu-user-static's aarch64 emulation is not on")
        token = "remote-" + uuid.uuid4().hex
        app = self.app(dict(GOOD, remote_token=token), image=AARCH64_IMAGE)
        started = time.monotonic()
        app.start()
        when, _ = self.ha.wait_for(STATUS, "online", since=started, timeout=120)
        print("aarch64 under qemu: container start to online: %.1f s" % (when - started))
        self.assertEqual(app.exec("busybox", "uname", "-m").strip(), "aarch64")
        request = urllib.request.Request("http://%s:8081/api/pages" % APP_IP,
                                         headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(request, timeout=20) as answer:
            self.assertIn(b'"Coffee maker"', answer.read())
        self.ha.wait_for("homeassistant/switch/lampsrv_%s/b2/config" % NODE, since=started)
        self.assertEqual(app.stop(timeout=20), 0, app.log())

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
        with lines.serial_port_lock():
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
