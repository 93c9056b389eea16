// Which pages may open the WebSocket: a request with an Origin header is accepted only when the Origin
// is exactly "http://" + Host and the Host names this machine (an IP literal, localhost or *.localhost,
// the machine's host name, optionally with ".local", or a name in LUMAFORGE_ALLOWED_HOSTS). A request
// without Origin (not a browser) is accepted. Browsers always send Origin on a WebSocket handshake and no
// page can forge it, so other web sites and DNS-rebinding pages are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaforge {

struct OriginPolicy {
  std::string machine_host_name;           // lower case
  std::vector<std::string> allowed_hosts;  // lower case, from LUMAFORGE_ALLOWED_HOSTS
};

// Builds the policy from gethostname() and LUMAFORGE_ALLOWED_HOSTS (comma-separated).
OriginPolicy origin_policy_from_environment();

// True when the upgrade may go on. `origin` is absent when the request has no Origin header.
bool websocket_origin_allowed(const OriginPolicy& policy, const std::optional<std::string_view>& origin,
                              std::string_view host);

}  // namespace lumaforge
