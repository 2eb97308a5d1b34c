// The MQTT bridge's pure parts: topics, discovery and state payloads, the
// command parser, the broker URL and the keeper of the hub's topics (on a
// fake clock); and the client's fall back to MQTT 3.1.1, against a broker
// of bytes here. The bridge itself is tested
// against a real broker in mqtt_test.py.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"
#include "codes.h"
#include "fake_clock.h"
#include "mqtt/discovery.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_command.h"
#include "mqtt/mqtt_url.h"
#include "mqtt/rtl433_event.h"
#include "mqtt/topic_keeper.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const MqttTopics kTopics("den", "ha");

TEST(MqttTopics, NamesWithTheNodeAndLowerCaseCodes) {
  HubUnit lamp{Code("A1"), "Floor lamp", UnitKind::kLight};
  HubUnit kettle{Code("P16"), "Kettle", UnitKind::kSwitch};
  EXPECT_EQ(kTopics.Status(), "lampsrv/den/status");
  EXPECT_EQ(kTopics.Set(Code("A1")), "lampsrv/den/a1/set");
  EXPECT_EQ(kTopics.State(Code("P16")), "lampsrv/den/p16/state");
  EXPECT_EQ(kTopics.Config(lamp), "ha/light/lampsrv_den/a1/config");
  EXPECT_EQ(kTopics.Config(kettle), "ha/switch/lampsrv_den/p16/config");
  EXPECT_EQ(kTopics.HubConfig(), "ha/binary_sensor/lampsrv_den/lampsrv/config");
  EXPECT_EQ(kTopics.Birth(), "ha/status");
  EXPECT_EQ(kTopics.SetFilter(), "lampsrv/den/+/set");
  EXPECT_EQ(kTopics.ConfigFilter(), "ha/+/lampsrv_den/+/config");
  EXPECT_EQ(kTopics.StateFilter(), "lampsrv/den/+/state");
  EXPECT_EQ(UnitUniqueId(kTopics, Code("B12")), "lampsrv_den_b12");
}

