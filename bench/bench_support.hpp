// Benchmark support: a monotonic clock, a minimal blocking WebSocket client over POSIX sockets,
// one-shot HTTP GET, resident memory from /proc and small statistics. Everything talks to
// 127.0.0.1 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaforge::bench {

// Returns the monotonic clock in nanoseconds.
std::int64_t now_ns();

// Returns the resident memory of process `pid` in KiB (VmRSS), or -1 when it cannot be read.
long resident_kib(int pid);

// Returns the value at fraction `q` (0..1) of `values` by the nearest-rank method; 0 when empty.
double quantile(std::vector<double> values, double q);

// Returns the median of `values` (the mean of the two middle values for an even count); 0 when empty.
double median(std::vector<double> values);

// Sends one GET for `target` on a fresh connection to 127.0.0.1:port and returns the status code
// and the body. Throws std::runtime_error when the connection or the answer fails.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
HttpAnswer http_get(std::uint16_t port, std::string_view target);

// What one received message was: its opcode (1 text, 2 binary), its size and its first bytes.
struct MessageInfo {
  int opcode = 0;
  std::size_t size = 0;
  std::string head;  // up to head_limit bytes of the payload
};

// A blocking WebSocket client of /ws on 127.0.0.1. Messages may be fragmented; pings are answered
// with pongs; a close frame or a broken connection makes the reads throw std::runtime_error.
// Payloads are read straight into the caller's storage, so a large message costs no extra copy.
class WsClient {
 public:
  // Connects to 127.0.0.1:port and completes the opening handshake on `target`.
  explicit WsClient(std::uint16_t port, std::string_view target = "/ws");
  ~WsClient();
  WsClient(WsClient&& other) noexcept;
  WsClient& operator=(WsClient&& other) noexcept;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Returns the socket, for poll().
  int fd() const { return fd_; }
  // True when received bytes are already buffered, so a read will not wait for the socket.
  bool has_buffered() const { return begin_ < end_; }

  // Sends `text` as one masked text frame.
  void send_text(std::string_view text);

  // Reads the next data message into `storage` (grown only when it is too small; the payload is
  // storage[0, size)). Returns its description; `head` holds at most `head_limit` bytes.
  MessageInfo read_message(std::vector<char>& storage, std::size_t head_limit = 0);

  // Reads the next data message and drops its payload. Returns its description with at most
  // `head_limit` bytes of its start.
  MessageInfo skip_message(std::size_t head_limit = 512);

  // Closes the socket without a closing handshake.
  void close();

 private:
  // Sink of payload bytes: either caller storage or nowhere (with a head copy).
  struct Sink;
  MessageInfo read_into(Sink& sink);
  void read_exact(char* out, std::size_t count);
  void discard_exact(std::size_t count, std::string* head, std::size_t head_limit);
  void fill();
  void send_frame(int opcode, std::string_view payload);

  int fd_ = -1;
  std::vector<char> staging_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The text of a JSON string member `"name":"..."` found in `text`, without unescaping; empty when
// it is not there.
std::string_view json_string_member(std::string_view text, std::string_view name);

// The message type of a server message's text (its "type" member).
std::string_view message_type(std::string_view text);

}  // namespace lumaforge::bench
