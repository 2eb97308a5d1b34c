"""This repository read as Home Assistant's Supervisor reads an app
repository, with the rules of Home Assistant's developer documentation
(app repositories, app configuration, presentation, the 2026 builder
migration), written here with voluptuous:

- repository.yaml at the root: `name` (required), `url`, `maintainer`;
- the apps: every file `config.json`, `config.yaml` or `config.yml` (a name
  `config.*` with one of those endings) anywhere in the tree, outside
  folders whose name starts with a dot or is `rootfs`;
- each app's config.yaml: the keys and their types, the option schema's
  formats, the service format, the arch list, the map types that every
  current Supervisor reads, no key at its default value and no watchdog
  (as the release's app linter has it);
  and its translations/en.yaml: a name and a description for every option,
  a line for every network port;
- the version: CMakeLists.txt's, config.yaml's, the top of dist/changelog
  and of the app's CHANGELOG.md (and the image tag, where one is given).

Each broken rule is one text, "FILE: KEY: RULE"."""

import hashlib
import os
import re
import subprocess

import voluptuous as vol
import yaml

CONFIG_NAMES = (".json", ".yaml", ".yml")
ARCHES = {"aarch64", "amd64"}
# The map types that every current Supervisor reads. Supervisor 2026.07.1
# renamed three (addon_config to app_config, all_addon_configs to
# all_app_configs, addons to local_apps) and reads both names; 2026.07.0 and
# the release's linter know only the old ones. config is homeassistant_config.
MAP_TYPES = {"homeassistant_config", "addon_config", "all_addon_configs",
             "addons", "ssl", "backup", "share", "media", "data"}
NEW_MAP_TYPES = {"app_config": "addon_config",
                 "all_app_configs": "all_addon_configs",
                 "local_apps": "addons"}
# Keys whose value here is the Supervisor's default: the release's linter
# refuses them ("should be removed, it uses a default value").
DEFAULTS = {"apparmor": True, "backup": "hot", "boot": "auto",
            "host_network": False, "ingress": False, "ingress_port": 8099,
            "ingress_stream": False, "init": True, "panel_admin": True,
            "panel_icon": "mdi:puzzle", "stage": "stable",
            "startup": "application", "timeout": 10, "tmpfs": False,
            "uart": False, "udev": False, "usb": False}
SERVICES = {"mqtt", "mysql"}


def find_apps(root):
    """Every app configuration the Supervisor would find, as paths relative
    to `root`, sorted."""
    found = []
    for folder, folders, files in os.walk(root):
        folders[:] = [f for f in folders if not f.startswith(".") and f != "rootfs"]
        for name in files:
            stem, dot, ending = name.partition(".")
            if stem == "config" and dot and os.path.splitext(name)[1] in CONFIG_NAMES:
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


# ---- the rules, each a validator whose message is the rule itself

def rule(predicate, text):
    def check(value):
        if not predicate(value):
            raise vol.Invalid(text)
        return value
    return check


def is_str(value):
    return isinstance(value, str)


def is_bool(value):
    return isinstance(value, bool)


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


STRING = rule(is_str, "must be a string")
BOOL = rule(is_bool, "must be true or false")
INT = rule(is_int, "must be an integer")
URL = rule(lambda v: is_str(v) and re.match(r"^https?://[^\s/]+(/\S*)?$", v),
           "must be an http:// or https:// address")
SLUG = rule(lambda v: is_str(v) and re.fullmatch(r"[-_.A-Za-z0-9]+", v),
            "must be URI friendly: letters, digits, '-', '_' and '.'")
