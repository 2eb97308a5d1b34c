#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "http_rules.h"
#include "log.h"
#include "net_address.h"
#include "unit_code.h"
#include "web_assets.h"

namespace {

using Clock = EventLoop::Clock;

// Bounds that keep slow or many clients from stalling the one loop. One
// address gets an eighth of the connections, so a few devices cannot fill
// the table between them.
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kMaxConnectionsPerAddress = 32;
// The ingress listener has one peer, the Supervisor, which carries every
// Home Assistant user's requests.
constexpr unsigned kMaxIngressConnections = 128;
constexpr unsigned kIdleSeconds = 10;
// A request (its header, and its body if any) must arrive whole within
// this, however slowly it trickles in: libmicrohttpd's idle timeout starts
// again with every byte.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// Room for a request's header and the answer. Large enough that an
// oversized URL or header (up to about 100 KB) is read to its end and
// refused in JSON below; the pool's pages are touched only as used.
constexpr std::size_t kConnectionMemory = 128 * 1024;
constexpr std::size_t kMaxUrlBytes = 8 * 1024;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Event streams, in all and from one client address.
constexpr std::size_t kMaxStreams = 64;
constexpr std::size_t kMaxStreamsPerAddress = 8;
constexpr std::size_t kMaxIngressStreams = 32;
// An event stream whose client stopped reading is dropped past this much
// unsent text.
constexpr std::size_t kMaxStreamBacklog = 64 * 1024;
// A chunked body is read to its end (to answer 413) up to this much.
constexpr std::size_t kMaxDiscardedBody = 64 * 1024;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr const char* kRetryAfterSeconds = "10";
// Wrong or missing tokens from one address: logged once a minute, and
// answered a second late from the fifth in a minute on.
constexpr auto kTallyWindow = std::chrono::seconds(60);
constexpr int kFailuresBeforeDelay = 4;
constexpr auto kFailureDelay = std::chrono::seconds(1);
constexpr std::size_t kMaxTalliedAddresses = 1024;
// A new connection's first request header is looked at (left in the
// socket) before libmicrohttpd reads it, up to this much of it: enough for
// any header the server takes (16 KiB), small enough that every socket's
// receive buffer holds it.
constexpr std::size_t kHeadWindow = 32 * 1024;
// After a malformed request is answered, what the client still sends is
// read and dropped for a moment, so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = 64 * 1024;
// New connections taken from a listening socket in one turn of the loop.
constexpr int kAcceptsPerTurn = 64;

struct Answer {
  unsigned status = MHD_HTTP_OK;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer Error(unsigned status, std::string_view message) {
  return Answer{status, ErrorJson(message), {}};
}

std::optional<std::string_view> Header(MHD_Connection* connection,
                                       const char* name) {
  const char* value =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Counts a request's headers named `name`, and the bytes of all of them.
struct HeaderCount {
  const char* name;
  int count = 0;
  std::size_t bytes = 0;
};

MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key,
                       const char* value) {
  auto* count = static_cast<HeaderCount*>(cls);
  if (key != nullptr) {
    count->bytes += std::strlen(key) + 4;
    if (strcasecmp(key, count->name) == 0) ++count->count;
  }
  if (value != nullptr) count->bytes += std::strlen(value);
  return MHD_YES;
}

// Framing is the one header that differs: only Home Assistant's own page
// may frame the remote, and only through ingress.
std::vector<std::pair<const char*, const char*>> SecurityHeaders(bool ingress) {
  return {
      {"Content-Security-Policy",
       ingress ? "default-src 'self'; frame-ancestors 'self'; base-uri 'none'; "
                 "form-action 'self'"
               : "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                 "form-action 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", ingress ? "SAMEORIGIN" : "DENY"}};
}

void AddSecurityHeaders(MHD_Response* response, bool ingress) {
  for (const auto& [name, value] : SecurityHeaders(ingress)) {
    MHD_add_response_header(response, name, value);
  }
}

// What a first look at a request's header decides: wait for more of it,
// let libmicrohttpd read it, or refuse it here.
struct HeadVerdict {
  enum class Kind { kIncomplete, kPass, kRefuse } kind = Kind::kPass;
  unsigned status = 0;
  const char* message = "";
};

HeadVerdict Refuse(unsigned status, const char* message) {
  return HeadVerdict{HeadVerdict::Kind::kRefuse, status, message};
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c == '\0' || !IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) {
    text.remove_prefix(1);
  }
  return text;
}

// "METHOD URI HTTP/x.y", as libmicrohttpd reads it: the version after the
// last space, spaces inside the URI tolerated; HTTP/1.x only.
HeadVerdict CheckRequestLine(std::string_view line) {
  std::size_t space = line.find(' ');
  std::size_t last = line.rfind(' ');
  if (space == std::string_view::npos || !IsToken(line.substr(0, space))) {
    return Refuse(MHD_HTTP_BAD_REQUEST, "The request line is malformed.");
  }
  std::string_view rest = line.substr(space);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  std::string_view version = line.substr(last + 1);
  if (rest.empty() || rest.size() == version.size()) {
    return Refuse(MHD_HTTP_BAD_REQUEST,
                  "The request line needs a path and an HTTP version.");
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
      !digit(version[5]) || version[6] != '.' || !digit(version[7])) {
    return Refuse(MHD_HTTP_BAD_REQUEST,
                  "The request line's HTTP version is malformed.");
  }
  if (version[5] != '1') {
    return Refuse(MHD_HTTP_HTTP_VERSION_NOT_SUPPORTED,
                  "Only HTTP/1.0 and HTTP/1.1 are served.");
  }
  return HeadVerdict{};
}

// The chunk-size lines of a chunked body, as far as they are in `body`:
// hexadecimal digits, then an optional ";extension".
HeadVerdict CheckChunks(std::string_view body) {
  std::size_t at = 0;
  while (true) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) return HeadVerdict{};
    std::string_view size = body.substr(at, end - at);
    size = size.substr(0, size.find_first_of(";\r"));
    if (size.empty() || size.size() > 15 ||
        size.find_first_not_of("0123456789abcdefABCDEF") !=
            std::string_view::npos) {
      return Refuse(MHD_HTTP_BAD_REQUEST,
                    "A chunk size of the body is not a hexadecimal number.");
    }
    std::uint64_t count = std::strtoull(std::string(size).c_str(), nullptr, 16);
    if (count == 0 || count > body.size()) return HeadVerdict{};
    at = end + 1 + count;
    if (body.substr(at, 2) != "\r\n") return HeadVerdict{};
    at += 2;
  }
}

// Looks at the start of a connection's first request (`data`, all of it
// that has arrived, or the first kHeadWindow bytes) for what libmicrohttpd
// would refuse in its own words: the request line, a header line without a
// colon or with a name that is not a token, a Content-Length that is not
// all digits, a chunk size that is not hexadecimal. Lines are read as
// libmicrohttpd reads them (LF ends a line, a CR before it is dropped,
// empty lines before the request line are skipped, a line starting with a
// space or tab continues the one before).
HeadVerdict CheckRequestHead(std::string_view data, bool window_full) {
  const HeadVerdict incomplete{HeadVerdict::Kind::kIncomplete, 0, ""};
  std::size_t at = 0;
  bool request_line = false;
  bool any_header = false;
  bool in_length = false;
  bool chunked = false;
  while (true) {
    std::size_t end = data.find('\n', at);
    if (end == std::string_view::npos) {
      return window_full ? HeadVerdict{} : incomplete;
    }
    std::string_view line = data.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (!request_line) {
      if (line.empty()) continue;
      HeadVerdict verdict = CheckRequestLine(line);
      if (verdict.kind != HeadVerdict::Kind::kPass) return verdict;
      request_line = true;
      continue;
    }
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!any_header || in_length) {
        return Refuse(MHD_HTTP_BAD_REQUEST, "A header line is malformed.");
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Refuse(MHD_HTTP_BAD_REQUEST, "A header line has no colon.");
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = SkipBlanks(line.substr(colon + 1));
    if (!IsToken(name)) {
      return Refuse(MHD_HTTP_BAD_REQUEST,
                    "A header name is not a single word.");
    }
    any_header = true;
    in_length = EqualsIgnoringCase(name, "Content-Length");
    if (in_length) {
      if (value.empty() ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        return Refuse(MHD_HTTP_BAD_REQUEST, "Content-Length is not a number.");
      }
      // Above 2^64 - 1, which libmicrohttpd cannot hold.
      std::string_view number =
          value.substr(std::min(value.find_first_not_of('0'), value.size()));
      if (number.size() > 20 ||
          (number.size() == 20 && number > "18446744073709551615")) {
        return Refuse(MHD_HTTP_CONTENT_TOO_LARGE,
                      "The request body is larger than 1 KiB.");
      }
    }
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      chunked = EqualsIgnoringCase(value, "chunked");
    }
  }
  return chunked ? CheckChunks(data.substr(at)) : HeadVerdict{};
}

