#include "hub_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

class HubOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hub-options-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    unsetenv("STATE_DIRECTORY");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv("STATE_DIRECTORY");
  }

  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  // Parses `args` after the program name; `error` gets standard error.
  std::optional<HubOptions> Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "lampsrv-hub");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    exit_code_ = -1;
    std::optional<HubOptions> options = ParseHubOptions(
        static_cast<int>(args.size()), argv.data(), &exit_code_);
    out_ = testing::internal::GetCapturedStdout();
    error_ = testing::internal::GetCapturedStderr();
    return options;
  }

  std::string dir_;
  int exit_code_ = -1;
  std::string out_, error_;
};

TEST_F(HubOptionsTest, DefaultsWithoutOptions) {
  std::optional<HubOptions> options = Parse({});
  ASSERT_TRUE(options) << error_;
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(options->lampsrv, "127.0.0.1:8080");
  EXPECT_EQ(options->http.address, "127.0.0.1:8081");
  EXPECT_EQ(options->state_dir, ".");
  EXPECT_EQ(options->http.token, "");
  EXPECT_TRUE(options->hub.appliances.empty());
  EXPECT_EQ(options->hub.dim_steps, 32);
  EXPECT_EQ(options->mqtt.url, "");
  EXPECT_EQ(options->mqtt.node, "lampsrv");
  EXPECT_EQ(options->mqtt.discovery_prefix, "homeassistant");
  EXPECT_EQ(options->http.ingress, "");
  EXPECT_EQ(options->http.ingress_peer, "172.30.32.2");
  EXPECT_EQ(options->hub.reply_limit, std::chrono::seconds(100));
  EXPECT_EQ(options->hub.rf_repeat, 1);
  EXPECT_EQ(error_, "");
}

TEST_F(HubOptionsTest, StateDirectoryFromSystemd) {
  setenv("STATE_DIRECTORY", "/var/lib/lampsrv-hub:/var/lib/other", 1);
  std::optional<HubOptions> options = Parse({});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->state_dir, "/var/lib/lampsrv-hub");
  options = Parse({"--state-dir", "/srv/hub"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->state_dir, "/srv/hub");
  EXPECT_EQ(options->hub.state_file, "/srv/hub/state.json");
}

TEST_F(HubOptionsTest, GoodCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const HubOptions&)> check;
  };
  const Case cases[] = {
      {{"--lampsrv", "lamps.local:9000", "--http=[::]:8082"},
       [](const HubOptions& o) {
         EXPECT_EQ(o.lampsrv, "lamps.local:9000");
         EXPECT_EQ(o.hub.lampsrv_host, "lamps.local");
         EXPECT_EQ(o.hub.lampsrv_port, 9000);
         EXPECT_EQ(o.http.address, "[::]:8082");
       }},
      {{"--appliances", "b2,C1,B2", "--dim-steps", "255"},
       [](const HubOptions& o) {
         EXPECT_EQ(o.hub.appliances, (std::set<UnitCode>{{'B', 2}, {'C', 1}}));
         EXPECT_EQ(o.hub.dim_steps, 255);
       }},
      {{"--mqtt", "mqtts://broker.lan:8883", "--mqtt-user", "hub",
        "--mqtt-password-file", "/etc/pw", "--mqtt-ca", "/etc/ca.pem", "--node",
        "house_2", "--discovery-prefix", "ha/test"},
       [](const HubOptions& o) {
         EXPECT_EQ(o.mqtt.url, "mqtts://broker.lan:8883");
         EXPECT_EQ(o.mqtt.user, "hub");
         EXPECT_EQ(o.mqtt.password_file, "/etc/pw");
         EXPECT_EQ(o.mqtt.ca_file, "/etc/ca.pem");
         EXPECT_EQ(o.mqtt.node, "house_2");
         EXPECT_EQ(o.mqtt.discovery_prefix, "ha/test");
       }},
      {{"--mqtt", "mqtt://10.0.0.2"},
       [](const HubOptions& o) { EXPECT_EQ(o.mqtt.url, "mqtt://10.0.0.2"); }},
      {{"--token", "s3cret-Token"},
       [](const HubOptions& o) { EXPECT_EQ(o.http.token, "s3cret-Token"); }},
      {{"--ingress", "0.0.0.0:8099", "--ingress-peer", "fd00::2",
        "--lampsrv-wait", "10"},
       [](const HubOptions& o) {
         EXPECT_EQ(o.http.ingress, "0.0.0.0:8099");
         EXPECT_EQ(o.http.ingress_peer, "fd00::2");
         EXPECT_EQ(o.hub.reply_limit, std::chrono::seconds(10));
       }},
      {{"--lampsrv-wait", "600"},
       [](const HubOptions& o) {
         EXPECT_EQ(o.hub.reply_limit, std::chrono::seconds(600));
       }},
      {{"--rf-repeat", "3"},
       [](const HubOptions& o) { EXPECT_EQ(o.hub.rf_repeat, 3); }},
      {{"--mqtt", "mqtt://10.0.0.2", "--rf-events", "rtl_433/+/events",
        "--sensors", "a5,P16", "--appliances", "A6"},
       [](const HubOptions& o) {
         EXPECT_EQ(o.mqtt.rf_events, "rtl_433/+/events");
         EXPECT_EQ(o.mqtt.sensors, (std::set<UnitCode>{{'A', 5}, {'P', 16}}));
       }},
      {{"--mqtt", "mqtt://10.0.0.2", "--rf-events", "#"},
       [](const HubOptions& o) { EXPECT_EQ(o.mqtt.rf_events, "#"); }},
      {{"--mqtt", "mqtt://10.0.0.2"},
       [](const HubOptions& o) {
         EXPECT_EQ(o.mqtt.rf_events, "");  // off unless set
         EXPECT_TRUE(o.mqtt.sensors.empty());
       }},
  };
  for (const Case& c : cases) {
    std::optional<HubOptions> options = Parse(c.args);
    ASSERT_TRUE(options) << c.args[0] << ": " << error_;
    EXPECT_EQ(exit_code_, 0);
    c.check(*options);
  }
}

