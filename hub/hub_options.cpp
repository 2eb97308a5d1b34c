#include "hub_options.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "mqtt_url.h"
#include "net_address.h"
#include "unit_code.h"

#ifndef LAMPSRV_VERSION
#define LAMPSRV_VERSION "1.0.0"
#endif

const char kHubVersion[] = "lampsrv-hub " LAMPSRV_VERSION;

namespace {

constexpr int kMaxDimSteps = 255;
constexpr int kMinLampsrvWait = 10;
constexpr int kMaxLampsrvWait = 600;
constexpr int kMaxRfRepeat = 3;

// A bad option or value: its one line for standard error.
struct OptionError {
  std::string line;
};

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  int value = std::atoi(text.c_str());
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

bool NumericAddress(const std::string& host) {
  sockaddr_storage address;
  socklen_t length = 0;
  return NumericSocketAddress(host, 0, &address, &length);
}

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

// Upper-case codes, each once, in the order given.
std::vector<std::string> CheckAppliances(
    const std::string& where, const std::vector<std::string>& given) {
  std::vector<std::string> codes;
  for (const std::string& raw : given) {
    std::string each = Trimmed(raw);
    std::optional<UnitCode> code = ParseUnitCode(each);
    if (!code) {
      throw OptionError{where + ": " + Quoted(each) +
                        " is not a unit code (A1 to P16)"};
    }
    std::string text = UnitCodeText(*code);
    if (std::find(codes.begin(), codes.end(), text) == codes.end()) {
      codes.push_back(text);
    }
  }
  return codes;
}

void CheckMqttUrl(const std::string& url) {
  std::string why;
  if (!ParseMqttUrl(url, &why))
    throw OptionError{"--mqtt: " + Quoted(url) + why};
}

// A node id or discovery prefix is part of every topic the bridge uses.
void CheckTopicPart(const std::string& option, const std::string& value,
                    bool slashes) {
  bool good = !value.empty() && value.front() != '/' && value.back() != '/';
  for (char c : value) {
    good = good && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                    c == '-' || (slashes && c == '/'));
  }
  if (!good) {
    throw OptionError{option + ": " + Quoted(value) +
                      " may hold only letters, " + "digits, '_' and '-'" +
                      (slashes ? " and inner '/'" : "")};
  }
}

// It travels in an Authorization header: visible ASCII, no spaces.
void CheckToken(const std::string& where, const std::string& token) {
  if (token.empty()) throw OptionError{where + ": the token is empty"};
  for (char c : token) {
    if (c <= ' ' || c > '~') {
      throw OptionError{where +
                        ": the token may hold only visible ASCII characters"};
    }
  }
}

std::string ReadTokenFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw OptionError{"--token-file: cannot read " + path + ": " +
                      std::strerror(errno)};
  }
  std::stringstream text;
  text << file.rdbuf();
  std::string token = Trimmed(text.str());
  CheckToken("--token-file " + path, token);
  return token;
}

// The TOML file's settings, as strings and lists.
struct FileSettings {
  std::map<std::string, std::string> strings;
  std::map<std::string, std::vector<std::string>> lists;
  std::optional<int64_t> dim_steps;
  std::optional<int64_t> lampsrv_wait;
  std::optional<int64_t> rf_repeat;
  bool readable_by_others = false;
};