// The raw answer to a request refused before libmicrohttpd read it.
std::string RawErrorAnswer(const HeadVerdict& verdict, bool ingress) {
  std::string body = ErrorJson(verdict.message);
  const char* reason = MHD_get_reason_phrase_for(verdict.status);
  std::string text =
      "HTTP/1.1 " + std::to_string(verdict.status) + " " + reason + "\r\n";
  text += "Content-Type: application/json; charset=utf-8\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\nCache-Control: no-store\r\n";
  for (const auto& [name, value] : SecurityHeaders(ingress)) {
    text += std::string(name) + ": " + value + "\r\n";
  }
  return text + "\r\n" + body;
}

// "127.0.0.1:8081" or "[::1]:8081" (checked by the options already) to a
// socket address.
bool ParseListenAddress(const std::string& text, sockaddr_storage* address,
                        socklen_t* length, bool* ipv6) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(text, &host, &port) ||
      !NumericSocketAddress(host, port, address, length)) {
    return false;
  }
  *ipv6 = address->ss_family == AF_INET6;
  return true;
}

// A peer's address as text ("192.168.1.7", "fd00::7"); an IPv4 peer on an
// IPv6 socket comes out as IPv4.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address == nullptr) return text;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
              text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 =
        reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

// The same text for a numeric address given as an option.
std::string CanonicalAddress(const std::string& given) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!NumericSocketAddress(given, 0, &address, &length)) return given;
  return AddressText(reinterpret_cast<sockaddr*>(&address));
}

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return AddressText(info == nullptr ? nullptr : info->client_addr);
}

void LogFromMicrohttpd(void*, const char* format, va_list arguments) {
  char line[512];
  vsnprintf(line, sizeof line, format, arguments);
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  HubLog("http: " + text);
}

// Counts events of one kind per client address over a minute: the first
// is logged at once, the rest in one line when the minute is over.
class AddressTally {
 public:
  AddressTally(EventLoop& loop, std::string what)
      : loop_(loop), what_(std::move(what)) {}
  ~AddressTally() {
    for (auto& [address, entry] : entries_) loop_.Cancel(entry.timer);
  }
  // Counts one; returns how many from `address` in this minute so far.
  int Count(const std::string& address) {
    auto it = entries_.find(address);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxTalliedAddresses) return kFailuresBeforeDelay;
      HubLog("http: " + what_ + " from " + address);
      Entry entry;
      entry.timer = loop_.After(
          std::chrono::duration_cast<std::chrono::milliseconds>(kTallyWindow),
          [this, address] { Flush(address); });
      it = entries_.emplace(address, entry).first;
    }
    return ++it->second.count;
  }

 private:
  struct Entry {
    int count = 0;
    EventLoop::TimerId timer = 0;
  };
  void Flush(const std::string& address) {
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    if (it->second.count > 1) {
      HubLog("http: " + std::to_string(it->second.count) + " times " + what_ +
             " from " + address + " in the last minute");
    }
    entries_.erase(it);
  }
  EventLoop& loop_;
  std::string what_;
  std::map<std::string, Entry> entries_;
};

}  // namespace

struct HttpServer::Impl {
  struct Listener;

  // One HTTP request's state, behind libmicrohttpd's per-request pointer.
  // It is made when the request line has arrived (the URI log callback).
  struct Request {
    std::uint64_t id = 0;
    Listener* listener = nullptr;
    MHD_Connection* connection = nullptr;
    std::size_t uri_bytes = 0;
    bool started = false;  // the handler has seen the header
    Route route{Route::Kind::kNoApi, "", ""};
    std::string body;
    std::size_t discarded = 0;      // body bytes past kMaxBodyBytes
    bool submitted = false;         // handed to the hub
    bool suspended = false;         // waiting for the hub's outcome
    bool delay_refusal = false;     // a token failure, answered late
    std::optional<Answer> refused;  // from the headers alone
    std::optional<Answer> answer;
    EventLoop::TimerId delay_timer = 0;
  };

  // One client connection, behind libmicrohttpd's socket context.
  struct Connection {
    Listener* listener = nullptr;
    int fd = -1;
    std::string address;  // the client's, as counted per address
    // While a request is due: when it must have arrived whole.
    std::optional<Clock::time_point> deadline;
    bool shut = false;
  };

  // One open event stream. Its connection is suspended while nothing is
  // left to send, so an idle stream costs no turn of the loop.
  struct Stream {
    Impl* impl = nullptr;
    Listener* listener = nullptr;
    std::uint64_t id = 0;
    MHD_Connection* connection = nullptr;
    std::string address;
    std::string backlog;
    bool suspended = false;
    bool drop = false;
    int watched_fd = -1;  // its socket, watched by the loop while suspended
  };

  // A connection the server has accepted and not yet handed to
  // libmicrohttpd: its first request's header is still arriving, or it was
  // refused and what the client still sends is read and dropped.
  struct Incoming {
    Listener* listener = nullptr;
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    std::string address;
    Clock::time_point accepted;
    EventLoop::TimerId timer = 0;
    std::size_t seen = 0;  // bytes of the header looked at so far
    bool lingering = false;
    std::size_t drained = 0;
  };

