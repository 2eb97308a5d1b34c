#include "mqtt_bridge.h"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "discovery.h"
#include "log.h"
#include "mqtt_command.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kKeepaliveSeconds = 30;
constexpr int kQos = 1;
// A unit's state goes out at QoS 0: every state is published again on each
// connect, so one lost with a connection costs nothing. At QoS 1 the
// broker's PUBACK would be a segment the hub's kernel acknowledges only
// after its delayed-ACK time (40 ms), and a broker with Nagle's algorithm
// on (mosquitto's default) holds its next PUBLISH, the next command, until
// then.
constexpr int kStateQos = 0;
constexpr seconds kFirstRetry{1};
constexpr seconds kLongestRetry{60};
constexpr seconds kConnectTimeout{10};
constexpr milliseconds kMiscPeriod{1000};
constexpr milliseconds kFlushOnStop{1000};

// libmosquitto's error text; for MOSQ_ERR_ERRNO the system's, from the errno
// the failing call left.
std::string Describe(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
  return mosquitto_strerror(rc);
}

// A payload for the log: quoted, at most 60 bytes, anything but printable
// ASCII (and the backslash) as \xNN.
std::string Shown(const void* data, int size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string text = "\"";
  int shown = std::min(size, 60);
  for (int i = 0; i < shown; ++i) {
    unsigned char c = bytes[i];
    if (c >= ' ' && c <= '~' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  text += "\"";
  if (size > shown) text += "...";
  return text;
}

bool CleanTopicPart(const std::string& text, bool slashes) {
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              (slashes && c == '/');
    if (!ok) return false;
  }
  return true;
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

std::optional<MqttBroker> ParseMqttUrl(const std::string& url) {
  MqttBroker broker;
  std::string rest;
  if (url.compare(0, 7, "mqtt://") == 0) {
    rest = url.substr(7);
    broker.port = 1883;
  } else if (url.compare(0, 8, "mqtts://") == 0) {
    rest = url.substr(8);
    broker.port = 8883;
    broker.tls = true;
  } else {
    return std::nullopt;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("@/?# ") != std::string::npos) {
    return std::nullopt;
  }
  // A port is there when the last ':' is not inside an IPv6 address.
  std::string::size_type colon = rest.rfind(':');
  bool bracketed = rest.front() == '[';
  if (colon != std::string::npos && (!bracketed || rest.find(']') < colon)) {
    if (!SplitHostPort(rest, &broker.host, &broker.port)) return std::nullopt;
    return broker;
  }
  if (bracketed) {
    if (rest.size() < 3 || rest.back() != ']') return std::nullopt;
    rest = rest.substr(1, rest.size() - 2);
  }
  if (rest.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (!bracketed && rest.find(':') != std::string::npos) return std::nullopt;
  broker.host = rest;
  return broker;
}

struct MqttBridge::Impl {
  enum class Link { kDown, kConnecting, kUp };

  EventLoop& loop;
  Hub& hub;
  HubOptions options;
  MqttTopics topics;
  MqttBroker broker;
  std::string where;  // "127.0.0.1:1883", for the log

  mosquitto* client = nullptr;
  bool library_open = false;
  Link link = Link::kDown;
  int watched_fd = -1;
  seconds backoff = kFirstRetry;
  std::string problem;  // the last failure logged: each is logged once
  EventLoop::TimerId retry = 0;
  EventLoop::TimerId deadline = 0;
  EventLoop::TimerId misc = 0;
  bool listed = false;  // the hub has had lampsrv's listing
  bool stopping = false;
  std::string password;  // kept for every new attempt

  // For this connection: what the broker holds retained under this node's
  // discovery topics (as it told us), and what we published.
  std::set<std::string> broker_configs;
  std::map<std::string, std::string> sent_configs;
  std::map<std::string, std::string> sent_states;
  std::string sent_status;

  // The hub and the loop outlive nothing they call back into: every
  // callback given to them checks this first.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  Impl(EventLoop& loop, Hub& hub, const HubOptions& given)
      : loop(loop),
        hub(hub),
        options(given),
        topics(given.node, given.discovery_prefix) {}

  ~Impl() {
    stopping = true;
    alive.reset();
    loop.Cancel(retry);
    loop.Cancel(deadline);
    loop.Cancel(misc);
    if (client != nullptr) {
      if (link == Link::kUp) SayGoodbye();
      StopWatching();
      mosquitto_destroy(client);
    }
    if (library_open) mosquitto_lib_cleanup();
    std::fill(password.begin(), password.end(), '\0');
  }

  bool Start(std::string* error) {
    std::optional<MqttBroker> parsed = ParseMqttUrl(options.mqtt);
    if (!parsed) {
      *error = "--mqtt: \"" + options.mqtt +
               "\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
      return false;
    }
    broker = *parsed;
    bool v6 = broker.host.find(':') != std::string::npos;
    where = (v6 ? "[" + broker.host + "]" : broker.host) + ":" +
            std::to_string(broker.port);
    if (!CleanTopicPart(options.node, false)) {
      *error = "--node: \"" + options.node +
               "\" may hold only letters, digits, '_' and '-'";
      return false;
    }
    if (!CleanTopicPart(options.discovery_prefix, true)) {
      *error = "--discovery-prefix: \"" + options.discovery_prefix +
               "\" may hold only letters, digits, '_', '-' and inner '/'";
      return false;
    }
    if (!options.mqtt_ca.empty()) {
      if (!broker.tls) {
        *error = "--mqtt-ca is for an mqtts:// broker; " + options.mqtt +
                 " is not one";
        return false;
      }
      std::ifstream ca(options.mqtt_ca);
      if (!ca) {
        *error = "--mqtt-ca " + options.mqtt_ca + ": " + std::strerror(errno);
        return false;
      }
    }
    if (!options.mqtt_password_file.empty()) {
      if (options.mqtt_user.empty()) {
        *error = "--mqtt-password-file needs --mqtt-user";
        return false;
      }
      if (!ReadPassword(options.mqtt_password_file, &password, error)) {
        return false;
      }
    }

    mosquitto_lib_init();
    library_open = true;
    std::string client_id = "lampsrv-hub-" + options.node;
    client = mosquitto_new(client_id.c_str(), true, this);
    if (client == nullptr) {
      *error = std::string("mqtt: mosquitto_new: ") + std::strerror(errno);
      return false;
    }
    int rc = Configure();
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = "mqtt: " + Describe(rc, errno);
      return false;
    }

    std::weak_ptr<int> guard = alive;
    hub.OnUnitChanged([this, guard](const std::string& code, const UnitState&) {
      if (!guard.expired()) PublishState(code, false);
    });
    hub.OnPagesChanged([this, guard] {
      if (guard.expired()) return;
      listed = true;
      Announce(false);
    });
    hub.OnLampsrvChanged([this, guard](bool up) {
      if (guard.expired()) return;
      if (up) listed = true;
      PublishStatus();
      if (up) Announce(false);
    });
    loop.BeforeWait([this, guard] {
      if (!guard.expired()) WatchAfresh();
    });
    misc = loop.Every(kMiscPeriod, [this] {
      if (link == Link::kDown) return;
      int rc = mosquitto_loop_misc(client);
      if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        Down(Describe(rc, errno));
      }
    });
    Connect();
    return true;
  }

  bool Listed() const { return listed || hub.lampsrv_up(); }

  // Sets the client up afresh, as before every connection attempt: a client
  // reused after a failed TLS handshake refuses to connect again with only
  // the system's CAs (libmosquitto 2.0 keeps the old TLS context and then
  // insists on a CA file).
  int Configure() {
    std::string client_id = "lampsrv-hub-" + options.node;
    int rc = mosquitto_reinitialise(client, client_id.c_str(), true, this);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    const char offline[] = "offline";
    std::string status = topics.Status();
    rc = mosquitto_will_set(client, status.c_str(), sizeof offline - 1, offline,
                            kQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !options.mqtt_user.empty()) {
      rc = mosquitto_username_pw_set(
          client, options.mqtt_user.c_str(),
          options.mqtt_password_file.empty() ? nullptr : password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && broker.tls) {
      // Certificates are always checked, the host name too: there is no
      // insecure mode.
      if (options.mqtt_ca.empty()) {
        rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      } else {
        rc = mosquitto_tls_set(client, options.mqtt_ca.c_str(), nullptr,
                               nullptr, nullptr, nullptr);
      }
    }
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    mosquitto_connect_callback_set(client, [](mosquitto*, void* self, int rc) {
      static_cast<Impl*>(self)->Connected(rc);
    });
    mosquitto_disconnect_callback_set(
        client, [](mosquitto*, void* self, int rc) {
          int saved = errno;
          static_cast<Impl*>(self)->Down(rc == 0 ? "disconnected"
                                                 : Describe(rc, saved));
        });
    mosquitto_message_callback_set(
        client, [](mosquitto*, void* self, const mosquitto_message* message) {
          static_cast<Impl*>(self)->Received(*message);
        });
    return MOSQ_ERR_SUCCESS;
  }

  // --- The connection -----------------------------------------------------

  void Connect() {
    retry = 0;
    link = Link::kConnecting;
    int rc = Configure();
    if (rc != MOSQ_ERR_SUCCESS) {
      Down(Describe(rc, errno));
      return;
    }
    // Resolves the host name (blocking, briefly, for a name rather than an
    // address) and starts a non-blocking connect; the CONNECT packet goes
    // out once the socket is writable.
    rc = mosquitto_connect_async(client, broker.host.c_str(), broker.port,
                                 kKeepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      Down(Describe(rc, errno));
      return;
    }
    int fd = mosquitto_socket(client);
    if (fd < 0) {
      Down("no socket");
      return;
    }
    watched_fd = fd;
    std::weak_ptr<int> guard = alive;
    loop.Watch(fd, EventLoop::kReadable | EventLoop::kWritable,
               [this, guard](unsigned events) {
                 if (!guard.expired()) SocketReady(events);
               });
    deadline = loop.After(kConnectTimeout, [this] {
      deadline = 0;
      if (link == Link::kConnecting) {
        Down("no answer within " + std::to_string(kConnectTimeout.count()) +
             " s");
      }
    });
  }

  // libmosquitto says afresh each turn whether it has something to write.
  void WatchAfresh() {
    if (watched_fd < 0) return;
    unsigned events = EventLoop::kReadable;
    if (mosquitto_want_write(client)) events |= EventLoop::kWritable;
    loop.Modify(watched_fd, events);
  }

  void SocketReady(unsigned events) {
    if (events & (EventLoop::kReadable | EventLoop::kFailed)) {
      int rc = mosquitto_loop_read(client, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        Down(Describe(rc, errno));
        return;
      }
    }
    if ((events & EventLoop::kWritable) && watched_fd >= 0) {
      int rc = mosquitto_loop_write(client, 1);
      if (rc != MOSQ_ERR_SUCCESS) Down(Describe(rc, errno));
    }
  }

  void StopWatching() {
    if (watched_fd >= 0) loop.Unwatch(watched_fd);
    watched_fd = -1;
  }

  void Connected(int rc) {
    if (rc != 0) {
      Down(std::string("the broker refused the connection: ") +
           mosquitto_connack_string(rc));
      return;
    }
    link = Link::kUp;
    loop.Cancel(deadline);
    deadline = 0;
    backoff = kFirstRetry;
    problem.clear();
    HubLog("mqtt: connected to " + where + " as node " + options.node);
    broker_configs.clear();
    sent_configs.clear();
    sent_states.clear();
    sent_status.clear();
    PublishStatus();
    for (const std::string& filter :
         {topics.SetFilter(), topics.ConfigFilter(), topics.Birth()}) {
      int sub = mosquitto_subscribe(client, nullptr, filter.c_str(), kQos);
      if (sub != MOSQ_ERR_SUCCESS) {
        HubLog("mqtt: subscribe " + filter + ": " + Describe(sub, errno));
      }
    }
    Announce(true);
  }

  // Every loss and failure ends here (more than one report of the same loss
  // is harmless): the next attempt waits 1 s, then twice as long each time
  // up to 60 s.
  void Down(const std::string& reason) {
    if (link == Link::kDown || stopping) return;
    bool was_up = link == Link::kUp;
    link = Link::kDown;
    StopWatching();
    loop.Cancel(deadline);
    deadline = 0;
    if (was_up) {
      HubLog("mqtt: lost the connection to " + where + " (" + reason +
             "); reconnecting");
    } else if (reason != problem) {
      HubLog("mqtt: cannot connect to " + where + ": " + reason +
             "; retrying, at most " + std::to_string(kLongestRetry.count()) +
             " s apart");
    }
    problem = reason;
    std::weak_ptr<int> guard = alive;
    retry = loop.After(backoff, [this, guard] {
      if (!guard.expired()) Connect();
    });
    backoff = std::min(backoff * 2, kLongestRetry);
  }

  // A clean stop: the status goes offline now, not when the broker notices.
  void SayGoodbye() {
    Publish(topics.Status(), "offline", true);
    mosquitto_disconnect(client);
    auto until = loop.Now() + kFlushOnStop;
    while (mosquitto_want_write(client) && loop.Now() < until) {
      pollfd entry{mosquitto_socket(client), POLLOUT, 0};
      if (entry.fd < 0 || poll(&entry, 1, 100) < 0) break;
      if (mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }

  // --- Out ----------------------------------------------------------------

  void Publish(const std::string& topic, const std::string& payload,
               bool retain, int qos = kQos) {
    if (link != Link::kUp) return;
    int rc = mosquitto_publish(client, nullptr, topic.c_str(),
                               static_cast<int>(payload.size()), payload.data(),
                               qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      HubLog("mqtt: publish " + topic + ": " + Describe(rc, errno));
    }
  }

  void PublishStatus() {
    std::string status = hub.lampsrv_up() ? "online" : "offline";
    if (status == sent_status) return;
    sent_status = status;
    Publish(topics.Status(), status, true);
  }

  void PublishState(const std::string& code, bool always) {
    std::optional<HubUnit> unit = hub.FindUnit(code);
    if (!unit || link != Link::kUp) return;
    std::string payload = StatePayload(unit->kind, hub.StateOf(unit->code));
    std::string& sent = sent_states[unit->code];
    if (!always && sent == payload) return;
    sent = payload;
    Publish(topics.State(unit->code), payload, true, kStateQos);
  }

  // Publishes the configs and states that changed (`all`: every one), and
  // clears the configs of units that are no longer listed. Nothing is
  // cleared before the hub has had a listing: at a start with lampsrv
  // down, every unit would look gone.
  void Announce(bool all) {
    if (link != Link::kUp) return;
    std::vector<HubUnit> units = hub.Units();
    std::map<std::string, std::string> wanted;
    wanted[topics.HubConfig()] = HubConfig(topics);
    for (const HubUnit& unit : units) {
      wanted[topics.Config(unit)] = UnitConfig(topics, unit, hub.dim_steps());
    }
    for (const auto& [topic, payload] : wanted) {
      std::string& sent = sent_configs[topic];
      if (all || sent != payload) Publish(topic, payload, true);
      sent = payload;
    }
    if (Listed()) {
      std::set<std::string> gone;
      for (const std::string& topic : broker_configs) {
        if (!wanted.count(topic)) gone.insert(topic);
      }
      for (const auto& [topic, payload] : sent_configs) {
        if (!wanted.count(topic)) gone.insert(topic);
      }
      for (const std::string& topic : gone) Clear(topic);
    }
    for (const HubUnit& unit : units) PublishState(unit.code, all);
  }

  // Removes a config the broker keeps for a unit no longer listed (and that
  // unit's retained state), so that Home Assistant drops its entity.
  void Clear(const std::string& config_topic) {
    HubLog("mqtt: clearing " + config_topic + ": no such unit in the listing");
    Publish(config_topic, "", true);
    broker_configs.erase(config_topic);
    sent_configs.erase(config_topic);
    // .../<code>/config
    std::string::size_type end = config_topic.rfind('/');
    std::string::size_type begin = config_topic.rfind('/', end - 1);
    std::string code = config_topic.substr(begin + 1, end - begin - 1);
    if (ParseUnitCode(code) && !hub.FindUnit(code)) {
      Publish(topics.State(code), "", true);
      sent_states.erase(UnitCodeText(*ParseUnitCode(code)));
    }
  }

  // --- In -----------------------------------------------------------------

  void Received(const mosquitto_message& message) {
    std::string topic = message.topic;
    if (topic == topics.Birth()) {
      // A retained birth is Home Assistant's old news; everything went out
      // at connect already.
      std::string payload(static_cast<const char*>(message.payload),
                          message.payloadlen);
      if (payload == "online" && !message.retain) {
        HubLog("mqtt: Home Assistant is online: announcing every unit again");
        sent_status.clear();
        PublishStatus();
        Announce(true);
      }
      return;
    }
    if (std::optional<std::string> code = topics.CodeOfSetTopic(topic)) {
      Command(topic, *code, message);
      return;
    }
    bool is_config = false;
    mosquitto_topic_matches_sub(topics.ConfigFilter().c_str(), topic.c_str(),
                                &is_config);
    if (!is_config) return;
    if (message.payloadlen == 0) {
      broker_configs.erase(topic);
      return;
    }
    broker_configs.insert(topic);
    if (Listed() && !sent_configs.count(topic)) {
      std::vector<HubUnit> units = hub.Units();
      bool wanted = topic == topics.HubConfig();
      for (const HubUnit& unit : units) {
        wanted = wanted || topics.Config(unit) == topic;
      }
      if (!wanted) Clear(topic);
    }
  }

  void Command(const std::string& topic, const std::string& code,
               const mosquitto_message& message) {
    std::string shown = Shown(message.payload, message.payloadlen);
    if (message.retain) {
      // Left on the broker by someone: switching a lamp with it whenever the
      // hub starts would be wrong.
      HubLog("mqtt: ignored the retained command " + shown + " on " + topic);
      return;
    }
    std::optional<HubUnit> unit = hub.FindUnit(code);
    if (!unit) {
      HubLog("mqtt: dropped " + shown + " on " + topic + ": no unit " + code +
             " in lampsrv's listing");
      return;
    }
    std::string error;
    std::optional<UnitTarget> target = ParseMqttCommand(
        std::string_view(static_cast<const char*>(message.payload),
                         message.payloadlen),
        unit->kind, hub.dim_steps(), &error);
    if (!target) {
      HubLog("mqtt: dropped " + shown + " on " + topic + ": " + error);
      return;
    }
    std::weak_ptr<int> guard = alive;
    Hub::Submitted submitted = hub.SubmitUnit(
        unit->code, *target,
        [this, guard, code = unit->code](const CommandOutcome& outcome) {
          if (guard.expired() || outcome.sent) return;
          HubLog("mqtt: " + code + ": " + outcome.error);
          // Home Assistant assumed the command worked: put it right.
          PublishState(code, true);
        });
    if (submitted.refusal != Hub::Refusal::kNone) {
      HubLog("mqtt: " + unit->code + ": " + submitted.message);
      PublishState(unit->code, true);
    }
  }
};

MqttBridge::MqttBridge(EventLoop& loop, Hub& hub, const HubOptions& options)
    : impl_(std::make_unique<Impl>(loop, hub, options)) {}

MqttBridge::~MqttBridge() = default;

bool MqttBridge::Start(std::string* error) { return impl_->Start(error); }