TEST(MqttTopics, CodeOfSetTopic) {
  struct Case {
    const char* topic;
    const char* code;  // nullptr: not a set topic of a unit
  } cases[] = {
      {"lampsrv/den/a1/set", "A1"},      {"lampsrv/den/p16/set", "P16"},
      {"lampsrv/den/A1/set", nullptr},  // codes are lower case in topics
      {"lampsrv/den/a17/set", nullptr},  {"lampsrv/den/q1/set", nullptr},
      {"lampsrv/den/a01/set", nullptr},  {"lampsrv/den//set", nullptr},
      {"lampsrv/den/set", nullptr},      {"lampsrv/den/a1/state", nullptr},
      {"lampsrv/other/a1/set", nullptr}, {"lampsrv/den/a1/set/x", nullptr},
      {"lampsrv/den/x/a1/set", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<UnitCode> code = kTopics.CodeOfSetTopic(c.topic);
    if (c.code == nullptr) {
      EXPECT_FALSE(code) << c.topic << " gave " << code->Text();
    } else {
      ASSERT_TRUE(code) << c.topic;
      EXPECT_EQ(code->Text(), c.code) << c.topic;
    }
  }
}

TEST(Discovery, LightConfigKeyByKey) {
  HubUnit lamp{Code("A1"), "Floor lamp", UnitKind::kLight};
  json config = json::parse(UnitConfig(kTopics, lamp, 32));
  json expected = {
      {"schema", "json"},
      {"name", nullptr},
      {"unique_id", "lampsrv_den_a1"},
      {"command_topic", "lampsrv/den/a1/set"},
      {"state_topic", "lampsrv/den/a1/state"},
      {"availability", json::array({{{"topic", "lampsrv/den/status"}}})},
      {"supported_color_modes", json::array({"brightness"})},
      {"brightness_scale", 32},
      {"optimistic", true},
      {"device",
       {{"identifiers", json::array({"lampsrv_den_a1"})},
        {"name", "Floor lamp"},
        {"model", "X10 lamp module"},
        {"via_device", "lampsrv_den"}}},
      {"origin",
       {{"name", "lampsrv-hub"}, {"sw_version", HubSoftwareVersion()}}}};
  EXPECT_EQ(config, expected) << config.dump(2);
  EXPECT_EQ(config["availability"][0]["topic"], "lampsrv/den/status");
}

TEST(Discovery, SwitchConfigHasNoLightKeys) {
  HubUnit kettle{Code("B2"), "Coffee maker", UnitKind::kSwitch};
  json config = json::parse(UnitConfig(kTopics, kettle, 32));
  json expected = {
      {"name", nullptr},
      {"unique_id", "lampsrv_den_b2"},
      {"command_topic", "lampsrv/den/b2/set"},
      {"state_topic", "lampsrv/den/b2/state"},
      {"availability", json::array({{{"topic", "lampsrv/den/status"}}})},
      {"optimistic", true},
      {"device",
       {{"identifiers", json::array({"lampsrv_den_b2"})},
        {"name", "Coffee maker"},
        {"model", "X10 appliance module"},
        {"via_device", "lampsrv_den"}}},
      {"origin",
       {{"name", "lampsrv-hub"}, {"sw_version", HubSoftwareVersion()}}}};
  EXPECT_EQ(config, expected) << config.dump(2);
}

TEST(Discovery, HubDeviceIsTheUnitsViaDevice) {
  json config = json::parse(HubConfig(kTopics));
  EXPECT_EQ(config["device"]["identifiers"], json::array({"lampsrv_den"}));
  EXPECT_EQ(config["device"]["name"], "den");
  EXPECT_EQ(config["state_topic"], "lampsrv/den/status");
  EXPECT_EQ(config["payload_on"], "online");
  EXPECT_EQ(config["payload_off"], "offline");
  EXPECT_EQ(config["device_class"], "connectivity");
  EXPECT_EQ(config["unique_id"], "lampsrv_den_lampsrv");
}

TEST(Discovery, LabelsOfAnyBytesStillGiveJson) {
  // The house file is not UTF-8 by rule; a Latin-1 label must not throw.
  HubUnit odd{Code("C1"), std::string("Caf\xe9 \"lamp\"\n"), UnitKind::kLight};
  json config = json::parse(UnitConfig(kTopics, odd, 16));
  std::string name = config["device"]["name"];
  EXPECT_EQ(name.substr(0, 3), "Caf");
  EXPECT_NE(name.find("\"lamp\""), std::string::npos);
  EXPECT_EQ(config["brightness_scale"], 16);
}

TEST(Discovery, StatePayloads) {
  struct Case {
    UnitKind kind;
    UnitState state;
    const char* payload;
  } cases[] = {
      {UnitKind::kLight, {true, 12}, R"({"brightness":12,"state":"ON"})"},
      {UnitKind::kLight, {true, 32}, R"({"brightness":32,"state":"ON"})"},
      {UnitKind::kLight, {true, std::nullopt}, R"({"state":"ON"})"},
      {UnitKind::kLight, {false, 0}, R"({"state":"OFF"})"},
      {UnitKind::kLight, {false, std::nullopt}, R"({"state":"OFF"})"},
      {UnitKind::kLight, {std::nullopt, std::nullopt}, R"({"state":null})"},
      {UnitKind::kLight, {std::nullopt, 5}, R"({"state":null})"},
      {UnitKind::kSwitch, {true, std::nullopt}, "ON"},
      {UnitKind::kSwitch, {false, std::nullopt}, "OFF"},
      {UnitKind::kSwitch, {std::nullopt, std::nullopt}, "None"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatePayload(c.kind, c.state), c.payload) << c.payload;
  }
}

UnitTarget On() { return {UnitTarget::Kind::kOn}; }
UnitTarget Off() { return {UnitTarget::Kind::kOff}; }
UnitTarget Level(int level) { return {UnitTarget::Kind::kLevel, level}; }

TEST(MqttTopics, TheAirsTopics) {
  EXPECT_EQ(kTopics.Event(House('A')), "lampsrv/den/house_a/event");
  EXPECT_EQ(kTopics.EventConfig(House('P')),
            "ha/event/lampsrv_den/house_p/config");
  EXPECT_EQ(kTopics.SensorConfig(Code("A5")),
            "ha/binary_sensor/lampsrv_den/a5/config");
  EXPECT_EQ(kTopics.LastHeardState(), "lampsrv/den/last_heard/state");
  EXPECT_EQ(kTopics.LastHeardConfig(),
            "ha/sensor/lampsrv_den/last_heard/config");
  EXPECT_TRUE(kTopics.IsEventConfig("ha/event/lampsrv_den/house_c/config"));
  for (const char* other :
       {"ha/event/lampsrv_den/house_q/config",
        "ha/event/lampsrv_x/house_a/config",
        "ha/event/lampsrv_den/house_A/config", "ha/light/lampsrv_den/a1/config",
        "ha/event/lampsrv_den/house_a/config/x"}) {
    EXPECT_FALSE(kTopics.IsEventConfig(other)) << other;
  }
}

// Each config holds what Home Assistant's MQTT discovery needs of its
// platform, and its topics are the bridge's.
TEST(Discovery, TheAirsEntities) {
  json event = json::parse(EventConfig(kTopics, House('B')));
  EXPECT_EQ(event["state_topic"], "lampsrv/den/house_b/event");
  EXPECT_EQ(event["unique_id"], "lampsrv_den_house_b");
  ASSERT_EQ(event["event_types"].size(), 36u);
  EXPECT_EQ(event["event_types"][0], "B1 on");
  EXPECT_EQ(event["event_types"][1], "B1 off");
  EXPECT_EQ(event["event_types"][31], "B16 off");
  EXPECT_EQ(event["event_types"][32], "B dim");
  EXPECT_EQ(event["event_types"][33], "B bright");
  EXPECT_EQ(event["event_types"][34], "B all lights on");
  EXPECT_EQ(event["event_types"][35], "B all units off");
  EXPECT_EQ(event["device"]["identifiers"], json::array({"lampsrv_den"}));
  EXPECT_EQ(json::parse(EventPayload("B2 off")),
            json({{"event_type", "B2 off"}}));

  json sensor = json::parse(SensorConfig(kTopics, Code("A5")));
  EXPECT_EQ(sensor["device_class"], "motion");
  EXPECT_EQ(sensor["state_topic"], "lampsrv/den/a5/state");
  EXPECT_EQ(sensor["payload_on"], "ON");
  EXPECT_EQ(sensor["payload_off"], "OFF");
  EXPECT_EQ(sensor["unique_id"], "lampsrv_den_a5");

  json last = json::parse(LastHeardConfig(kTopics));
  EXPECT_EQ(last["name"], "Last command heard");
  EXPECT_EQ(last["state_topic"], "lampsrv/den/last_heard/state");
  EXPECT_EQ(last["entity_category"], "diagnostic");
  // None of them has a command topic: Home Assistant only hears them.
  for (const json& config : {event, sensor, last}) {
    EXPECT_FALSE(config.contains("command_topic"));
  }
}

// rtl_433's events: what it publishes for A1 ON and for a house whose first
// byte has its top bit (a negative "data"), and everything else that comes
// on the same topic.
TEST(Rtl433Event, FramesAndEverythingElse) {
  using Verdict = Rtl433Event::Verdict;
  struct Case {
    std::string payload;
    Verdict verdict;
    uint16_t word;
  };
  const Case cases[] = {
      {R"({"time":"2027-01-02 20:00:00","model":"X10-RF","id":1,"channel":"A","state":"ON","data":1621033215,"mic":"PARITY"})",
       Verdict::kFrame, 0x6000},
      // E1 OFF: 0x8020, 0x807F20DF on the air, negative as rtl_433 writes it.
      {R"({"model":"X10-RF","id":1,"channel":"E","state":"OFF","data":-2139152161})",
       Verdict::kFrame, 0x8020},
      // The same as an unsigned number, from another writer.
      {R"({"model":"X10-RF","data":2155815135})", Verdict::kFrame, 0x8020},
      // lampsrv's dim, which rtl_433 calls UNKNOWN with id 0: the bits count.
      {R"({"model":"X10-RF","id":0,"channel":"A","state":"UNKNOWN","data":1621080135})",
       Verdict::kFrame, 0x60B8},
      {"", Verdict::kNotJson, 0},
      {R"({"model":"X10-RF",)", Verdict::kNotJson, 0},
      {"[1,2]", Verdict::kNotJson, 0},
      {R"("X10-RF")", Verdict::kNotJson, 0},
      {R"({"model":"Acurite-Tower","id":1234,"temperature_C":3.5})",
       Verdict::kOtherDevice, 0},
      {R"({"model":"Schrader","type":"TPMS","data":1621033215})",
       Verdict::kOtherDevice, 0},
      {R"({"data":1621033215})", Verdict::kOtherDevice, 0},
      {R"({"model":"X10-RF","id":1,"channel":"A","state":"ON"})",
       Verdict::kNoData, 0},
      {R"({"model":"X10-RF","data":"1621033215"})", Verdict::kNoData, 0},
      {R"({"model":"X10-RF","data":1.5})", Verdict::kNoData, 0},
      {R"({"model":"X10-RF","data":4294967296})", Verdict::kNoData, 0},
      {R"({"model":"X10-RF","data":-2147483649})", Verdict::kNoData, 0},
      // 0x609F00FE: the second byte's complement is one bit off.
      {R"({"model":"X10-RF","data":1621033214})", Verdict::kBadComplement, 0},
      {R"({"model":"X10-RF","data":0})", Verdict::kBadComplement, 0},
  };
  for (const Case& c : cases) {
    Rtl433Event event = ReadRtl433Event(c.payload);
    EXPECT_EQ(event.verdict, c.verdict)
        << c.payload << ": " << VerdictText(event.verdict);
    EXPECT_EQ(event.word, c.word) << c.payload;
  }
}

TEST(ParseMqttCommand, AcceptedPayloads) {
  // Levels go to the hub as they are: it alone says whether the unit takes
  // them (33 with 32 dim steps, -1, a level for a switch).
  struct Case {
    const char* payload;
    UnitTarget target;
  } cases[] = {
      {R"({"state":"ON"})", On()},
      {R"({"state":"OFF"})", Off()},
      {R"({"state":"ON","brightness":12})", Level(12)},
      {R"({"brightness":32,"state":"ON"})", Level(32)},
      {R"({"state":"ON","brightness":1})", Level(1)},
      {R"({"state":"ON","brightness":0})", Off()},
      {R"({"state":"ON","brightness":12.0})", Level(12)},
      {R"({"state":"OFF","brightness":12})", Off()},
      {R"({"state":"ON","transition":2})", On()},
      {R"({"state":"on"})", On()},
      {" {\"state\" : \"ON\"}\n", On()},
      {"ON", On()},
      {"OFF", Off()},
      {"off\n", Off()},
      {"On", On()},
      {R"({"state":"ON","brightness":33})", Level(33)},
      {R"({"state":"ON","brightness":-1})", Level(-1)},
      {R"({"state":"ON","brightness":2147483647})", Level(2147483647)},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<UnitTarget> target = ParseMqttCommand(c.payload, &error);
    ASSERT_TRUE(target) << c.payload << ": " << error;
    EXPECT_EQ(target->kind, c.target.kind) << c.payload;
    if (c.target.kind == UnitTarget::Kind::kLevel) {
      EXPECT_EQ(target->level, c.target.level) << c.payload;
    }
  }
}

TEST(ParseMqttCommand, RefusedPayloadsSayWhy) {
  struct Case {
    std::string payload;
    const char* error;
  } cases[] = {
      {"", "not ON, OFF or a JSON object"},
      {"TOGGLE", "not ON, OFF or a JSON object"},
      {"ONN", "not ON, OFF or a JSON object"},
      {"\"ON\"", "not ON, OFF or a JSON object"},
      {"{", "not valid JSON"},
      {"{\"state\":\"ON\"} x", "not valid JSON"},
      {"{\"state\":\"ON\"", "not valid JSON"},
      {"{}", "no \"state\" in the object"},
      {"{\"brightness\":3}", "no \"state\" in the object"},
      {"{\"state\":true}", "\"state\" is not \"ON\" or \"OFF\""},
      {"{\"state\":\"TOGGLE\"}", "\"state\" is not \"ON\" or \"OFF\""},
      {"{\"state\":null}", "\"state\" is not \"ON\" or \"OFF\""},
      // Numbers no level can be: they must not wrap into range.
      {"{\"state\":\"ON\",\"brightness\":18446744073709551615}",
       "\"brightness\" is too large to be a level"},
      {"{\"state\":\"ON\",\"brightness\":1e300}",
       "\"brightness\" is too large to be a level"},
      {"{\"state\":\"ON\",\"brightness\":4294967297}",
       "\"brightness\" is too large to be a level"},
      {"{\"state\":\"ON\",\"brightness\":-4294967297}",
       "\"brightness\" is too large to be a level"},
      {"{\"state\":\"ON\",\"brightness\":2.5}",
       "\"brightness\" is not a whole number"},
      {"{\"state\":\"ON\",\"brightness\":\"12\"}",
       "\"brightness\" is not a number"},
      {"[\"ON\"]", "not ON, OFF or a JSON object"},
      {std::string("{\"state\":\"ON\"}") + std::string(1024, ' '),
       "longer than 1024 bytes"},
      {std::string("O\0N", 3), "not ON, OFF or a JSON object"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<UnitTarget> target = ParseMqttCommand(c.payload, &error);
    EXPECT_FALSE(target) << c.payload;
    EXPECT_EQ(error, c.error) << c.payload;
  }
}

TEST(ParseMqttUrl, HostsPortsAndSchemes) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool tls;
  } cases[] = {
      {"mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884, false},
      {"mqtt://broker.lan", true, "broker.lan", 1883, false},
      {"mqtts://broker.lan", true, "broker.lan", 8883, true},
      {"mqtts://broker.lan:8884/", true, "broker.lan", 8884, true},
      {"mqtt://[::1]:1885", true, "::1", 1885, false},
      {"mqtt://[::1]", true, "::1", 1883, false},
      {"mqtt://", false, "", 0, false},
      {"http://broker.lan", false, "", 0, false},
      {"broker.lan:1883", false, "", 0, false},
      {"mqtt://user:pw@broker.lan", false, "", 0, false},
      {"mqtt://broker.lan:0", false, "", 0, false},
      {"mqtt://broker.lan:65536", false, "", 0, false},
      {"mqtt://broker.lan:x", false, "", 0, false},
      {"mqtt://broker.lan/path", false, "", 0, false},
      {"mqtt://::1", false, "", 0, false},
      {"mqtt://[::1", false, "", 0, false},
      {"mqtt://[::1]:1883:1", false, "", 0, false},
      {"mqtts://broker.lan?x", false, "", 0, false},
      {"mqtt://[broker.lan]", false, "", 0, false},
      {"mqtt://[broker.lan]:1883", false, "", 0, false},
  };
  for (const Case& c : cases) {
    std::string why;
    std::optional<MqttBroker> broker = ParseMqttUrl(c.url, &why);
    ASSERT_EQ(broker.has_value(), c.ok) << c.url;
    if (!broker) {
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(broker->host, c.host) << c.url;
    EXPECT_EQ(broker->port, c.port) << c.url;
    EXPECT_EQ(broker->tls, c.tls) << c.url;
  }
}

// A refused URL's error names what is unusable: the host, or the host and
// the port once a port follows it.
TEST(ParseMqttUrl, SaysWhetherTheHostOrTheHostAndPortAreUnusable) {
  struct Case {
    const char* url;
    const char* why;
  } cases[] = {
      {"mqtt://", " has no usable host"},
      {"mqtt://[::1", " has no usable host"},
      {"mqtt://[broker.lan]", " has no usable host"},
      {"mqtt://broker.lan/path", " has no usable host"},
      {"mqtt://broker.lan:0", " has no usable host and port"},
      {"mqtt://broker.lan:", " has no usable host and port"},
      {"mqtt://:1883", " has no usable host and port"},
      {"mqtt://::1", " has no usable host and port"},
      {"mqtt://[::1]:1883:1", " has no usable host and port"},
      {"mqtt://[broker.lan]:1883", " has no usable host and port"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ParseMqttUrl(c.url, &why)) << c.url;
    EXPECT_EQ(why, c.why) << c.url;
  }
}

// The keeper on a fake clock, with a broker that takes every put-back (the
// hub's Publish tells the keeper, as the bridge's does) unless `connected`
// is false.
class KeeperOnAClock : public ::testing::Test {
 protected:
  struct PutBack {
    long long at_ms;
    std::string topic;
    std::string payload;
    int qos;
    bool operator==(const PutBack& other) const {
      return at_ms == other.at_ms && topic == other.topic &&
             payload == other.payload && qos == other.qos;
    }
  };
  static constexpr char kLamp[] = "lampsrv/den/a1/state";
  static constexpr char kStatus[] = "lampsrv/den/status";

  long long NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_.Now().time_since_epoch())
        .count();
  }
  // A stranger writes `payload` on `topic` at every `every` for `for_ms`.
  void Writes(const std::string& topic, const std::string& payload,
              std::chrono::milliseconds every, std::chrono::milliseconds for_) {
    for (auto spent = 0ms; spent < for_; spent += every) {
      keeper_.Received(topic, payload);
      clock_.Advance(every);
    }
  }
  std::vector<long long> PutBackTimes(const std::string& topic) const {
    std::vector<long long> times;
    for (const PutBack& put_back : put_backs_) {
      if (put_back.topic == topic) times.push_back(put_back.at_ms);
    }
    return times;
  }

  FakeClock clock_;
  bool connected_ = true;
  std::vector<PutBack> put_backs_;
  TopicKeeper keeper_{clock_, "a second lampsrv-hub with --node den",
                      [this](const std::string& topic,
                             const TopicKeeper::Published& published) {
                        if (!connected_) return false;
                        put_backs_.push_back(
                            {NowMs(), topic, published.payload, published.qos});
                        keeper_.Sent(topic, published.payload, published.qos);
                        return true;
                      }};
};