  // The web remote's listener, or Home Assistant's ingress listener.
  struct Listener {
    Impl* impl = nullptr;
    bool ingress = false;
    int listen_fd = -1;
    int port = 0;
    bool accepting = false;  // the loop watches listen_fd
    // Connections, whether still here or libmicrohttpd's by now: in all
    // and from each client address.
    unsigned open = 0;
    std::map<std::string, unsigned> open_by_address;
    std::string where;  // "--http 127.0.0.1:8081", for messages
    std::string address_option;
    unsigned max_connections = 0;
    std::size_t max_streams = 0;
    std::size_t streams = 0;
    std::map<std::string, std::size_t> streams_by_address;
    MHD_Daemon* daemon = nullptr;
    int epoll_fd = -1;
    bool run_soon = false;
    bool timer_armed = false;
    EventLoop::TimerId timer = 0;
    Clock::time_point timer_due;
  };

  Impl(EventLoop& loop, Hub& hub, const HubOptions& options)
      : loop(loop),
        hub(hub),
        options(options),
        token_failures(loop, "a wrong or missing token"),
        refused_peers(loop, "refused an ingress connection"),
        slow_requests(loop, "dropped a request that did not arrive in 5 s") {}
  ~Impl();

  bool Start(std::string* error);
  bool Listen(Listener& listener, std::string* error);
  bool StartListener(Listener& listener, std::string* error);
  void Accept(Listener& listener);
  void WatchListener(Listener& listener);
  void Examine(int fd, bool woken);
  void HandOver(Incoming& incoming);
  void RefuseIncoming(Incoming& incoming, const HeadVerdict& verdict);
  void Linger(int fd);
  void CloseIncoming(int fd);
  void Forget(Listener& listener, const std::string& address);
  void StopListener(Listener& listener);
  void RunMicrohttpd(Listener& listener);
  void BeforeWait(Listener& listener);
  void RunSoon(Listener& listener) { listener.run_soon = true; }

  MHD_Result Handle(Listener& listener, MHD_Connection* connection,
                    const char* url, const char* method,
                    const char* upload_data, std::size_t* upload_data_size,
                    Request* request);
  std::optional<Answer> CheckHeaders(MHD_Connection* connection,
                                     const char* url, const char* method,
                                     Request* request);
  MHD_Result QueueRefusal(MHD_Connection* connection, Request* request,
                          bool api);
  MHD_Result AnswerRead(MHD_Connection* connection, const char* url,
                        Request* request);
  MHD_Result OpenStream(MHD_Connection* connection, Request* request);
  std::optional<Answer> SubmitUnit(Request* request);
  std::optional<Answer> SubmitHouse(Request* request);
  Answer Outcome(const CommandOutcome& outcome, Answer after);
  Answer UnitAnswer(const std::string& code, unsigned status);
  Answer HouseAnswer(char house, unsigned status);
  HubStatus Status() const;
  MHD_Result Submit(MHD_Connection* connection, Request* request);
  Answer Refused(const Hub::Submitted& submitted);
  void Finish(std::uint64_t id, Answer answer);
  void Suspend(Request* request);
  MHD_Result Queue(MHD_Connection* connection, const Listener& listener,
                   const Answer& answer, bool api = true);

  void SetDeadline(MHD_Connection* connection,
                   std::optional<Clock::time_point> deadline);
  void DropLateRequests();

  std::optional<UnitView> ViewOf(const std::string& code) const;
  const std::string& PagesDocument();
  void Broadcast(const std::string& text);
  void SuspendStream(Stream* stream);
  void ResumeStream(Stream* stream);

  static MHD_Result HandleThunk(void* self, MHD_Connection* connection,
                                const char* url, const char* method,
                                const char* version, const char* upload_data,
                                std::size_t* upload_data_size,
                                void** request_slot);
  static void* RequestLineArrived(void* cls, const char* uri,
                                  MHD_Connection* connection);
  static void Completed(void* self, MHD_Connection* connection,
                        void** request_slot, MHD_RequestTerminationCode code);
  static void ConnectionNotice(void* cls, MHD_Connection* connection,
                               void** socket_context,
                               MHD_ConnectionNotificationCode code);
  static ssize_t ReadStream(void* cls, uint64_t position, char* buffer,
                            std::size_t max);
  static void FreeStream(void* cls);

  EventLoop& loop;
  Hub& hub;
  HubOptions options;
  std::string ingress_peer;  // canonical text
  Listener direct;
  Listener ingress;
  EventLoop::TimerId keep_alive = 0;
  bool sweep_armed = false;
  EventLoop::TimerId sweep = 0;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Request*> requests;
  std::map<std::uint64_t, std::unique_ptr<Stream>> streams;
  std::map<MHD_Connection*, Connection*> connections;
  std::map<int, Incoming> incoming;
  // Handed to libmicrohttpd, until it says the connection started.
  std::map<int, Incoming> handed;
  std::vector<char> head_window = std::vector<char>(kHeadWindow);
  std::optional<std::string> pages_document;  // PagesDocument()'s cache
  AddressTally token_failures;
  AddressTally refused_peers;
  AddressTally slow_requests;
  // Callbacks that may outlive the server (the hub's observers, commands
  // in its queue) hold a weak_ptr to this and check it first.
  std::shared_ptr<int> life = std::make_shared<int>(0);
};