PORT_KEY = re.compile(r"^\d{1,5}/(tcp|udp)$")
ELEMENT = re.compile(
    r"^(?:str(?:\((?P<s_min>\d+)?,(?P<s_max>\d+)?\))?"
    r"|bool"
    r"|int(?:\((?P<i_min>-?\d+)?,(?P<i_max>-?\d+)?\))?"
    r"|float(?:\((?P<f_min>-?[\d.]+)?,(?P<f_max>-?[\d.]+)?\))?"
    r"|email|url|password|port"
    r"|match\((?P<match>.*)\)"
    r"|list\((?P<list>[^|)]+(?:\|[^|)]+)*)\)"
    r"|device(?:\((?P<device>subsystem=[a-z0-9_]+)\))?"
    r")(?P<optional>\?)?$")


def one_of(values, what):
    return rule(lambda v: v in values, "must be one of %s" % ", ".join(sorted(values))
                + (" (%s)" % what if what else ""))


def arch_list(value):
    if not isinstance(value, list) or not value:
        raise vol.Invalid("must be a list of architectures: aarch64, amd64")
    for arch in value:
        if arch not in ARCHES:
            raise vol.Invalid("%r is not a supported architecture: aarch64, amd64" % arch)
    if len(set(value)) != len(value):
        raise vol.Invalid("names an architecture twice")
    return value


def services(value):
    if not isinstance(value, list):
        raise vol.Invalid("must be a list of SERVICE:FUNCTION")
    for entry in value:
        match = is_str(entry) and re.fullmatch(r"([a-z]+):(provide|want|need)", entry)
        if not match:
            raise vol.Invalid("%r is not SERVICE:FUNCTION with FUNCTION provide, "
                              "want or need" % (entry,))
        if match.group(1) not in SERVICES:
            raise vol.Invalid("%r names no service the Supervisor knows (%s)"
                              % (entry, ", ".join(sorted(SERVICES))))
    return value


def map_entry(value):
    if not isinstance(value, dict):
        raise vol.Invalid("an entry must be {type: TYPE, read_only: BOOL, path: PATH}")
    kind = value.get("type")
    if kind in NEW_MAP_TYPES:
        raise vol.Invalid("the type %r is not read by Supervisor 2026.07.0 nor the "
                          "release's linter: use %r" % (kind, NEW_MAP_TYPES[kind]))
    if kind == "config":
        raise vol.Invalid("the type 'config' is now 'homeassistant_config'")
    if kind not in MAP_TYPES:
        raise vol.Invalid("the type %r is not one of %s" % (kind, ", ".join(sorted(MAP_TYPES))))
    vol.Schema({vol.Required("type"): STRING, vol.Optional("read_only"): BOOL,
                vol.Optional("path"): rule(lambda v: is_str(v) and v not in ("", "/"),
                                           "must be a path other than / ")})(value)
    return value


def ports(value):
    if not isinstance(value, dict):
        raise vol.Invalid("must map PORT/tcp or PORT/udp to a host port or null")
    for key, host in value.items():
        if not is_str(key) or not PORT_KEY.match(key):
            raise vol.Invalid("%r is not PORT/tcp or PORT/udp" % (key,))
        if host is not None and not (is_int(host) and 1 <= host <= 65535):
            raise vol.Invalid("%s: the host port must be 1 to 65535 or null" % key)
    return value


def image(value):
    if not is_str(value):
        raise vol.Invalid("must be a string")
    if "{arch}" in value:
        raise vol.Invalid("must be the generic multi-arch name (no {arch}): one "
                          "manifest list serves every architecture")
    if "/" not in value or "." not in value.split("/")[0]:
        raise vol.Invalid("must name the registry host, such as ghcr.io/OWNER/NAME")
    if ":" in value.split("/")[-1] or "@" in value:
        raise vol.Invalid("must have no tag: the version is the tag")
    return value


def element(value):
    """One option's type in `schema`."""
    match = is_str(value) and ELEMENT.match(value)
    if not match:
        raise vol.Invalid("%r is not a documented type (str, bool, int, float, email, "
                          "url, password, port, match(REGEX), list(A|B), device, "
                          "with their ranges and an optional ?)" % (value,))
    if match.group("match") is not None:
        try:
            re.compile(match.group("match"))
        except re.error as error:
            raise vol.Invalid("%r: the regular expression does not compile (%s)"
                              % (value, error))
    return value


