#include "http/request_source.h"

#include <sys/socket.h>

#include "base/host_port.h"
#include "base/net_address.h"
#include "http/header_text.h"
#include "http/routes.h"

namespace {

// A Host header or an origin's authority split into its name and port
// (nothing when the port is left out). Names keep their case and hold only
// letters, digits, '-', '.' and '_'; an IPv6 literal comes without its
// brackets, with `bracketed` set.
using Authority = HostAndPort;

std::optional<Authority> SplitAuthority(std::string_view text) {
  std::optional<Authority> authority = SplitHostAndPort(text);
  if (!authority || authority->bracketed) return authority;
  for (char c : authority->host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return authority;
}

// "[::1]" must be IPv6, a bare literal IPv4.
bool IsIpLiteral(const Authority& authority) {
  sockaddr_storage address;
  socklen_t length = 0;
  return NumericSocketAddress(std::string(authority.host), 0, &address,
                              &length) &&
         address.ss_family == (authority.bracketed ? AF_INET6 : AF_INET);
}

// Lower case, without the one trailing dot a fully qualified name may have.
std::string CanonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string canonical;
  for (char c : name) canonical += LowerAscii(c);
  return canonical;
}

}  // namespace

bool HostAllowed(std::string_view host,
                 const std::vector<std::string>& allowed_hosts) {
  std::optional<Authority> authority = SplitAuthority(TrimBlanks(host));
  if (!authority) return false;
  if (authority->bracketed) return IsIpLiteral(*authority);
  if (IsIpLiteral(*authority)) return true;
  std::string name = CanonicalName(authority->host);
  if (name.empty()) return false;
  if (name == "localhost") return true;
  for (const std::string& allowed : allowed_hosts) {
    if (CanonicalName(allowed) == name) return true;
  }
  return false;
}

namespace {

// The scheme of an origin ("http" or "https", lower case) and the rest.
std::optional<std::pair<std::string_view, std::string_view>> SplitOrigin(
    std::string_view origin) {
  origin = TrimBlanks(origin);
  for (std::string_view scheme :
       {std::string_view("http"), std::string_view("https")}) {
    std::size_t length = scheme.size() + 3;
    if (origin.size() > length &&
        EqualsIgnoringCase(origin.substr(0, scheme.size()), scheme) &&
        origin.substr(scheme.size(), 3) == "://") {
      return std::make_pair(scheme, origin.substr(length));
    }
  }
  return std::nullopt;  // "null", other schemes
}

}  // namespace

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  auto split = SplitOrigin(origin);
  if (!split) return false;
  int default_port = split->first == "http" ? 80 : 443;
  std::optional<Authority> from = SplitAuthority(split->second);
  std::optional<Authority> to = SplitAuthority(TrimBlanks(host));
  if (!from || !to || from->bracketed != to->bracketed) return false;
  return CanonicalName(from->host) == CanonicalName(to->host) &&
         from->port.value_or(default_port) == to->port.value_or(default_port);
}

bool OriginMatches(std::string_view origin, std::string_view scheme,
                   std::string_view host) {
  auto split = SplitOrigin(origin);
  return split && EqualsIgnoringCase(split->first, TrimBlanks(scheme)) &&
         OriginMatchesHost(origin, host);
}

SourceVerdict CheckSource(const RequestSource& source,
                          const std::vector<std::string>& allowed_hosts,
                          const IngressForwarding* ingress) {
  // Under ingress the browser named Home Assistant, whatever its name; only
  // the Supervisor reaches this listener, so DNS rebinding cannot.
  std::optional<std::string_view> host = source.host;
  if (ingress && ingress->forwarded_host) host = ingress->forwarded_host;
  if (!host || (ingress ? !SplitAuthority(TrimBlanks(*host))
                        : !HostAllowed(*host, allowed_hosts))) {
    return SourceVerdict::kBadHost;
  }
  // Following a link from another site to the remote is harmless: the
  // other site cannot read the page, and the page changes nothing.
  bool reading = source.method == "GET" || source.method == "HEAD";
  if (reading && !IsApiPath(source.path) && source.sec_fetch_mode &&
      EqualsIgnoringCase(*source.sec_fetch_mode, "navigate") &&
      (!source.sec_fetch_dest ||
       EqualsIgnoringCase(*source.sec_fetch_dest, "document"))) {
    return SourceVerdict::kAllowed;
  }
  if (source.sec_fetch_site &&
      !EqualsIgnoringCase(TrimBlanks(*source.sec_fetch_site), "same-origin") &&
      !EqualsIgnoringCase(TrimBlanks(*source.sec_fetch_site), "none")) {
    return SourceVerdict::kCrossSite;
  }
  if (source.origin) {
    bool same = ingress ? OriginMatches(
                              *source.origin,
                              ingress->forwarded_proto.value_or("http"), *host)
                        : OriginMatchesHost(*source.origin, *host);
    if (!same) return SourceVerdict::kCrossSite;
  }
  return SourceVerdict::kAllowed;
}
