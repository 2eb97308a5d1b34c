#include "hub_options.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <variant>

#include "base/host_port.h"
#include "base/net_address.h"
#include "base/version.h"
#include "core/unit_code.h"

namespace {

// A bad option or value: its one line for standard error.
struct OptionError {
  std::string line;
};

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) parts.push_back(part);
  return parts;
}

std::string Trimmed(const std::string& text) {
  std::string::size_type first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  std::string::size_type last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void ReplaceAll(std::string& text, const std::string& from,
                const std::string& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The hub binds its listeners without the resolver: numeric addresses only.
bool IsListenAddress(const std::string& text) {
  std::string host;
  int port = 0;
  return SplitHostPort(text, &host, &port) && IsNumericAddress(host);
}

// ---------------------------------------------------------------------------
// The checks of the options' values.

// What the check of a text sees once the file and the command line are
// read: the option ("--lampsrv"), where the value came from ("--token" or
// "--config hub.toml: token"; empty for the default), the value, and all
// the settings, as a few rules tie two options together. A check throws
// an OptionError, and may complete the settings.
struct TextValue {
  std::string option;
  const std::string& source;
  std::string& value;
  HubOptions& options;
};
using TextCheck = void (*)(const TextValue&);

// A list's check gets its items as given and keeps them in the options;
// `where` starts its error.
using ListCheck = void (*)(const std::string& where,
                           const std::vector<std::string>& items,
                           HubOptions& options);

void AnyText(const TextValue&) {}

void LampsrvAddress(const TextValue& it) {
  HubSettings& hub = it.options.hub;
  if (!SplitHostPort(it.value, &hub.lampsrv_host, &hub.lampsrv_port)) {
    throw OptionError{it.option + ": " + Quoted(it.value) +
                      " is not HOST:PORT, such as 192.168.1.10:8080"};
  }
}

void HttpAddress(const TextValue& it) {
  if (!IsListenAddress(it.value)) {
    throw OptionError{it.option + ": " + Quoted(it.value) +
                      " is not ADDR:PORT with a numeric address, such as "
                      "127.0.0.1:8081, 0.0.0.0:8081 or [::]:8081"};
  }
}

void IngressAddress(const TextValue& it) {
  if (!it.value.empty() && !IsListenAddress(it.value)) {
    throw OptionError{it.option + ": " + Quoted(it.value) +
                      " is not ADDR:PORT with a numeric address, such as "
                      "0.0.0.0:8099"};
  }
}

void IngressPeer(const TextValue& it) {
  if (!IsNumericAddress(it.value)) {
    throw OptionError{it.option + ": " + Quoted(it.value) +
                      " is not a numeric address, such as 172.30.32.2"};
  }
}

// Unset, the service's directory: systemd lists its directories with ':'
// between them.
void StateDirectory(const TextValue& it) {
  if (it.value.empty()) {
    const char* systemd = std::getenv("STATE_DIRECTORY");
    std::string given = systemd ? systemd : "";
    it.value = given.empty() ? "." : given.substr(0, given.find(':'));
  }
  it.options.hub.state_file = it.value + "/state.json";
}

// It travels in an Authorization header: visible ASCII, no spaces.
void CheckTokenText(const std::string& where, const std::string& token) {
  if (token.empty()) throw OptionError{where + ": the token is empty"};
  for (char c : token) {
    if (c <= ' ' || c > '~') {
      throw OptionError{where +
                        ": the token may hold only visible ASCII characters"};
    }
  }
}

// A token given (even as ""), unless a token file gives it.
void InlineToken(const TextValue& it) {
  if (it.source.empty() || !it.options.token_file.empty()) return;
  CheckTokenText(it.source, it.value);
}

void TokenFile(const TextValue& it) {
  if (it.value.empty()) return;
  if (!it.options.http.token.empty()) {
    throw OptionError{"give the token either inline or in a file, not both"};
  }
  std::ifstream file(it.value, std::ios::binary);
  if (!file) {
    throw OptionError{it.option + ": cannot read " + it.value + ": " +
                      std::strerror(errno)};
  }
  std::stringstream text;
  text << file.rdbuf();
  it.options.http.token = Trimmed(text.str());
  CheckTokenText(it.option + " " + it.value, it.options.http.token);
}

void BrokerUrl(const TextValue& it) {
  if (it.value.empty()) return;
  std::string why;
  std::optional<MqttBroker> broker = ParseMqttUrl(it.value, &why);
  if (!broker) {
    throw OptionError{it.option + ": " + Quoted(MqttUrlShown(it.value)) + why};
  }
  it.options.mqtt.broker = *broker;
}

// The bridge reads its files as it starts; how they go with the other
// options counts only with --mqtt (a config file may keep them while the
// bridge is off).
void PasswordFile(const TextValue& it) {
  if (it.value.empty() || it.options.mqtt.url.empty()) return;
  if (it.options.mqtt.user.empty()) {
    throw OptionError{it.option + " needs --mqtt-user"};
  }
}

void CaFile(const TextValue& it) {
  if (it.value.empty() || it.options.mqtt.url.empty()) return;
  if (!it.options.mqtt.broker.tls) {
    throw OptionError{it.option + " is for an mqtts:// broker; " +
                      it.options.mqtt.url + " is not one"};
  }
}

// A node id or discovery prefix is part of every topic the bridge uses.
void TopicPart(const TextValue& it, bool slashes) {
  const std::string& value = it.value;
  bool good = !value.empty() && value.front() != '/' && value.back() != '/';
  for (char c : value) {
    good = good && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                    c == '-' || (slashes && c == '/'));
  }
  if (!good) {
    throw OptionError{it.option + ": " + Quoted(value) +
                      " may hold only letters, digits, '_' and '-'" +
                      (slashes ? " and inner '/'" : "")};
  }
}

void NodeId(const TextValue& it) { TopicPart(it, false); }
void DiscoveryPrefix(const TextValue& it) { TopicPart(it, true); }

// An MQTT topic filter: '+' and '#' only as whole levels, '#' only last.
void RfEvents(const TextValue& it) {
  const std::string& value = it.value;
  if (value.empty()) return;
  if (it.options.mqtt.url.empty()) {
    throw OptionError{it.option +
                      " needs --mqtt: the events come from its broker"};
  }
  bool good = true;
  std::size_t begin = 0;
  while (good) {
    std::size_t end = value.find('/', begin);
    std::string level = value.substr(begin, end - begin);
    bool wild = level.find_first_of("+#") != std::string::npos;
    good = !wild || level == "+" || (level == "#" && end == std::string::npos);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  for (char c : value) good = good && c > ' ' && c != 0x7f;
  if (!good) {
    throw OptionError{it.option + ": " + Quoted(value) +
                      " is not an MQTT topic filter, such as rtl_433/+/events"};
  }
}

// Unit codes in either case, parsed here once.
std::set<UnitCode> UnitCodes(const std::string& where,
                             const std::vector<std::string>& given) {
  std::set<UnitCode> codes;
  for (const std::string& raw : given) {
    std::string each = Trimmed(raw);
    std::optional<UnitCode> code = ParseUnitCode(each);
    if (!code) {
      throw OptionError{where + ": " + Quoted(each) +
                        " is not a unit code (A1 to P16)"};
    }
    codes.insert(*code);
  }
  return codes;
}

void Appliances(const std::string& where, const std::vector<std::string>& given,
                HubOptions& options) {
  options.hub.appliances = UnitCodes(where, given);
}

void Sensors(const std::string& where, const std::vector<std::string>& given,
             HubOptions& options) {
  options.mqtt.sensors = UnitCodes(where, given);
}

// A unit is a motion sensor or an appliance, not both.
void CheckKinds(const HubOptions& options) {
  for (UnitCode code : options.mqtt.sensors) {
    if (options.hub.appliances.count(code)) {
      throw OptionError{"--sensors and --appliances both list " + code.Text() +
                        ": a unit is one or the other"};
    }
  }
}

void AllowedHosts(const std::string& where,
                  const std::vector<std::string>& given, HubOptions& options) {
  std::vector<std::string> names;
  for (const std::string& host : given) {
    std::string name = Trimmed(host);
    if (name.empty() || name.find_first_of(" /@") != std::string::npos) {
      throw OptionError{where + ": " + Quoted(host) + " is not a host name"};
    }
    names.push_back(name);
  }
  options.http.allowed_hosts = names;
}

// ---------------------------------------------------------------------------
// The options.

// Where the table keeps each value: in the program's own options, or in
// the settings of the part it is for, whose defaults are the options'.
template <auto member>
auto& Own(HubOptions& options) {
  return options.*member;
}
template <auto part, auto member>
auto& In(HubOptions& options) {
  return options.*part.*member;
}
template <auto part, auto member>
int GetIn(HubOptions& options) {
  return options.*part.*member;
}
template <auto part, auto member>
void SetIn(HubOptions& options, int value) {
  options.*part.*member = value;
}

// The hub keeps its longest wait as a duration; the option is in seconds.
int WaitSeconds(HubOptions& options) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(options.hub.reply_limit)
          .count());
}
void SetWaitSeconds(HubOptions& options, int seconds) {
  options.hub.reply_limit = std::chrono::seconds(seconds);
}