FileSettings ReadConfig(const std::string& path) {
  static const std::set<std::string> kStrings = {
      "lampsrv",     "http", "state_dir",        "token",
      "token_file",  "mqtt", "mqtt_user",        "mqtt_password_file",
      "mqtt_ca",     "node", "discovery_prefix", "ingress",
      "ingress_peer"};
  static const std::set<std::string> kLists = {"appliances", "allowed_hosts"};
  const std::string where = "--config " + path;
  toml::table table;
  try {
    table = toml::parse_file(path);
  } catch (const toml::parse_error& error) {
    std::string description(error.description());
    const toml::source_position& begin = error.source().begin;
    if (begin.line == 0) throw OptionError{where + ": " + description};
    throw OptionError{where + ": line " + std::to_string(begin.line) + ": " +
                      description};
  }
  FileSettings settings;
  for (const auto& [key_node, value] : table) {
    std::string key(key_node.str());
    std::string at = where + ": " + key;
    if (kStrings.count(key)) {
      std::optional<std::string> text = value.value<std::string>();
      if (!value.is_string() || !text)
        throw OptionError{at + " must be a string"};
      settings.strings[key] = *text;
    } else if (kLists.count(key)) {
      std::vector<std::string> items;
      if (value.is_string()) {
        items = SplitCommas(*value.value<std::string>());
      } else if (const toml::array* array = value.as_array()) {
        for (const toml::node& item : *array) {
          if (!item.is_string()) {
            throw OptionError{at + " must be a list of strings"};
          }
          items.push_back(*item.value<std::string>());
        }
      } else {
        throw OptionError{at + " must be a list of strings"};
      }
      settings.lists[key] = items;
    } else if (key == "dim_steps") {
      if (!value.is_integer())
        throw OptionError{at + " must be a whole number"};
      settings.dim_steps = *value.value<int64_t>();
    } else if (key == "lampsrv_wait") {
      if (!value.is_integer())
        throw OptionError{at + " must be a whole number of seconds"};
      settings.lampsrv_wait = *value.value<int64_t>();
    } else if (key == "rf_repeat") {
      if (!value.is_integer())
        throw OptionError{at + " must be a whole number"};
      settings.rf_repeat = *value.value<int64_t>();
    } else {
      throw OptionError{where + ": unknown setting " + Quoted(key)};
    }
  }
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    settings.readable_by_others = (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
  }
  return settings;
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  std::string::size_type colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string name = text.substr(0, colon);
  if (!name.empty() && name.front() == '[') {
    if (name.size() < 3 || name.back() != ']') return false;
    name = name.substr(1, name.size() - 2);
    sockaddr_storage address;
    socklen_t length = 0;
    if (!NumericSocketAddress(name, 0, &address, &length) ||
        address.ss_family != AF_INET6) {
      return false;
    }
  } else if (name.empty() || name.find_first_of(":[]/ ") != std::string::npos) {
    return false;
  }
  int number = 0;
  if (!ParsePort(text.substr(colon + 1), &number)) return false;
  *host = name;
  *port = number;
  return true;
}