def schema_value(value, depth=0):
    if isinstance(value, list):
        if len(value) != 1:
            raise vol.Invalid("a list holds exactly one element type")
        return [schema_value(value[0], depth + 1)]
    if isinstance(value, dict):
        if depth >= 2:
            raise vol.Invalid("nested lists and dictionaries go two deep at most")
        return {k: schema_value(v, depth + 1) for k, v in value.items()}
    return element(value)


def option_schema(value):
    if value is False:
        return value
    if not isinstance(value, dict):
        raise vol.Invalid("must map each option to its type, or be false")
    for key, item in value.items():
        try:
            schema_value(item)
        except vol.Invalid as error:
            raise vol.Invalid(error.msg, path=[key])
    return value


CONFIG = vol.Schema({
    vol.Required("name"): STRING,
    vol.Required("version"): rule(lambda v: is_str(v) and v != "",
                                  "must be a string (quote it: \"1.0.0\")"),
    vol.Required("slug"): SLUG,
    vol.Required("description"): STRING,
    vol.Required("arch"): arch_list,
    vol.Optional("url"): URL,
    vol.Optional("image"): image,
    vol.Optional("stage"): one_of({"stable", "experimental", "deprecated"}, ""),
    vol.Optional("startup"): one_of({"initialize", "system", "services",
                                     "application", "once"}, ""),
    vol.Optional("boot"): one_of({"auto", "manual", "manual_only"}, ""),
    vol.Optional("init"): BOOL,
    vol.Optional("uart"): BOOL,
    vol.Optional("usb"): BOOL,
    vol.Optional("udev"): BOOL,
    vol.Optional("host_network"): BOOL,
    vol.Optional("apparmor"): rule(lambda v: is_bool(v) or is_str(v),
                                   "must be true, false or a profile name"),
    vol.Optional("services"): services,
    vol.Optional("ingress"): BOOL,
    vol.Optional("ingress_port"): rule(lambda v: is_int(v) and 0 <= v <= 65535,
                                       "must be a port number (0 to 65535)"),
    vol.Optional("ingress_entry"): STRING,
    vol.Optional("ingress_stream"): BOOL,
    vol.Optional("panel_icon"): rule(lambda v: is_str(v) and re.fullmatch(r"mdi:[a-z0-9-]+", v),
                                     "must be an MDI icon, mdi:NAME"),
    vol.Optional("panel_title"): STRING,
    vol.Optional("panel_admin"): BOOL,
    vol.Optional("webui"): STRING,
    vol.Optional("watchdog"): rule(lambda v: False, "obsolete: the image's Docker "
                                   "HEALTHCHECK tells the Supervisor the app's health"),
    vol.Optional("map"): [map_entry],
    vol.Optional("backup"): one_of({"hot", "cold"}, ""),
    vol.Optional("backup_exclude"): rule(lambda v: isinstance(v, list) and all(map(is_str, v)),
                                         "must be a list of paths or globs"),
    vol.Optional("ports"): ports,
    vol.Optional("ports_description"): rule(lambda v: isinstance(v, dict),
                                            "must map PORT/tcp to its text"),
    vol.Optional("options"): rule(lambda v: isinstance(v, dict), "must be a dictionary"),
    vol.Optional("schema"): option_schema,
    vol.Optional("homeassistant"): STRING,
    vol.Optional("timeout"): rule(lambda v: is_int(v) and 10 <= v <= 300,
                                  "must be 10 to 300 seconds"),
    vol.Optional("tmpfs"): BOOL,
    vol.Optional("devices"): [STRING],
    vol.Optional("environment"): rule(lambda v: isinstance(v, dict), "must be a dictionary"),
}, extra=vol.PREVENT_EXTRA)