struct Text {
  std::string& (*field)(HubOptions&);
  TextCheck check;  // on the value kept, after the file and the command line
};
struct Number {
  int (*get)(HubOptions&);
  void (*set)(HubOptions&, int);
  int min;
  int max;
  const char* unit;  // " of seconds": what the file's value is a number of
};
struct List {      // a TOML list or a string with ',' between the items
  ListCheck take;  // on each source's list as it is read
};

struct Option {
  // "dim-steps": --dim-steps on the command line, dim_steps in the file.
  const char* name;
  const char* value_name;  // in the help ("N"); nullptr: in the file only
  std::variant<Text, Number, List> value;
  // "{default}" stands for the default (its part's own), "{range}" for a
  // number's "MIN to MAX".
  const char* help;
  // A secret's option that names the file holding it instead: the process
  // list shows the secret, and the file's option keeps it out. Whichever of
  // the two the command line gives replaces the other's value in the file.
  const char* file_option = nullptr;
};

// The order of the help, and of the checks.
const Option kOptions[] = {
    {"lampsrv", "HOST:PORT", Text{Own<&HubOptions::lampsrv>, LampsrvAddress},
     "lampsrv's server (default {default})"},
    {"http", "ADDR:PORT",
     Text{In<&HubOptions::http, &HttpSettings::address>, HttpAddress},
     "where the web remote listens (default {default})"},
    {"ingress", "ADDR:PORT",
     Text{In<&HubOptions::http, &HttpSettings::ingress>, IngressAddress},
     "a second listener for Home Assistant's ingress: no token, framed by "
     "Home Assistant's page (off without it)"},
    {"ingress-peer", "ADDR",
     Text{In<&HubOptions::http, &HttpSettings::ingress_peer>, IngressPeer},
     "the only address the ingress listener takes connections from (default "
     "{default}, the Supervisor's)"},
    {"state-dir", "DIR", Text{Own<&HubOptions::state_dir>, StateDirectory},
     "where state.json is kept (default $STATE_DIRECTORY, else the working "
     "directory)"},
    {"token", "TOKEN",
     Text{In<&HubOptions::http, &HttpSettings::token>, InlineToken},
     "bearer token the web API asks for (seen in the process list: prefer "
     "--token-file)",
     "token-file"},
    {"token-file", "FILE", Text{Own<&HubOptions::token_file>, TokenFile},
     "file holding the bearer token"},
    {"mqtt", "URL", Text{In<&HubOptions::mqtt, &MqttSettings::url>, BrokerUrl},
     "MQTT broker for Home Assistant (off without it)"},
    {"mqtt-user", "USER",
     Text{In<&HubOptions::mqtt, &MqttSettings::user>, AnyText},
     "MQTT user name"},
    {"mqtt-password-file", "FILE",
     Text{In<&HubOptions::mqtt, &MqttSettings::password_file>, PasswordFile},
     "file holding the MQTT password"},
    {"mqtt-ca", "FILE",
     Text{In<&HubOptions::mqtt, &MqttSettings::ca_file>, CaFile},
     "CA certificate file for mqtts:// (default: the system's)"},
    {"node", "ID", Text{In<&HubOptions::mqtt, &MqttSettings::node>, NodeId},
     "node id in MQTT topics and ids (default {default})"},
    {"discovery-prefix", "PREFIX",
     Text{In<&HubOptions::mqtt, &MqttSettings::discovery_prefix>,
          DiscoveryPrefix},
     "Home Assistant discovery prefix (default {default})"},
    {"appliances", "CODES", List{Appliances},
     "units that only switch on and off, such as B2,C1"},
    {"sensors", "CODES", List{Sensors},
     "motion sensors heard on the air, such as A5,A6: binary sensors in Home "
     "Assistant"},
    {"rf-events", "TOPIC",
     Text{In<&HubOptions::mqtt, &MqttSettings::rf_events>, RfEvents},
     "MQTT topic filter of rtl_433's events, such as rtl_433/+/events, to "
     "hear X10 radio on the --mqtt broker (off without it)"},
    {"dim-steps", "N",
     Number{GetIn<&HubOptions::hub, &HubSettings::dim_steps>,
            SetIn<&HubOptions::hub, &HubSettings::dim_steps>, 1, 255, ""},
     "dim steps from off to full on (default {default})"},
    {"lampsrv-wait", "SECONDS",
     Number{WaitSeconds, SetWaitSeconds, 10, 600, " of seconds"},
     "the longest wait for lampsrv's reply to a request, {range} (default "
     "{default}: lampsrv may be serving another client)"},
    {"rf-repeat", "N",
     Number{GetIn<&HubOptions::hub, &HubSettings::rf_repeat>,
            SetIn<&HubOptions::hub, &HubSettings::rf_repeat>, 1, 3, ""},
     "how often each on, off, all-on and all-off request goes out, {range} "
     "(default {default}: X10 RF is lossy at range; a dim never repeats)"},
    {"allowed-hosts", nullptr, List{AllowedHosts}, nullptr},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

std::string Flag(const Option& option) {
  return std::string("--") + option.name;
}

// The file's name of an option: "dim_steps" for "dim-steps".
std::string KeyOf(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::optional<std::size_t> IndexOf(const std::string& key) {
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (KeyOf(kOptions[i].name) == key) return i;
  }
  return std::nullopt;
}

std::string Range(const Number& number) {
  return std::to_string(number.min) + " to " + std::to_string(number.max);
}

std::string Help(const Option& option) {
  HubOptions defaults;
  std::string help = option.help;
  if (const Text* text = std::get_if<Text>(&option.value)) {
    ReplaceAll(help, "{default}", text->field(defaults));
  } else if (const Number* number = std::get_if<Number>(&option.value)) {
    ReplaceAll(help, "{default}", std::to_string(number->get(defaults)));
    ReplaceAll(help, "{range}", Range(*number));
  }
  return help;
}

// Where each option's value came from, by its place in kOptions:
// "--lampsrv" or "--config hub.toml: lampsrv"; empty for the default.
using Sources = std::vector<std::string>;

// ---------------------------------------------------------------------------
// The command line.

// An option's value as CLI11 writes it.
struct CommandLineValue {
  std::string text;  // a text, or a list with ',' between the items
  int number = 0;
  CLI::Option* cli = nullptr;  // nullptr: not an option of the command line

  bool Given() const { return cli != nullptr && cli->count() > 0; }
};

void AddOption(CLI::App& app, const Option& option, CommandLineValue& value) {
  if (option.value_name == nullptr) return;
  value.cli = std::holds_alternative<Number>(option.value)
                  ? app.add_option(Flag(option), value.number, Help(option))
                  : app.add_option(Flag(option), value.text, Help(option));
  value.cli->type_name(option.value_name);
}

// False after --help or --version, which are answered here.
bool ParseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return false;
  } catch (const CLI::CallForVersion&) {
    std::cout << kHubVersion << "\n";
    return false;
  } catch (const CLI::ParseError& error) {
    throw OptionError{OneLine(error.what())};
  }
  return true;
}