std::optional<HubOptions> ParseHubOptions(int argc, char** argv,
                                          int* exit_code) {
  HubOptions options;
  CLI::App app{
      "lampsrv-hub: a web remote and a Home Assistant MQTT bridge for a "
      "running lampsrv server.",
      "lampsrv-hub"};
  std::string config, lampsrv, http, state_dir, token, token_file, appliances;
  std::string mqtt, mqtt_user, mqtt_password_file, mqtt_ca, node, prefix;
  std::string ingress, ingress_peer;
  int dim_steps = 0;
  int lampsrv_wait = 0;
  int rf_repeat = 0;
  CLI::Option* given_config =
      app.add_option("--config", config,
                     "TOML file of settings (the same "
                     "names, with _ for -); options win")
          ->type_name("FILE");
  app.add_option("--lampsrv", lampsrv,
                 "lampsrv's server (default 127.0.0.1:8080)")
      ->type_name("HOST:PORT");
  app.add_option("--http", http,
                 "where the web remote listens (default 127.0.0.1:8081)")
      ->type_name("ADDR:PORT");
  app.add_option("--ingress", ingress,
                 "a second listener for Home Assistant's ingress: no token, "
                 "framed by Home Assistant's page (off without it)")
      ->type_name("ADDR:PORT");
  app.add_option("--ingress-peer", ingress_peer,
                 "the only address the ingress listener takes connections "
                 "from (default 172.30.32.2, the Supervisor's)")
      ->type_name("ADDR");
  app.add_option("--state-dir", state_dir,
                 "where state.json is kept (default $STATE_DIRECTORY, else "
                 "the working directory)")
      ->type_name("DIR");
  app.add_option("--token", token,
                 "bearer token the web API asks for (seen in the process "
                 "list: prefer --token-file)")
      ->type_name("TOKEN");
  app.add_option("--token-file", token_file, "file holding the bearer token")
      ->type_name("FILE");
  app.add_option("--mqtt", mqtt,
                 "MQTT broker for Home Assistant (off without it)")
      ->type_name("URL");
  app.add_option("--mqtt-user", mqtt_user, "MQTT user name")->type_name("USER");
  app.add_option("--mqtt-password-file", mqtt_password_file,
                 "file holding the MQTT password")
      ->type_name("FILE");
  app.add_option("--mqtt-ca", mqtt_ca,
                 "CA certificate file for mqtts:// (default: the system's)")
      ->type_name("FILE");
  app.add_option("--node", node,
                 "node id in MQTT topics and ids (default lampsrv)")
      ->type_name("ID");
  app.add_option("--discovery-prefix", prefix,
                 "Home Assistant discovery prefix (default homeassistant)")
      ->type_name("PREFIX");
  CLI::Option* given_appliances =
      app.add_option("--appliances", appliances,
                     "units that only switch on and off, such as B2,C1")
          ->type_name("CODES");
  CLI::Option* given_dim_steps =
      app.add_option("--dim-steps", dim_steps,
                     "dim steps from off to full on (default 32)")
          ->type_name("N");
  CLI::Option* given_lampsrv_wait =
      app.add_option("--lampsrv-wait", lampsrv_wait,
                     "the longest wait for lampsrv's reply to a request, "
                     "10 to 600 (default 100: lampsrv may be serving another "
                     "client)")
          ->type_name("SECONDS");
  CLI::Option* given_rf_repeat =
      app.add_option("--rf-repeat", rf_repeat,
                     "send each on, off, all-on and all-off request N times, "
                     "1 to 3, for RF at range (default 1; dim and bright "
                     "steps go once)")
          ->type_name("N");
  app.set_version_flag("--version", std::string(kHubVersion));
  app.footer(
      "Example: lampsrv-hub --lampsrv 192.168.1.10:8080 --http 0.0.0.0:8081 "
      "--appliances B2,C1");

  std::vector<std::string> notes;
  try {
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::cout << app.help();
      *exit_code = 0;
      return std::nullopt;
    } catch (const CLI::CallForVersion&) {
      std::cout << kHubVersion << "\n";
      *exit_code = 0;
      return std::nullopt;
    } catch (const CLI::ParseError& error) {
      throw OptionError{OneLine(error.what())};
    }

    std::map<std::string, std::string*> by_key = {
        {"lampsrv", &options.lampsrv},
        {"http", &options.http},
        {"state_dir", &options.state_dir},
        {"token", &options.token},
        {"token_file", &options.token_file},
        {"mqtt", &options.mqtt},
        {"mqtt_user", &options.mqtt_user},
        {"mqtt_password_file", &options.mqtt_password_file},
        {"mqtt_ca", &options.mqtt_ca},
        {"node", &options.node},
        {"discovery_prefix", &options.discovery_prefix},
        {"ingress", &options.ingress},
        {"ingress_peer", &options.ingress_peer}};
    std::string token_source = "--token";
    bool token_given = false;
    if (given_config->count()) {
      FileSettings file = ReadConfig(config);
      for (const auto& [key, value] : file.strings) *by_key[key] = value;
      if (file.lists.count("appliances")) {
        options.appliances = CheckAppliances(
            "--config " + config + ": appliances", file.lists["appliances"]);
      }
      if (file.lists.count("allowed_hosts")) {
        for (const std::string& host : file.lists["allowed_hosts"]) {
          std::string name = Trimmed(host);
          if (name.empty() || name.find_first_of(" /@") != std::string::npos) {
            throw OptionError{"--config " + config + ": allowed_hosts: " +
                              Quoted(host) + " is not a host name"};
          }
          options.allowed_hosts.push_back(name);
        }
      }
      if (file.dim_steps) {
        if (*file.dim_steps < 1 || *file.dim_steps > kMaxDimSteps) {
          throw OptionError{"--config " + config + ": dim_steps must be 1 to " +
                            std::to_string(kMaxDimSteps)};
        }
        options.dim_steps = static_cast<int>(*file.dim_steps);
      }
      if (file.lampsrv_wait) {
        if (*file.lampsrv_wait < kMinLampsrvWait ||
            *file.lampsrv_wait > kMaxLampsrvWait) {
          throw OptionError{"--config " + config + ": lampsrv_wait must be " +
                            std::to_string(kMinLampsrvWait) + " to " +
                            std::to_string(kMaxLampsrvWait)};
        }
        options.lampsrv_wait_seconds = static_cast<int>(*file.lampsrv_wait);
      }
      if (file.rf_repeat) {
        if (*file.rf_repeat < 1 || *file.rf_repeat > kMaxRfRepeat) {
          throw OptionError{"--config " + config + ": rf_repeat must be 1 to " +
                            std::to_string(kMaxRfRepeat)};
        }
        options.rf_repeat = static_cast<int>(*file.rf_repeat);
      }
      if (file.strings.count("token")) {
        token_given = true;
        token_source = "--config " + config + ": token";
        if (file.readable_by_others) {
          notes.push_back(config +
                          " holds the token and others may read it (chmod "
                          "600 it)");
        }
      }
    }
    // The command line over the file; a token from either place replaces
    // a token file from the other.
    if (app.count("--lampsrv")) options.lampsrv = lampsrv;
    if (app.count("--http")) options.http = http;
    if (app.count("--state-dir")) options.state_dir = state_dir;
    if (app.count("--ingress")) options.ingress = ingress;
    if (app.count("--ingress-peer")) options.ingress_peer = ingress_peer;
    if (app.count("--token")) {
      options.token = token;
      token_source = "--token";
      token_given = true;
      if (!app.count("--token-file")) options.token_file.clear();
      notes.push_back(
          "--token shows in the process list; --token-file keeps it out");
    }
    if (app.count("--token-file")) {
      options.token_file = token_file;
      if (!app.count("--token")) {
        options.token.clear();
        token_given = false;
      }
    }
    if (app.count("--mqtt")) options.mqtt = mqtt;
    if (app.count("--mqtt-user")) options.mqtt_user = mqtt_user;
    if (app.count("--mqtt-password-file")) {
      options.mqtt_password_file = mqtt_password_file;
    }
    if (app.count("--mqtt-ca")) options.mqtt_ca = mqtt_ca;
    if (app.count("--node")) options.node = node;
    if (app.count("--discovery-prefix")) options.discovery_prefix = prefix;
    if (given_appliances->count()) {
      options.appliances =
          appliances.empty()
              ? std::vector<std::string>()
              : CheckAppliances("--appliances", SplitCommas(appliances));
    }
    if (given_dim_steps->count()) {
      if (dim_steps < 1 || dim_steps > kMaxDimSteps) {
        throw OptionError{"--dim-steps: " + std::to_string(dim_steps) +
                          " is outside 1 to " + std::to_string(kMaxDimSteps)};
      }
      options.dim_steps = dim_steps;
    }
    if (given_lampsrv_wait->count()) {
      if (lampsrv_wait < kMinLampsrvWait || lampsrv_wait > kMaxLampsrvWait) {
        throw OptionError{"--lampsrv-wait: " + std::to_string(lampsrv_wait) +
                          " is outside " + std::to_string(kMinLampsrvWait) +
                          " to " + std::to_string(kMaxLampsrvWait)};
      }
      options.lampsrv_wait_seconds = lampsrv_wait;
    }
    if (given_rf_repeat->count()) {
      if (rf_repeat < 1 || rf_repeat > kMaxRfRepeat) {
        throw OptionError{"--rf-repeat: " + std::to_string(rf_repeat) +
                          " is outside 1 to " + std::to_string(kMaxRfRepeat)};
      }
      options.rf_repeat = rf_repeat;
    }

    std::string host;
    int port = 0;
    if (!SplitHostPort(options.lampsrv, &host, &port)) {
      throw OptionError{"--lampsrv: " + Quoted(options.lampsrv) +
                        " is not HOST:PORT, such as 192.168.1.10:8080"};
    }
    if (!SplitHostPort(options.http, &host, &port) || !NumericAddress(host)) {
      throw OptionError{"--http: " + Quoted(options.http) +
                        " is not ADDR:PORT with a numeric address, such as "
                        "127.0.0.1:8081, 0.0.0.0:8081 or [::]:8081"};
    }
    if (!options.ingress.empty() &&
        (!SplitHostPort(options.ingress, &host, &port) ||
         !NumericAddress(host))) {
      throw OptionError{"--ingress: " + Quoted(options.ingress) +
                        " is not ADDR:PORT with a numeric address, such as "
                        "0.0.0.0:8099"};
    }
    if (!NumericAddress(options.ingress_peer)) {
      throw OptionError{"--ingress-peer: " + Quoted(options.ingress_peer) +
                        " is not a numeric address, such as 172.30.32.2"};
    }
    if (!options.token.empty() && !options.token_file.empty()) {
      throw OptionError{"give the token either inline or in a file, not both"};
    }
    if (!options.token_file.empty()) {
      options.token = ReadTokenFile(options.token_file);
    } else if (token_given) {
      CheckToken(token_source, options.token);
    }
    if (!options.mqtt.empty()) CheckMqttUrl(options.mqtt);
    CheckTopicPart("--node", options.node, false);
    CheckTopicPart("--discovery-prefix", options.discovery_prefix, true);
    if (options.state_dir.empty()) {
      const char* systemd = std::getenv("STATE_DIRECTORY");
      // systemd lists several directories with ':' between them.
      std::string given = systemd ? systemd : "";
      options.state_dir =
          given.empty() ? "." : given.substr(0, given.find(':'));
    }
  } catch (const OptionError& error) {
    std::cerr << "lampsrv-hub: " << error.line << " (see --help)\n";
    *exit_code = 2;
    return std::nullopt;
  }
  // Advice only once the options are good, so an error stays one line.
  for (const std::string& note : notes) {
    std::cerr << "lampsrv-hub: note: " << note << "\n";
  }
  *exit_code = 0;
  return options;
}