TRANSLATION = vol.Schema({
    vol.Optional("configuration"): {str: vol.Schema({
        vol.Required("name"): STRING,
        vol.Required("description"): STRING,
        vol.Optional("fields"): dict,
    })},
    vol.Optional("network"): {str: STRING},
})


def dotted(path):
    return ".".join(str(part) for part in path)


def problems_of(schema, data, where):
    try:
        schema(data)
    except vol.MultipleInvalid as errors:
        return ["%s: %s: %s" % (where, dotted(e.path) or "(top)",
                                "not a documented key" if e.msg == "extra keys not allowed"
                                else "required, missing" if e.msg == "required key not provided"
                                else e.msg)
                for e in errors.errors]
    return []


def default_problem(kind, value):
    """Why the default `value` does not fit the option type `kind` (None
    when it does; a null default makes the option required)."""
    if value is None:
        return None
    if isinstance(kind, list):
        if not isinstance(value, list):
            return "the default must be a list"
        for item in value:
            problem = default_problem(kind[0], item)
            if problem:
                return problem
        return None
    if isinstance(kind, dict):
        return None if isinstance(value, dict) else "the default must be a dictionary"
    match = ELEMENT.match(kind)
    base = kind.split("(")[0].rstrip("?")
    if base == "int":
        if not is_int(value):
            return "the default %r is not an integer" % (value,)
        low, high = match.group("i_min"), match.group("i_max")
        if (low and value < int(low)) or (high and value > int(high)):
            return "the default %r is outside %s" % (value, kind)
    elif base == "bool" and not is_bool(value):
        return "the default %r is not true or false" % (value,)
    elif base in ("str", "password", "email", "url", "device") and not is_str(value):
        return "the default %r is not text" % (value,)
    elif base == "match" and not (is_str(value) and re.search(match.group("match"), value)):
        return "the default %r does not match %s" % (value, kind)
    elif base == "list" and value not in match.group("list").split("|"):
        return "the default %r is not one of %s" % (value, kind)
    return None


def check_config(config, where="config.yaml"):
    """The broken rules of one app's configuration."""
    if not isinstance(config, dict):
        return ["%s: (top): must be a dictionary" % where]
    problems = problems_of(CONFIG, config, where)
    for key, default in DEFAULTS.items():
        value = config.get(key)
        if type(value) is type(default) and value == default:
            problems.append("%s: %s: %r is the default: leave the key out" % (where, key, value))
    options, schema = config.get("options") or {}, config.get("schema") or {}
    if isinstance(options, dict) and isinstance(schema, dict):
        for key, value in options.items():
            if key not in schema:
                problems.append("%s: options.%s: every option has a type in schema" % (where, key))
                continue
            kind = schema[key]
            if is_str(kind) and kind.endswith("?"):
                problems.append("%s: options.%s: an optional (?) option has no default "
                                "(a default makes it required)" % (where, key))
            elif not problems_of(vol.Schema(schema_value), kind, where):
                problem = default_problem(kind, value)
                if problem:
                    problems.append("%s: options.%s: %s" % (where, key, problem))
    return problems


def check_translation(translation, config, where="translations/en.yaml"):
    problems = problems_of(TRANSLATION, translation, where)
    if problems or not isinstance(translation, dict):
        return problems or ["%s: (top): must be a dictionary" % where]
    named = translation.get("configuration") or {}
    schema = config.get("schema") or {}
    for key in schema:
        if key not in named:
            problems.append("%s: configuration.%s: every option has a name and a "
                            "description" % (where, key))
    for key in named:
        if key not in schema:
            problems.append("%s: configuration.%s: names no option of the schema"
                            % (where, key))
    network = translation.get("network") or {}
    for port in config.get("ports") or {}:
        if port not in network:
            problems.append("%s: network.%s: every port has a line" % (where, port))
    for port in network:
        if port not in (config.get("ports") or {}):
            problems.append("%s: network.%s: names no port of config.yaml" % (where, port))
    return problems


