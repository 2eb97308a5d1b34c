#!/usr/bin/env python3
"""This repository as a Home Assistant app repository, checked as the
Supervisor reads it (tests/ha_repository.py): the one app it finds, its
config.yaml and translations against the documented rules (and broken
copies of them refused with the key and the rule), one version in every
place, the release script's refusals, the AppArmor profile parsed by
apparmor_parser, and the store's card and configuration form in a phone's
Chromium, light and dark (screenshots in the work folder).

    python3 tests/ha_repository_test.py [--work DIR] [unittest options]

Needs git, python3-yaml and python3-voluptuous; apparmor (apparmor_parser),
python3-markdown, chromium, chromium-driver and python3-selenium for the
profile and the screenshots (required where CI is set).
"""

import argparse
import html
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import ha_repository as repo  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "hub", "tests"))
from phone_browser import BROWSER_THERE, PhoneBrowser  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--work", default=os.path.join(ROOT, "build-app"))
ARGS, rest = parser.parse_known_args()
ARGS.work = os.path.abspath(ARGS.work)
sys.argv[1:] = rest
APP = "ha-app/lampsrv"


def needed_in_ci(there, what):
    if not there and os.environ.get("CI"):
        raise AssertionError(what + " is needed")
    return there


class Tree:
    """A copy of the repository as a clone holds it, to read or to break."""

    def __init__(self):
        self.root = repo.export_tree(ROOT, tempfile.mkdtemp(prefix="lampsrv-repo-"))

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def edit_yaml(self, name, change):
        with open(self.path(APP, name)) as f:
            data = yaml.safe_load(f)
        change(data)
        with open(self.path(APP, name), "w") as f:
            yaml.safe_dump(data, f)

    def write(self, name, text):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "w") as f:
            f.write(text)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class RepositoryTest(unittest.TestCase):
    def tree(self):
        tree = Tree()
        self.addCleanup(tree.remove)
        return tree

    def test_the_supervisor_finds_one_app_that_keeps_every_rule(self):
        tree = self.tree()
        self.assertEqual(repo.find_apps(tree.root), [APP + "/config.yaml"])
        problems, folder = repo.check_repository(tree.root)
        self.assertEqual(problems, [])
        self.assertEqual(folder, tree.path(APP))
        self.assertIsNone(repo.version_problem(repo.versions(tree.root, folder)))

    def test_a_second_config_file_is_a_second_app_outside_dot_and_rootfs_folders(self):
        cases = [
            ("docs/config.yml", True), ("tests/data/config.json", True),
            ("examples/config.example.yaml", True),  # config.* with a YAML ending
            (".github/config.yaml", False), (APP + "/rootfs/etc/config.json", False),
            ("config.yaml.in", False), ("docs/configs.yaml", False),
        ]
        for name, an_app in cases:
            with self.subTest(name):
                tree = self.tree()
                tree.write(name, "name: x\n")
                found = repo.find_apps(tree.root)
                self.assertEqual(name in found, an_app, found)
                problems, _ = repo.check_repository(tree.root)
                self.assertEqual(bool(problems), an_app, problems)
                if an_app:
                    self.assertIn("exactly one app", problems[-1])

    def test_broken_copies_fail_with_the_key_and_the_rule(self):
        def unset(key):
            return lambda c: c.pop(key)

        def put(key, value):
            return lambda c: c.__setitem__(key, value)

        def put_in(outer, key, value):
            return lambda c: c[outer].__setitem__(key, value)

        config_cases = [
            (unset("slug"), "slug: required, missing"),
            (put("version", 1.0), "version: must be a string"),
            (put("arch", ["amd64", "armv7"]), "arch: 'armv7' is not a supported architecture"),
            (put("arch", []), "arch: must be a list of architectures"),
            (put("map", [{"type": "app_config", "read_only": False}]),
             "map.0: the type 'app_config' is not read by Supervisor 2026.07.0 nor the "
             "release's linter: use 'addon_config'"),
            (put("map", [{"type": "config"}]),
             "map.0: the type 'config' is now 'homeassistant_config'"),
            (put("watchdog", "tcp://[HOST]:[PORT:8099]"), "watchdog: obsolete: the image's "
             "Docker HEALTHCHECK"),
            (put("boot", "auto"), "boot: 'auto' is the default: leave the key out"),
            (put("startup", "application"), "startup: 'application' is the default"),
            (put("ingress_port", 8099), "ingress_port: 8099 is the default"),
            (put("init", True), "init: True is the default"),
            (put("services", ["mqtt"]), "services: 'mqtt' is not SERVICE:FUNCTION"),
            (put("services", ["mqtt:use"]), "services: 'mqtt:use' is not SERVICE:FUNCTION"),
            (put("ports", {"8080": None}), "ports: '8080' is not PORT/tcp or PORT/udp"),
            (put("ports", {"8080/tcp": 70000}), "ports: 8080/tcp: the host port must be"),
            (put("stage", "beta"), "stage: must be one of deprecated, experimental, stable"),
            (put("image", "ghcr.io/lampsrv/{arch}-lampsrv"),
             "image: must be the generic multi-arch name"),
            (put("image", "ghcr.io/lampsrv/lampsrv:1.0.0"), "image: must have no tag"),
            (put("url", "github.com/lampsrv"), "url: must be an http:// or https:// address"),
            (put("ingress_port", "8099"), "ingress_port: must be a port number"),
            (put("no_such_key", True), "no_such_key: not a documented key"),
            (put_in("schema", "dim_steps", "integer(1,255)"),
             "schema.dim_steps: 'integer(1,255)' is not a documented type"),
            (put_in("schema", "node", "match([A-Z)"),
             "schema.node: 'match([A-Z)': the regular expression does not compile"),
            (put_in("schema", "serial_port", "device(tty)"),
             "schema.serial_port: 'device(tty)' is not a documented type"),
            (put_in("options", "rf_repeat", 4),
             "options.rf_repeat: the default 4 is outside int(1,3)"),
            (put_in("options", "node", "my node"),
             "options.node: the default 'my node' does not match"),
            (put_in("options", "remote_token", "x"),
             "options.remote_token: an optional (?) option has no default"),
            (put_in("options", "colour", "red"),
             "options.colour: every option has a type in schema"),
        ]
        translation_cases = [
            (lambda t: t["configuration"].pop("rf_repeat"),
             "configuration.rf_repeat: every option has a name and a description"),
            (lambda t: t["configuration"]["serial_port"].pop("description"),
             "configuration.serial_port.description: required, missing"),
            (lambda t: t["configuration"].__setitem__("colour", {"name": "C", "description": "D"}),
             "configuration.colour: names no option of the schema"),
            (lambda t: t["network"].pop("8081/tcp"), "network.8081/tcp: every port has a line"),
            (lambda t: t["network"].__setitem__("8082/tcp", "x"),
             "network.8082/tcp: names no port of config.yaml"),
        ]
        cases = ([("config.yaml", c, APP + "/config.yaml: " + e) for c, e in config_cases] +
                 [("translations/en.yaml", c, APP + "/translations/en.yaml: " + e)
                  for c, e in translation_cases])
        for name, change, expected in cases:
            with self.subTest(expected):
                tree = self.tree()
                tree.edit_yaml(name, change)
                problems, _ = repo.check_repository(tree.root)
                self.assertTrue(any(p.startswith(expected) for p in problems),
                                "%r not in %r" % (expected, problems))
                print("refused:", [p for p in problems if p.startswith(expected)][0])

    def test_the_version_is_one_in_every_place(self):
        places = {
            "CMakeLists.txt": ("project(lampsrv VERSION 1.0.0", "project(lampsrv VERSION 1.0.1"),
            APP + "/config.yaml": ('version: "1.0.0"', 'version: "1.0.1"'),
            "dist/changelog": ("lampsrv (1.0.0)", "lampsrv (1.0.1)"),
            APP + "/CHANGELOG.md": ("## 1.0.0", "## 1.0.1"),
        }
        for place, (old, new) in places.items():
            with self.subTest(place):
                tree = self.tree()
                with open(tree.path(place)) as f:
                    text = f.read()
                self.assertIn(old, text)
                tree.write(place, text.replace(old, new, 1))
                found = repo.versions(tree.root, tree.path(APP))
                problem = repo.version_problem(found)
                self.assertIsNotNone(problem)
                for other in places:
                    self.assertIn("%s %s" % (other, "1.0.1" if other == place else "1.0.0"),
                                  problem)
        # The image's tag is the fifth place where one is pushed.
        tree = self.tree()
        problem = repo.version_problem(repo.versions(tree.root, tree.path(APP), "1.0.2"))
        self.assertIn("the image tag 1.0.2", problem)
        self.assertIn("CMakeLists.txt 1.0.0", problem)

    def test_the_apps_changelog_is_made_from_the_debian_one(self):
        made = subprocess.run(["sh", os.path.join(ROOT, "scripts", "ha-app.sh"), "--changelog"],
                              check=True, stdout=subprocess.PIPE).stdout.decode()
        with open(os.path.join(ROOT, APP, "CHANGELOG.md")) as f:
            self.assertEqual(f.read(), made, "run sh scripts/ha-app.sh --changelog "
                             "> %s/CHANGELOG.md" % APP)


