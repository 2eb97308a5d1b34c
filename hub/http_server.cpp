#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "http_rules.h"
#include "log.h"
#include "web_assets.h"

namespace {

// Bounds that keep slow or many clients from stalling the one loop.
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kMaxConnectionsPerAddress = 96;  // 64 streams + requests
constexpr unsigned kIdleSeconds = 10;
constexpr std::size_t kConnectionMemory = 32 * 1024;  // headers and buffers
constexpr std::size_t kMaxStreams = 128;
// An event stream whose client stopped reading is dropped past this much
// unsent text.
constexpr std::size_t kMaxStreamBacklog = 64 * 1024;
// A chunked body is read to its end (to answer 413) up to this much.
constexpr std::size_t kMaxDiscardedBody = 64 * 1024;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr const char* kRetryAfterSeconds = "10";

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

struct Answer {
  unsigned status = MHD_HTTP_OK;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer Error(unsigned status, std::string_view message) {
  return Answer{status, ErrorJson(message), {}};
}

// A command that lampsrv did not take: the hub says nothing went out.
Answer NotSent(const CommandOutcome& outcome) {
  return Error(MHD_HTTP_SERVICE_UNAVAILABLE, outcome.error.empty()
                                                 ? "lampsrv did not reply."
                                                 : outcome.error);
}

std::optional<std::string_view> Header(MHD_Connection* connection,
                                       const char* name) {
  const char* value =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

void AddSecurityHeaders(MHD_Response* response) {
  MHD_add_response_header(response, "Content-Security-Policy",
                          kContentSecurityPolicy);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
}

// "127.0.0.1:8081", "[::1]:8081", "localhost:8081" to a socket address.
bool ParseListenAddress(const std::string& text, sockaddr_storage* address,
                        socklen_t* length, bool* ipv6) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  if (port_text.size() > 5) return false;
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return false;
  std::memset(address, 0, sizeof *address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(),
                  &v6->sin6_addr) != 1) {
      return false;
    }
    *length = sizeof *v6;
    *ipv6 = true;
    return true;
  }
  if (host == "localhost") host = "127.0.0.1";
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
  *length = sizeof *v4;
  *ipv6 = false;
  return true;
}

void LogFromMicrohttpd(void*, const char* format, va_list arguments) {
  char line[512];
  vsnprintf(line, sizeof line, format, arguments);
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  HubLog("http: " + text);
}

}  // namespace

struct HttpServer::Impl {
  // One HTTP request's state, behind libmicrohttpd's per-request pointer.
  struct Request {
    std::uint64_t id = 0;
    MHD_Connection* connection = nullptr;
    Route route{Route::Kind::kNoApi, "", ""};
    std::string body;
    std::size_t discarded = 0;      // body bytes past kMaxBodyBytes
    bool submitted = false;         // handed to the hub
    bool suspended = false;         // waiting for the hub's outcome
    std::optional<Answer> refused;  // from the headers alone
    std::optional<Answer> answer;
  };

  // One open event stream. Its connection is suspended while nothing is
  // left to send, so an idle stream costs no turn of the loop.
  struct Stream {
    Impl* impl = nullptr;
    std::uint64_t id = 0;
    MHD_Connection* connection = nullptr;
    std::string backlog;
    bool suspended = false;
    bool drop = false;
    int watched_fd = -1;  // its socket, watched by the loop while suspended
  };

  Impl(EventLoop& loop, Hub& hub, const HubOptions& options)
      : loop(loop), hub(hub), options(options) {}
  ~Impl();

  bool Start(std::string* error);
  void RunMicrohttpd();
  void BeforeWait();
  void RunSoon() { run_soon = true; }