def check_repository(root):
    """The broken rules of the repository: repository.yaml, exactly one app,
    its config.yaml and translations. Returns (problems, app folder)."""
    problems = []
    try:
        problems += problems_of(vol.Schema({
            vol.Required("name"): STRING, vol.Optional("url"): URL,
            vol.Optional("maintainer"): STRING}, extra=vol.PREVENT_EXTRA),
            load(os.path.join(root, "repository.yaml")), "repository.yaml")
    except FileNotFoundError:
        problems.append("repository.yaml: (top): required at the root")
    apps = find_apps(root)
    if len(apps) != 1:
        return problems + ["(tree): config.yaml: exactly one app, found %s" % apps], None
    folder = os.path.dirname(apps[0])
    config = load(os.path.join(root, apps[0]))
    problems += check_config(config, apps[0])
    translations = os.path.join(folder, "translations", "en.yaml")
    problems += check_translation(load(os.path.join(root, translations)), config,
                                  translations)
    for needed in ("DOCS.md", "README.md", "CHANGELOG.md", "icon.png", "logo.png",
                   "apparmor.txt", "Dockerfile", "run.sh"):
        if not os.path.exists(os.path.join(root, folder, needed)):
            problems.append("%s: (folder): the app needs %s" % (folder, needed))
    return problems, os.path.join(root, folder)


def versions(root, app_folder, image_tag=None):
    """The version in each place it is written."""
    def first(path, pattern):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            match = re.search(pattern, f.read(), re.M)
        return match.group(1) if match else None
    folder = os.path.relpath(app_folder, root)
    found = {
        "CMakeLists.txt": first("CMakeLists.txt", r"^project\(lampsrv VERSION ([^\s)]+)"),
        folder + "/config.yaml": str(load(os.path.join(app_folder, "config.yaml")).get("version")),
        "dist/changelog": first("dist/changelog", r"\Alampsrv \(([^)]+)\)"),
        folder + "/CHANGELOG.md": first(folder + "/CHANGELOG.md", r"^## (\S+)"),
    }
    if image_tag is not None:
        found["the image tag"] = image_tag
    return found


def version_problem(found):
    """None when every place has the same version, else one text with all."""
    if len(set(found.values())) == 1 and None not in found.values():
        return None
    return "the versions differ: " + ", ".join("%s %s" % item for item in found.items())


# The features of a kernel with AppArmor, which Debian's apparmor ships: with
# them the parser compiles the signal rules too (without, it drops them).
APPARMOR_FEATURES = "/usr/share/apparmor-features/features"


