#include "mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "discovery.h"
#include "host_lookup.h"
#include "log.h"
#include "mqtt_command.h"
#include "mqtt_url.h"
#include "net_address.h"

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
// The backoff starts again from kFirstRetry only after a connection stayed
// up this long: a broker that drops every connection soon after accepting
// it (another client took the same client id) is not hammered.
constexpr seconds kSettled{60};
// Connections in a row that the broker closed before they settled, before
// the log says what the usual cause is.
constexpr int kShortLivedToTell = 3;
// Resolving the broker's name and connecting, together.
constexpr seconds kConnectTimeout{10};
// Home Assistant's birth messages: one republish of everything, this long
// after the last birth, and no later than kBirthLongest after the first of
// a burst.
constexpr milliseconds kBirthQuiet{2000};
constexpr milliseconds kBirthLongest{5000};
// The largest packet the broker may send the hub (MQTT 5's Maximum Packet
// Size, which the broker honours by dropping larger messages for this
// client): a command is at most 1 KiB, a config of ours under 1 KiB.
// libmosquitto itself would take any size, allocating it whole.
constexpr std::uint32_t kMaxIncomingPacket = 8192;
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

bool IsNumericAddress(const std::string& host) {
  sockaddr_storage address;
  socklen_t length = 0;
  return NumericSocketAddress(host, 0, &address, &length);
}

// The numeric texts of the resolver's addresses, each once, in its order
// (libmosquitto takes an address as text and asks no resolver for it).
std::vector<std::string> NumericTexts(
    const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> texts;
  for (const SocketAddress& address : addresses) {
    char text[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage),
                    address.length, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
      texts.push_back(text);
    }
  }
  return texts;
}

// libmosquitto checks the broker's certificate against the host it
// connects to, and the hub connects to the address it resolved. So the
// hub brings its own TLS context, which libmosquitto uses as it is: the
// certificate checked against the system's CAs or the given CA file, and
// against the name in --mqtt (or its address, when an address was given).
// The TLS server name (SNI) is put right at the start of the handshake, as
// libmosquitto sets it to the address just before.
void NameTheServer(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL* own = const_cast<SSL*>(ssl);
  const char* host = X509_VERIFY_PARAM_get0_host(SSL_get0_param(own), 0);
  // No name (an address given): no server name, as TLS has none for one.
  SSL_set_tlsext_host_name(own, host);
}

SSL_CTX* MakeTlsContext(const std::string& host, const std::string& ca_file,
                        std::string* error) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *error = "mqtt: cannot set up TLS";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  bool loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                : SSL_CTX_load_verify_locations(
                                      context, ca_file.c_str(), nullptr) == 1;
  if (!loaded) {
    *error = ca_file.empty()
                 ? "mqtt: cannot load the system's CA certificates"
                 : "--mqtt-ca " + ca_file + ": no usable CA certificate in it";
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* check = SSL_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int set = IsNumericAddress(host)
                ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str())
                : X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
  if (set != 1) {
    *error = "mqtt: cannot check certificates for " + host;
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_info_callback(context, NameTheServer);
  return context;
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
  enum class Link { kDown, kResolving, kConnecting, kUp };

  EventLoop& loop;
  Hub& hub;
  HubOptions options;
  MqttTopics topics;
  MqttBroker broker;
  std::string where;  // "broker.lan:1883", as given, for the log
  std::string client_id;

  mosquitto* client = nullptr;
  bool library_open = false;
  SSL_CTX* tls = nullptr;  // for mqtts://
  // MQTT 5 until a broker refuses it (then 3.1.1, without the bound on
  // incoming packets).
  bool v5 = true;
  Link link = Link::kDown;
  int watched_fd = -1;
  HostLookup lookup;                   // the broker's name, off the loop
  std::vector<std::string> addresses;  // of this attempt, tried in turn
  std::size_t next_address = 0;
  seconds backoff = kFirstRetry;
  EventLoop::Clock::time_point up_since;
  int short_lived = 0;  // connections in a row closed before they settled
  bool told_short_lived = false;
  std::string problem;  // the last failure logged: each is logged once
  EventLoop::TimerId retry = 0;
  EventLoop::TimerId deadline = 0;
  EventLoop::TimerId misc = 0;
  EventLoop::TimerId birth = 0;  // the republish a birth message asked for
  EventLoop::Clock::time_point first_birth;  // of the births it answers
  bool listed = false;  // the hub has had lampsrv's listing
  bool stopping = false;
  std::string password;  // kept for every new attempt

  // For this connection: what the broker holds retained under this node's
  // discovery topics (as it told us), and what we published.
  std::set<std::string> broker_configs;
  std::map<std::string, std::string> sent_configs;
  std::map<std::string, std::string> sent_states;
  std::string sent_status;
  // Units with a command from Home Assistant whose state has not gone out
  // since: Home Assistant shows what it sent until then.
  std::set<std::string> to_correct;
  // The reason the entities are unavailable, as last logged ("" while
  // available, or not yet said).
  std::string said_unavailable;

  // The loop outlives nothing it calls back into: every callback given to
  // it checks this first.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  // The hub's observers, for as long as the bridge lives.
  std::vector<Subscription> watching;

  Impl(EventLoop& loop, Hub& hub, const HubOptions& given)
      : loop(loop),
        hub(hub),
        options(given),
        topics(given.node, given.discovery_prefix),
        client_id("lampsrv-hub-" + given.node),
        lookup(loop) {}

  ~Impl() {
    stopping = true;
    alive.reset();
    watching.clear();
    loop.Cancel(retry);
    loop.Cancel(deadline);
    loop.Cancel(misc);
    loop.Cancel(birth);
    lookup.Cancel();
    if (client != nullptr) {
      if (link == Link::kUp) SayGoodbye();
      StopWatching();
      mosquitto_destroy(client);
    }
    if (tls != nullptr) SSL_CTX_free(tls);
    if (library_open) mosquitto_lib_cleanup();
    std::fill(password.begin(), password.end(), '\0');
  }

  bool Start(std::string* error) {
    // The options have checked the URL, the topic parts and how the
    // options go together; the files are read here.
    broker = options.mqtt_broker;
    bool v6 = broker.host.find(':') != std::string::npos;
    where = (v6 ? "[" + broker.host + "]" : broker.host) + ":" +
            std::to_string(broker.port);
    if (!options.mqtt_ca.empty()) {
      std::ifstream ca(options.mqtt_ca);
      if (!ca) {
        *error = "--mqtt-ca " + options.mqtt_ca + ": " + std::strerror(errno);
        return false;
      }
    }
    if (!options.mqtt_password_file.empty() &&
        !ReadPassword(options.mqtt_password_file, &password, error)) {
      return false;
    }

    mosquitto_lib_init();
    library_open = true;
    if (broker.tls) {
      tls = MakeTlsContext(broker.host, options.mqtt_ca, error);
      if (tls == nullptr) return false;
    }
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

    watching.push_back(
        hub.OnUnitChanged([this](const std::string& code, const UnitState&) {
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
    watching.push_back(hub.OnStatusChanged([this] { StatusChanged(); }));
    std::weak_ptr<int> guard = alive;
    loop.BeforeWait([this, guard] {
      if (!guard.expired()) WatchAfresh();
    });
    misc = loop.Every(kMiscPeriod, [this] {
      if (link != Link::kConnecting && link != Link::kUp) return;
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
    int rc = mosquitto_reinitialise(client, client_id.c_str(), true, this);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                         v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    if (v5) {
      rc = BoundIncomingPackets();
      if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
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
      // insecure mode. The context is ours, taken without libmosquitto's
      // defaults (which would check the certificate against the address).
      rc = mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
      if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, tls);
      }
    }
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    mosquitto_connect_callback_set(client, [](mosquitto*, void* self, int rc) {
      static_cast<Impl*>(self)->Connected(rc);
    });
    mosquitto_disconnect_callback_set(
        client, [](mosquitto*, void* self, int rc) {
          int saved = errno;
          Impl* impl = static_cast<Impl*>(self);
          impl->Down(rc == 0 ? "disconnected" : impl->Lost(rc, saved));
        });
    mosquitto_message_callback_set(
        client, [](mosquitto*, void* self, const mosquitto_message* message) {
          static_cast<Impl*>(self)->Received(*message);
        });
    return MOSQ_ERR_SUCCESS;
  }

  // Asks the broker (MQTT 5's Maximum Packet Size) to send this client no
  // packet over kMaxIncomingPacket: it drops a larger message for the hub
  // rather than the hub reading and allocating it whole. libmosquitto 2.0
  // takes CONNECT properties only in its blocking mosquitto_connect_bind_v5,
  // which keeps them for every later connect of the client; given no host it
  // stops right after keeping them, before any connecting.
  int BoundIncomingPackets() {
    mosquitto_property* properties = nullptr;
    int rc = mosquitto_property_add_int32(
        &properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxIncomingPacket);
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_connect_bind_v5(client, nullptr, 0, kKeepaliveSeconds,
                                     nullptr, properties);
      if (rc == MOSQ_ERR_INVAL) rc = MOSQ_ERR_SUCCESS;  // no host, as meant
    }
    mosquitto_property_free_all(&properties);
    return rc;
  }

  // Why the connection ended: libmosquitto's error, or (MQTT 5) the reason
  // the broker gave in its DISCONNECT.
  std::string Lost(int rc, int saved_errno) const {
    if (v5 && rc >= 128) {
      return std::string("the broker closed it: ") +
             mosquitto_reason_string(rc);
    }
    return Describe(rc, saved_errno);
  }

  // --- The connection -----------------------------------------------------

  // An attempt: the broker's name resolved on a thread (an address as it
  // is), then its addresses tried in turn.
  void Connect() {
    retry = 0;
    link = Link::kResolving;
    addresses.clear();
    next_address = 0;
    if (IsNumericAddress(broker.host)) {
      addresses = {broker.host};
      ConnectNext();
      return;
    }
    std::weak_ptr<int> guard = alive;
    deadline = loop.After(kConnectTimeout, [this] {
      deadline = 0;
      if (link == Link::kResolving) {
        Down("no address for " + broker.host + " within " +
             std::to_string(kConnectTimeout.count()) +
             " s (the name server does not answer)");
      }
    });
    lookup.Start(broker.host, broker.port,
                 [this, guard](const HostLookup::Answer& answer) {
                   if (!guard.expired()) Resolved(answer);
                 });
  }

  void Resolved(const HostLookup::Answer& answer) {
    loop.Cancel(deadline);
    deadline = 0;
    addresses = NumericTexts(answer.addresses);
    if (addresses.empty()) {
      Down(answer.error.empty() ? "no address for " + broker.host
                                : answer.error);
      return;
    }
    next_address = 0;
    ConnectNext();
  }

  // Starts a non-blocking connect to the next address (numeric: libmosquitto
  // asks no resolver for it); the CONNECT packet goes out once the socket is
  // writable.
  void ConnectNext() {
    const std::string address = addresses[next_address++];
    link = Link::kConnecting;
    int rc = Configure();
    if (rc != MOSQ_ERR_SUCCESS) {
      Down(Describe(rc, errno));
      return;
    }
    rc = mosquitto_connect_async(client, address.c_str(), broker.port,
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
      std::string refused =
          v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
      if (v5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION ||
                 rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        // An MQTT 3.1.1 broker: it cannot be asked to bound what it sends.
        v5 = false;
        HubLog("mqtt: " + where +
               " does not speak MQTT 5; using MQTT 3.1.1, with no bound on "
               "the size of the messages it sends the hub");
        addresses.clear();
        next_address = 0;
        backoff = kFirstRetry;
      }
      Down("the broker refused the connection: " + refused);
      return;
    }
    link = Link::kUp;
    up_since = loop.Now();
    loop.Cancel(deadline);
    deadline = 0;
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
  // is harmless). A failed attempt tries the broker's next address at once;
  // otherwise the next attempt waits 1 s, then twice as long each time up to
  // 60 s. The wait starts again from 1 s only after a connection that
  // stayed up for a minute.
  void Down(const std::string& reason) {
    if (link == Link::kDown || stopping) return;
    bool was_up = link == Link::kUp;
    link = Link::kDown;
    StopWatching();
    lookup.Cancel();
    loop.Cancel(deadline);
    deadline = 0;
    std::weak_ptr<int> guard = alive;
    std::string at = where;
    if (!was_up && next_address > 0 && !IsNumericAddress(broker.host)) {
      at += " (" + addresses[next_address - 1] + ")";
    }
    if (was_up) {
      HubLog("mqtt: lost the connection to " + at + " (" + reason +
             "); reconnecting");
      if (loop.Now() - up_since >= kSettled) {
        backoff = kFirstRetry;
        short_lived = 0;
        told_short_lived = false;
      } else if (++short_lived >= kShortLivedToTell && !told_short_lived) {
        told_short_lived = true;
        HubLog(
            "mqtt: the broker keeps closing the connection soon after "
            "accepting it; another client with the same id (" +
            client_id +
            ") is the usual cause: another lampsrv-hub with "
            "--node " +
            options.node + ", or a copy started by hand");
      }
    } else if (reason != problem) {
      HubLog("mqtt: cannot connect to " + at + ": " + reason +
             "; retrying, at most " + std::to_string(kLongestRetry.count()) +
             " s apart");
    }
    problem = reason;
    if (!was_up && next_address < addresses.size()) {
      retry = loop.After(milliseconds(0), [this, guard] {
        if (guard.expired()) return;
        retry = 0;
        ConnectNext();
      });
      return;
    }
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
    bool available = hub.Available();
    std::string reason =
        !hub.lampsrv_up() ? "lampsrv does not answer"
        : available       ? ""
        : !hub.transmitter_error().empty()
            ? "lampsrv's transmitter fails: " + hub.transmitter_error()
            : hub.listing_problem();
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
  void PublishState(const std::string& code, bool always) {
    std::optional<HubUnit> unit = hub.FindUnit(code);
    if (!unit || link != Link::kUp || hub.PendingOf(unit->code)) return;
    std::string payload = StatePayload(unit->kind, hub.StateOf(unit->code));
    std::string& sent = sent_states[unit->code];
    if (!always && sent == payload) return;
    to_correct.erase(unit->code);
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
      std::string_view payload(static_cast<const char*>(message.payload),
                               static_cast<std::size_t>(message.payloadlen));
      if (payload == "online") AnswerBirth();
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
    std::weak_ptr<int> guard = alive;
    birth = loop.After(std::max(delay, milliseconds(0)), [this, guard] {
      if (guard.expired()) return;
      birth = 0;
      if (link != Link::kUp) return;  // a new connection announces anyway
      HubLog("mqtt: Home Assistant is online: announcing every unit again");
      sent_status.clear();
      PublishStatus();
      Announce(true);
    });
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
    std::string error;
    std::optional<UnitTarget> target = ParseMqttCommand(
        std::string_view(static_cast<const char*>(message.payload),
                         static_cast<std::size_t>(message.payloadlen)),
        &error);
    if (!target) {
      HubLog("mqtt: dropped " + shown + " on " + topic + ": " + error);
      return;
    }
    std::weak_ptr<int> guard = alive;
    Hub::Submitted submitted = hub.SubmitUnit(
        code, *target, [this, guard, code](const CommandOutcome& outcome) {
          if (guard.expired()) return;
          if (outcome.result == CommandOutcome::Result::kSent) {
            to_correct.erase(code);
            return;
          }
          HubLog("mqtt: " + code + ": " + outcome.error);
          // Home Assistant assumed the command worked: put it right, with
          // the state from before (not sent) or the unknown one (no reply),
          // unless the change of state went out already.
          if (to_correct.count(code)) PublishState(code, true);
        });
    if (submitted.refusal == Hub::Refusal::kNone) to_correct.insert(code);
    switch (submitted.refusal) {
      case Hub::Refusal::kNone:
        return;
      case Hub::Refusal::kUnknown:
      case Hub::Refusal::kBadValue:
        HubLog("mqtt: dropped " + shown + " on " + topic + ": " +
               submitted.message);
        break;
      default:
        HubLog("mqtt: " + code + ": " + submitted.message);
        break;
    }
    PublishState(code, true);
  }
};

MqttBridge::MqttBridge(EventLoop& loop, Hub& hub, const HubOptions& options)
    : impl_(std::make_unique<Impl>(loop, hub, options)) {}

MqttBridge::~MqttBridge() = default;

bool MqttBridge::Start(std::string* error) { return impl_->Start(error); }