// What comes back on a topic of the hub's, and what the keeper does: the
// hub's own messages, late or stale ones, are no stranger's.
TEST_F(KeeperOnAClock, PutsBackOnlyWhatAnotherClientChanged) {
  struct Step {
    char what;  // 's' the hub sent, 'r' received, 'w' wait (ms in text)
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<long long> put_back_at;  // of "X", from the first step
  } cases[] = {
      {"its own echo", {{'s', "X"}, {'r', "X"}}, {}},
      {"echoes of a quick change",
       {{'s', "A"}, {'s', "X"}, {'r', "A"}, {'r', "X"}},
       {}},
      {"a retained one from before, then its own",
       {{'s', "X"}, {'r', "old"}, {'w', "20"}, {'r', "X"}},
       {}},
      {"a stranger's", {{'s', "X"}, {'r', "X"}, {'r', "HACKED"}}, {1000}},
      {"a stranger's empty payload",
       {{'s', "X"}, {'r', "X"}, {'r', ""}},
       {1000}},
      {"a stranger's before its own",
       {{'s', "A"}, {'s', "X"}, {'r', "junk"}, {'r', "A"}, {'r', "X"}},
       {}},
      {"a stranger's, then a quick change of the hub's coming back",
       {{'s', "A"},
        {'r', "A"},
        {'r', "junk"},
        {'w', "900"},
        {'s', "B"},
        {'s', "X"},
        {'r', "B"},
        {'w', "200"},
        {'r', "X"}},
       {}},
      {"a stranger's, then the hub's own change",
       {{'s', "A"}, {'r', "A"}, {'r', "junk"}, {'w', "500"}, {'s', "X"}},
       {}},
      {"the same as the hub's from someone else",
       {{'s', "X"}, {'r', "X"}, {'r', "X"}},
       {}},
      {"its own lost, a stale one kept", {{'s', "X"}, {'r', "old"}}, {1000}},
      {"on a topic the hub never wrote", {{'r', "junk"}}, {}},
  };
  for (const Case& c : cases) {
    std::string topic = std::string("lampsrv/den/") + c.name;
    long long start = NowMs();
    for (const Step& step : c.steps) {
      if (step.what == 's') keeper_.Sent(topic, step.text, 0);
      if (step.what == 'r') keeper_.Received(topic, step.text);
      if (step.what == 'w') {
        clock_.Advance(std::chrono::milliseconds(std::atoi(step.text)));
      }
    }
    clock_.Advance(30s);
    std::vector<long long> at;
    for (const PutBack& put_back : put_backs_) {
      if (put_back.topic != topic) continue;
      at.push_back(put_back.at_ms - start);
      EXPECT_EQ(put_back.payload, "X") << c.name;
    }
    EXPECT_EQ(at, c.put_back_at) << c.name;
  }
}