void TakeFromCommandLine(const Option& option, const CommandLineValue& value,
                         HubOptions& options) {
  const std::string flag = Flag(option);
  if (const Text* text = std::get_if<Text>(&option.value)) {
    text->field(options) = value.text;
  } else if (const List* list = std::get_if<List>(&option.value)) {
    list->take(flag, SplitCommas(value.text), options);
  } else {
    const Number& number = std::get<Number>(option.value);
    if (value.number < number.min || value.number > number.max) {
      throw OptionError{flag + ": " + std::to_string(value.number) +
                        " is outside " + Range(number)};
    }
    number.set(options, value.number);
  }
}

// A secret and its file's option replace each other's value from the file.
void DropReplaced(const std::vector<CommandLineValue>& values,
                  HubOptions& options, Sources& sources) {
  for (std::size_t secret = 0; secret < kOptionCount; ++secret) {
    if (kOptions[secret].file_option == nullptr) continue;
    std::size_t file = *IndexOf(KeyOf(kOptions[secret].file_option));
    const std::pair<std::size_t, std::size_t> each_way[] = {{secret, file},
                                                            {file, secret}};
    for (auto [given, other] : each_way) {
      if (values[given].Given() && !values[other].Given()) {
        std::get<Text>(kOptions[other].value).field(options).clear();
        sources[other].clear();
      }
    }
  }
}