TEST_F(HubOptionsTest, BadCommandLinesGiveOneLineAndStatusTwo) {
  std::string token_file = Write("token", "two words\n");
  struct Case {
    std::vector<std::string> args;
    const char* error;  // part of the one line
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"stray"}, "stray"},
      {{"--lampsrv"}, "--lampsrv"},
      {{"--dim-steps", "0"}, "--dim-steps: 0 is outside 1 to 255"},
      {{"--dim-steps", "256"}, "--dim-steps: 256 is outside 1 to 255"},
      {{"--dim-steps", "many"}, "many"},
      {{"--appliances", "A17"}, "--appliances: \"A17\" is not a unit code"},
      {{"--appliances", "B2,,C1"}, "--appliances: \"\" is not a unit code"},
      {{"--lampsrv", "lamps.local"},
       "--lampsrv: \"lamps.local\" is not HOST:PORT"},
      {{"--lampsrv", "lamps.local:0"}, "--lampsrv"},
      {{"--lampsrv", "lamps.local:65536"}, "--lampsrv"},
      {{"--lampsrv", ":8080"}, "--lampsrv"},
      {{"--lampsrv", "[::1:8080"}, "--lampsrv"},
      {{"--http", "localhost:8081"}, "--http: \"localhost:8081\""},
      {{"--http", "127.0.0.1"}, "--http"},
      {{"--mqtt", "http://broker:1883"}, "--mqtt: \"http://broker:1883\""},
      {{"--mqtt", "mqtt://"}, "--mqtt"},
      {{"--mqtt", "mqtt://broker:99999"}, "--mqtt"},
      {{"--mqtt", "mqtt://user:pw@broker"}, "--mqtt-password-file"},
      {{"--node", "my node"}, "--node: \"my node\""},
      {{"--discovery-prefix", "ha/#"}, "--discovery-prefix"},
      {{"--discovery-prefix", "/ha"}, "--discovery-prefix"},
      {{"--token", ""}, "the token is empty"},
      {{"--token", "a b"}, "visible ASCII"},
      {{"--token", "x", "--token-file", token_file}, "not both"},
      {{"--token-file", dir_ + "/absent"}, "cannot read"},
      {{"--token-file", token_file}, "visible ASCII"},
      {{"--config", dir_ + "/absent.toml"}, "absent.toml"},
      {{"--ingress", "homeassistant:8099"},
       "--ingress: \"homeassistant:8099\""},
      {{"--ingress", "8099"}, "--ingress"},
      {{"--ingress-peer", "supervisor"}, "--ingress-peer: \"supervisor\""},
      {{"--ingress-peer", "172.30.32.2:80"}, "--ingress-peer"},
      {{"--lampsrv-wait", "9"}, "--lampsrv-wait: 9 is outside 10 to 600"},
      {{"--lampsrv-wait", "601"}, "--lampsrv-wait: 601 is outside 10 to 600"},
      {{"--lampsrv-wait", "long"}, "long"},
      {{"--rf-repeat", "0"}, "--rf-repeat: 0 is outside 1 to 3"},
      {{"--rf-repeat", "4"}, "--rf-repeat: 4 is outside 1 to 3"},
      {{"--rf-repeat", "twice"}, "twice"},
      {{"--rf-events", "rtl_433/+/events"}, "--rf-events needs --mqtt"},
      {{"--mqtt", "mqtt://b", "--rf-events", "rtl_433/#/events"},
       "--rf-events: \"rtl_433/#/events\" is not an MQTT topic filter"},
      {{"--mqtt", "mqtt://b", "--rf-events", "rtl_433/x+/events"},
       "--rf-events: \"rtl_433/x+/events\""},
      {{"--mqtt", "mqtt://b", "--rf-events", "rtl 433/events"}, "--rf-events"},
      {{"--sensors", "A17"}, "--sensors: \"A17\" is not a unit code"},
      {{"--sensors", "a5,B1", "--appliances", "C1,A5"},
       "--sensors and --appliances both list A5: a unit is one or the other"},
  };
  for (const Case& c : cases) {
    std::optional<HubOptions> options = Parse(c.args);
    std::string label = c.args.empty() ? "" : c.args.back();
    EXPECT_FALSE(options) << label;
    EXPECT_EQ(exit_code_, 2) << label;
    EXPECT_NE(error_.find(c.error), std::string::npos)
        << label << ": " << error_;
    EXPECT_EQ(error_.rfind("lampsrv-hub: ", 0), 0u) << error_;
    EXPECT_EQ(std::count(error_.begin(), error_.end(), '\n'), 1) << error_;
    EXPECT_EQ(out_, "");
  }
}

