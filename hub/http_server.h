#pragma once

#include <memory>
#include <string>

#include "event_loop.h"
#include "hub.h"
#include "hub_options.h"

// The web remote and its JSON API (libmicrohttpd, driven from the loop).
class HttpServer {
 public:
  HttpServer(EventLoop& loop, Hub& hub, const HubOptions& options);
  ~HttpServer();
  // Listens on options.http; false with `error` when it cannot.
  bool Start(std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