TEST_F(KeeperOnAClock, PutsBackATopicAtMostOnceEveryTenSeconds) {
  keeper_.Sent(kLamp, R"({"state":"OFF"})", 0);
  keeper_.Sent(kStatus, "online", 1);
  keeper_.Received(kLamp, "junk");  // at 0 s
  clock_.Advance(2s);
  keeper_.Received(kStatus, "offline");  // another topic: its own pace
  for (int i = 0; i < 7; ++i) {          // 2 s to 9 s
    keeper_.Received(kLamp, "junk " + std::to_string(i));
    clock_.Advance(1s);
  }
  clock_.Advance(2500ms);                // 11.5 s
  keeper_.Received(kLamp, "more junk");  // the next from 21 s
  clock_.Advance(30s);
  std::vector<PutBack> expected = {{1000, kLamp, R"({"state":"OFF"})", 0},
                                   {3000, kStatus, "online", 1},
                                   {11000, kLamp, R"({"state":"OFF"})", 0},
                                   {21000, kLamp, R"({"state":"OFF"})", 0}};
  EXPECT_EQ(put_backs_, expected);
}

TEST_F(KeeperOnAClock, LeavesATopicAloneAfterFivePutBacksInARow) {
  testing::internal::CaptureStdout();
  keeper_.Sent(kLamp, R"({"state":"OFF"})", 0);
  keeper_.Sent(kStatus, "online", 1);
  // Another publisher rewrites the state every second for three minutes.
  Writes(kLamp, R"({"state":"ON"})", 1s, 180s);
  keeper_.Received(kStatus, "junk");  // still kept
  clock_.Advance(2s);
  HubLogFlush();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(PutBackTimes(kLamp),
            (std::vector<long long>{1000, 11000, 21000, 31000, 41000}));
  EXPECT_EQ(PutBackTimes(kStatus), std::vector<long long>{181000});
  std::string left_alone =
      "mqtt: another publisher keeps writing lampsrv/den/a1/state (a second "
      "lampsrv-hub with --node den, perhaps): put back 5 times in a row, it "
      "is now left as it is\n";
  EXPECT_EQ(log,
            "mqtt: put back what the hub published on lampsrv/den/a1/state: "
            "another client wrote something else there\n" +
                left_alone +
                "mqtt: put back what the hub published on lampsrv/den/status: "
                "another client wrote something else there\n");
}