TEST_F(HubOptionsTest, HelpAndVersionEndWithStatusZero) {
  EXPECT_FALSE(Parse({"--help"}));
  EXPECT_EQ(exit_code_, 0);
  EXPECT_NE(out_.find("--appliances CODES"), std::string::npos) << out_;
  EXPECT_NE(out_.find("--token-file FILE"), std::string::npos);
  // The defaults and ranges the help names are the parser's own.
  EXPECT_NE(out_.find("from off to full on (default 32)"), std::string::npos);
  EXPECT_NE(out_.find("10 to 600 (default 100:"), std::string::npos);
  EXPECT_NE(out_.find("--rf-repeat N"), std::string::npos);
  EXPECT_NE(out_.find("1 to 3 (default 1:"), std::string::npos);
  EXPECT_FALSE(Parse({"--version"}));
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(out_, "lampsrv-hub 1.0.0\n");
}

TEST_F(HubOptionsTest, ConfigFileWithTheCommandLineOverIt) {
  std::string config = Write("hub.toml", R"(# lampsrv-hub settings
lampsrv = "192.168.1.10:8080"
http = "0.0.0.0:8081"
state_dir = "/var/lib/hub"
appliances = ["b2", "C1"]
dim_steps = 16
allowed_hosts = ["remote.lan", "hub.example.org"]
mqtt = "mqtt://broker:1883"
mqtt_user = "hub"
node = "upstairs"
ingress = "0.0.0.0:8099"
ingress_peer = "172.30.33.2"
lampsrv_wait = 30
rf_repeat = 2
rf_events = "rtl_433/+/events"
sensors = ["a5"]
)");
  std::optional<HubOptions> options =
      Parse({"--config", config, "--http", "127.0.0.1:9000"});
  ASSERT_TRUE(options) << error_;
  EXPECT_EQ(options->lampsrv, "192.168.1.10:8080");
  EXPECT_EQ(options->http.address, "127.0.0.1:9000");
  EXPECT_EQ(options->state_dir, "/var/lib/hub");
  EXPECT_EQ(options->hub.appliances, (std::set<UnitCode>{{'B', 2}, {'C', 1}}));
  EXPECT_EQ(options->hub.dim_steps, 16);
  EXPECT_EQ(options->http.allowed_hosts,
            (std::vector<std::string>{"remote.lan", "hub.example.org"}));
  EXPECT_EQ(options->mqtt.url, "mqtt://broker:1883");
  EXPECT_EQ(options->mqtt.user, "hub");
  EXPECT_EQ(options->mqtt.node, "upstairs");
  EXPECT_EQ(options->http.ingress, "0.0.0.0:8099");
  EXPECT_EQ(options->http.ingress_peer, "172.30.33.2");
  EXPECT_EQ(options->hub.reply_limit, std::chrono::seconds(30));
  EXPECT_EQ(options->hub.rf_repeat, 2);
  EXPECT_EQ(options->mqtt.rf_events, "rtl_433/+/events");
  EXPECT_EQ(options->mqtt.sensors, (std::set<UnitCode>{{'A', 5}}));

  options = Parse({"--config", config, "--appliances", "", "--dim-steps", "8",
                   "--rf-repeat", "1"});
  ASSERT_TRUE(options) << error_;
  EXPECT_TRUE(options->hub.appliances.empty());
  EXPECT_EQ(options->hub.dim_steps, 8);
  EXPECT_EQ(options->hub.rf_repeat, 1);
}