  MHD_Result Handle(MHD_Connection* connection, const char* url,
                    const char* method, const char* upload_data,
                    std::size_t* upload_data_size, void** request_slot);
  std::optional<Answer> CheckHeaders(MHD_Connection* connection,
                                     const char* url, const char* method,
                                     Request* request);
  MHD_Result AnswerRead(MHD_Connection* connection, const char* url,
                        Request* request);
  MHD_Result OpenStream(MHD_Connection* connection);
  std::optional<Answer> SubmitUnit(Request* request);
  std::optional<Answer> SubmitHouse(Request* request);
  MHD_Result Submit(MHD_Connection* connection, Request* request);
  Answer Refused(const Hub::Submitted& submitted);
  void Finish(std::uint64_t id, Answer answer);
  MHD_Result Queue(MHD_Connection* connection, const Answer& answer,
                   bool api = true);

  std::optional<UnitView> ViewOf(const std::string& code) const;
  Answer NotListed(bool well_formed, const std::string& what) const;
  const std::string& PagesDocument();
  void Broadcast(const std::string& text);
  void SuspendStream(Stream* stream);
  void ResumeStream(Stream* stream);

  static MHD_Result HandleThunk(void* self, MHD_Connection* connection,
                                const char* url, const char* method,
                                const char* version, const char* upload_data,
                                std::size_t* upload_data_size,
                                void** request_slot);
  static void Completed(void* self, MHD_Connection* connection,
                        void** request_slot, MHD_RequestTerminationCode code);
  static ssize_t ReadStream(void* cls, uint64_t position, char* buffer,
                            std::size_t max);
  static void FreeStream(void* cls);

  EventLoop& loop;
  Hub& hub;
  HubOptions options;
  MHD_Daemon* daemon = nullptr;
  int epoll_fd = -1;
  bool run_soon = false;
  bool timer_armed = false;
  EventLoop::TimerId timer = 0;
  EventLoop::Clock::time_point timer_due;
  EventLoop::TimerId keep_alive = 0;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Request*> requests;
  std::map<std::uint64_t, std::unique_ptr<Stream>> streams;
  std::optional<std::string> pages_document;  // PagesDocument()'s cache
  // Callbacks that may outlive the server (the hub's observers, commands
  // in its queue) hold a weak_ptr to this and check it first.
  std::shared_ptr<int> life = std::make_shared<int>(0);
};

bool HttpServer::Impl::Start(std::string* error) {
  sockaddr_storage address;
  socklen_t length = 0;
  bool ipv6 = false;
  if (!ParseListenAddress(options.http, &address, &length, &ipv6)) {
    *error = "--http " + options.http +
             ": give ADDR:PORT with an IP address, such as 127.0.0.1:8081 "
             "or [::1]:8081";
    return false;
  }
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO |
                   MHD_USE_ERROR_LOG;
  if (ipv6) flags |= MHD_USE_IPv6;
  daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::HandleThunk, this,
      MHD_OPTION_EXTERNAL_LOGGER, &LogFromMicrohttpd, nullptr,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, this, MHD_OPTION_END);
  if (daemon == nullptr) {
    *error = "cannot listen on " + options.http +
             " (in use, or not an address of this machine)";
    return false;
  }
  epoll_fd = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  loop.Watch(epoll_fd, EventLoop::kReadable,
             [this](unsigned) { RunMicrohttpd(); });
  std::weak_ptr<int> alive = life;
  loop.BeforeWait([this, alive] {
    if (!alive.expired()) BeforeWait();
  });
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
  hub.OnLampsrvChanged([this, alive](bool up) {
    if (alive.expired()) return;
    pages_document.reset();
    Broadcast(EventText("lampsrv", LampsrvJson(up)));
  });
  int port = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
  std::string shown = options.http.substr(0, options.http.rfind(':'));
  HubLog("http: listening on " + shown + ":" + std::to_string(port) +
         (options.token.empty() ? "" : " (API needs the token)"));
  return true;
}

