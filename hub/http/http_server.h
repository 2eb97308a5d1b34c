#pragma once

#include <memory>
#include <string>

#include "base/event_loop.h"
#include "core/hub.h"
#include "hub_options.h"

// The web remote and its JSON API (libmicrohttpd, driven from the loop).
// This is the front: it wires the two listeners (the remote's and Home
// Assistant's ingress) over the rooms in http/ (head_check, connection_gate,
// microhttpd_loop, event_streams, json_api, http_rules), and sends the
// hub's changes (hub_view.h) to every event stream.
//
// Routes
//   GET  /, /app.js, ...      the page and its assets (no token needed)
//   GET  /api/pages           the pages document (below)
//   GET  /api/events          Server-Sent Events (below)
//   POST /api/units/{code}    {"on":true} | {"on":false} | {"level":N}
//                             (N 0..dim_steps; lights only)
//   POST /api/houses/{letter} {"command":"dim","steps":N} (N 1..dim_steps),
//                             {"command":"bright","steps":N},
//                             {"command":"all_lights_on"}, "all_lights_off",
//                             "all_units_on", "all_units_off" (no "steps")
// Codes and letters in either case; replies give them in upper case. The
// server reads a body's shape only; the hub checks the unit or house, the
// kind and the range once, and the server maps its refusal (below). A POST
// answers once lampsrv has replied to every request it caused (a dim of 32
// steps is several frames of 1.2 s each on the air), or 202 as soon as the
// hub says the command waits at lampsrv (busy with another client): the
// event stream then carries the outcome as unit events.
//
// Documents (one line of JSON each; `on` and `level` are null while unknown,
// `level` is always null for a switch):
//   unit:  {"code":"A1","label":"Floor lamp","kind":"light"|"switch",
//           "on":true,"level":32,"pending":false,"note":null}
//          pending: sent, lampsrv has not answered yet; note: null, or the
//          sentence saying why the state is not known (lampsrv never
//          answered the last command: it may have gone out)
//   pages: {"pages":[{"title":"Living room","units":[unit...]}],
//           "dim_steps":32,"lampsrv":"up"|"down","transmitter":null,
//           "saving":null}
//          transmitter: null, or lampsrv's line saying its serial port does
//          not open; saving: null, or why state.json cannot be saved
//   POST /api/units/{code} answers 200 with the unit document, POST
//   /api/houses/{letter} 200 with {"house":"A","units":[unit...]} (the
//   listed units of that house, after the command); 202 with the same
//   documents, their units pending, while lampsrv has not answered.
//
// Errors answer {"error":"<a sentence for the user>"}:
//   400 bad body, a value the hub refuses, a body length given twice, a
//       malformed request (below)
//   401 missing or wrong token (WWW-Authenticate)
//   403 cross-site request    404 unknown path, unit or house
//   405 wrong method (Allow)  408 a request not whole within 5 s
//   413 body over 1 KiB       414 URL over 8 KiB
//   415 Content-Type not application/json
//   421 Host not an IP literal, localhost or an allowed_hosts name
//   431 header over 16 KiB or over 100 lines
//   501 a Transfer-Encoding other than exactly chunked
//   503 lampsrv down; its transmitter failing (lampsrv's own line); the
//       queue full or the transmitter booked too long (Retry-After from the
//       hub); too many event streams, in all or from this address
//       (Retry-After); a command that lampsrv did not take
//   505 an HTTP version other than 1.x
// The server accepts connections itself and looks at every request's head
// (up to 32 KiB of it, left in the socket) before libmicrohttpd reads it:
// a connection's first request and each later one on a kept-alive
// connection (libmicrohttpd serves a connection on a duplicate of its
// socket and reads a request only once its head has passed). A request
// line or header line that does not parse (no colon, a name that is not a
// token, no HTTP/x.y version), a URL over 8 KiB (414), a header over
// 16 KiB or 100 lines (431), a Content-Length that is not all digits, or
// has blanks after them (400), or is above 2^64 (413), a bare CR in a
// header line, two Host, Origin, Transfer-Encoding or Content-Length
// headers, Content-Length beside Transfer-Encoding, "chunked" with blanks
// after it (400), a Transfer-Encoding other than chunked (501), and the
// chunk sizes of a chunked body that arrived with the header (400) are
// answered there in JSON, with Connection: close, and never reach
// libmicrohttpd, whose answer would be an HTML page (or none). So is a
// request not whole 5 s after the accept or after the answer before it
// (408); an idle connection is closed then. A request sent before the
// answer to the one before it (pipelined) is read by libmicrohttpd with
// that one: the connection ends after that answer (a refusal of its head
// follows the answer in JSON). A chunked body's end is libmicrohttpd's to
// find, so its answer closes the connection, and a chunk size arriving
// after the header is still answered in libmicrohttpd's own HTML.
//
// Event stream (GET /api/events, text/event-stream). Each event is
//   event: <name>\ndata: <one line of JSON>\n\n
// with these names:
//   pages    the pages document; always the first event of a stream, and
//            again whenever lampsrv's listing changes (replace everything)
//   unit     a unit document, whenever a unit's assumed state changes,
//            whoever caused it (this page, another browser, MQTT)
//   lampsrv  {"lampsrv":"up"|"down","transmitter":null|"<line>",
//            "saving":null|"<line>"}, whenever one of them changes
// A comment line (": keep-alive") comes every 15 s; the stream opens with
// "retry: 3000". With --token the stream needs the Authorization header as
// well, which EventSource cannot send: read it with fetch() and a stream
// reader, or with EventSource only while no token is set.
//
// Security (lampsrv's protocol has no login; the hub does not widen that):
// - State changes only by POST. No CORS headers are ever sent.
// - Every request needs a Host that is an IPv4 or [IPv6] literal,
//   `localhost`, or a name in allowed_hosts (any port); anything else is
//   421, which defeats DNS rebinding.
// - A request whose Origin is present and not this Host (scheme default
//   ports allowed), or whose Sec-Fetch-Site is present and neither
//   same-origin nor none, is 403; except a plain navigation (GET or HEAD,
//   Sec-Fetch-Mode navigate, Sec-Fetch-Dest document) to the page or an
//   asset, so a link from another site still opens the remote.
// - With --token every /api/ request needs "Authorization: Bearer <token>"
//   (compared in constant time); the page and assets load without it.
// - Every response carries Content-Security-Policy "default-src 'self';
//   frame-ancestors 'none'; base-uri 'none'; form-action 'self'" (so the
//   page uses no inline script or style), X-Content-Type-Options nosniff,
//   Referrer-Policy no-referrer and X-Frame-Options DENY; the API adds
//   Cache-Control no-store.
// - Bounded: 256 connections, 32 from one client address; a request must
//   arrive whole within 5 s however slowly it trickles (408 past that),
//   and a kept-alive connection idle for 5 s is closed; URL 8 KiB (414),
//   header 16 KiB and 100 lines (431), body 1 KiB (413). Event streams
//   have no idle timeout but are bounded: 64, 8 from one address (503 with
//   Retry-After past either); one whose client does not read is dropped.
// - Connections are counted from the accept (256 in all, 32 from one
//   address; the next from that address is closed at once). While the
//   table is full the listening socket is left alone (the kernel's queue
//   holds the rest), and watched again as soon as a connection leaves.
//   Before a request's header is whole, the loop wakes only for new bytes
//   (the socket's low-water mark). A refused connection, and one closed
//   after its last answer, is read and dropped for 2 s more (1 s after a
//   408) so that the answer is not lost to a reset.
// - A wrong or missing token is logged once a minute per address (with a
//   count); from the fifth in a minute the 401 comes a second late, on a
//   suspended connection (the loop never waits). Past 1,024 addresses in a
//   minute the rest share one count, so that many addresses do not switch
//   the delay off.
// - On an IPv6 listener every per-address limit (connections, event
//   streams, token failures) counts a peer by its /64, which one device
//   can fill with addresses at will.
// - Two Host, Origin or Transfer-Encoding headers are 400, and a
//   Transfer-Encoding other than chunked 501, on every request of a
//   connection (closing it), not only on the first one.
// - A body length given twice (two Content-Length headers, or one beside
//   Transfer-Encoding) is 400 and never executed.
//
// Home Assistant's ingress (--ingress ADDR:PORT): a second listener that
// takes connections from --ingress-peer only (any other is closed at accept
// and logged), needs no token (Home Assistant logged its user in), sends
// "frame-ancestors 'self'" and X-Frame-Options SAMEORIGIN (DENY and 'none'
// everywhere else), takes any Host (Home Assistant's own name), and checks
// Origin against the origin the proxy forwards (X-Forwarded-Proto "://"
// X-Forwarded-Host, else the Host). Streams there are bounded at 32 in all.
class HttpServer {
 public:
  HttpServer(EventLoop& loop, Hub& hub, const HubOptions& options);
  ~HttpServer();
  // Listens on options.http ("ADDR:PORT", "[V6ADDR]:PORT"; port 0 picks a
  // free one, logged); false with `error` when it cannot.
  bool Start(std::string* error);
  // The port listened on, once started.
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
