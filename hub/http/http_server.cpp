/*
 * Joins up to two listeners to one JSON API and one hub. A request passes its listener's gate,
 * then goes to that listener's libmicrohttpd loop, whose hooks lead to the API. The other way, a
 * hub change is first reported to the API and then sent as event text to the streams of both
 * listeners. Start brings up the listeners before the keep-alive timer and the hub's observers;
 * the destructor lets go of waiting requests and streams before it stops libmicrohttpd.
 */
#include "http/http_server.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "core/hub_view.h"
#include "http/address_tally.h"
#include "http/connection_gate.h"
#include "http/event_streams.h"
#include "http/event_text.h"
#include "http/json_api.h"
#include "http/json_documents.h"
#include "http/microhttpd_loop.h"
#include "http/peer_address.h"

// The front: the two listeners (the web remote's, and Home Assistant's
// ingress), each a gate, a libmicrohttpd loop and its event streams, over
// one JSON API; and the hub's changes sent to every stream.

namespace {

// Bounds that keep slow or many clients from stalling the one loop. The
// ingress listener has one peer, the Supervisor, which carries every Home
// Assistant user's requests.
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kMaxIngressConnections = 128;
// A stream holds its connection for as long as it lasts, so these caps leave room for other
// requests: 256 - 64 = 192 connections here, and 128 - 32 = 96 on the ingress listener.
constexpr std::size_t kMaxStreams = 64;
constexpr std::size_t kMaxIngressStreams = 32;
constexpr auto kKeepAlive = std::chrono::seconds(15);

}  // namespace

struct HttpServer::Impl {
  // One listener and what serves its connections.
  struct Listener {
    // Members are built in the order they are declared, each from those before it. `settings` has
    // been moved into the gate, so the later ones ask the gate. `site` holds the addresses of its
    // neighbours, so a Listener must stay where it was built.
    Listener(EventLoop& loop, JsonApi& api, ConnectionGate::Settings settings,
             std::size_t max_streams, AddressTally& refused_peers,
             AddressTally& slow_requests)
        : gate(loop, std::move(settings), refused_peers, slow_requests),
          mhd(loop, gate),
          streams(loop, mhd, gate.settings().ingress, max_streams,
                  !gate.settings().ingress),
          site{&api, gate.settings().ingress, &mhd, &streams} {}
    ConnectionGate gate;
    MicrohttpdLoop mhd;
    EventStreams streams;
    JsonApi::Site site;
  };

  // `api` gets the member copy of the settings, not the caller's `given`, so `options` must stay
  // declared before `api`.
  Impl(EventLoop& loop, Hub& hub, const HttpSettings& given)
      : loop(loop),
        hub(hub),
        options(given),
        refused_peers(loop, "refused an ingress connection"),
        slow_requests(loop, "dropped a request that did not arrive in 5 s"),
        api(loop, hub, this->options) {}
  ~Impl();

  bool Start(std::string* error);
  bool StartListener(Listener& listener, std::string* error);
  void WatchHub();
  void Broadcast(const std::string& text);

  EventLoop& loop;
  Hub& hub;
  HttpSettings options;
  AddressTally refused_peers;
  AddressTally slow_requests;
  JsonApi api;
  std::unique_ptr<Listener> direct;
  std::unique_ptr<Listener> ingress;
  EventLoop::TimerId keep_alive = 0;
  // The hub's observers, ended first when the server goes.
  std::vector<Subscription> watching;
};

// The gate binds first but accepts last, once `mhd` can take what it lets through. If `mhd` does
// not start, the gate is stopped again.
bool HttpServer::Impl::StartListener(Listener& listener, std::string* error) {
  const ConnectionGate::Settings& settings = listener.gate.settings();
  if (!listener.gate.Listen(error)) return false;
  if (!listener.mhd.Start(settings.max_connections,
                          JsonApi::HooksFor(&listener.site))) {
    listener.gate.Stop();
    *error = "cannot start the web server for " + settings.address_option;
    return false;
  }
  listener.gate.Start(listener.mhd);
  // Cutting at the last colon turns "[::1]:8081" into "[::1]"; the port shown comes from the gate.
  std::string shown =
      settings.address_option.substr(0, settings.address_option.rfind(':'));
  std::string note;
  if (settings.ingress) {
    note = " for Home Assistant's ingress (from " + settings.ingress_peer +
           " only)";
  } else if (!options.token.empty()) {
    note = " (API needs the token)";
  }
  HubLog("http: listening on " + shown + ":" +
         std::to_string(listener.gate.port()) + note);
  return true;
}