HttpServer::Impl::~Impl() {
  if (daemon == nullptr) return;
  loop.Unwatch(epoll_fd);
  if (timer_armed) loop.Cancel(timer);
  loop.Cancel(keep_alive);
  // libmicrohttpd must not be stopped with connections suspended.
  for (auto& [id, request] : requests) {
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
  MHD_run(daemon);
  MHD_stop_daemon(daemon);
}

void HttpServer::Impl::RunMicrohttpd() { MHD_run(daemon); }

// libmicrohttpd says afresh each turn how long the loop may sleep; a
// resumed connection wants a run before the next wait.
void HttpServer::Impl::BeforeWait() {
  if (run_soon) {
    run_soon = false;
    RunMicrohttpd();
  }
  MHD_UNSIGNED_LONG_LONG wait_ms = 0;
  if (MHD_get_timeout(daemon, &wait_ms) != MHD_YES) return;
  if (wait_ms > 3600 * 1000) wait_ms = 3600 * 1000;
  auto due = loop.Now() + std::chrono::milliseconds(wait_ms);
  // An earlier timer already armed wakes us in time; it re-arms on firing.
  if (timer_armed && timer_due <= due) return;
  if (timer_armed) loop.Cancel(timer);
  timer_armed = true;
  timer_due = due;
  timer = loop.After(std::chrono::milliseconds(wait_ms), [this] {
    timer_armed = false;
    RunMicrohttpd();
  });
}

MHD_Result HttpServer::Impl::HandleThunk(void* self, MHD_Connection* connection,
                                         const char* url, const char* method,
                                         const char*, const char* upload_data,
                                         std::size_t* upload_data_size,
                                         void** request_slot) {
  return static_cast<Impl*>(self)->Handle(connection, url, method, upload_data,
                                          upload_data_size, request_slot);
}

void HttpServer::Impl::Completed(void* self, MHD_Connection*,
                                 void** request_slot,
                                 MHD_RequestTerminationCode) {
  auto* request = static_cast<Request*>(*request_slot);
  if (request == nullptr) return;
  static_cast<Impl*>(self)->requests.erase(request->id);
  delete request;
  *request_slot = nullptr;
}

MHD_Result HttpServer::Impl::Handle(MHD_Connection* connection, const char* url,
                                    const char* method, const char* upload_data,
                                    std::size_t* upload_data_size,
                                    void** request_slot) {
  auto* request = static_cast<Request*>(*request_slot);
  if (request == nullptr) {
    request = new Request;
    request->id = next_id++;
    request->connection = connection;
    *request_slot = request;
    requests[request->id] = request;
    request->refused = CheckHeaders(connection, url, method, request);
    // A refused request with a body is answered before the body is read
    // (and its connection then closed); anything else once it is all in,
    // which keeps the connection open for the next request.
    bool reading =
        std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
    if (request->refused && !reading) {
      return Queue(connection, *request->refused, IsApiPath(url));
    }
    return MHD_YES;
  }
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
  if (request->refused) {
    return Queue(connection, *request->refused, IsApiPath(url));
  }
  if (request->route.kind != Route::Kind::kUnit &&
      request->route.kind != Route::Kind::kHouse) {
    return AnswerRead(connection, url, request);
  }
  if (request->answer) return Queue(connection, *request->answer);
  if (request->submitted) return MHD_YES;  // not expected: still waiting
  if (request->discarded > 0) {
    return Queue(connection, Error(MHD_HTTP_CONTENT_TOO_LARGE,
                                   "The request body is larger than 1 KiB."));
  }
  return Submit(connection, request);
}

std::optional<Answer> HttpServer::Impl::CheckHeaders(MHD_Connection* connection,
                                                     const char* url,
                                                     const char* method,
                                                     Request* request) {
  RequestSource source;
  source.method = method;
  source.path = url;
  source.host = Header(connection, "Host");
  source.origin = Header(connection, "Origin");
  source.sec_fetch_site = Header(connection, "Sec-Fetch-Site");
  source.sec_fetch_mode = Header(connection, "Sec-Fetch-Mode");
  source.sec_fetch_dest = Header(connection, "Sec-Fetch-Dest");
  switch (CheckSource(source, options.allowed_hosts)) {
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
  bool api = IsApiPath(url);
  if (api && !options.token.empty() &&
      !AuthorizationMatches(Header(connection, "Authorization"),
                            options.token)) {
    Answer answer = Error(MHD_HTTP_UNAUTHORIZED,
                          "This hub needs its access token: send "
                          "\"Authorization: Bearer <token>\".");
    answer.headers.emplace_back("WWW-Authenticate", "Bearer");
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
  switch (request->route.kind) {
    case Route::Kind::kPages:
      return Queue(connection, Answer{MHD_HTTP_OK, PagesDocument(), {}});
    case Route::Kind::kEvents:
      return OpenStream(connection);
    case Route::Kind::kAsset:
      break;
    default:
      return Queue(connection, Error(MHD_HTTP_NOT_FOUND, "Not found."));
  }
  const WebAsset* asset = FindWebAsset(url);
  if (asset == nullptr) {
    return Queue(connection, Error(MHD_HTTP_NOT_FOUND, "Not found."), false);
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      asset->body.size(), const_cast<char*>(asset->body.data()),
      MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  AddSecurityHeaders(response);
  MHD_add_response_header(response, "Content-Type",
                          std::string(asset->content_type).c_str());
  MHD_add_response_header(response, "Cache-Control", "no-cache");
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result HttpServer::Impl::OpenStream(MHD_Connection* connection) {
  if (streams.size() >= kMaxStreams) {
    Answer answer =
        Error(MHD_HTTP_SERVICE_UNAVAILABLE, "Too many event streams are open.");
    answer.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return Queue(connection, answer);
  }
  std::uint64_t id = next_id++;
  auto stream = std::make_unique<Stream>();
  stream->impl = this;
  stream->id = id;
  stream->connection = connection;
  stream->backlog = "retry: 3000\n\n" + EventText("pages", PagesDocument());
  MHD_Response* response = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 4096, &Impl::ReadStream, stream.get(),
      &Impl::FreeStream);
  if (response == nullptr) return MHD_NO;
  AddSecurityHeaders(response);
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  // A stream is idle for long stretches by design; its keep-alive comment
  // finds a vanished client instead.
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) streams[id] = std::move(stream);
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
  // Erasing an id not (yet) in the map is harmless: OpenStream owns the
  // stream until the response is queued.
  auto* stream = static_cast<Stream*>(cls);
  stream->impl->streams.erase(stream->id);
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
  RunSoon();
}

MHD_Result HttpServer::Impl::Submit(MHD_Connection* connection,
                                    Request* request) {
  request->submitted = true;
  std::optional<Answer> refused = request->route.kind == Route::Kind::kUnit
                                      ? SubmitUnit(request)
                                      : SubmitHouse(request);
  if (refused) return Queue(connection, *refused);
  if (request->answer) return Queue(connection, *request->answer);
  request->suspended = true;
  MHD_suspend_connection(connection);
  return MHD_YES;
}

// A unit or house that lampsrv's listing lacks: not found, or not known yet
// while lampsrv is down and the name is well formed.
Answer HttpServer::Impl::NotListed(bool well_formed,
                                   const std::string& what) const {
  if (well_formed && !hub.lampsrv_up()) {
    return Error(MHD_HTTP_SERVICE_UNAVAILABLE,
                 "lampsrv is not reachable, so its units are not known.");
  }
  return Error(MHD_HTTP_NOT_FOUND,
               "There is no " + what + " in lampsrv's listing.");
}

std::optional<Answer> HttpServer::Impl::SubmitUnit(Request* request) {
  const std::string& given = request->route.target;
  std::optional<UnitCode> code = ParseUnitCode(given);
  std::optional<HubUnit> unit;
  if (code) unit = hub.FindUnit(given);
  if (!unit) return NotListed(code.has_value(), "unit " + given);
  UnitBody body = ParseUnitBody(request->body, hub.dim_steps());
  if (!body.target) return Error(MHD_HTTP_BAD_REQUEST, body.error);
  if (unit->kind == UnitKind::kSwitch &&
      body.target->kind == UnitTarget::Kind::kLevel) {
    return Error(MHD_HTTP_BAD_REQUEST,
                 unit->code + " is a switch: it takes only \"on\".");
  }
  std::weak_ptr<int> alive = life;
  std::uint64_t id = request->id;
  std::string upper = unit->code;
  Hub::Submitted submitted = hub.SubmitUnit(
      upper, *body.target,
      [this, alive, id, upper](const CommandOutcome& outcome) {
        if (alive.expired()) return;
        if (!outcome.sent) {
          Finish(id, NotSent(outcome));
          return;
        }
        std::optional<UnitView> view = ViewOf(upper);
        Finish(id, view ? Answer{MHD_HTTP_OK, UnitJson(*view), {}}
                        : Error(MHD_HTTP_NOT_FOUND,
                                upper + " left lampsrv's listing."));
      });
  if (submitted.refusal != Hub::Refusal::kNone) return Refused(submitted);
  return std::nullopt;
}

std::optional<Answer> HttpServer::Impl::SubmitHouse(Request* request) {
  const std::string& given = request->route.target;
  char house = given.size() == 1 ? given[0] : 0;
  if (house >= 'a' && house <= 'p') house = char(house - 'a' + 'A');
  bool letter = house >= 'A' && house <= 'P';
  if (!letter || !hub.HasHouse(house))
    return NotListed(letter, "house " + given);
  HouseBody body = ParseHouseBody(request->body, hub.dim_steps());
  if (!body.command) return Error(MHD_HTTP_BAD_REQUEST, body.error);
  std::weak_ptr<int> alive = life;
  std::uint64_t id = request->id;
  Hub::Submitted submitted = hub.SubmitHouse(
      house, *body.command, body.steps,
      [this, alive, id, house](const CommandOutcome& outcome) {
        if (alive.expired()) return;
        if (!outcome.sent) {
          Finish(id, NotSent(outcome));
          return;
        }
        std::vector<UnitView> units;
        for (const HubUnit& unit : hub.Units()) {
          if (unit.code[0] != house) continue;
          units.push_back(UnitView{unit.code, unit.label, unit.kind,
                                   hub.StateOf(unit.code)});
        }
        Finish(id, Answer{MHD_HTTP_OK, HouseReplyJson(house, units), {}});
      });
  if (submitted.refusal != Hub::Refusal::kNone) return Refused(submitted);
  return std::nullopt;
}

Answer HttpServer::Impl::Refused(const Hub::Submitted& submitted) {
  std::string message = submitted.message;
  switch (submitted.refusal) {
    case Hub::Refusal::kUnknown:
      return Error(MHD_HTTP_NOT_FOUND,
                   message.empty() ? "Not in lampsrv's listing." : message);
    case Hub::Refusal::kBadValue:
      return Error(MHD_HTTP_BAD_REQUEST,
                   message.empty() ? "That value is not possible." : message);
    case Hub::Refusal::kQueueFull:
    case Hub::Refusal::kBusy: {
      Answer answer =
          Error(MHD_HTTP_SERVICE_UNAVAILABLE,
                message.empty() ? "Too many commands are waiting for lampsrv."
                                : message);
      answer.headers.emplace_back("Retry-After", kRetryAfterSeconds);
      return answer;
    }
    case Hub::Refusal::kLampsrvDown:
    case Hub::Refusal::kTransmitterFailing:
    case Hub::Refusal::kNone:
      break;
  }
  Answer answer =
      Error(MHD_HTTP_SERVICE_UNAVAILABLE,
            message.empty() ? "lampsrv is not reachable." : message);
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
    RunSoon();
  }
}

MHD_Result HttpServer::Impl::Queue(MHD_Connection* connection,
                                   const Answer& answer, bool api) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()),
      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  AddSecurityHeaders(response);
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
  return UnitView{unit->code, unit->label, unit->kind, hub.StateOf(unit->code)};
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
  pages_document = PagesJson(pages, hub.dim_steps(), hub.lampsrv_up());
  return *pages_document;
}

HttpServer::HttpServer(EventLoop& loop, Hub& hub, const HubOptions& options)
    : impl_(std::make_unique<Impl>(loop, hub, options)) {}

HttpServer::~HttpServer() = default;

bool HttpServer::Start(std::string* error) { return impl_->Start(error); }

int HttpServer::port() const {
  if (impl_->daemon == nullptr) return 0;
  return MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
}