// The server listens and accepts itself, so that it sees each connection's
// first request before libmicrohttpd does (see Examine).
bool HttpServer::Impl::Listen(Listener& listener, std::string* error) {
  sockaddr_storage address;
  socklen_t length = 0;
  bool ipv6 = false;
  if (!ParseListenAddress(listener.address_option, &address, &length, &ipv6)) {
    *error = listener.where +
             ": give ADDR:PORT with an IP address, such as 127.0.0.1:8081 "
             "or [::1]:8081";
    return false;
  }
  int fd = socket(ipv6 ? AF_INET6 : AF_INET,
                  SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  sockaddr_storage bound;
  socklen_t bound_length = sizeof bound;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) !=
          0) {
    if (fd >= 0) close(fd);
    *error = "cannot listen on " + listener.address_option +
             " (in use, or not an address of this machine)";
    return false;
  }
  listener.listen_fd = fd;
  listener.port = ntohs(bound.ss_family == AF_INET6
                            ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

bool HttpServer::Impl::StartListener(Listener& listener, std::string* error) {
  if (!Listen(listener, error)) return false;
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO |
                   MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET;
  listener.impl = this;
  // Limits per address are the server's own (it counts connections from
  // accept on); the total is libmicrohttpd's too.
  listener.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::HandleThunk, &listener,
      MHD_OPTION_EXTERNAL_LOGGER, &LogFromMicrohttpd, nullptr,
      MHD_OPTION_CONNECTION_LIMIT, listener.max_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::RequestLineArrived, &listener,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::ConnectionNotice, &listener,
      MHD_OPTION_END);
  if (listener.daemon == nullptr) {
    close(listener.listen_fd);
    listener.listen_fd = -1;
    *error = "cannot start the web server for " + listener.address_option;
    return false;
  }
  listener.epoll_fd =
      MHD_get_daemon_info(listener.daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  Listener* self = &listener;
  loop.Watch(listener.epoll_fd, EventLoop::kReadable,
             [this, self](unsigned) { RunMicrohttpd(*self); });
  std::weak_ptr<int> alive = life;
  loop.BeforeWait([this, self, alive] {
    if (!alive.expired() && self->daemon != nullptr) BeforeWait(*self);
  });
  WatchListener(listener);
  int port = listener.port;
  std::string shown =
      listener.address_option.substr(0, listener.address_option.rfind(':'));
  std::string note;
  if (listener.ingress) {
    note = " for Home Assistant's ingress (from " + ingress_peer + " only)";
  } else if (!options.token.empty()) {
    note = " (API needs the token)";
  }
  HubLog("http: listening on " + shown + ":" + std::to_string(port) + note);
  return true;
}

// The listening socket is watched while the listener has room for one
// more connection.
void HttpServer::Impl::WatchListener(Listener& listener) {
  bool room = listener.open < listener.max_connections;
  if (room == listener.accepting || listener.listen_fd < 0) return;
  listener.accepting = room;
  if (!room) {
    loop.Unwatch(listener.listen_fd);
    return;
  }
  Listener* self = &listener;
  loop.Watch(listener.listen_fd, EventLoop::kReadable,
             [this, self](unsigned) { Accept(*self); });
}

void HttpServer::Impl::Accept(Listener& listener) {
  for (int round = 0;
       round < kAcceptsPerTurn && listener.open < listener.max_connections;
       ++round) {
    Incoming arrived;
    arrived.peer_length = sizeof arrived.peer;
    int fd =
        accept4(listener.listen_fd, reinterpret_cast<sockaddr*>(&arrived.peer),
                &arrived.peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;  // none left (or a client gone before its accept)
    arrived.address = AddressText(reinterpret_cast<sockaddr*>(&arrived.peer));
    // The ingress listener's one peer carries every Home Assistant user;
    // anyone else is closed at once.
    if (listener.ingress && arrived.address != ingress_peer) {
      refused_peers.Count(arrived.address);
      close(fd);
      continue;
    }
    unsigned& from_address = listener.open_by_address[arrived.address];
    if (!listener.ingress && from_address >= kMaxConnectionsPerAddress) {
      close(fd);
      continue;
    }
    ++from_address;
    ++listener.open;
    arrived.listener = &listener;
    arrived.fd = fd;
    arrived.accepted = loop.Now();
    arrived.timer = loop.After(
        std::chrono::duration_cast<std::chrono::milliseconds>(kRequestDeadline),
        [this, fd] {
          auto it = incoming.find(fd);
          if (it == incoming.end()) return;
          it->second.timer = 0;
          if (!it->second.lingering) slow_requests.Count(it->second.address);
          CloseIncoming(fd);
        });
    incoming.emplace(fd, std::move(arrived));
    Examine(fd, false);
  }
  WatchListener(listener);
}

// A new connection's first request header, looked at without taking it
// from the socket. Until it is whole the socket's low-water mark is one
// byte above what has arrived, so the loop wakes for new bytes only, or
// for the client's end.
void HttpServer::Impl::Examine(int fd, bool woken) {
  auto it = incoming.find(fd);
  if (it == incoming.end()) return;
  Incoming& arrived = it->second;
  ssize_t got = recv(fd, head_window.data(), head_window.size(), MSG_PEEK);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    CloseIncoming(fd);  // the client went away
    return;
  }
  std::size_t have = got < 0 ? 0 : static_cast<std::size_t>(got);
  // Woken with nothing new: the client has shut its side (or failed)
  // before its header was whole.
  if (woken && have <= arrived.seen) {
    CloseIncoming(fd);
    return;
  }
  arrived.seen = have;
  HeadVerdict verdict = CheckRequestHead(
      std::string_view(head_window.data(), have), have == head_window.size());
  switch (verdict.kind) {
    case HeadVerdict::Kind::kPass:
      HandOver(arrived);
      return;
    case HeadVerdict::Kind::kRefuse:
      RefuseIncoming(arrived, verdict);
      return;
    case HeadVerdict::Kind::kIncomplete:
      break;
  }
  int low = static_cast<int>(have) + 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
  loop.Watch(fd, EventLoop::kReadable,
             [this, fd](unsigned) { Examine(fd, true); });
}

void HttpServer::Impl::HandOver(Incoming& arrived) {
  int fd = arrived.fd;
  Listener& listener = *arrived.listener;
  loop.Unwatch(fd);
  loop.Cancel(arrived.timer);
  int low = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
  sockaddr_storage peer = arrived.peer;
  socklen_t peer_length = arrived.peer_length;
  handed[fd] = std::move(arrived);
  incoming.erase(fd);
  // libmicrohttpd closes the socket when it cannot take it.
  if (MHD_add_connection(listener.daemon, fd,
                         reinterpret_cast<sockaddr*>(&peer),
                         peer_length) != MHD_YES) {
    auto it = handed.find(fd);
    if (it != handed.end()) {
      std::string address = it->second.address;
      handed.erase(it);
      Forget(listener, address);
    }
  }
  RunSoon(listener);
}

// Answered here in JSON and closed: libmicrohttpd would answer in its own
// HTML page.
void HttpServer::Impl::RefuseIncoming(Incoming& arrived,
                                      const HeadVerdict& verdict) {
  int fd = arrived.fd;
  std::string answer = RawErrorAnswer(verdict, arrived.listener->ingress);
  int low = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
  // A fresh socket's send buffer takes these few hundred bytes at once.
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  arrived.lingering = true;
  loop.Cancel(arrived.timer);
  arrived.timer =
      loop.After(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger),
                 [this, fd] {
                   auto it = incoming.find(fd);
                   if (it == incoming.end()) return;
                   it->second.timer = 0;
                   CloseIncoming(fd);
                 });
  loop.Watch(fd, EventLoop::kReadable, [this, fd](unsigned) { Linger(fd); });
  Linger(fd);
}

void HttpServer::Impl::Linger(int fd) {
  auto it = incoming.find(fd);
  if (it == incoming.end()) return;
  ssize_t got = recv(fd, head_window.data(), head_window.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got > 0) {
    it->second.drained += static_cast<std::size_t>(got);
    if (it->second.drained <= kMaxLingerBytes) return;
  }
  CloseIncoming(fd);
}

void HttpServer::Impl::CloseIncoming(int fd) {
  auto it = incoming.find(fd);
  if (it == incoming.end()) return;
  loop.Unwatch(fd);
  if (it->second.timer != 0) loop.Cancel(it->second.timer);
  // Unread bytes would make the close a reset.
  recv(fd, head_window.data(), head_window.size(), MSG_DONTWAIT);
  close(fd);
  Listener& listener = *it->second.listener;
  std::string address = it->second.address;
  incoming.erase(it);
  Forget(listener, address);
}

// A connection from `address` has closed: its place is free again.
void HttpServer::Impl::Forget(Listener& listener, const std::string& address) {
  auto it = listener.open_by_address.find(address);
  if (it != listener.open_by_address.end() && --it->second == 0) {
    listener.open_by_address.erase(it);
  }
  if (listener.open > 0) --listener.open;
  WatchListener(listener);
}