// A put-back that holds for a minute ends the run: a stranger that comes
// back later gets five put-backs again, not one.
TEST_F(KeeperOnAClock, APutBackThatHeldStartsTheCountAgain) {
  keeper_.Sent(kLamp, "OFF", 0);
  Writes(kLamp, "junk", 1s, 31s);  // put back at 1, 11, 21, 31 s
  clock_.Advance(60s);             // held from 31 s to 91 s
  Writes(kLamp, "junk", 1s, 120s);
  EXPECT_EQ(PutBackTimes(kLamp),
            (std::vector<long long>{1000, 11000, 21000, 31000, 92000, 102000,
                                    112000, 122000, 132000}));
}

TEST_F(KeeperOnAClock, ANewConnectionStartsAfreshButALeftTopicStaysLeft) {
  keeper_.Sent(kLamp, "OFF", 0);
  keeper_.Received(kLamp, "junk");
  clock_.Advance(500ms);
  keeper_.NewConnection();  // the put-back due at 1 s is not
  EXPECT_FALSE(keeper_.Keeps(kLamp));
  keeper_.Received(kLamp, "junk");  // nothing published here yet
  clock_.Advance(5s);
  EXPECT_EQ(put_backs_.size(), 0u);

  // A put-back that could not go out is none.
  keeper_.Sent(kLamp, "OFF", 0);
  EXPECT_TRUE(keeper_.Keeps(kLamp));
  connected_ = false;
  keeper_.Received(kLamp, "junk");
  clock_.Advance(2s);
  connected_ = true;
  Writes(kLamp, "junk", 1s, 60s);
  EXPECT_EQ(PutBackTimes(kLamp).size(), 5u);

  keeper_.NewConnection();
  keeper_.Sent(kLamp, "OFF", 0);
  Writes(kLamp, "junk", 1s, 30s);
  EXPECT_EQ(PutBackTimes(kLamp).size(), 5u);
}