TEST_F(HubOptionsTest, TokenFromAFileAndNoWhereElse) {
  std::string token_file = Write("token", "  abc.DEF-123\n");
  std::string config =
      Write("hub.toml", "token_file = \"" + token_file + "\"\n");
  std::optional<HubOptions> options = Parse({"--config", config});
  ASSERT_TRUE(options) << error_;
  EXPECT_EQ(options->http.token, "abc.DEF-123");
  EXPECT_EQ(options->token_file, token_file);
  // A token on the command line replaces the file's.
  options = Parse({"--config", config, "--token", "other"});
  ASSERT_TRUE(options) << error_;
  EXPECT_EQ(options->http.token, "other");
  EXPECT_EQ(options->token_file, "");
  EXPECT_NE(error_.find("--token-file"), std::string::npos);  // the advice
  EXPECT_EQ(error_.find("other"), std::string::npos);         // never the token
  // A token in a file others may read is worth a word.
  std::string open_config = Write("open.toml", "token = \"inline\"\n", 0644);
  options = Parse({"--config", open_config});
  ASSERT_TRUE(options) << error_;
  EXPECT_EQ(options->http.token, "inline");
  EXPECT_NE(error_.find("chmod 600"), std::string::npos) << error_;
  EXPECT_EQ(error_.find("inline"), std::string::npos);
}

TEST_F(HubOptionsTest, BadConfigFiles) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"lampsrv = \"a:1\"\nhttp = \n", "line 2"},
      {"colour = \"blue\"\n", "unknown setting \"colour\""},
      {"dim_steps = \"16\"\n", "dim_steps must be a whole number"},
      {"dim_steps = 0\n", "dim_steps must be 1 to 255"},
      {"lampsrv_wait = \"60\"\n", "lampsrv_wait must be a whole number"},
      {"lampsrv_wait = 5\n", "lampsrv_wait must be 10 to 600"},
      {"rf_repeat = \"2\"\n", "rf_repeat must be a whole number"},
      {"rf_repeat = 4\n", "rf_repeat must be 1 to 3"},
      {"ingress_peer = \"hassio\"\n", "--ingress-peer: \"hassio\""},
      {"appliances = [\"Q1\"]\n", "appliances: \"Q1\" is not a unit code"},
      {"appliances = [1]\n", "appliances must be a list of strings"},
      {"lampsrv = 8080\n", "lampsrv must be a string"},
      {"lampsrv = \"nowhere\"\n", "--lampsrv: \"nowhere\""},
      {"token = \"a\"\ntoken_file = \"/x\"\n", "not both"},
      {"allowed_hosts = [\"bad host\"]\n", "allowed_hosts: \"bad host\""},
  };
  for (const Case& c : cases) {
    std::string config = Write("bad.toml", c.text);
    std::optional<HubOptions> options = Parse({"--config", config});
    EXPECT_FALSE(options) << c.text;
    EXPECT_EQ(exit_code_, 2);
    EXPECT_NE(error_.find(c.error), std::string::npos) << c.text << error_;
    EXPECT_EQ(std::count(error_.begin(), error_.end(), '\n'), 1) << error_;
  }
}