bool HttpServer::Impl::Start(std::string* error) {
  direct.where = "--http " + options.http;
  direct.address_option = options.http;
  direct.max_connections = kMaxConnections;
  direct.max_streams = kMaxStreams;
  if (!StartListener(direct, error)) return false;
  if (!options.ingress.empty()) {
    ingress.ingress = true;
    ingress.where = "--ingress " + options.ingress;
    ingress.address_option = options.ingress;
    ingress.max_connections = kMaxIngressConnections;
    ingress.max_streams = kMaxIngressStreams;
    ingress_peer = CanonicalAddress(options.ingress_peer);
    if (!StartListener(ingress, error)) return false;
  }
  std::weak_ptr<int> alive = life;
  keep_alive = loop.Every(
      std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive),
      [this] { Broadcast(": keep-alive\n\n"); });
  hub.OnUnitChanged([this, alive](const std::string& code, const UnitState&) {
    if (alive.expired()) return;
    pages_document.reset();
    if (std::optional<UnitView> view = ViewOf(code)) {
      Broadcast(EventText("unit", UnitJson(*view)));
    }
  });
  hub.OnPagesChanged([this, alive] {
    if (alive.expired()) return;
    pages_document.reset();
    Broadcast(EventText("pages", PagesDocument()));
  });
  hub.OnStatusChanged([this, alive] {
    if (alive.expired()) return;
    pages_document.reset();
    Broadcast(EventText("lampsrv", LampsrvJson(Status())));
  });
  return true;
}

void HttpServer::Impl::StopListener(Listener& listener) {
  if (listener.daemon == nullptr) return;
  for (auto it = incoming.begin(); it != incoming.end();) {
    int fd = (it++)->first;
    if (incoming[fd].listener == &listener) CloseIncoming(fd);
  }
  if (listener.accepting) loop.Unwatch(listener.listen_fd);
  listener.accepting = false;
  close(listener.listen_fd);
  listener.listen_fd = -1;
  loop.Unwatch(listener.epoll_fd);
  if (listener.timer_armed) loop.Cancel(listener.timer);
  MHD_run(listener.daemon);
  MHD_stop_daemon(listener.daemon);
  listener.daemon = nullptr;
}

HttpServer::Impl::~Impl() {
  if (direct.daemon == nullptr) return;
  loop.Cancel(keep_alive);
  if (sweep_armed) loop.Cancel(sweep);
  // libmicrohttpd must not be stopped with connections suspended.
  for (auto& [id, request] : requests) {
    if (request->delay_timer != 0) loop.Cancel(request->delay_timer);
    if (!request->suspended) continue;
    request->answer =
        Error(MHD_HTTP_SERVICE_UNAVAILABLE, "lampsrv-hub is stopping.");
    request->suspended = false;
    MHD_resume_connection(request->connection);
  }
  for (auto& [id, stream] : streams) {
    stream->drop = true;
    ResumeStream(stream.get());
  }
  StopListener(ingress);
  StopListener(direct);
}

// libmicrohttpd has no listening socket of its own (the server accepts and
// hands connections over), so a full table needs nothing of it to recover.
void HttpServer::Impl::RunMicrohttpd(Listener& listener) {
  MHD_run(listener.daemon);
}

// libmicrohttpd says afresh each turn how long the loop may sleep; a
// resumed connection wants a run before the next wait.
void HttpServer::Impl::BeforeWait(Listener& listener) {
  // A resume during a run asks for another; a few rounds settle it.
  for (int round = 0; round < 4 && listener.run_soon; ++round) {
    listener.run_soon = false;
    RunMicrohttpd(listener);
  }
  MHD_UNSIGNED_LONG_LONG wait_ms = 0;
  if (listener.run_soon) {
    wait_ms = 0;
  } else if (MHD_get_timeout(listener.daemon, &wait_ms) != MHD_YES) {
    return;
  }
  listener.run_soon = false;
  if (wait_ms > 3600 * 1000) wait_ms = 3600 * 1000;
  auto due = loop.Now() + std::chrono::milliseconds(wait_ms);
  // An earlier timer already armed wakes us in time; it re-arms on firing.
  if (listener.timer_armed && listener.timer_due <= due) return;
  if (listener.timer_armed) loop.Cancel(listener.timer);
  listener.timer_armed = true;
  listener.timer_due = due;
  Listener* self = &listener;
  listener.timer = loop.After(std::chrono::milliseconds(wait_ms), [this, self] {
    self->timer_armed = false;
    RunMicrohttpd(*self);
  });
}

void HttpServer::Impl::ConnectionNotice(void* cls, MHD_Connection* connection,
                                        void** socket_context,
                                        MHD_ConnectionNotificationCode code) {
  auto* listener = static_cast<Listener*>(cls);
  Impl* impl = listener->impl;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* state = new Connection;
    state->listener = listener;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) state->fd = info->connect_fd;
    // The request's deadline runs from the accept.
    Clock::time_point accepted = impl->loop.Now();
    auto handed = impl->handed.find(state->fd);
    if (handed != impl->handed.end()) {
      accepted = handed->second.accepted;
      state->address = handed->second.address;
      impl->handed.erase(handed);
    }
    *socket_context = state;
    impl->connections[connection] = state;
    impl->SetDeadline(connection, accepted + kRequestDeadline);
    return;
  }
  auto* state = static_cast<Connection*>(*socket_context);
  impl->connections.erase(connection);
  impl->Forget(*listener, state->address);
  delete state;
  *socket_context = nullptr;
}

// A connection whose request is due gets a deadline; the sweep shuts down
// the sockets of those past it, which libmicrohttpd then sees as closed.
void HttpServer::Impl::SetDeadline(MHD_Connection* connection,
                                   std::optional<Clock::time_point> deadline) {
  auto it = connections.find(connection);
  if (it == connections.end()) return;
  it->second->deadline = deadline;
  if (!deadline || sweep_armed) return;
  sweep_armed = true;
  sweep = loop.After(std::chrono::milliseconds(500), [this] {
    sweep_armed = false;
    DropLateRequests();
  });
}

void HttpServer::Impl::DropLateRequests() {
  Clock::time_point now = loop.Now();
  bool pending = false;
  for (auto& [connection, state] : connections) {
    if (!state->deadline || state->shut) continue;
    if (*state->deadline > now) {
      pending = true;
      continue;
    }
    state->shut = true;
    state->deadline.reset();
    slow_requests.Count(ClientAddress(connection));
    if (state->fd >= 0) shutdown(state->fd, SHUT_RDWR);
    RunSoon(*state->listener);
  }
  if (pending && !sweep_armed) {
    sweep_armed = true;
    sweep = loop.After(std::chrono::milliseconds(500), [this] {
      sweep_armed = false;
      DropLateRequests();
    });
  }
}

void* HttpServer::Impl::RequestLineArrived(void* cls, const char* uri,
                                           MHD_Connection* connection) {
  auto* listener = static_cast<Listener*>(cls);
  Impl* impl = listener->impl;
  auto* request = new Request;
  request->id = impl->next_id++;
  request->listener = listener;
  request->connection = connection;
  request->uri_bytes = uri == nullptr ? 0 : std::strlen(uri);
  impl->requests[request->id] = request;
  return request;
}