void TakeCommandLine(const std::vector<CommandLineValue>& values,
                     HubOptions& options, Sources& sources,
                     std::vector<std::string>& notes) {
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (!values[i].Given()) continue;
    TakeFromCommandLine(kOptions[i], values[i], options);
    sources[i] = Flag(kOptions[i]);
    if (kOptions[i].file_option != nullptr) {
      notes.push_back(Flag(kOptions[i]) + " shows in the process list; --" +
                      kOptions[i].file_option + " keeps it out");
    }
  }
  DropReplaced(values, options, sources);
}

// ---------------------------------------------------------------------------
// The TOML file.

toml::table ParseToml(const std::string& path, const std::string& where) {
  try {
    return toml::parse_file(path);
  } catch (const toml::parse_error& error) {
    std::string description(error.description());
    const toml::source_position& begin = error.source().begin;
    if (begin.line == 0) throw OptionError{where + ": " + description};
    throw OptionError{where + ": line " + std::to_string(begin.line) + ": " +
                      description};
  }
}

std::vector<std::string> FileList(const toml::node& node,
                                  const std::string& at) {
  if (node.is_string()) return SplitCommas(*node.value<std::string>());
  const toml::array* array = node.as_array();
  if (array == nullptr) throw OptionError{at + " must be a list of strings"};
  std::vector<std::string> items;
  for (const toml::node& item : *array) {
    if (!item.is_string()) throw OptionError{at + " must be a list of strings"};
    items.push_back(*item.value<std::string>());
  }
  return items;
}

