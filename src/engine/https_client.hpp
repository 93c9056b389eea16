// The one outbound HTTP(S) client: libcurl easy transfers run on a small dedicated thread pool and
// awaited from coroutines, so the io threads never block on the network.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaforge {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http:// or https:// URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                   // sent when not empty (always for POST)
  std::chrono::milliseconds timeout;  // total: connect, send, response head and body
  // When set, the response body is kept as this text followed by the Base64 (standard alphabet, "="
  // padding) of the bytes received, encoded while they arrive, so the raw bytes are never held whole.
  std::optional<std::string> base64_body_prefix;
};

struct HttpResponse {
  // ok: the whole response arrived. send_failed: no response head arrived (no connection, TLS
  // failure, time-out, a header that cannot be sent). body_failed: the head arrived (status and
  // content_type are set) but reading the body then failed.
  enum class Stage { ok, send_failed, body_failed };
  Stage stage = Stage::send_failed;
  long status = 0;
  std::string content_type;  // value of the final response's Content-Type, empty when absent
  std::string body;
  std::string error;  // printable description when stage is not ok
};

class HttpsClient {
 public:
  // Starts `threads` transfer threads. Redirects are followed (at most 10), certificates are
  // verified against the system store, proxies come from the usual environment variables
  // (HTTP_PROXY is read once, here).
  explicit HttpsClient(std::size_t threads = 4);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Performs `request` on a transfer thread and resumes the caller on its own executor. Never
  // throws for transfer failures: they come back as the response's stage and error. A header value
  // with a control character fails with send_failed without any network traffic.
  boost::asio::awaitable<HttpResponse> send(HttpRequest request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaforge
