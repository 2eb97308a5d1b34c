#include "mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/host_lookup.h"
#include "base/log.h"
#include "base/net_address.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kKeepaliveSeconds = 30;
constexpr int kWillQos = 1;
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

void Wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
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

}  // namespace

struct MqttClient::Impl {
  enum class Link { kDown, kResolving, kConnecting, kUp };

  EventLoop& loop;
  Settings settings;
  std::function<void()> on_connected = [] {};
  std::function<void()> on_disconnected = [] {};
  std::function<void(const Message&)> on_message = [](const Message&) {};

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
  bool stopping = false;

  Subscription before_wait;

  explicit Impl(EventLoop& loop) : loop(loop), lookup(loop) {}

  ~Impl() {
    // Nothing the loop holds calls back in after this: the timers are
    // cancelled, the socket unwatched, the lookup dropped unheard, and a
    // Down() while stopping schedules nothing.
    stopping = true;
    before_wait.reset();
    loop.Cancel(retry);
    loop.Cancel(deadline);
    loop.Cancel(misc);
    lookup.Cancel();
    if (client != nullptr) {
      if (link == Link::kUp) Disconnect();
      StopWatching();
      mosquitto_destroy(client);
    }
    if (tls != nullptr) SSL_CTX_free(tls);
    if (library_open) mosquitto_lib_cleanup();
    if (settings.password) Wipe(*settings.password);
  }

  bool Start(const Settings& given, std::string* error) {
    settings = given;
    mosquitto_lib_init();
    library_open = true;
    if (settings.broker.tls) {
      tls = MakeTlsContext(settings.broker.host, settings.ca_file, error);
      if (tls == nullptr) return false;
    }
    client = mosquitto_new(settings.client_id.c_str(), true, this);
    if (client == nullptr) {
      *error = settings.log_name + ": mosquitto_new: " + std::strerror(errno);
      return false;
    }
    int rc = Configure();
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = settings.log_name + ": " + Describe(rc, errno);
      return false;
    }
    before_wait = loop.BeforeWait([this] { WatchAfresh(); });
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

  // Sets the client up afresh, as before every connection attempt: a client
  // reused after a failed TLS handshake refuses to connect again with only
  // the system's CAs (libmosquitto 2.0 keeps the old TLS context and then
  // insists on a CA file).
  int Configure() {
    int rc =
        mosquitto_reinitialise(client, settings.client_id.c_str(), true, this);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                         v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    if (v5) rc = BoundIncomingPackets();
    if (rc == MOSQ_ERR_SUCCESS) rc = SetWillAndCredentials();
    if (rc == MOSQ_ERR_SUCCESS && settings.broker.tls) {
      // Certificates are always checked, the host name too: there is no
      // insecure mode. The context is ours, taken without libmosquitto's
      // defaults (which would check the certificate against the address).
      rc = mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
      if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, tls);
      }
    }
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    SetCallbacks();
    return MOSQ_ERR_SUCCESS;
  }

  int SetWillAndCredentials() {
    const std::string& will = settings.will_payload;
    int rc = settings.will_topic.empty()
                 ? MOSQ_ERR_SUCCESS
                 : mosquitto_will_set(client, settings.will_topic.c_str(),
                                      static_cast<int>(will.size()),
                                      will.data(), kWillQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings.user.empty()) {
      rc = mosquitto_username_pw_set(
          client, settings.user.c_str(),
          settings.password ? settings.password->c_str() : nullptr);
    }
    return rc;
  }

  void SetCallbacks() {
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
          static_cast<Impl*>(self)->on_message(
              {message->topic,
               std::string_view(static_cast<const char*>(message->payload),
                                static_cast<std::size_t>(message->payloadlen)),
               message->retain});
        });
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

  // --- Connecting ---------------------------------------------------------

  // An attempt: the broker's name resolved on a thread (an address as it
  // is), then its addresses tried in turn.
  void Connect() {
    retry = 0;
    link = Link::kResolving;
    addresses.clear();
    next_address = 0;
    const MqttBroker& broker = settings.broker;
    if (IsNumericAddress(broker.host)) {
      addresses = {broker.host};
      ConnectNext();
      return;
    }
    deadline = loop.After(kConnectTimeout, [this] {
      deadline = 0;
      if (link == Link::kResolving) {
        Down("no address for " + settings.broker.host + " within " +
             std::to_string(kConnectTimeout.count()) +
             " s (the name server does not answer)");
      }
    });
    lookup.Start(
        broker.host, broker.port,
        [this](const HostLookup::Answer& answer) { Resolved(answer); });
  }

  void Resolved(const HostLookup::Answer& answer) {
    loop.Cancel(deadline);
    deadline = 0;
    addresses = NumericTexts(answer.addresses);
    if (addresses.empty()) {
      Down(answer.error.empty() ? "no address for " + settings.broker.host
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
    rc = mosquitto_connect_async(client, address.c_str(), settings.broker.port,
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
    loop.Watch(fd, EventLoop::kReadable | EventLoop::kWritable,
               [this](unsigned events) { SocketReady(events); });
    deadline = loop.After(kConnectTimeout, [this] {
      deadline = 0;
      if (link == Link::kConnecting) {
        Down("no answer within " + std::to_string(kConnectTimeout.count()) +
             " s");
      }
    });
  }

  // --- The socket on the loop ---------------------------------------------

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
      AcknowledgeNow();
    }
    if ((events & EventLoop::kWritable) && watched_fd >= 0) {
      int rc = mosquitto_loop_write(client, 1);
      if (rc != MOSQ_ERR_SUCCESS) Down(Describe(rc, errno));
    }
  }

  // What the broker sent is acknowledged at once, not after the kernel's
  // delayed-ACK time (40 ms): a broker with Nagle's algorithm on
  // (mosquitto's default) holds its next small packet, the next command,
  // until then, and the hub reads back its own states, to which it has
  // nothing to answer. Linux leaves quick-ACK mode by itself, so it is asked
  // for after every read.
  void AcknowledgeNow() {
    if (watched_fd < 0) return;
    int on = 1;
    setsockopt(watched_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  void StopWatching() {
    if (watched_fd >= 0) loop.Unwatch(watched_fd);
    watched_fd = -1;
  }

  // --- Up and down --------------------------------------------------------

  void Connected(int rc) {
    if (rc != 0) {
      Refused(rc);
      return;
    }
    link = Link::kUp;
    up_since = loop.Now();
    loop.Cancel(deadline);
    deadline = 0;
    problem.clear();
    on_connected();
  }

  void Refused(int rc) {
    std::string refused =
        v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    if (v5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION ||
               rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
      // An MQTT 3.1.1 broker: it cannot be asked to bound what it sends.
      v5 = false;
      HubLog(settings.log_name + ": " + settings.where +
             " does not speak MQTT 5; using MQTT 3.1.1, with no bound on "
             "the size of the messages it sends the hub");
      addresses.clear();
      next_address = 0;
      backoff = kFirstRetry;
    }
    Down("the broker refused the connection: " + refused);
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
    if (was_up) {
      TellLost(reason);
    } else if (reason != problem) {
      HubLog(settings.log_name + ": cannot connect to " + Attempted() + ": " +
             reason + "; retrying, at most " +
             std::to_string(kLongestRetry.count()) + " s apart");
    }
    problem = reason;
    if (!was_up && next_address < addresses.size()) {
      retry = loop.After(milliseconds(0), [this] {
        retry = 0;
        ConnectNext();
      });
      return;
    }
    retry = loop.After(backoff, [this] { Connect(); });
    backoff = std::min(backoff * 2, kLongestRetry);
    if (was_up) on_disconnected();
  }

  // The broker as given, and the address tried when it was a name.
  std::string Attempted() const {
    if (next_address == 0 || IsNumericAddress(settings.broker.host)) {
      return settings.where;
    }
    return settings.where + " (" + addresses[next_address - 1] + ")";
  }

  void TellLost(const std::string& reason) {
    HubLog(settings.log_name + ": lost the connection to " + settings.where +
           " (" + reason + "); reconnecting");
    if (loop.Now() - up_since >= kSettled) {
      backoff = kFirstRetry;
      short_lived = 0;
      told_short_lived = false;
    } else if (++short_lived >= kShortLivedToTell && !told_short_lived) {
      told_short_lived = true;
      HubLog(settings.log_name +
             ": the broker keeps closing the connection soon after "
             "accepting it; another client with the same id (" +
             settings.client_id +
             ") is the usual cause: " + settings.same_id_hint);
    }
  }

  // A clean stop: DISCONNECT written out before the socket closes, so that
  // the broker sends no will.
  void Disconnect() {
    mosquitto_disconnect(client);
    auto until = loop.Now() + kFlushOnStop;
    while (mosquitto_want_write(client) && loop.Now() < until) {
      pollfd entry{mosquitto_socket(client), POLLOUT, 0};
      if (entry.fd < 0 || poll(&entry, 1, 100) < 0) break;
      if (mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }

  void Publish(const std::string& topic, const std::string& payload, int qos,
               bool retain) {
    if (link != Link::kUp) return;
    int rc = mosquitto_publish(client, nullptr, topic.c_str(),
                               static_cast<int>(payload.size()), payload.data(),
                               qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      HubLog(settings.log_name + ": publish " + topic + ": " +
             Describe(rc, errno));
    }
  }

  void Subscribe(const std::string& filter, int qos) {
    if (link != Link::kUp) return;
    int rc = mosquitto_subscribe(client, nullptr, filter.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS) {
      HubLog(settings.log_name + ": subscribe " + filter + ": " +
             Describe(rc, errno));
    }
  }
};

MqttClient::MqttClient(EventLoop& loop) : impl_(std::make_unique<Impl>(loop)) {}

MqttClient::~MqttClient() = default;

void MqttClient::OnConnected(std::function<void()> connected) {
  impl_->on_connected = std::move(connected);
}

void MqttClient::OnDisconnected(std::function<void()> disconnected) {
  impl_->on_disconnected = std::move(disconnected);
}

void MqttClient::OnMessage(std::function<void(const Message&)> message) {
  impl_->on_message = std::move(message);
}

bool MqttClient::Start(const Settings& settings, std::string* error) {
  return impl_->Start(settings, error);
}

bool MqttClient::connected() const { return impl_->link == Impl::Link::kUp; }

void MqttClient::Publish(const std::string& topic, const std::string& payload,
                         int qos, bool retain) {
  impl_->Publish(topic, payload, qos, retain);
}

void MqttClient::Subscribe(const std::string& filter, int qos) {
  impl_->Subscribe(filter, qos);
}

bool MqttClient::TopicMatches(const std::string& filter,
                              const std::string& topic) {
  bool matches = false;
  mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &matches);
  return matches;
}