MHD_Result HttpServer::Impl::HandleThunk(void* cls, MHD_Connection* connection,
                                         const char* url, const char* method,
                                         const char*, const char* upload_data,
                                         std::size_t* upload_data_size,
                                         void** request_slot) {
  auto* listener = static_cast<Listener*>(cls);
  auto* request = static_cast<Request*>(*request_slot);
  if (request == nullptr) {
    request = static_cast<Request*>(
        RequestLineArrived(listener, nullptr, connection));
    *request_slot = request;
  }
  return listener->impl->Handle(*listener, connection, url, method, upload_data,
                                upload_data_size, request);
}

void HttpServer::Impl::Completed(void* self, MHD_Connection* connection,
                                 void** request_slot,
                                 MHD_RequestTerminationCode) {
  auto* impl = static_cast<Impl*>(self);
  auto* request = static_cast<Request*>(*request_slot);
  // The next request on this connection is due from now.
  impl->SetDeadline(connection, impl->loop.Now() + kRequestDeadline);
  if (request == nullptr) return;
  if (request->delay_timer != 0) impl->loop.Cancel(request->delay_timer);
  impl->requests.erase(request->id);
  delete request;
  *request_slot = nullptr;
}

MHD_Result HttpServer::Impl::Handle(Listener& listener,
                                    MHD_Connection* connection, const char* url,
                                    const char* method, const char* upload_data,
                                    std::size_t* upload_data_size,
                                    Request* request) {
  if (!request->started) {
    request->started = true;
    request->refused = CheckHeaders(connection, url, method, request);
    // A refused request with a body is answered before the body is read
    // (and its connection then closed); anything else once it is all in,
    // which keeps the connection open for the next request.
    bool reading =
        std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
    if (request->refused && !reading) {
      SetDeadline(connection, std::nullopt);
      return QueueRefusal(connection, request, IsApiPath(url));
    }
    return MHD_YES;
  }
  if (request->answer) return Queue(connection, listener, *request->answer);
  if (*upload_data_size > 0) {
    if (request->discarded == 0 &&
        request->body.size() + *upload_data_size <= kMaxBodyBytes) {
      request->body.append(upload_data, *upload_data_size);
    } else {
      request->discarded += *upload_data_size;
      if (request->discarded > kMaxDiscardedBody) return MHD_NO;
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  // The whole request is in.
  SetDeadline(connection, std::nullopt);
  if (request->suspended) return MHD_YES;  // not expected: still waiting
  if (request->refused) {
    return QueueRefusal(connection, request, IsApiPath(url));
  }
  if (request->route.kind != Route::Kind::kUnit &&
      request->route.kind != Route::Kind::kHouse) {
    return AnswerRead(connection, url, request);
  }
  if (request->submitted) return MHD_YES;  // not expected: still waiting
  if (request->discarded > 0) {
    return Queue(connection, listener,
                 Error(MHD_HTTP_CONTENT_TOO_LARGE,
                       "The request body is larger than 1 KiB."));
  }
  return Submit(connection, request);
}

// A refusal goes out at once, except after repeated token failures from
// one address: those wait a second on a suspended connection.
MHD_Result HttpServer::Impl::QueueRefusal(MHD_Connection* connection,
                                          Request* request, bool api) {
  if (!request->delay_refusal) {
    return Queue(connection, *request->listener, *request->refused, api);
  }
  request->delay_refusal = false;
  std::uint64_t id = request->id;
  Answer answer = *request->refused;
  Suspend(request);
  request->delay_timer = loop.After(
      std::chrono::duration_cast<std::chrono::milliseconds>(kFailureDelay),
      [this, id, answer] {
        auto it = requests.find(id);
        if (it == requests.end()) return;
        it->second->delay_timer = 0;
        Finish(id, answer);
      });
  return MHD_YES;
}

std::optional<Answer> HttpServer::Impl::CheckHeaders(MHD_Connection* connection,
                                                     const char* url,
                                                     const char* method,
                                                     Request* request) {
  bool api = IsApiPath(url);
  bool ingress_listener = request->listener->ingress;
  // Sizes first: nothing else is read from an oversized request.
  HeaderCount lengths{"Content-Length"};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountHeader,
                            &lengths);
  // These close the connection after the answer: what follows on it is
  // not to be trusted.
  auto closing = [](unsigned status, std::string_view message) {
    Answer answer = Error(status, message);
    answer.headers.emplace_back("Connection", "close");
    return answer;
  };
  if (request->uri_bytes > kMaxUrlBytes) {
    return closing(MHD_HTTP_URI_TOO_LONG, "The URL is too long.");
  }
  if (lengths.bytes > kMaxHeaderBytes) {
    return closing(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                   "The request's header is too large.");
  }
  // A body's length said twice, or said beside chunked encoding, may be
  // read the other way by a proxy in front: refused, never guessed.
  if (lengths.count > 1 ||
      (lengths.count == 1 && Header(connection, "Transfer-Encoding"))) {
    return closing(MHD_HTTP_BAD_REQUEST,
                   "Give the body's length once: one Content-Length, or "
                   "chunked encoding alone.");
  }
  RequestSource source;
  source.method = method;
  source.path = url;
  source.host = Header(connection, "Host");
  source.origin = Header(connection, "Origin");
  source.sec_fetch_site = Header(connection, "Sec-Fetch-Site");
  source.sec_fetch_mode = Header(connection, "Sec-Fetch-Mode");
  source.sec_fetch_dest = Header(connection, "Sec-Fetch-Dest");
  IngressForwarding forwarding{Header(connection, "X-Forwarded-Host"),
                               Header(connection, "X-Forwarded-Proto")};
  switch (CheckSource(source, options.allowed_hosts,
                      ingress_listener ? &forwarding : nullptr)) {
    case SourceVerdict::kBadHost:
      return Error(MHD_HTTP_MISDIRECTED_REQUEST,
                   "This host name is not served here: use the hub's IP "
                   "address, localhost, or a name listed in allowed_hosts.");
    case SourceVerdict::kCrossSite:
      return Error(MHD_HTTP_FORBIDDEN,
                   "Requests from other web sites are refused.");
    case SourceVerdict::kAllowed:
      break;
  }
  request->route = MatchRoute(url);
  // Home Assistant has logged its user in before the Supervisor forwards a
  // request to the ingress listener.
  if (api && !ingress_listener && !options.token.empty() &&
      !AuthorizationMatches(Header(connection, "Authorization"),
                            options.token)) {
    Answer answer = Error(MHD_HTTP_UNAUTHORIZED,
                          "This hub needs its access token: send "
                          "\"Authorization: Bearer <token>\".");
    answer.headers.emplace_back("WWW-Authenticate", "Bearer");
    if (token_failures.Count(ClientAddress(connection)) >
        kFailuresBeforeDelay) {
      request->delay_refusal = true;
    }
    return answer;
  }
  if (request->route.kind == Route::Kind::kNoApi) {
    return Error(MHD_HTTP_NOT_FOUND, "There is no such API path.");
  }
  if (!MethodAllowed(request->route, method)) {
    Answer answer = Error(MHD_HTTP_METHOD_NOT_ALLOWED,
                          std::string("This path takes ") +
                              std::string(request->route.allow) + " only.");
    answer.headers.emplace_back("Allow", std::string(request->route.allow));
    return answer;
  }
  if (request->route.kind != Route::Kind::kUnit &&
      request->route.kind != Route::Kind::kHouse) {
    return std::nullopt;
  }
  std::optional<std::string_view> type = Header(connection, "Content-Type");
  if (!type || !IsJsonContentType(*type)) {
    return Error(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                 "Send the body as application/json.");
  }
  std::optional<std::string_view> length = Header(connection, "Content-Length");
  if (length &&
      (length->size() > 6 || std::strtoul(std::string(*length).c_str(), nullptr,
                                          10) > kMaxBodyBytes)) {
    return Error(MHD_HTTP_CONTENT_TOO_LARGE,
                 "The request body is larger than 1 KiB.");
  }
  return std::nullopt;
}

MHD_Result HttpServer::Impl::AnswerRead(MHD_Connection* connection,
                                        const char* url, Request* request) {
  const Listener& listener = *request->listener;
  switch (request->route.kind) {
    case Route::Kind::kPages:
      return Queue(connection, listener,
                   Answer{MHD_HTTP_OK, PagesDocument(), {}});
    case Route::Kind::kEvents:
      return OpenStream(connection, request);
    case Route::Kind::kAsset:
      break;
    default:
      return Queue(connection, listener,
                   Error(MHD_HTTP_NOT_FOUND, "Not found."));
  }
  const WebAsset* asset = FindWebAsset(url);
  if (asset == nullptr) {
    return Queue(connection, listener, Error(MHD_HTTP_NOT_FOUND, "Not found."),
                 false);
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      asset->body.size(), const_cast<char*>(asset->body.data()),
      MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  AddSecurityHeaders(response, listener.ingress);
  MHD_add_response_header(response, "Content-Type",
                          std::string(asset->content_type).c_str());
  MHD_add_response_header(response, "Cache-Control", "no-cache");
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result HttpServer::Impl::OpenStream(MHD_Connection* connection,
                                        Request* request) {
  Listener& listener = *request->listener;
  std::string address = ClientAddress(connection);
  bool full = listener.streams >= listener.max_streams;
  // The ingress listener's one peer carries every Home Assistant user.
  bool full_here = !listener.ingress && listener.streams_by_address[address] >=
                                            kMaxStreamsPerAddress;
  if (full || full_here) {
    if (listener.streams_by_address[address] == 0) {
      listener.streams_by_address.erase(address);
    }
    Answer answer = Error(MHD_HTTP_SERVICE_UNAVAILABLE,
                          full ? "Too many event streams are open."
                               : "Too many event streams are open from this "
                                 "address.");
    answer.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return Queue(connection, listener, answer);
  }
  std::uint64_t id = next_id++;
  auto stream = std::make_unique<Stream>();
  stream->impl = this;
  stream->listener = &listener;
  stream->id = id;
  stream->connection = connection;
  stream->address = address;
  stream->backlog = "retry: 3000\n\n" + EventText("pages", PagesDocument());
  MHD_Response* response = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 4096, &Impl::ReadStream, stream.get(),
      &Impl::FreeStream);
  if (response == nullptr) return MHD_NO;
  AddSecurityHeaders(response, listener.ingress);
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  // A stream is idle for long stretches by design; its keep-alive comment
  // finds a vanished client instead.
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) {
    ++listener.streams;
    ++listener.streams_by_address[address];
    streams[id] = std::move(stream);
  }
  return queued;
}

ssize_t HttpServer::Impl::ReadStream(void* cls, uint64_t, char* buffer,
                                     std::size_t max) {
  auto* stream = static_cast<Stream*>(cls);
  if (stream->drop) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (stream->backlog.empty()) {
    if (!stream->suspended) stream->impl->SuspendStream(stream);
    return 0;
  }
  std::size_t count = std::min(max, stream->backlog.size());
  std::memcpy(buffer, stream->backlog.data(), count);
  stream->backlog.erase(0, count);
  return static_cast<ssize_t>(count);
}

void HttpServer::Impl::FreeStream(void* cls) {
  // A stream not (yet) in the map is OpenStream's, which failed to queue it.
  auto* stream = static_cast<Stream*>(cls);
  Impl* impl = stream->impl;
  auto it = impl->streams.find(stream->id);
  if (it == impl->streams.end()) return;
  Listener& listener = *stream->listener;
  --listener.streams;
  auto count = listener.streams_by_address.find(stream->address);
  if (count != listener.streams_by_address.end() && --count->second == 0) {
    listener.streams_by_address.erase(count);
  }
  impl->streams.erase(it);
}

void HttpServer::Impl::Broadcast(const std::string& text) {
  for (auto& [id, stream] : streams) {
    if (stream->drop) continue;
    if (stream->backlog.size() + text.size() > kMaxStreamBacklog) {
      stream->drop = true;
      HubLog("http: dropped an event stream whose client stopped reading");
    } else {
      stream->backlog += text;
    }
    ResumeStream(stream.get());
  }
}

// libmicrohttpd does not look at a suspended connection's socket; the loop
// does, so a client that goes away frees its stream at once rather than at
// the next keep-alive. A stream's client sends nothing after its request:
// anything readable is its end.
void HttpServer::Impl::SuspendStream(Stream* stream) {
  stream->suspended = true;
  MHD_suspend_connection(stream->connection);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(
      stream->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  stream->watched_fd = info->connect_fd;
  std::uint64_t id = stream->id;
  loop.Watch(stream->watched_fd, EventLoop::kReadable, [this, id](unsigned) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    it->second->drop = true;
    ResumeStream(it->second.get());
  });
}

void HttpServer::Impl::ResumeStream(Stream* stream) {
  if (!stream->suspended) return;
  if (stream->watched_fd >= 0) loop.Unwatch(stream->watched_fd);
  stream->watched_fd = -1;
  stream->suspended = false;
  MHD_resume_connection(stream->connection);
  RunSoon(*stream->listener);
}

void HttpServer::Impl::Suspend(Request* request) {
  request->suspended = true;
  MHD_suspend_connection(request->connection);
}

MHD_Result HttpServer::Impl::Submit(MHD_Connection* connection,
                                    Request* request) {
  request->submitted = true;
  std::optional<Answer> refused = request->route.kind == Route::Kind::kUnit
                                      ? SubmitUnit(request)
                                      : SubmitHouse(request);
  if (refused) return Queue(connection, *request->listener, *refused);
  if (request->answer) {
    return Queue(connection, *request->listener, *request->answer);
  }
  Suspend(request);
  return MHD_YES;
}

// The hub checks every command once; the server only reads the body's
// shape and maps the hub's answers to HTTP.
std::optional<Answer> HttpServer::Impl::SubmitUnit(Request* request) {
  UnitBody body = ParseUnitBody(request->body);
  if (!body.target) return Error(MHD_HTTP_BAD_REQUEST, body.error);
  std::weak_ptr<int> alive = life;
  std::uint64_t id = request->id;
  std::string given = request->route.target;
  Hub::Submitted submitted = hub.SubmitUnit(
      given, *body.target,
      [this, alive, id, given](const CommandOutcome& outcome) {
        if (alive.expired()) return;
        Finish(id, Outcome(outcome, UnitAnswer(given, MHD_HTTP_OK)));
      },
      [this, alive, id, given] {
        if (alive.expired()) return;
        Finish(id, UnitAnswer(given, MHD_HTTP_ACCEPTED));
      });
  if (submitted.refusal != Hub::Refusal::kNone) return Refused(submitted);
  return std::nullopt;
}

std::optional<Answer> HttpServer::Impl::SubmitHouse(Request* request) {
  const std::string& given = request->route.target;
  char house = given.size() == 1 ? given[0] : '?';
  if (house >= 'a' && house <= 'p') house = char(house - 'a' + 'A');
  HouseBody body = ParseHouseBody(request->body);
  if (!body.command) return Error(MHD_HTTP_BAD_REQUEST, body.error);
  std::weak_ptr<int> alive = life;
  std::uint64_t id = request->id;
  Hub::Submitted submitted = hub.SubmitHouse(
      house, *body.command, body.steps,
      [this, alive, id, house](const CommandOutcome& outcome) {
        if (alive.expired()) return;
        Finish(id, Outcome(outcome, HouseAnswer(house, MHD_HTTP_OK)));
      },
      [this, alive, id, house] {
        if (alive.expired()) return;
        Finish(id, HouseAnswer(house, MHD_HTTP_ACCEPTED));
      });
  if (submitted.refusal != Hub::Refusal::kNone) return Refused(submitted);
  return std::nullopt;
}

// A command's end: sent (the state after it), not sent (503 with the hub's
// words), or unknown. An unknown outcome follows the `waiting` call, whose
// 202 has answered already; if one ever came first, it answers as 202 too,
// since the command may have gone out.
Answer HttpServer::Impl::Outcome(const CommandOutcome& outcome, Answer after) {
  switch (outcome.result) {
    case CommandOutcome::Result::kSent:
      return after;
    case CommandOutcome::Result::kUnknown:
      after.status = MHD_HTTP_ACCEPTED;
      return after;
    case CommandOutcome::Result::kNotSent:
      break;
  }
  return Error(MHD_HTTP_SERVICE_UNAVAILABLE,
               outcome.error.empty() ? "lampsrv did not take the command."
                                     : outcome.error);
}

Answer HttpServer::Impl::UnitAnswer(const std::string& code, unsigned status) {
  std::optional<UnitView> view = ViewOf(code);
  if (!view) {
    return Error(MHD_HTTP_NOT_FOUND, ParseUnitCode(code)
                                         ? UnitCodeText(*ParseUnitCode(code)) +
                                               " left lampsrv's listing."
                                         : "That unit left lampsrv's listing.");
  }
  return Answer{status, UnitJson(*view), {}};
}

Answer HttpServer::Impl::HouseAnswer(char house, unsigned status) {
  std::vector<UnitView> units;
  for (const HubUnit& unit : hub.Units()) {
    if (unit.code[0] != house) continue;
    if (std::optional<UnitView> view = ViewOf(unit.code)) {
      units.push_back(*view);
    }
  }
  return Answer{status, HouseReplyJson(house, units), {}};
}

Answer HttpServer::Impl::Refused(const Hub::Submitted& submitted) {
  // The hub's own words, as MQTT's log shows them too.
  const std::string& message = submitted.message;
  auto with = [&](unsigned status, const char* otherwise) {
    return Error(status, message.empty() ? otherwise : message);
  };
  switch (submitted.refusal) {
    case Hub::Refusal::kUnknown:
      return with(MHD_HTTP_NOT_FOUND, "Not in lampsrv's listing.");
    case Hub::Refusal::kBadValue:
      return with(MHD_HTTP_BAD_REQUEST, "That value is not possible.");
    case Hub::Refusal::kQueueFull:
    case Hub::Refusal::kBusy: {
      Answer answer = with(MHD_HTTP_SERVICE_UNAVAILABLE,
                           "Too many commands are waiting for lampsrv.");
      answer.headers.emplace_back("Retry-After",
                                  submitted.retry_after > 0
                                      ? std::to_string(submitted.retry_after)
                                      : std::string(kRetryAfterSeconds));
      return answer;
    }
    case Hub::Refusal::kTransmitterFailing:
      // The STATUS line as lampsrv logs it, word for word.
      return Error(MHD_HTTP_SERVICE_UNAVAILABLE,
                   submitted.message.empty()
                       ? "lampsrv's transmitter does not work."
                       : submitted.message);
    case Hub::Refusal::kLampsrvDown:
    case Hub::Refusal::kNone:
      break;
  }
  Answer answer =
      with(MHD_HTTP_SERVICE_UNAVAILABLE, "lampsrv is not reachable.");
  answer.headers.emplace_back("Retry-After", kRetryAfterSeconds);
  return answer;
}

void HttpServer::Impl::Finish(std::uint64_t id, Answer answer) {
  auto it = requests.find(id);
  if (it == requests.end()) return;  // the client is gone
  Request* request = it->second;
  request->answer = std::move(answer);
  if (request->suspended) {
    request->suspended = false;
    MHD_resume_connection(request->connection);
    RunSoon(*request->listener);
  }
}

MHD_Result HttpServer::Impl::Queue(MHD_Connection* connection,
                                   const Listener& listener,
                                   const Answer& answer, bool api) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()),
      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  AddSecurityHeaders(response, listener.ingress);
  MHD_add_response_header(response, "Content-Type",
                          "application/json; charset=utf-8");
  if (api) MHD_add_response_header(response, "Cache-Control", "no-store");
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

