#include "shell/origin_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>

namespace lumaforge {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct HostPort {
  std::string name;  // lower case; IPv6 literals keep their brackets
  std::string port;  // empty when absent
  bool valid = false;
};

// Brackets keep IPv6 colons out of the split, so "[::1]:8080" gives name "[::1]" and port "8080".
// Otherwise the last colon splits, so "box:3000" gives "box" and "3000". A non-digit port, an
// empty name, or a name holding a space, control byte, non-ASCII byte, '/', '@', '?' or '#' leaves
// the result invalid.
HostPort split_host(std::string_view host) {
  HostPort result;
  if (host.empty()) return result;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return result;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return result;
      port = rest.substr(1);
    }
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
  }
  if (name.empty()) return result;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return result;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == '/' || c == '@' || c == '?' || c == '#' || c >= 0x7f) return result;
  }
  result.name = lower(name);
  result.port = port == "80" ? "" : std::string(port);
  result.valid = true;
  return result;
}

// A bracketed name must parse as IPv6 without its brackets; any other name must parse as dotted
// IPv4.
bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    (void)boost::asio::ip::make_address_v6(name.substr(1, name.size() - 2), ec);
    return !ec;
  }
  (void)boost::asio::ip::make_address_v4(name, ec);
  return !ec;
}

bool host_name_allowed(const OriginPolicy& policy, const std::string& name) {
  if (is_ip_literal(name)) return true;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  if (!policy.machine_host_name.empty() &&
      (name == policy.machine_host_name || name == policy.machine_host_name + ".local"))
    return true;
  return std::find(policy.allowed_hosts.begin(), policy.allowed_hosts.end(), name) != policy.allowed_hosts.end();
}

}  // namespace

OriginPolicy origin_policy_from_environment() {
  OriginPolicy policy;
  std::array<char, 256> name{};
  // Passing one byte less than the zeroed array keeps the name terminated even if gethostname
  // truncates it.
  if (gethostname(name.data(), name.size() - 1) == 0) policy.machine_host_name = lower(name.data());
  if (const char* list = std::getenv("LUMAFORGE_ALLOWED_HOSTS")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
      // Items are trimmed of surrounding whitespace, and empty ones are skipped, so " a, ,B "
      // gives "a" and "b".
      if (!item.empty()) policy.allowed_hosts.push_back(lower(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return policy;
}

bool websocket_origin_allowed(const OriginPolicy& policy, const std::optional<std::string_view>& origin,
                              std::string_view host) {
  if (!origin) return true;
  constexpr std::string_view scheme = "http://";
  if (!origin->starts_with(scheme)) return false;
  HostPort from_origin = split_host(origin->substr(scheme.size()));
  HostPort from_host = split_host(host);
  if (!from_origin.valid || !from_host.valid) return false;
  // Name and port must match exactly after lower-casing and dropping ":80", so a page on another
  // port is refused.
  if (from_origin.name != from_host.name || from_origin.port != from_host.port) return false;
  return host_name_allowed(policy, from_host.name);
}

}  // namespace lumaforge
