#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where a request comes from, as its Host, Origin and Sec-Fetch-* headers
// say: the checks that keep other web sites, and names that DNS rebinding
// could point at the hub, out of the API.

// What the browser says about where a request comes from. Absent headers
// are empty optionals.
struct RequestSource {
  std::string_view method;  // "GET"
  std::string_view path;    // "/api/pages"
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> sec_fetch_site;
  std::optional<std::string_view> sec_fetch_mode;
  std::optional<std::string_view> sec_fetch_dest;
};
// Home Assistant's ingress: the Supervisor's proxy forwards the browser's
// own headers (Host, Origin, Sec-Fetch-*) with X-Forwarded-Host and
// X-Forwarded-Proto naming Home Assistant's origin. Only the ingress
// listener passes these; elsewhere X-Forwarded-* count for nothing.
struct IngressForwarding {
  std::optional<std::string_view> forwarded_host;
  std::optional<std::string_view> forwarded_proto;
};
enum class SourceVerdict {
  kAllowed,
  kBadHost,    // 421: Host missing, malformed, or a name not allowed
  kCrossSite,  // 403: Origin or Sec-Fetch-Site says another site
};
// With `ingress`, any Host (Home Assistant's own name) is taken, and an
// Origin must be Home Assistant's.
SourceVerdict CheckSource(const RequestSource& source,
                          const std::vector<std::string>& allowed_hosts,
                          const IngressForwarding* ingress = nullptr);

// A Host header ("192.168.1.10:8081", "[::1]", "localhost", "Lamp.Home")
// that is an IP literal, localhost, or one of `allowed_hosts` (any case).
bool HostAllowed(std::string_view host,
                 const std::vector<std::string>& allowed_hosts);
// "http://lamp.home:8081" against the Host "lamp.home:8081"; a port left
// out on either side is the scheme's default (80 for http, 443 for https).
bool OriginMatchesHost(std::string_view origin, std::string_view host);
// The same, and the origin's scheme is `scheme` ("http" or "https").
bool OriginMatches(std::string_view origin, std::string_view scheme,
                   std::string_view host);
