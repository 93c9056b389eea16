// Test support: small blocking HTTP and WebSocket clients for driving the real service.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaforge::testing {

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Percent-encodes every byte that is not an unreserved URL character (for ids in request paths).
std::string percent_encode(const std::string& text);

// One request on a fresh connection to 127.0.0.1:port. `headers` are added as given (a Host header is
// added unless given).
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = {});

class WsClient {
 public:
  // Connects to /ws on 127.0.0.1:port. `headers` are added to the handshake (e.g. Origin, Host).
  explicit WsClient(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send_ping();
  // The next text message, nothing when none arrives in time (or the connection ended).
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message parsed as JSON.
  std::optional<boost::json::object> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Skips messages until one of `type` arrives.
  std::optional<boost::json::object> next_of_type(const std::string& type,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every message that arrives within `window`.
  std::vector<boost::json::object> drain(std::chrono::milliseconds window = std::chrono::milliseconds(300));
  // The three starting messages (task_list, config, stats), in order.
  std::vector<boost::json::object> starting_messages();
  bool closed() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Attempts a handshake and returns the HTTP answer when it was refused (status 101 when accepted).
HttpResult try_websocket_handshake(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace lumaforge::testing