class ReleaseTest(unittest.TestCase):
    """scripts/ha-app-image.sh --release TAG in a clone, with a podman on
    PATH that only notes its arguments."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lampsrv-release-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.clone = os.path.join(self.dir, "lampsrv")
        subprocess.run(["git", "clone", "-q", ROOT, self.clone], check=True)
        # The clone is HEAD: the work tree's changes to the app come along.
        tree = repo.export_tree(ROOT, tempfile.mkdtemp(dir=self.dir))
        for part in ("ha-app", "scripts", "CMakeLists.txt", "dist"):
            subprocess.run(["cp", "-R", os.path.join(tree, part), self.clone], check=True)
        git = ["git", "-C", self.clone, "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-qm", "now", "--allow-empty"], check=True)
        self.calls = os.path.join(self.dir, "podman-calls")
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "podman"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >>%s\n'
                    'case "$*" in *"image inspect"*) echo 1000000 ;; esac\n' % self.calls)
        os.chmod(os.path.join(bin_dir, "podman"), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"],
                        LAMPSRV_APP_WORK=os.path.join(self.dir, "work"))
        self.env.pop("PODMAN", None)

    def release(self, tag):
        done = subprocess.run(["sh", "scripts/ha-app-image.sh", "--release", tag,
                               "127.0.0.1:5000"], cwd=self.clone, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        calls = ""
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read()
        return done.returncode, done.stdout.decode(), done.stderr.decode(), calls

    def test_refused_in_one_line_before_anything_is_built_or_pushed(self):
        def dirty():
            with open(os.path.join(self.clone, "README.md"), "a") as f:
                f.write("\nchanged\n")

        def untracked():
            open(os.path.join(self.clone, "notes.txt"), "w").close()

        def other_version():
            path = os.path.join(self.clone, APP, "config.yaml")
            with open(path) as f:
                text = f.read().replace('version: "1.0.0"', 'version: "1.0.1"')
            with open(path, "w") as f:
                f.write(text)
            subprocess.run(["git", "-C", self.clone, "-c", "user.name=t", "-c",
                            "user.email=t@t", "commit", "-qam", "v"], check=True)

        def another_owners():
            # As root, git refuses a checkout whose top folder is another
            # user's: `git status` then lists nothing.
            os.chown(self.clone, 54321, 54321)
            return lambda: os.chown(self.clone, 0, 0)

        def no_checkout():
            os.rename(os.path.join(self.clone, ".git"), os.path.join(self.dir, "git-away"))
            return lambda: os.rename(os.path.join(self.dir, "git-away"),
                                     os.path.join(self.clone, ".git"))
        cases = [
            ("a changed file", dirty, "v1.0.0",
             "ha-app-image: refusing a release from a work tree with 1 uncommitted"),
            ("an untracked file", untracked, "v1.0.0",
             "ha-app-image: refusing a release from a work tree with 1 uncommitted"),
            ("a tag of another version", None, "v1.0.1",
             "ha-app-image: refusing the tag v1.0.1: the version is 1.0.0"),
            ("a tag without its v", None, "1.0.0",
             "ha-app-image: refusing the tag 1.0.0: the version is 1.0.0, so the tag must be v1.0.0"),
            ("versions that differ", other_version, "v1.0.0",
             "ha-app-image: the versions differ: CMakeLists.txt '1.0.0', "
             "ha-app/lampsrv/config.yaml '1.0.1', dist/changelog '1.0.0', "
             "ha-app/lampsrv/CHANGELOG.md '1.0.0'"),
            ("a folder that is no git checkout", no_checkout, "v1.0.0",
             "ha-app-image: refusing a release: git cannot read the work tree: "
             "fatal: not a git repository"),
        ]
        if os.geteuid() == 0:
            cases.append(("another owner's checkout, as root", another_owners, "v1.0.0",
                          "ha-app-image: refusing a release: git cannot read the work "
                          "tree: fatal: detected dubious ownership in repository at"))
        head = subprocess.run(["git", "-C", self.clone, "rev-parse", "HEAD"], check=True,
                              stdout=subprocess.PIPE).stdout.decode().strip()
        for name, spoil, tag, line in cases:
            with self.subTest(name):
                subprocess.run(["git", "-C", self.clone, "reset", "-q", "--hard", head],
                               check=True)
                subprocess.run(["git", "-C", self.clone, "clean", "-qfd"], check=True)
                undo = spoil() if spoil else None
                try:
                    status, out, err, calls = self.release(tag)
                finally:
                    if undo:
                        undo()
                self.assertEqual(status, 1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(line), err)
                self.assertEqual(out, "")
                self.assertEqual(calls, "")  # podman never ran: nothing pushed

    def test_the_tag_of_the_version_on_a_clean_tree_builds_and_pushes_both(self):
        status, out, err, calls = self.release("v1.0.0")
        self.assertEqual(status, 0, err)
        target = "127.0.0.1:5000/lampsrv/lampsrv:1.0.0"
        for arch, platform in (("amd64", "linux/amd64"), ("aarch64", "linux/arm64")):
            self.assertIn("build --platform %s --format docker" % platform, calls)
            self.assertIn("BUILD_ARCH=%s" % arch, calls)
            self.assertIn("manifest add %s containers-storage:localhost/lampsrv-app-build:%s"
                          % (target, arch), calls)
        self.assertIn("BUILD_VERSION=1.0.0", calls)
        self.assertRegex(calls, r"manifest push --all --format v2s2 --digestfile \S+ %s docker://%s"
                         % (target, target))
        self.assertIn("ha-app-image: pushed " + target, out)


@unittest.skipUnless(needed_in_ci(shutil.which("apparmor_parser") is not None,
                                  "apparmor_parser (apparmor)"), "no apparmor_parser")
class AppArmorTest(unittest.TestCase):
    def test_the_profile_parses_and_a_broken_one_does_not(self):
        profile = os.path.join(ROOT, APP, "apparmor.txt")
        status, messages = repo.parse_apparmor(profile)
        self.assertEqual(status, 0, messages)
        with open(profile) as f:
            text = f.read()
        for needed in ("profile lampsrv ", "/usr/bin/lampsrv cx", "/usr/bin/lampsrv-hub cx",
                       "/dev/tty* rw", "/data/hub/** rwk", "/config/** r", "network inet stream"):
            self.assertIn(needed, text)
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as broken:
            broken.write(text.replace("/dev/tty* rw,", "/dev/tty* rw"))
            broken.flush()
            status, messages = repo.parse_apparmor(broken.name)
        self.assertNotEqual(status, 0)
        self.assertIn("AppArmor parser error", messages)

    def test_the_renamed_profile_lets_the_app_signal_its_own(self):
        # The Supervisor renames the top profile to the app's slug before
        # it loads the file; every rule that names one of the app's
        # profiles must still name it.
        with open(os.path.join(ROOT, APP, "apparmor.txt")) as f:
            text = f.read()
        base_path = "/etc/apparmor.d/abstractions/base"
        self.assertIn("#include <abstractions/base>", text)
        with open(base_path) as f:
            base = f.read()
        for slug in (repo.repository_slug(ROOT, "lampsrv"), "local_lampsrv"):
            with self.subTest(slug):
                renamed = repo.renamed_profile(text, slug)
                self.assertEqual(renamed.count("profile %s " % slug), 1)
                own = repo.signal_rules(renamed)
                names = set(own)
                self.assertEqual(names, {slug, slug + "//server", slug + "//hub"})
                for profile, rules in own.items():
                    for _, _, peer in rules:
                        if peer != "unconfined":
                            self.assertTrue(any(repo.aare(peer).match(n) for n in names),
                                            "%s: peer=%s names none of %s" % (profile, peer,
                                                                            sorted(names)))
                rules = repo.signal_rules(renamed, base)
                server, hub = slug + "//server", slug + "//hub"
                # (sender, receiver, signal, allowed): the Supervisor's stop
                # through the init to the start script, the start script's
                # kill -0 and SIGTERM to lampsrv and the hub, lampsrv's own
                # SIGTERM raised again; and what the app never sends.
                for sender, receiver, signal, allowed in [
                        ("unconfined", slug, "term", True),
                        (slug, slug, "term", True),
                        (slug, server, "exists", True), (slug, server, "term", True),
                        (slug, hub, "exists", True), (slug, hub, "term", True),
                        (server, server, "term", True),
                        (slug, hub, "kill", False), (hub, server, "term", False),
                        (server, slug, "term", False)]:
                    self.assertEqual(repo.may_signal(rules, sender, receiver, signal), allowed,
                                     (sender, receiver, signal))
                with tempfile.NamedTemporaryFile("w", suffix=".txt") as loaded:
                    loaded.write(renamed)
                    loaded.flush()
                    status, messages = repo.parse_apparmor(loaded.name)
                self.assertEqual(status, 0, messages)


PAGE = """<!doctype html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<style>
:root { color-scheme: light dark; --card: #fff; --text: #141414; --muted: #5f6368;
        --line: #d0d0d0; --back: #f2f2f2; }
@media (prefers-color-scheme: dark) {
  :root { --card: #1c1c1c; --text: #e1e1e1; --muted: #9b9b9b; --line: #3a3a3a; --back: #111; } }
body { margin: 0; padding: 12px; background: var(--back); color: var(--text);
       font: 15px/1.45 sans-serif; }
.card { background: var(--card); border-radius: 12px; padding: 14px; margin-bottom: 12px; }
.head { display: flex; gap: 12px; align-items: center; }
.head img { width: 64px; height: 64px; }
.logo { max-width: 100%%; }
.field { border-bottom: 1px solid var(--line); padding: 10px 0; }
.field label { font-weight: 600; display: block; }
.field .description { color: var(--muted); font-size: 13px; }
.field input, .field select { width: 100%%; box-sizing: border-box; margin-top: 6px;
       padding: 8px; font: inherit; }
code { font-size: 13px; }
</style></head><body>%s</body></html>
"""


def field(key, kind, translation, default):
    name = html.escape(translation["name"])
    text = html.escape(translation["description"])
    if isinstance(kind, list):
        control = '<input type="text" placeholder="B2, C4" value="%s">' % html.escape(
            ", ".join(default or []))
    elif kind.startswith("device"):
        control = "<select><option>/dev/serial/by-id/usb-FTDI_adapter-if00-port0</option></select>"
    elif kind.startswith("int"):
        low, high = kind[4:-1].split(",")
        control = '<input type="number" min="%s" max="%s" value="%s">' % (low, high, default)
    elif kind.startswith("password"):
        control = '<input type="password">'
    else:
        control = '<input type="text" value="%s">' % html.escape(str(default or ""))
    return ('<div class="field" data-key="%s"><label>%s</label>%s'
            '<div class="description">%s</div></div>' % (key, name, control, text))


@unittest.skipUnless(needed_in_ci(BROWSER_THERE, "chromium, chromium-driver and "
                                  "python3-selenium"), "no browser")
class StorePagesTest(unittest.TestCase):
    """The store's card (README.md, icon, logo), the Documentation tab
    (DOCS.md) and the Configuration tab's form (translations/en.yaml),
    rendered at a phone's width as a user reads them."""

    def test_the_card_the_docs_and_the_form_light_and_dark(self):
        import markdown
        from selenium.webdriver.common.by import By
        folder = os.path.join(ROOT, APP)
        config = repo.load(os.path.join(folder, "config.yaml"))
        translation = repo.load(os.path.join(folder, "translations", "en.yaml"))

        def md(name):
            with open(os.path.join(folder, name)) as f:
                return markdown.markdown(f.read())
        form = "".join(field(k, kind, translation["configuration"][k],
                             config["options"].get(k))
                       for k, kind in config["schema"].items())
        ports = "".join("<div class='field'><label>%s</label><div class='description'>%s"
                        "</div></div>" % (html.escape(p), html.escape(translation["network"][p]))
                        for p in config["ports"])
        body = ('<div class="card"><div class="head"><img src="icon.png" alt="">'
                '<div><b>%s</b><br><span class="description">%s</span></div></div>'
                '<img class="logo" src="logo.png" alt="">%s</div>'
                '<div class="card"><h3>Configuration</h3>%s<h3>Network</h3>%s</div>'
                '<div class="card">%s</div>' % (
                    html.escape(config["name"]), html.escape(config["description"]),
                    md("README.md"), form, ports, md("DOCS.md")))
        pages = os.path.join(ARGS.work, "store")
        os.makedirs(pages, exist_ok=True)
        for image in ("icon.png", "logo.png"):
            shutil.copy(os.path.join(folder, image), pages)
        with open(os.path.join(pages, "index.html"), "w") as f:
            f.write(PAGE % body)

        browser = PhoneBrowser(width=390, height=844)
        self.addCleanup(browser.quit)
        driver = browser.driver
        for scheme in ("light", "dark"):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            driver.get("file://" + os.path.join(pages, "index.html"))
            labels = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".field label")]
            self.assertEqual(labels[0], "Serial port")
            self.assertEqual(len(labels), len(config["schema"]) + len(config["ports"]))
            # Nothing wider than the phone: no sideways scrolling.
            self.assertLessEqual(driver.execute_script(
                "return document.documentElement.scrollWidth"), 390)
            background = driver.execute_script(
                "return getComputedStyle(document.body).backgroundColor")
            self.assertEqual(background == "rgb(17, 17, 17)", scheme == "dark", background)
            # The whole page in one picture: a phone's width, the page's height.
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 390, "height": height, "deviceScaleFactor": 1, "mobile": True})
            shot = os.path.join(ARGS.work, "store-%s.png" % scheme)
            driver.save_screenshot(shot)
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
            # And the form as the phone shows it, from its first field.
            driver.execute_script("arguments[0].scrollIntoView()", driver.find_element(
                By.CSS_SELECTOR, ".field"))
            form_shot = os.path.join(ARGS.work, "store-form-%s.png" % scheme)
            driver.save_screenshot(form_shot)
            print("the store's pages, %s: %s and %s" % (scheme, shot, form_shot))


if __name__ == "__main__":
    unittest.main(verbosity=2)
