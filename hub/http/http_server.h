#pragma once

#include <memory>
#include <string>

#include "base/event_loop.h"
#include "core/hub.h"
#include "http/http_settings.h"

// The web remote and its JSON API (libmicrohttpd, driven from the loop).
// This is the front: it wires the two listeners (the remote's and Home
// Assistant's ingress) over the rooms in http/ (connection_gate and
// head_check at the door, microhttpd_loop, json_api with the request
// checks and documents it uses, event_streams), and sends the hub's
// changes (hub_view.h) to every event stream. What the API serves, answers
// and refuses, and its limits, are in docs/hub.md ("The HTTP API"): keep
// that page true when they change.
class HttpServer {
 public:
  HttpServer(EventLoop& loop, Hub& hub, const HttpSettings& settings);
  ~HttpServer();
  // Listens on settings.address ("ADDR:PORT", "[V6ADDR]:PORT"; port 0 picks a
  // free one, logged); false with `error` when it cannot.
  bool Start(std::string* error);
  // The port listened on, once started.
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