// A login in the broker's URL is refused without being shown: the refusal
// reaches logs (the app's Log tab, the journal) and the process list is not
// the only place a password must stay out of.
TEST_F(HubOptionsTest, ALoginInTheBrokerUrlIsNeverShown) {
  const std::vector<std::string> urls = {
      "mqtt://lamps:S3cret-pw@broker.lan",
      "mqtts://lamps:S3cret-pw@broker.lan:8883",
      "mqtt://S3cret-pw@broker.lan/x",
  };
  for (const std::string& url : urls) {
    EXPECT_FALSE(Parse({"--mqtt", url})) << url;
    EXPECT_EQ(error_.find("S3cret"), std::string::npos) << error_;
    EXPECT_NE(error_.find("broker.lan"), std::string::npos) << error_;
    EXPECT_NE(error_.find("--mqtt-password-file"), std::string::npos) << error_;
    std::string config = Write("login.toml", "mqtt = \"" + url + "\"\n");
    EXPECT_FALSE(Parse({"--config", config})) << url;
    EXPECT_EQ(error_.find("S3cret"), std::string::npos) << error_;
  }
}

// Every option of the command line is a setting of the file too: a value
// of the wrong type there is refused as such, never as unknown.
TEST_F(HubOptionsTest, EveryOptionIsAlsoAFileSetting) {
  ASSERT_FALSE(Parse({"--help"}));
  std::istringstream help(out_);
  std::vector<std::string> keys;
  for (std::string line; std::getline(help, line);) {
    std::istringstream words(line);
    std::string option, value;
    words >> option >> value;
    bool value_name =
        !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
          return std::isupper(static_cast<unsigned char>(c)) || c == ':';
        });
    if (option.rfind("--", 0) != 0 || !value_name || option == "--config") {
      continue;
    }
    std::string key = option.substr(2);
    std::replace(key.begin(), key.end(), '-', '_');
    keys.push_back(key);
  }
  EXPECT_GE(keys.size(), 17u) << out_;
  for (const std::string& key : keys) {
    std::string config = Write("one.toml", key + " = { a = 1 }\n");
    EXPECT_FALSE(Parse({"--config", config})) << key;
    EXPECT_NE(error_.find(": " + key + " must be "), std::string::npos)
        << key << ": " << error_;
  }
}

// How the MQTT bridge's files go with the other options is checked with
// them (only with --mqtt: a config file may keep them while the bridge is
// off); the bridge reads the files as it starts.
TEST_F(HubOptionsTest, MqttFilesGoWithTheRightOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: good
  };
  const Case cases[] = {
      {{"--mqtt", "mqtt://broker.lan", "--mqtt-ca", "/etc/ca.pem"},
       "--mqtt-ca is for an mqtts:// broker; mqtt://broker.lan is not one"},
      {{"--mqtt", "mqtt://broker.lan", "--mqtt-password-file", "/etc/pw"},
       "--mqtt-password-file needs --mqtt-user"},
      {{"--mqtt", "mqtts://broker.lan", "--mqtt-ca", "/etc/ca.pem",
        "--mqtt-user", "hub", "--mqtt-password-file", "/etc/pw"},
       ""},
      {{"--mqtt-ca", "/etc/ca.pem", "--mqtt-password-file", "/etc/pw"}, ""},
  };
  for (const Case& c : cases) {
    std::optional<HubOptions> options = Parse(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(options) << c.args[1] << ": " << error_;
      continue;
    }
    EXPECT_FALSE(options) << c.error;
    EXPECT_EQ(exit_code_, 2);
    EXPECT_EQ(error_, "lampsrv-hub: " + c.error + " (see --help)\n");
  }
  std::string config = Write("hub.toml",
                             "mqtt = \"mqtt://broker.lan\"\n"
                             "mqtt_password_file = \"/etc/pw\"\n");
  EXPECT_FALSE(Parse({"--config", config}));
  EXPECT_NE(error_.find("needs --mqtt-user"), std::string::npos) << error_;
  EXPECT_TRUE(Parse({"--config", config, "--mqtt-user", "hub"})) << error_;

  std::optional<HubOptions> options =
      Parse({"--mqtt", "mqtts://[fd00::5]:8884"});
  ASSERT_TRUE(options) << error_;
  EXPECT_EQ(options->mqtt.broker.host, "fd00::5");
  EXPECT_EQ(options->mqtt.broker.port, 8884);
  EXPECT_TRUE(options->mqtt.broker.tls);
}

}  // namespace
