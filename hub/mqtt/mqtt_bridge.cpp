#include "mqtt/mqtt_bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/host_port.h"
#include "base/log.h"
#include "core/hub_view.h"
#include "mqtt/discovery.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_command.h"
#include "mqtt/rtl433_event.h"
#include "mqtt/topic_keeper.h"

namespace {

using std::chrono::milliseconds;

constexpr int kQos = 1;
// A unit's state goes out at QoS 0: every state is published again on each
// connect, so one lost with a connection costs nothing. At QoS 1 the
// broker's PUBACK would be a segment the hub's kernel acknowledges only
// after its delayed-ACK time (40 ms), and a broker with Nagle's algorithm
// on (mosquitto's default) holds its next PUBLISH, the next command, until
// then.
constexpr int kStateQos = 0;
// Home Assistant's birth messages: one republish of everything, this long
// after the last birth, and no later than kBirthLongest after the first of
// a burst.
constexpr milliseconds kBirthQuiet{2000};
constexpr milliseconds kBirthLongest{5000};

// A payload for the log: quoted, at most 60 bytes, anything but printable
// ASCII (and the backslash) as \xNN.
std::string Shown(std::string_view payload) {
  std::string text = "\"";
  std::size_t shown = std::min<std::size_t>(payload.size(), 60);
  for (std::size_t i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(payload[i]);
    if (c >= ' ' && c <= '~' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  text += "\"";
  if (payload.size() > shown) text += "...";
  return text;
}

// The password is the file's first line, without its line end.
bool ReadPassword(const std::string& path, std::string* password,
                  std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "--mqtt-password-file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  std::string content = text.str();
  content = content.substr(0, content.find('\n'));
  if (!content.empty() && content.back() == '\r') content.pop_back();
  *password = content;
  std::fill(content.begin(), content.end(), '\0');
  return true;
}

}  // namespace

struct MqttBridge::Impl {
  EventLoop& loop;
  Hub& hub;
  MqttSettings options;
  MqttTopics topics;
  MqttBroker broker;
  std::string where;  // "broker.lan:1883", as given, for the log
  std::string client_id;
  std::string password;  // handed to the client, then wiped here

  EventLoop::TimerId birth = 0;  // the republish a birth message asked for
  EventLoop::Clock::time_point first_birth;  // of the births it answers
  bool listed = false;  // the hub has had lampsrv's listing

  // For this connection: what the broker holds retained under this node's
  // discovery topics (as it told us), and what we published.
  std::set<std::string> broker_configs;
  std::map<std::string, std::string> sent_configs;
  std::map<UnitCode, std::string> sent_states;
  std::string sent_status;
  std::string sent_last_heard;
  // Hearing the air: the houses heard since the start, whose event
  // entities are announced, and each motion sensor's state as last heard.
  std::set<HouseCode> heard_houses;
  std::map<UnitCode, std::string> sensor_states;
  // Every retained topic of the hub's, held to what it published there.
  TopicKeeper keeper;
  // Units with a command from Home Assistant whose state has not gone out
  // since: Home Assistant shows what it sent until then.
  std::set<UnitCode> to_correct;
  // The reason the entities are unavailable, as last logged ("" while
  // available, or not yet said).
  std::string said_unavailable;

  // A command's outcome may come after the bridge is gone (the hub goes on
  // without it): its callback checks this first.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  // The hub's observers, for as long as the bridge lives.
  std::vector<Subscription> watching;
  // Last, so that it goes first: its clean stop follows the bridge's
  // goodbye.
  MqttClient client;

  Impl(EventLoop& loop, Hub& hub, const MqttSettings& given)
      : loop(loop),
        hub(hub),
        options(given),
        topics(given.node, given.discovery_prefix),
        client_id("lampsrv-hub-" + given.node),
        keeper(loop, "a second lampsrv-hub with --node " + given.node,
               [this](const std::string& topic,
                      const TopicKeeper::Published& published) {
                 if (!client.connected()) return false;
                 Publish(topic, published.payload, true, published.qos);
                 return true;
               }),
        client(loop) {}

  // A clean stop: the status goes offline now, not when the broker notices.
  ~Impl() {
    alive.reset();
    watching.clear();
    loop.Cancel(birth);
    Publish(topics.Status(), "offline", true);
    Wipe(password);
  }

  bool Start(std::string* error) {
    // The options have checked the URL, the topic parts and how the
    // options go together; the files are read here.
    broker = options.broker;
    where = JoinHostPort(broker.host, broker.port);
    if (!options.ca_file.empty()) {
      std::ifstream ca(options.ca_file);
      if (!ca) {
        *error = "--mqtt-ca " + options.ca_file + ": " + std::strerror(errno);
        return false;
      }
    }
    if (!options.password_file.empty() &&
        !ReadPassword(options.password_file, &password, error)) {
      return false;
    }

    if (!ConnectClient(error)) return false;
    FollowTheHub();
    return true;
  }

  static void Wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
  }

  bool ConnectClient(std::string* error) {
    MqttClient::Settings settings;
    settings.broker = broker;
    settings.where = where;
    settings.client_id = client_id;
    settings.same_id_hint = "another lampsrv-hub with --node " + options.node +
                            ", or a copy started by hand";
    settings.user = options.user;
    if (!options.password_file.empty()) settings.password = password;
    Wipe(password);
    settings.ca_file = options.ca_file;
    settings.will_topic = topics.Status();
    settings.will_payload = "offline";
    client.OnConnected([this] { Connected(); });
    client.OnMessage(
        [this](const MqttClient::Message& message) { Received(message); });
    bool started = client.Start(settings, error);
    if (settings.password) Wipe(*settings.password);
    return started;
  }

  void FollowTheHub() {
    watching.push_back(
        hub.OnUnitChanged([this](UnitCode code, const UnitState&) {
          PublishState(code, false);
        }));
    watching.push_back(hub.OnPagesChanged([this] {
      listed = true;
      Announce(false);
    }));
    watching.push_back(hub.OnLampsrvChanged([this](bool up) {
      if (up) listed = true;
      StatusChanged();
      if (up) Announce(false);
    }));
    watching.push_back(hub.OnStatusChanged([this] {
      StatusChanged();
      PublishLastHeard(false);
    }));
    watching.push_back(
        hub.OnPressHeard([this](const AirPress& press) { PressHeard(press); }));
  }

  // Whether configs of units missing from `units` may be cleared: only
  // once the hub has had lampsrv's listing (at a start with lampsrv down,
  // every unit would look gone), and never by a listing with no units
  // (lampsrv without its house file, a first start with no listing stored):
  // no listing removes every unit.
  bool MayClear(const std::vector<HubUnit>& units) const {
    return (listed || hub.lampsrv_up()) && !units.empty();
  }

  // Every connection starts afresh: the broker keeps no session of ours.
  void Connected() {
    HubLog("mqtt: connected to " + where + " as node " + options.node);
    broker_configs.clear();
    sent_configs.clear();
    sent_states.clear();
    sent_status.clear();
    sent_last_heard.clear();
    keeper.NewConnection();
    PublishStatus();
    // The hub's own topics too, to see what others write there.
    for (const std::string& filter :
         {topics.SetFilter(), topics.ConfigFilter(), topics.StateFilter(),
          topics.Status(), topics.Birth()}) {
      client.Subscribe(filter, kQos);
    }
    if (Hearing()) {
      client.Subscribe(options.rf_events, kQos);
      HubLog("mqtt: hearing X10 RF on " + options.rf_events);
    }
    Announce(true);
  }

  // --- Out ----------------------------------------------------------------

  void Publish(const std::string& topic, const std::string& payload,
               bool retain, int qos = kQos) {
    if (retain && client.connected()) keeper.Sent(topic, payload, qos);
    client.Publish(topic, payload, qos, retain);
  }

  // The entities are available while lampsrv answers, its transmitter
  // works and its listing has units (nothing is lost while a command waits
  // at lampsrv).
  void PublishStatus() {
    std::string status = hub.Available() ? "online" : "offline";
    if (status == sent_status) return;
    sent_status = status;
    Publish(topics.Status(), status, true);
  }

  // Says the reason once for every change of the entities' availability.
  void StatusChanged() {
    HubStatus status = hub.Status();
    std::string reason =
        !status.lampsrv_up   ? "lampsrv does not answer"
        : status.available() ? ""
        : !status.transmitter.empty()
            ? "lampsrv's transmitter fails: " + status.transmitter
            : status.listing;
    if (reason != said_unavailable) {
      if (!reason.empty()) {
        HubLog("mqtt: Home Assistant's entities are unavailable: " + reason);
      } else {
        HubLog("mqtt: Home Assistant's entities are available again");
      }
      said_unavailable = reason;
    }
    PublishStatus();
  }

  // While a command to the unit waits at lampsrv nothing goes out: Home
  // Assistant shows the target it sent until the outcome is known.
  void PublishState(UnitCode code, bool always) {
    if (IsSensor(code)) return;  // its state is what the air says
    std::optional<UnitView> unit = hub.ViewOf(code);
    if (!unit || !client.connected() || unit->pending) return;
    std::string payload = StatePayload(unit->kind, unit->state);
    std::string& sent = sent_states[unit->code];
    if (!always && sent == payload) return;
    to_correct.erase(unit->code);
    sent = payload;
    Publish(topics.State(unit->code), payload, true, kStateQos);
  }

  // Publishes the configs and states that changed (`all`: every one), and
  // clears the configs of units that are no longer listed, when it may.
  void Announce(bool all) {
    if (!client.connected()) return;
    std::vector<HubUnit> units = hub.Units();
    std::map<std::string, std::string> wanted;
    wanted[topics.HubConfig()] = HubConfig(topics);
    for (const HubUnit& unit : units) {
      if (IsSensor(unit.code)) continue;
      wanted[topics.Config(unit)] = UnitConfig(topics, unit, hub.dim_steps());
    }
    for (UnitCode code : options.sensors) {
      wanted[topics.SensorConfig(code)] = SensorConfig(topics, code);
    }
    for (HouseCode house : heard_houses) {
      wanted[topics.EventConfig(house)] = EventConfig(topics, house);
    }
    if (Hearing()) wanted[topics.LastHeardConfig()] = LastHeardConfig(topics);
    for (const auto& [topic, payload] : wanted) {
      std::string& sent = sent_configs[topic];
      if (all || sent != payload) Publish(topic, payload, true);
      sent = payload;
    }
    if (MayClear(units)) {
      std::set<std::string> gone;
      for (const std::string& topic : broker_configs) {
        if (!wanted.count(topic) && !Kept(topic)) gone.insert(topic);
      }
      for (const auto& [topic, payload] : sent_configs) {
        if (!wanted.count(topic) && !Kept(topic)) gone.insert(topic);
      }
      for (const std::string& topic : gone) Clear(topic);
    }
    for (const HubUnit& unit : units) PublishState(unit.code, all);
    for (const auto& [code, payload] : sensor_states) {
      if (all) Publish(topics.State(code), payload, true, kStateQos);
    }
    PublishLastHeard(all);
  }

  // --- The air --------------------------------------------------------------

  bool Hearing() const { return !options.rf_events.empty(); }
  bool IsSensor(UnitCode code) const { return options.sensors.count(code) > 0; }

  // Configs that no listing clears: every house's event entity (announced
  // once heard, and kept when the house leaves the listing or the hub
  // restarts), those of the --sensors and the hub's diagnostic sensor's.
  bool Kept(const std::string& topic) const {
    if (topics.IsEventConfig(topic)) return true;
    if (Hearing() && topic == topics.LastHeardConfig()) return true;
    for (UnitCode code : options.sensors) {
      if (topic == topics.SensorConfig(code)) return true;
    }
    return false;
  }

  // "heard" or "not heard" once a command was judged; nothing before.
  void PublishLastHeard(bool always) {
    std::optional<bool> heard = hub.Status().last_heard;
    if (!Hearing() || !heard || !client.connected()) return;
    std::string payload = *heard ? "heard" : "not heard";
    if (!always && payload == sent_last_heard) return;
    sent_last_heard = payload;
    Publish(topics.LastHeardState(), payload, true, kStateQos);
  }

  // One of rtl_433's events: a frame goes to the hub; anything else is
  // counted there, and said within the log's budget for clients.
  void HearEvent(const std::string& topic, const MqttClient::Message& message) {
    Rtl433Event event = ReadRtl433Event(message.payload);
    using Verdict = Rtl433Event::Verdict;
    if (message.retained && event.verdict == Verdict::kFrame) {
      // Left on the broker: a press long past.
      hub.CountIgnored();
      return;
    }
    if (event.verdict == Verdict::kFrame) {
      if (hub.HearWord(event.word)) return;
      char word[8];
      std::snprintf(word, sizeof word, "0x%04X", event.word);
      HubLogClient("mqtt: ignored the X10 RF word {} on {}: no X10 command",
                   {word, topic});
      return;
    }
    hub.CountIgnored();
    // Other devices' events are rtl_433's everyday traffic: not worth a line.
    if (event.verdict == Verdict::kOtherDevice) return;
    HubLogClient("mqtt: ignored an event on {}: {}: {}",
                 {topic, VerdictText(event.verdict), Shown(message.payload)});
  }

  // A press heard: the house's event entity fires (announced first the
  // first time the house is heard), and a motion sensor's state follows.
  // Without a connection the event is lost, and the next connection
  // announces the house and the sensor's state.
  void PressHeard(const AirPress& press) {
    bool new_house = heard_houses.insert(press.house).second;
    bool sensor_changed = false;
    if (press.HasUnit() && IsSensor(press.unit)) {
      std::string payload = press.kind == AirPress::Kind::kOn ? "ON" : "OFF";
      std::string& state = sensor_states[press.unit];
      sensor_changed = state != payload;
      state = payload;
    }
    if (!client.connected()) return;
    if (new_house) {
      std::string topic = topics.EventConfig(press.house);
      std::string config = EventConfig(topics, press.house);
      Publish(topic, config, true);
      sent_configs[topic] = config;
    }
    std::string type = EventTypeOf(press);
    if (!type.empty()) {
      Publish(topics.Event(press.house), EventPayload(type), false, kStateQos);
    }
    if (sensor_changed) {
      Publish(topics.State(press.unit), sensor_states[press.unit], true,
              kStateQos);
    }
  }

  // Removes a config the broker keeps for a unit no longer listed (and that
  // unit's retained state), so that Home Assistant drops its entity.
  void Clear(const std::string& config_topic) {
    HubLogClient("mqtt: clearing {}: no such unit in the listing",
                 {config_topic});
    Publish(config_topic, "", true);
    broker_configs.erase(config_topic);
    sent_configs.erase(config_topic);
    // .../<code>/config
    std::string::size_type end = config_topic.rfind('/');
    std::string::size_type begin = config_topic.rfind('/', end - 1);
    std::optional<UnitCode> code =
        ParseUnitCode(config_topic.substr(begin + 1, end - begin - 1));
    if (code && !hub.FindUnit(*code)) {
      Publish(topics.State(*code), "", true);
      sent_states.erase(*code);
    }
  }

  // --- In -----------------------------------------------------------------

  void Received(const MqttClient::Message& message) {
    std::string topic(message.topic);
    if (topic == topics.Birth()) {
      if (message.payload == "online") AnswerBirth();
      return;
    }
    if (std::optional<UnitCode> code = topics.CodeOfSetTopic(topic)) {
      Command(topic, *code, message);
      return;
    }
    if (Hearing() && MqttClient::TopicMatches(options.rf_events, topic) &&
        !OwnTopic(topic)) {
      HearEvent(topic, message);
      return;
    }
    keeper.Received(topic, message.payload);
    if (!MqttClient::TopicMatches(topics.ConfigFilter(), topic)) return;
    if (message.payload.empty()) {
      broker_configs.erase(topic);
      return;
    }
    broker_configs.insert(topic);
    // A config the hub has published (or cleared) over this connection is
    // the keeper's to put back.
    if (keeper.Keeps(topic)) return;
    std::vector<HubUnit> units = hub.Units();
    if (!MayClear(units)) return;
    bool wanted = topic == topics.HubConfig() || Kept(topic);
    for (const HubUnit& unit : units) {
      wanted = wanted || (topics.Config(unit) == topic && !IsSensor(unit.code));
    }
    if (!wanted) Clear(topic);
  }

  // The node's own topics and the discovery configs: never rtl_433's, even
  // under a filter as wide as "#".
  bool OwnTopic(const std::string& topic) const {
    return topic.rfind("lampsrv/" + options.node + "/", 0) == 0 ||
           MqttClient::TopicMatches(topics.ConfigFilter(), topic) ||
           topic == topics.Birth();
  }

  // Home Assistant came online (retained or not, once or a thousand times
  // a second): one republish of everything a little later, when the births
  // have gone quiet for kBirthQuiet, and at most kBirthLongest after the
  // first of them.
  void AnswerBirth() {
    auto now = loop.Now();
    if (birth == 0) first_birth = now;
    loop.Cancel(birth);
    auto at = std::min(now + kBirthQuiet, first_birth + kBirthLongest);
    auto delay = std::chrono::duration_cast<milliseconds>(at - now);
    birth = loop.After(std::max(delay, milliseconds(0)), [this] {
      birth = 0;
      if (!client.connected()) return;  // a new connection announces anyway
      HubLog("mqtt: Home Assistant is online: announcing every unit again");
      sent_status.clear();
      PublishStatus();
      Announce(true);
    });
  }

  void Command(const std::string& topic, UnitCode code,
               const MqttClient::Message& message) {
    std::string shown = Shown(message.payload);
    if (message.retained) {
      // Left on the broker by someone: switching a lamp with it whenever the
      // hub starts would be wrong.
      HubLogClient("mqtt: ignored the retained command {} on {}",
                   {shown, topic});
      return;
    }
    std::string error;
    std::optional<UnitTarget> target =
        ParseMqttCommand(message.payload, &error);
    if (!target) {
      HubLogClient("mqtt: dropped {} on {}: {}", {shown, topic, error});
      return;
    }
    std::weak_ptr<int> guard = alive;
    Hub::Submitted submitted = hub.SubmitUnit(
        code, *target, [this, guard, code](const CommandOutcome& outcome) {
          if (!guard.expired()) CommandDone(code, outcome);
        });
    if (submitted.refusal == Hub::Refusal::kNone) to_correct.insert(code);
    switch (submitted.refusal) {
      case Hub::Refusal::kNone:
        return;
      case Hub::Refusal::kUnknown:
      case Hub::Refusal::kBadValue:
        HubLogClient("mqtt: dropped {} on {}: {}",
                     {shown, topic, submitted.message});
        break;
      default:
        HubLogClient("mqtt: {}: {}", {code.Text(), submitted.message});
        break;
    }
    PublishState(code, true);
  }

  void CommandDone(UnitCode code, const CommandOutcome& outcome) {
    if (outcome.result == CommandOutcome::Result::kSent) {
      to_correct.erase(code);
      return;
    }
    HubLogClient("mqtt: {}: {}", {code.Text(), outcome.error});
    // Home Assistant assumed the command worked: put it right, with the
    // state from before (not sent) or the unknown one (no reply), unless the
    // change of state went out already.
    if (to_correct.count(code)) PublishState(code, true);
  }
};

MqttBridge::MqttBridge(EventLoop& loop, Hub& hub, const MqttSettings& settings)
    : impl_(std::make_unique<Impl>(loop, hub, settings)) {}

MqttBridge::~MqttBridge() = default;

bool MqttBridge::Start(std::string* error) { return impl_->Start(error); }