// A broker that speaks only MQTT 3.1.1, as older ones do: it answers an
// MQTT 5 CONNECT with 3.1.1's "unacceptable protocol version" and hangs up.
// It keeps every packet it reads, and can send the latest connection one.
class OldBroker {
 public:
  struct Packet {
    unsigned char header;  // type and flags
    std::string body;      // after the remaining length
  };

  explicit OldBroker(EventLoop& loop) : loop_(loop) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(bind(listener_, any, length), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    getsockname(listener_, any, &length);
    port_ = ntohs(address.sin_port);
    loop_.Watch(listener_, EventLoop::kReadable,
                [this](unsigned) { Accept(); });
  }
  ~OldBroker() {
    for (const auto& [fd, bytes] : pending_) Close(fd);
    loop_.Unwatch(listener_);
    close(listener_);
  }

  int port() const { return port_; }
  std::vector<Packet> received;

  void Send(unsigned char header, const std::string& body) {
    std::string packet(1, static_cast<char>(header));
    packet += static_cast<char>(body.size());  // under 128 bytes here
    packet += body;
    send(latest_, packet.data(), packet.size(), MSG_NOSIGNAL);
  }

 private:
  void Accept() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    latest_ = fd;
    pending_[fd];
    loop_.Watch(fd, EventLoop::kReadable, [this, fd](unsigned) { Read(fd); });
  }

  void Read(int fd) {
    char piece[4096];
    ssize_t count = recv(fd, piece, sizeof piece, 0);
    if (count <= 0) {
      Close(fd);
      pending_.erase(fd);
      return;
    }
    std::string& bytes = pending_[fd];
    bytes.append(piece, static_cast<std::size_t>(count));
    while (std::optional<Packet> packet = Take(bytes)) {
      received.push_back(*packet);
      if (packet->header == 0x10) Connecting(fd, packet->body);
    }
  }

  // The first whole packet in `bytes`, taken off it.
  static std::optional<Packet> Take(std::string& bytes) {
    std::size_t length = 0;
    std::size_t at = 1;
    for (int shift = 0; at < bytes.size(); shift += 7) {
      unsigned char digit = static_cast<unsigned char>(bytes[at++]);
      length |= static_cast<std::size_t>(digit & 0x7f) << shift;
      if ((digit & 0x80) == 0) {
        if (bytes.size() < at + length) return std::nullopt;
        Packet packet{static_cast<unsigned char>(bytes[0]),
                      bytes.substr(at, length)};
        bytes.erase(0, at + length);
        return packet;
      }
    }
    return std::nullopt;
  }

  // The protocol level follows the protocol name ("\0\4MQTT").
  void Connecting(int fd, const std::string& body) {
    bool v311 = body.size() > 6 && body[6] == 4;
    Send(0x20, std::string("\0", 1) + (v311 ? '\0' : '\1'));
    if (!v311) shutdown(fd, SHUT_WR);
  }

  void Close(int fd) {
    loop_.Unwatch(fd);
    close(fd);
  }

  EventLoop& loop_;
  int listener_ = -1;
  int port_ = 0;
  int latest_ = -1;
  std::map<int, std::string> pending_;  // bytes of packets not yet whole
};