// `at` is the setting's place: "--config hub.toml: dim_steps".
void TakeFromFile(const Option& option, const toml::node& node,
                  const std::string& at, HubOptions& options) {
  if (const Text* text = std::get_if<Text>(&option.value)) {
    std::optional<std::string> value = node.value<std::string>();
    if (!node.is_string() || !value)
      throw OptionError{at + " must be a string"};
    text->field(options) = *value;
  } else if (const List* list = std::get_if<List>(&option.value)) {
    list->take(at, FileList(node, at), options);
  } else {
    const Number& number = std::get<Number>(option.value);
    if (!node.is_integer()) {
      throw OptionError{at + " must be a whole number" + number.unit};
    }
    int64_t value = *node.value<int64_t>();
    if (value < number.min || value > number.max) {
      throw OptionError{at + " must be " + Range(number)};
    }
    number.set(options, static_cast<int>(value));
  }
}

bool ReadableByOthers(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 &&
         (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

void TakeConfigFile(const std::string& path, HubOptions& options,
                    Sources& sources, std::vector<std::string>& notes) {
  const std::string where = "--config " + path;
  toml::table table = ParseToml(path, where);
  bool open = ReadableByOthers(path);
  for (const auto& [key_node, node] : table) {
    std::string key(key_node.str());
    std::optional<std::size_t> index = IndexOf(key);
    if (!index) throw OptionError{where + ": unknown setting " + Quoted(key)};
    sources[*index] = where + ": " + key;
    TakeFromFile(kOptions[*index], node, sources[*index], options);
    if (kOptions[*index].file_option != nullptr && open) {
      notes.push_back(path + " holds the " + key +
                      " and others may read it (chmod 600 it)");
    }
  }
}

// ---------------------------------------------------------------------------

void CheckTexts(HubOptions& options, const Sources& sources) {
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (const Text* text = std::get_if<Text>(&kOptions[i].value)) {
      text->check(
          {Flag(kOptions[i]), sources[i], text->field(options), options});
    }
  }
}

}  // namespace

std::optional<HubOptions> ParseHubOptions(int argc, char** argv,
                                          int* exit_code) {
  CLI::App app{
      "lampsrv-hub: a web remote and a Home Assistant MQTT bridge for a "
      "running lampsrv server.",
      "lampsrv-hub"};
  std::string config;
  CLI::Option* given_config =
      app.add_option("--config", config,
                     "TOML file of settings (the same "
                     "names, with _ for -); options win")
          ->type_name("FILE");
  std::vector<CommandLineValue> values(kOptionCount);
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    AddOption(app, kOptions[i], values[i]);
  }
  app.set_version_flag("--version", std::string(kHubVersion));
  app.footer(
      "Example: lampsrv-hub --lampsrv 192.168.1.10:8080 --http 0.0.0.0:8081 "
      "--appliances B2,C1");

  HubOptions options;
  std::vector<std::string> notes;
  *exit_code = 0;
  try {
    if (!ParseCommandLine(app, argc, argv)) return std::nullopt;
    Sources sources(kOptionCount);
    if (given_config->count()) TakeConfigFile(config, options, sources, notes);
    TakeCommandLine(values, options, sources, notes);
    CheckTexts(options, sources);
    CheckKinds(options);
  } catch (const OptionError& error) {
    std::cerr << "lampsrv-hub: " << error.line << " (see --help)\n";
    *exit_code = 2;
    return std::nullopt;
  }
  // Advice only once the options are good, so an error stays one line.
  for (const std::string& note : notes) {
    std::cerr << "lampsrv-hub: note: " << note << "\n";
  }
  return options;
}