std::optional<UnitView> HttpServer::Impl::ViewOf(
    const std::string& code) const {
  std::optional<HubUnit> unit = hub.FindUnit(code);
  if (!unit) return std::nullopt;
  return UnitView{unit->code,
                  unit->label,
                  unit->kind,
                  hub.StateOf(unit->code),
                  hub.PendingOf(unit->code),
                  hub.NoteOf(unit->code)};
}

HubStatus HttpServer::Impl::Status() const {
  return HubStatus{hub.lampsrv_up(), hub.transmitter_error(), hub.save_error(),
                   hub.listing_problem()};
}

// Rendered once per change (every change reaches an observer above), not
// once per request: building the document is most of a request's cost.
const std::string& HttpServer::Impl::PagesDocument() {
  if (pages_document) return *pages_document;
  std::vector<PageView> pages;
  for (const Page& page : hub.pages()) {
    PageView view{page.title, {}};
    for (const ListedUnit& listed : page.units) {
      if (std::optional<UnitView> unit = ViewOf(listed.code)) {
        view.units.push_back(*unit);
      }
    }
    pages.push_back(std::move(view));
  }
  pages_document = PagesJson(pages, hub.dim_steps(), Status());
  return *pages_document;
}

HttpServer::HttpServer(EventLoop& loop, Hub& hub, const HubOptions& options)
    : impl_(std::make_unique<Impl>(loop, hub, options)) {}

HttpServer::~HttpServer() = default;

bool HttpServer::Start(std::string* error) { return impl_->Start(error); }

int HttpServer::port() const {
  return impl_->direct.daemon == nullptr ? 0 : impl_->direct.port;
}