// Each Listener gets its own copy of `settings`, so they can be changed for the second one. A
// failure returns before the timer and the observers exist; a listener already started is stopped
// by the destructor.
bool HttpServer::Impl::Start(std::string* error) {
  ConnectionGate::Settings settings;
  settings.address_option = options.address;
  settings.where = "--http " + options.address;
  settings.max_connections = kMaxConnections;
  direct = std::make_unique<Listener>(loop, api, settings, kMaxStreams,
                                      refused_peers, slow_requests);
  if (!StartListener(*direct, error)) return false;
  if (!options.ingress.empty()) {
    settings.ingress = true;
    settings.address_option = options.ingress;
    settings.where = "--ingress " + options.ingress;
    settings.max_connections = kMaxIngressConnections;
    settings.ingress_peer = CanonicalAddress(options.ingress_peer);
    ingress = std::make_unique<Listener>(
        loop, api, settings, kMaxIngressStreams, refused_peers, slow_requests);
    if (!StartListener(*ingress, error)) return false;
  }
  // In an event stream a line that starts with a colon is a comment, which clients ignore.
  keep_alive = loop.Every(
      std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive),
      [this] { Broadcast(": keep-alive\n\n"); });
  WatchHub();
  return true;
}

// Every change of the hub's view reaches the streams (and renders the
// pages document afresh on its next use).
void HttpServer::Impl::WatchHub() {
  watching.push_back(hub.OnUnitChanged([this](UnitCode code, const UnitState&) {
    api.Changed();
    if (std::optional<UnitView> view = hub.ViewOf(code)) {
      Broadcast(EventText("unit", UnitJson(*view)));
    }
  }));
  watching.push_back(hub.OnPagesChanged([this] {
    // Must come before PagesDocument, which would otherwise not be rendered afresh.
    api.Changed();
    Broadcast(EventText("pages", api.PagesDocument()));
  }));
  watching.push_back(hub.OnStatusChanged([this] {
    api.Changed();
    Broadcast(EventText("lampsrv", LampsrvJson(hub.Status())));
  }));
}

void HttpServer::Impl::Broadcast(const std::string& text) {
  for (Listener* listener : {direct.get(), ingress.get()}) {
    if (listener != nullptr) listener->streams.Broadcast(text);
  }
}

// The timer goes first, as it broadcasts into the streams. Answering the waiting requests and
// ending the streams gets suspended connections resumed. Each gate stops before its `mhd`, to
// which it passes connections.
HttpServer::Impl::~Impl() {
  loop.Cancel(keep_alive);
  // libmicrohttpd must not be stopped with connections suspended.
  api.AnswerWaitingRequests();
  for (Listener* listener : {direct.get(), ingress.get()}) {
    if (listener != nullptr) listener->streams.EndAll();
  }
  for (Listener* listener : {ingress.get(), direct.get()}) {
    if (listener == nullptr) continue;
    listener->gate.Stop();
    listener->mhd.Stop();
  }
}

HttpServer::HttpServer(EventLoop& loop, Hub& hub, const HttpSettings& settings)
    : impl_(std::make_unique<Impl>(loop, hub, settings)) {}

// Defaulted here, where Impl is complete, because unique_ptr must be able to delete it.
HttpServer::~HttpServer() = default;

bool HttpServer::Start(std::string* error) { return impl_->Start(error); }

// Gives 0 until Start has made the direct listener.
int HttpServer::port() const {
  return impl_->direct == nullptr ? 0 : impl_->direct->gate.port();
}
