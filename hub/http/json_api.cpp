#include "http/json_api.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/hub_view.h"
#include "core/unit_code.h"
#include "http/access_token.h"
#include "http/body_limit.h"
#include "http/event_text.h"
#include "http/head_check.h"
#include "http/json_documents.h"
#include "http/peer_address.h"
#include "http/request_body.h"
#include "http/request_source.h"
#include "http/web_assets.h"

namespace {

// A chunked body is read to its end (to answer 413) up to this much.
constexpr std::size_t kMaxDiscardedBody = 64 * 1024;
constexpr const char* kRetryAfterSeconds = "10";
// Wrong or missing tokens from one address are answered a second late
// from the fifth in a minute on.
constexpr int kFailuresBeforeDelay = 4;
constexpr auto kFailureDelay = std::chrono::seconds(1);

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

HeaderCount Count(MHD_Connection* connection, const char* name) {
  HeaderCount count{name};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountHeader, &count);
  return count;
}

// The client as the per-address limits count it (PeerKey).
std::string ClientKey(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return PeerKey(info == nullptr ? nullptr : info->client_addr);
}

// These close the connection after the answer: what follows on it is not
// to be trusted.
Answer Closing(unsigned status, std::string_view message) {
  Answer answer = Error(status, message);
  answer.headers.emplace_back("Connection", "close");
  return answer;
}

// The head check's refusal, when it refuses, as a closing answer.
std::optional<Answer> ClosingRefusal(const HeadVerdict& verdict) {
  if (verdict.kind != HeadVerdict::Kind::kRefuse) return std::nullopt;
  return Closing(verdict.status, verdict.message);
}

bool IsCommand(const Route& route) {
  return route.kind == Route::Kind::kUnit || route.kind == Route::Kind::kHouse;
}

// How the hub's refusals answer: the status, the words when the hub gives
// none, and the Retry-After.
struct RefusalRow {
  Hub::Refusal refusal;
  unsigned status;
  const char* otherwise;
  enum class Retry { kNone, kHubs, kFixed } retry;
};
constexpr RefusalRow kRefusals[] = {
    {Hub::Refusal::kUnknown, MHD_HTTP_NOT_FOUND, "Not in lampsrv's listing.",
     RefusalRow::Retry::kNone},
    {Hub::Refusal::kBadValue, MHD_HTTP_BAD_REQUEST,
     "That value is not possible.", RefusalRow::Retry::kNone},
    {Hub::Refusal::kQueueFull, MHD_HTTP_SERVICE_UNAVAILABLE,
     "Too many commands are waiting for lampsrv.", RefusalRow::Retry::kHubs},
    {Hub::Refusal::kBusy, MHD_HTTP_SERVICE_UNAVAILABLE,
     "Too many commands are waiting for lampsrv.", RefusalRow::Retry::kHubs},
    // The STATUS line as lampsrv logs it, word for word.
    {Hub::Refusal::kTransmitterFailing, MHD_HTTP_SERVICE_UNAVAILABLE,
     "lampsrv's transmitter does not work.", RefusalRow::Retry::kNone},
    // Also any refusal not listed above.
    {Hub::Refusal::kLampsrvDown, MHD_HTTP_SERVICE_UNAVAILABLE,
     "lampsrv is not reachable.", RefusalRow::Retry::kFixed},
};

// Host, Origin and Sec-Fetch-*: where the request comes from.
std::optional<Answer> CheckSourceHeaders(MHD_Connection* connection,
                                         const char* url, const char* method,
                                         const std::vector<std::string>& hosts,
                                         bool ingress) {
  RequestSource source{method,
                       url,
                       Header(connection, "Host"),
                       Header(connection, "Origin"),
                       Header(connection, "Sec-Fetch-Site"),
                       Header(connection, "Sec-Fetch-Mode"),
                       Header(connection, "Sec-Fetch-Dest")};
  IngressForwarding forwarding{Header(connection, "X-Forwarded-Host"),
                               Header(connection, "X-Forwarded-Proto")};
  switch (CheckSource(source, hosts, ingress ? &forwarding : nullptr)) {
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
  return std::nullopt;
}

// A command's body: JSON, of at most kMaxBodyBytes.
std::optional<Answer> CheckBodyHeaders(MHD_Connection* connection) {
  std::optional<std::string_view> type = Header(connection, "Content-Type");
  if (!type || !IsJsonContentType(*type)) {
    return Error(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                 "Send the body as application/json.");
  }
  std::optional<std::string_view> length = Header(connection, "Content-Length");
  if (length &&
      (length->size() > 6 || std::strtoul(std::string(*length).c_str(), nullptr,
                                          10) > kMaxBodyBytes)) {
    return Error(MHD_HTTP_CONTENT_TOO_LARGE, kBodyTooLarge);
  }
  return std::nullopt;
}

}  // namespace