def parse_apparmor(path):
    """apparmor_parser's verdict on the profile, without loading it into a
    kernel: (exit status, its messages)."""
    features = ["-M", APPARMOR_FEATURES] if os.path.exists(APPARMOR_FEATURES) else []
    done = subprocess.run(["apparmor_parser", "--skip-kernel-load", "--skip-cache",
                           "--skip-read-cache"] + features + [path], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    return done.returncode, done.stdout.decode(errors="replace")


def export_tree(root, into):
    """The repository as a clone of it holds it (HEAD with the changes to
    tracked files, as scripts/ha-app.sh packs the source), in `into`."""
    tree = subprocess.run(["git", "-C", root, "stash", "create"], check=True,
                          stdout=subprocess.PIPE).stdout.decode().strip() or "HEAD"
    archive = subprocess.Popen(["git", "-C", root, "archive", tree],
                               stdout=subprocess.PIPE)
    with archive.stdout:
        subprocess.run(["tar", "-x", "-C", into], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise RuntimeError("git archive failed")
    return into


# ---- the AppArmor profile as the Supervisor loads it

TOP_PROFILE = re.compile(r"^profile ([^ ]+).*$")


def renamed_profile(text, slug):
    """apparmor.txt as the Supervisor loads it: the line of the top profile
    (`profile NAME` at the start of a line) names the app's slug instead;
    nothing else in the file changes."""
    lines = []
    for line in text.splitlines(keepends=True):
        match = TOP_PROFILE.match(line)
        lines.append(line.replace(match.group(1), slug, 1) if match else line)
    return "".join(lines)


SIGNAL_RULE = re.compile(r"^(?:audit\s+)?signal\b\s*(?:\((?P<access>[^)]*)\))?\s*"
                         r"(?:set=(?:\((?P<set>[^)]*)\)|(?P<one>\S+?)))?\s*"
                         r"(?:peer=(?P<peer>\S+?))?\s*,\s*(?:#.*)?$")
PROFILE_LINE = re.compile(r"^\s*profile\s+(\S+).*\{\s*$")


def aare(pattern):
    """An AppArmor pattern (*, **, ?, {a,b}, [..]) as a regular expression."""
    out, i = "", 0
    while i < len(pattern):
        c = pattern[i]
        if pattern.startswith("**", i):
            out, i = out + ".*", i + 2
            continue
        if c == "*":
            out += "[^/]*"
        elif c == "?":
            out += "[^/]"
        elif c == "{":
            out += "("
        elif c == "}":
            out += ")"
        elif c == "," and "{" in pattern[:i]:
            out += "|"
        elif c == "[":
            end = pattern.index("]", i)
            out, i = out + pattern[i:end + 1], end + 1
            continue
        else:
            out += re.escape(c)
        i += 1
    return re.compile(out + r"\Z")


def signal_rules(text, base=""):
    """The signal rules of each profile in `text`, by its full name
    (parent//child): (accesses, signals or None for all, peer pattern),
    with @{profile_name} as the profile's own name. `base` is the text of
    abstractions/base, whose rules a profile that includes it gets."""
    rules, stack = {}, []
    for raw in text.splitlines():
        line = raw.strip()
        profile = PROFILE_LINE.match(raw)
        if profile:
            stack.append(stack[-1] + "//" + profile.group(1) if stack else profile.group(1))
            rules[stack[-1]] = []
        elif line == "}" and stack:
            stack.pop()
        elif stack and line.startswith("#include") and "abstractions/base" in line:
            rules[stack[-1]] += signal_rules_of(base, stack[-1])
        elif stack:
            rules[stack[-1]] += signal_rules_of(line, stack[-1])
    return rules


def signal_rules_of(text, name):
    found = []
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith(("signal", "audit signal")):
            continue
        match = SIGNAL_RULE.match(line)
        if not match:
            raise ValueError("a signal rule this reader does not know: " + line)
        access = set(re.split(r"[\s,]+", (match.group("access") or "send, receive").strip()))
        access = {{"r": "receive", "read": "receive", "w": "send",
                   "write": "send"}.get(a, a) for a in access}
        if "rw" in access:
            access |= {"send", "receive"}
        names = match.group("set") or match.group("one")
        signals = None if names is None else {n.strip('"') for n in re.split(r"[\s,]+", names.strip())}
        peer = (match.group("peer") or "**").replace("@{profile_name}", name)
        found.append((access, signals, peer))
    return found


def repository_slug(root, app_slug):
    """The slug the Supervisor gives an app of the repository at `root`:
    the first 8 hex digits of the SHA-1 of its url in lower case, then _
    and the app's own slug."""
    url = load(os.path.join(root, "repository.yaml"))["url"]
    return hashlib.sha1(url.lower().encode()).hexdigest()[:8] + "_" + app_slug


def may_signal(rules, sender, receiver, signal):
    """Whether the profile `sender` may send `signal` (AppArmor's name:
    term, exists, ...) to `receiver` and `receiver` may take it;
    "unconfined" is the runtime outside any profile."""
    def allows(profile, access, peer):
        if profile == "unconfined":
            return True
        return any(access in a and (s is None or signal in s) and aare(p).match(peer)
                   for a, s, p in rules.get(profile, []))
    return allows(sender, "send", receiver) and allows(receiver, "receive", sender)