std::string Utf8(const std::string& text) {
  return std::string(1, static_cast<char>(text.size() >> 8)) +
         static_cast<char>(text.size() & 0xff) + text;
}

bool Holds(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// MQTT 5 first, with the bound on incoming packets; then, refused, MQTT
// 3.1.1 without it, the will kept. Over the connection messages go both
// ways, and a clean stop sends DISCONNECT so that no will is published.
TEST(MqttClient, FallsBackToMqtt311ForABrokerWithoutMqtt5) {
  EventLoop loop;
  OldBroker broker(loop);
  std::string where = "127.0.0.1:" + std::to_string(broker.port());
  auto client = std::make_unique<MqttClient>(loop);
  MqttClient::Settings settings;
  settings.broker = {"127.0.0.1", broker.port(), false};
  settings.where = where;
  settings.client_id = "lampsrv-hub-test";
  settings.will_topic = "lampsrv/test/status";
  settings.will_payload = "offline";
  int connected = 0;
  bool still_connected = false;
  std::vector<std::string> messages;
  client->OnConnected([&] {
    ++connected;
    client->Publish("lampsrv/test/status", "online", 0, true);
    broker.Send(0x31, Utf8("ha/status") + "online");  // retained, QoS 0
  });
  client->OnMessage([&](const MqttClient::Message& message) {
    messages.push_back(std::string(message.topic) + " " +
                       std::string(message.payload) +
                       (message.retained ? " retained" : ""));
    // A clean stop, once out of the client's own call; the broker then
    // reads what the client flushed.
    loop.After(0ms, [&] {
      still_connected = client->connected();
      client.reset();
      loop.After(200ms, [&] { loop.Stop(); });
    });
  });

  testing::internal::CaptureStdout();
  std::string error;
  bool started = client->Start(settings, &error);
  if (started) {
    loop.After(5s, [&] { loop.Stop(); });
    loop.Run();
  }
  HubLogFlush();
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(started) << error;

  EXPECT_EQ(connected, 1);
  EXPECT_TRUE(still_connected);
  EXPECT_EQ(messages, std::vector<std::string>{"ha/status online retained"});
  std::vector<const OldBroker::Packet*> connects;
  for (const OldBroker::Packet& packet : broker.received) {
    if (packet.header == 0x10) connects.push_back(&packet);
  }
  ASSERT_EQ(connects.size(), 2u);
  const std::string& v5 = connects[0]->body;
  const std::string& v311 = connects[1]->body;
  ASSERT_GT(v5.size(), 10u);
  ASSERT_GT(v311.size(), 10u);
  EXPECT_EQ(v5[6], 5);
  EXPECT_EQ(v311[6], 4);
  // Maximum Packet Size (0x27), 8192, among the CONNECT's properties.
  EXPECT_TRUE(Holds(v5, std::string("\x27\0\0\x20\0", 5)));
  EXPECT_FALSE(Holds(v311, std::string("\x27\0\0\x20\0", 5)));
  for (const std::string* body : {&v5, &v311}) {
    // Flags: a will, retained (0x20), at QoS 1 (0x08), clean (0x02).
    EXPECT_EQ(static_cast<unsigned char>((*body)[7]), 0x2e);
    EXPECT_TRUE(Holds(*body, Utf8("lampsrv/test/status") + Utf8("offline")));
    EXPECT_TRUE(Holds(*body, Utf8("lampsrv-hub-test")));
  }
  std::vector<unsigned char> after;
  bool past = false;
  for (const OldBroker::Packet& packet : broker.received) {
    if (past) after.push_back(packet.header);
    past = past || &packet == connects[1];
  }
  // PUBLISH retained at QoS 0, then DISCONNECT.
  EXPECT_EQ(after, (std::vector<unsigned char>{0x31, 0xe0}));
  ASSERT_GE(broker.received.size(), 2u);
  EXPECT_EQ(broker.received[broker.received.size() - 2].body,
            std::string(1, '\0') + "\x13" + "lampsrv/test/status" + "online")
      << "the publish";
  EXPECT_TRUE(
      Holds(log, "mqtt: " + where +
                     " does not speak MQTT 5; using MQTT 3.1.1, with no "
                     "bound on the size of the messages it sends the "
                     "hub\n"))
      << log;
}

}  // namespace