Answer RefusalAnswer(const Hub::Submitted& submitted) {
  const RefusalRow* row = &kRefusals[std::size(kRefusals) - 1];
  for (const RefusalRow& candidate : kRefusals) {
    if (candidate.refusal == submitted.refusal) row = &candidate;
  }
  // The hub's own words, as MQTT's log shows them too.
  Answer answer =
      Error(row->status,
            submitted.message.empty() ? row->otherwise : submitted.message);
  switch (row->retry) {
    case RefusalRow::Retry::kHubs:
      answer.headers.emplace_back("Retry-After",
                                  submitted.retry_after > 0
                                      ? std::to_string(submitted.retry_after)
                                      : std::string(kRetryAfterSeconds));
      break;
    case RefusalRow::Retry::kFixed:
      answer.headers.emplace_back("Retry-After", kRetryAfterSeconds);
      break;
    case RefusalRow::Retry::kNone:
      break;
  }
  return answer;
}

// An unknown outcome follows the `waiting` call, whose 202 has answered
// already; if one ever came first, it answers as 202 too.
Answer OutcomeAnswer(const CommandOutcome& outcome, Answer after) {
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

JsonApi::JsonApi(EventLoop& loop, Hub& hub, const HttpSettings& options)
    : loop_(loop),
      hub_(hub),
      options_(options),
      token_failures_(loop, "a wrong or missing token") {}

JsonApi::~JsonApi() {
  for (auto& [id, request] : requests_) {
    if (request->delay_timer != 0) loop_.Cancel(request->delay_timer);
  }
}

MicrohttpdLoop::RequestHooks JsonApi::HooksFor(Site* site) {
  return MicrohttpdLoop::RequestHooks{&JsonApi::HandleThunk,
                                      &JsonApi::RequestLineArrived,
                                      &JsonApi::Completed, site};
}

// libmicrohttpd must not be stopped with connections suspended.
void JsonApi::AnswerWaitingRequests() {
  for (auto& [id, request] : requests_) {
    if (request->delay_timer != 0) loop_.Cancel(request->delay_timer);
    request->delay_timer = 0;
    if (!request->suspended) continue;
    request->answer =
        Error(MHD_HTTP_SERVICE_UNAVAILABLE, "lampsrv-hub is stopping.");
    request->suspended = false;
    request->site->mhd->Resume(request->connection);
  }
}

// The document is kept until the pages or the status change; the count of
// ignored radio events changes at whatever rate junk arrives, and pushes
// nothing, so a GET rebuilds it only when that count has moved.
const std::string& JsonApi::PagesDocument() {
  HubStatus status = hub_.Status();
  if (!pages_document_ || status.rf_ignored != pages_rf_ignored_) {
    pages_document_ = PagesJson(ViewOfPages(hub_), hub_.dim_steps(), status);
    pages_rf_ignored_ = status.rf_ignored;
  }
  return *pages_document_;
}

void* JsonApi::RequestLineArrived(void* cls, const char* uri,
                                  MHD_Connection* connection) {
  auto* site = static_cast<Site*>(cls);
  return site->api->NewRequest(site, connection, uri);
}

JsonApi::Request* JsonApi::NewRequest(Site* site, MHD_Connection* connection,
                                      const char* uri) {
  auto* request = new Request;
  request->id = next_id_++;
  request->site = site;
  request->connection = connection;
  request->uri_bytes = uri == nullptr ? 0 : std::strlen(uri);
  requests_[request->id] = request;
  return request;
}

MHD_Result JsonApi::HandleThunk(void* cls, MHD_Connection* connection,
                                const char* url, const char* method,
                                const char*, const char* upload_data,
                                std::size_t* upload_data_size,
                                void** request_slot) {
  auto* site = static_cast<Site*>(cls);
  // What libmicrohttpd read past the requests the gate passed is no
  // request of the client's to serve.
  if (site->mhd->Retired(connection)) return MHD_NO;
  auto* request = static_cast<Request*>(*request_slot);
  if (request == nullptr) {
    request = site->api->NewRequest(site, connection, nullptr);
    *request_slot = request;
  }
  return site->api->Handle(connection, url, method, upload_data,
                           upload_data_size, request);
}

void JsonApi::Completed(void* cls, MHD_Connection* connection,
                        void** request_slot, MHD_RequestTerminationCode code) {
  auto* site = static_cast<Site*>(cls);
  JsonApi* api = site->api;
  auto* request = static_cast<Request*>(*request_slot);
  site->mhd->RequestCompleted(connection, code);
  if (request == nullptr) return;
  if (request->delay_timer != 0) api->loop_.Cancel(request->delay_timer);
  api->requests_.erase(request->id);
  delete request;
  *request_slot = nullptr;
}

MHD_Result JsonApi::Handle(MHD_Connection* connection, const char* url,
                           const char* method, const char* upload_data,
                           std::size_t* upload_data_size, Request* request) {
  if (!request->started) {
    return HandleHeader(connection, url, method, request);
  }
  if (request->answer) return Respond(connection, request, *request->answer);
  if (*upload_data_size > 0) {
    return TakeBody(upload_data, upload_data_size, request);
  }
  // The whole request is in.
  request->site->mhd->RequestIn(connection);
  if (request->suspended) return MHD_YES;  // not expected: still waiting
  if (request->refused) {
    return QueueRefusal(connection, request, IsApiPath(url));
  }
  if (!IsCommand(request->route)) return AnswerRead(connection, url, request);
  if (request->submitted) return MHD_YES;  // not expected: still waiting
  if (request->discarded > 0) {
    return Respond(connection, request,
                   Error(MHD_HTTP_CONTENT_TOO_LARGE, kBodyTooLarge));
  }
  return Submit(connection, request);
}

// A refused request with a body is answered before the body is read (and
// its connection then closed); anything else once it is all in, which
// keeps the connection open for the next request.
MHD_Result JsonApi::HandleHeader(MHD_Connection* connection, const char* url,
                                 const char* method, Request* request) {
  request->started = true;
  // The gate does not look for a chunked body's end, so it cannot look at
  // what follows it: the connection ends with the answer.
  request->last_on_connection =
      Header(connection, "Transfer-Encoding").has_value();
  request->refused = CheckHeaders(connection, url, method, request);
  bool reading =
      std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
  if (request->refused && !reading) {
    request->site->mhd->RequestIn(connection);
    return QueueRefusal(connection, request, IsApiPath(url));
  }
  return MHD_YES;
}

MHD_Result JsonApi::TakeBody(const char* upload_data,
                             std::size_t* upload_data_size, Request* request) {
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

// A refusal goes out at once, except after repeated token failures from
// one address: those wait a second on a suspended connection.
MHD_Result JsonApi::QueueRefusal(MHD_Connection* connection, Request* request,
                                 bool api) {
  if (!request->delay_refusal) {
    return Respond(connection, request, *request->refused, api);
  }
  request->delay_refusal = false;
  std::uint64_t id = request->id;
  Answer answer = *request->refused;
  Suspend(request);
  request->delay_timer = loop_.After(
      std::chrono::duration_cast<std::chrono::milliseconds>(kFailureDelay),
      [this, id, answer] {
        auto it = requests_.find(id);
        if (it == requests_.end()) return;
        it->second->delay_timer = 0;
        Finish(id, answer);
      });
  return MHD_YES;
}

// Sizes first: nothing else is read from an oversized request. Then what
// a proxy in front may read another way: refused, never guessed. The gate
// has looked at every head already; these hold what libmicrohttpd made of
// it to the same rules.
std::optional<Answer> JsonApi::CheckFraming(MHD_Connection* connection,
                                            const Request* request) {
  HeaderCount lengths = Count(connection, "Content-Length");
  if (request->uri_bytes > kMaxUrlBytes) return ClosingRefusal(UrlTooLong());
  if (lengths.bytes > kMaxHeaderBytes) return ClosingRefusal(HeaderTooLarge());
  HeaderCounts counts;
  counts.lengths = lengths.count;
  counts.hosts = Count(connection, "Host").count;
  counts.origins = Count(connection, "Origin").count;
  counts.encodings = Count(connection, "Transfer-Encoding").count;
  if (std::optional<Answer> refused =
          ClosingRefusal(CheckRepeatedHeaders(counts))) {
    return refused;
  }
  std::optional<std::string_view> encoding =
      Header(connection, "Transfer-Encoding");
  if (!encoding) return std::nullopt;
  return ClosingRefusal(CheckEncodingServed(*encoding));
}

std::optional<Answer> JsonApi::CheckHeaders(MHD_Connection* connection,
                                            const char* url, const char* method,
                                            Request* request) {
  if (std::optional<Answer> refused = CheckFraming(connection, request)) {
    return refused;
  }
  if (std::optional<Answer> refused =
          CheckSourceHeaders(connection, url, method, options_.allowed_hosts,
                             request->site->ingress)) {
    return refused;
  }
  request->route = MatchRoute(url);
  if (IsApiPath(url)) {
    if (std::optional<Answer> refused = CheckToken(connection, request)) {
      return refused;
    }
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
  if (!IsCommand(request->route)) return std::nullopt;
  return CheckBodyHeaders(connection);
}

// Home Assistant has logged its user in before the Supervisor forwards a
// request to the ingress listener.
std::optional<Answer> JsonApi::CheckToken(MHD_Connection* connection,
                                          Request* request) {
  if (request->site->ingress || options_.token.empty() ||
      AuthorizationMatches(Header(connection, "Authorization"),
                           options_.token)) {
    return std::nullopt;
  }
  Answer answer = Error(MHD_HTTP_UNAUTHORIZED,
                        "This hub needs its access token: send "
                        "\"Authorization: Bearer <token>\".");
  answer.headers.emplace_back("WWW-Authenticate", "Bearer");
  if (token_failures_.Count(ClientKey(connection)) > kFailuresBeforeDelay) {
    request->delay_refusal = true;
  }
  return answer;
}

MHD_Result JsonApi::AnswerRead(MHD_Connection* connection, const char* url,
                               Request* request) {
  switch (request->route.kind) {
    case Route::Kind::kPages:
      return Respond(connection, request,
                     Answer{MHD_HTTP_OK, PagesDocument(), {}});
    case Route::Kind::kEvents:
      return OpenStream(connection, request);
    case Route::Kind::kAsset:
      return AnswerAsset(connection, url, request);
    default:
      return Respond(connection, request,
                     Error(MHD_HTTP_NOT_FOUND, "Not found."));
  }
}

MHD_Result JsonApi::Respond(MHD_Connection* connection, const Request* request,
                            const Answer& answer, bool api) {
  bool closes = false;
  for (const auto& [name, value] : answer.headers) {
    closes = closes || strcasecmp(name.c_str(), "Connection") == 0;
  }
  if (!request->last_on_connection || closes) {
    return QueueAnswer(connection, request->site->ingress, answer, api);
  }
  Answer closing = answer;
  closing.headers.emplace_back("Connection", "close");
  return QueueAnswer(connection, request->site->ingress, closing, api);
}

MHD_Result JsonApi::AnswerAsset(MHD_Connection* connection, const char* url,
                                const Request* request) {
  const WebAsset* asset = FindWebAsset(url);
  if (asset == nullptr) {
    return Respond(connection, request, Error(MHD_HTTP_NOT_FOUND, "Not found."),
                   false);
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      asset->body.size(), const_cast<char*>(asset->body.data()),
      MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  AddSecurityHeaders(response, request->site->ingress);
  if (request->last_on_connection) {
    MHD_add_response_header(response, "Connection", "close");
  }
  MHD_add_response_header(response, "Content-Type",
                          std::string(asset->content_type).c_str());
  MHD_add_response_header(response, "Cache-Control", "no-cache");
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result JsonApi::OpenStream(MHD_Connection* connection, Request* request) {
  EventStreams& streams = *request->site->streams;
  std::string key = ClientKey(connection);
  EventStreams::Room room = streams.RoomFor(key);
  if (room != EventStreams::Room::kYes) {
    Answer answer = Error(MHD_HTTP_SERVICE_UNAVAILABLE,
                          room == EventStreams::Room::kFull
                              ? "Too many event streams are open."
                              : "Too many event streams are open from this "
                                "address.");
    answer.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return Respond(connection, request, answer);
  }
  return streams.Open(connection, key,
                      "retry: 3000\n\n" + EventText("pages", PagesDocument()));
}

void JsonApi::Suspend(Request* request) {
  request->suspended = true;
  request->site->mhd->Suspend(request->connection);
}

MHD_Result JsonApi::Submit(MHD_Connection* connection, Request* request) {
  request->submitted = true;
  std::optional<Answer> refused = request->route.kind == Route::Kind::kUnit
                                      ? SubmitUnit(request)
                                      : SubmitHouse(request);
  if (refused) return Respond(connection, request, *refused);
  if (request->answer) return Respond(connection, request, *request->answer);
  Suspend(request);
  return MHD_YES;
}

// The hub checks every command once; the API only reads the body's shape
// and maps the hub's answers to HTTP.
std::optional<Answer> JsonApi::SubmitUnit(Request* request) {
  UnitBody body = ParseUnitBody(request->body);
  if (!body.target) return Error(MHD_HTTP_BAD_REQUEST, body.error);
  std::weak_ptr<int> alive = life_;
  std::uint64_t id = request->id;
  if (!request->route.unit) {
    // No unit code: the hub refuses it as it refuses any unit it does not
    // list (after saying whether lampsrv answers at all).
    return RefusalAnswer(hub_.RefuseUnitText(request->route.target));
  }
  UnitCode code = *request->route.unit;
  Hub::Submitted submitted = hub_.SubmitUnit(
      code, *body.target,
      [this, alive, id, code](const CommandOutcome& outcome) {
        if (alive.expired()) return;
        Finish(id, OutcomeAnswer(outcome, UnitAnswer(code, MHD_HTTP_OK)));
      },
      [this, alive, id, code] {
        if (alive.expired()) return;
        Finish(id, UnitAnswer(code, MHD_HTTP_ACCEPTED));
      });
  if (submitted.refusal != Hub::Refusal::kNone) {
    return RefusalAnswer(submitted);
  }
  return std::nullopt;
}

std::optional<Answer> JsonApi::SubmitHouse(Request* request) {
  HouseBody body = ParseHouseBody(request->body);
  if (!body.command) return Error(MHD_HTTP_BAD_REQUEST, body.error);
  std::weak_ptr<int> alive = life_;
  std::uint64_t id = request->id;
  if (!request->route.house) {
    // No house letter: the hub names it in its refusal as it was given.
    const std::string& given = request->route.target;
    return RefusalAnswer(hub_.RefuseHouseText(given.size() == 1 ? given : "?"));
  }
  HouseCode house = *request->route.house;
  Hub::Submitted submitted = hub_.SubmitHouse(
      house, *body.command, body.steps,
      [this, alive, id, house](const CommandOutcome& outcome) {
        if (alive.expired()) return;
        Finish(id, OutcomeAnswer(outcome, HouseAnswer(house, MHD_HTTP_OK)));
      },
      [this, alive, id, house] {
        if (alive.expired()) return;
        Finish(id, HouseAnswer(house, MHD_HTTP_ACCEPTED));
      });
  if (submitted.refusal != Hub::Refusal::kNone) {
    return RefusalAnswer(submitted);
  }
  return std::nullopt;
}

Answer JsonApi::UnitAnswer(UnitCode code, unsigned status) {
  std::optional<UnitView> view = hub_.ViewOf(code);
  if (!view) {
    return Error(MHD_HTTP_NOT_FOUND, code.Text() + " left lampsrv's listing.");
  }
  return Answer{status, UnitJson(*view), {}};
}

Answer JsonApi::HouseAnswer(HouseCode house, unsigned status) {
  return Answer{status, HouseReplyJson(house, ViewOfHouse(hub_, house)), {}};
}

void JsonApi::Finish(std::uint64_t id, Answer answer) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;  // the client is gone
  Request* request = it->second;
  request->answer = std::move(answer);
  if (request->suspended) {
    request->suspended = false;
    request->site->mhd->Resume(request->connection);
  }
}
