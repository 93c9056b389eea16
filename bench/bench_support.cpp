/*
 * Opens loopback TCP connections and drives both helpers: http_get sends one request and reads to
 * end of stream, while WsClient performs the opening handshake and then parses server frames.
 * WsClient keeps a staging buffer whose unread window is [begin_, end_). The constructor leaves
 * any frame bytes that arrived with the handshake in that window, and every later read consumes it
 * before touching the socket. All failures go through fail, so every error reaches the caller as
 * std::runtime_error.
 */
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace lumaforge::bench {
namespace {

// The staging buffer also caps the handshake answer: headers longer than 256 KiB are rejected.
constexpr std::size_t staging_size = 256 * 1024;
// Payload remainders at least this large are received straight into the caller's storage.
constexpr std::size_t direct_read_min = 64 * 1024;

// The strerror suffix appears only when errno is nonzero, which is why protocol errors clear errno
// before calling this.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + (errno ? std::string(": ") + std::strerror(errno) : std::string()));
}

// A connected TCP socket to 127.0.0.1:port with Nagle's delay off.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close() may overwrite errno, so the connect error is restored before it is reported.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail("connect to 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      fail("send");
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// One recv that retries on EINTR; throws when the peer closed or the socket failed.
std::size_t receive_some(int fd, char* out, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd, out, size, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      // A clean close sets no errno, so it is cleared to keep a stale value out of the message.
      errno = 0;
      fail("connection closed by the server");
    }
    if (errno != EINTR) fail("recv");
  }
}

}  // namespace

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    1234 kB", strtol skips the spaces and stops at " kB", giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank over 10 sorted values: q=0.99 gives ceil(9.9)=10, the maximum; q=0.5 gives rank
  // 5, index 4; q=0 gives rank 0, which is clamped to 1, the minimum.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // With n=4 this averages indices 1 and 2; with n=5 it takes index 2.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

HttpAnswer http_get(std::uint16_t port, std::string_view target) {
  const int fd = connect_loopback(port);
  // Connection: close makes the server end the stream, so the loop below reads until recv returns
  // 0 and the body is every byte after the blank line, taken as is.
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  std::string answer;
  try {
    send_all(fd, request.data(), request.size());
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        fail("recv");
      }
      answer.append(chunk, static_cast<std::size_t>(got));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  const std::size_t header_end = answer.find("\r\n\r\n");
  if (header_end == std::string::npos || answer.compare(0, 9, "HTTP/1.1 ") != 0) {
    errno = 0;
    fail("malformed HTTP answer from port " + std::to_string(port));
  }
  HttpAnswer result;
  // atoi stops at the first non-digit, so "200 OK\r\n..." yields 200.
  result.status = std::atoi(answer.c_str() + 9);
  result.body = answer.substr(header_end + 4);
  return result;
}

// With storage set, payloads go into caller memory; with null storage, only up to head_limit bytes
// are kept, in MessageInfo::head.
struct WsClient::Sink {
  std::vector<char>* storage = nullptr;  // null: drop the payload
  std::size_t head_limit = 0;
};

WsClient::WsClient(std::uint16_t port, std::string_view target) : staging_(staging_size) {
  fd_ = connect_loopback(port);
  const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  try {
    send_all(fd_, request.data(), request.size());
    std::string_view seen;
    std::size_t header_end = std::string_view::npos;
    // recv may return the headers in pieces, so the search repeats over everything received so far
    // until the blank line appears.
    while (header_end == std::string_view::npos) {
      if (end_ == staging_.size()) {
        errno = 0;
        fail("handshake answer too long");
      }
      end_ += receive_some(fd_, staging_.data() + end_, staging_.size() - end_);
      seen = std::string_view(staging_.data(), end_);
      header_end = seen.find("\r\n\r\n");
    }
    if (!seen.starts_with("HTTP/1.1 101")) {
      errno = 0;
      fail("handshake refused: " + std::string(seen.substr(0, seen.find('\r'))));
    }
    // Bytes past the blank line are already frame data; begin_ points at them so the first
    // read_message starts there.
    begin_ = header_end + 4;
  } catch (...) {
    close();
    throw;
  }
}

WsClient::~WsClient() {
  close();
}

// The moved-from client gets fd_ -1, so its destructor and close() do nothing.
WsClient::WsClient(WsClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      staging_(std::move(other.staging_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

WsClient& WsClient::operator=(WsClient&& other) noexcept {
  if (this != &other) {
    // This client's own socket is released before it takes the other's.
    close();
    fd_ = std::exchange(other.fd_, -1);
    staging_ = std::move(other.staging_);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

void WsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// FIN is always set, so each call sends a single unfragmented frame. The 0x80 in the length byte
// marks it masked. A 300-byte payload gets 0xFE, then 0x01 0x2C. Reserving 14 covers the largest
// header: 2 + 8 length bytes + 4 mask bytes.
void WsClient::send_frame(int opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  static constexpr unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  // Each payload byte i is XORed with mask byte i % 4, the masking a receiver reverses with the
  // same key.
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  send_all(fd_, frame.data(), frame.size());
}

void WsClient::send_text(std::string_view text) {
  send_frame(1, text);
}

void WsClient::fill() {
  // An empty window rewinds to the start, so the whole buffer is free for the next recv.
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == staging_.size()) {
    std::memmove(staging_.data(), staging_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  end_ += receive_some(fd_, staging_.data() + end_, staging_.size() - end_);
}

// Buffered bytes are used first. Once they run out, a remainder of at least 64 KiB is received
// straight into out, skipping the copy; smaller remainders, such as frame headers, refill the
// staging buffer. Example: a 100 KiB payload with 10 KiB buffered copies 10 KiB, then receives the
// rest directly.
void WsClient::read_exact(char* out, std::size_t count) {
  while (count > 0) {
    if (begin_ < end_) {
      const std::size_t take = std::min(count, end_ - begin_);
      std::memcpy(out, staging_.data() + begin_, take);
      begin_ += take;
      out += take;
      count -= take;
    } else if (count >= direct_read_min) {
      const std::size_t got = receive_some(fd_, out, count);
      out += got;
      count -= got;
    } else {
      fill();
    }
  }
}

void WsClient::discard_exact(std::size_t count, std::string* head, std::size_t head_limit) {
  while (count > 0) {
    if (begin_ == end_) fill();
    const std::size_t take = std::min(count, end_ - begin_);
    // Bytes are kept only until head reaches head_limit; the rest of the payload is simply
    // skipped.
    if (head && head->size() < head_limit) {
      head->append(staging_.data() + begin_, std::min(take, head_limit - head->size()));
    }
    begin_ += take;
    count -= take;
  }
}

MessageInfo WsClient::read_into(Sink& sink) {
  MessageInfo info;
  for (;;) {
    unsigned char header[14];
    // header has room for the 2 base bytes plus an 8-byte length. A mask is never read, because
    // masked server frames are rejected just below.
    read_exact(reinterpret_cast<char*>(header), 2);
    const bool fin = header[0] & 0x80;
    const int opcode = header[0] & 0x0F;
    if (header[1] & 0x80) {
      errno = 0;
      fail("the server sent a masked frame");
    }
    std::uint64_t length = header[1] & 0x7F;
    if (length == 126) {
      read_exact(reinterpret_cast<char*>(header + 2), 2);
      // Extended lengths are big-endian: 126 is followed by 2 length bytes, 127 by 8.
      length = (std::uint64_t{header[2]} << 8) | header[3];
    } else if (length == 127) {
      read_exact(reinterpret_cast<char*>(header + 2), 8);
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | header[i];
    }
    // Control frames may sit between the fragments of a data message; they are consumed without
    // touching info. A ping is echoed back as a pong (opcode 10) carrying the same payload.
    if (opcode >= 8) {  // control frame: at most 125 bytes
      std::string payload(length, '\0');
      read_exact(payload.data(), payload.size());
      if (opcode == 8) {
        errno = 0;
        fail("close frame from the server");
      }
      if (opcode == 9) send_frame(10, payload);
      continue;
    }
    // Continuation frames carry opcode 0, so the opcode of the first fragment is kept.
    if (opcode != 0) info.opcode = opcode;
    if (sink.storage) {
      std::vector<char>& storage = *sink.storage;
      // storage only grows, so later smaller messages reuse it; bytes past info.size are left over
      // from earlier messages.
      if (storage.size() < info.size + length) storage.resize(info.size + length);
      read_exact(storage.data() + info.size, length);
      if (info.head.size() < sink.head_limit) {
        const std::size_t from = info.head.size();
        // Example with head_limit 64: a 40-byte first fragment fills head to 40; a 100-byte second
        // fragment gives from=40 and take=min(24, 100)=24.
        const std::size_t take = std::min<std::size_t>(sink.head_limit - from, info.size + length - from);
        info.head.append(storage.data() + from, take);
      }
    } else {
      discard_exact(length, &info.head, sink.head_limit);
    }
    info.size += length;
    // info.size accumulates across fragments until the frame with FIN.
    if (fin) return info;
  }
}

MessageInfo WsClient::read_message(std::vector<char>& storage, std::size_t head_limit) {
  Sink sink{&storage, head_limit};
  return read_into(sink);
}

MessageInfo WsClient::skip_message(std::size_t head_limit) {
  Sink sink{nullptr, head_limit};
  return read_into(sink);
}

// Only the exact form "name":" with no spaces around the colon matches. The first match wins, and
// the value is returned raw, so {"type":"a\"b"} yields a\"b.
std::string_view json_string_member(std::string_view text, std::string_view name) {
  // Built by appending: GCC 12 at -O3 misreports `"literal" + std::string` as an overflow.
  std::string key(1, '"');
  key.append(name).append("\":\"");
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key.size();
  std::size_t to = from;
  while (to < text.size() && text[to] != '"') to += text[to] == '\\' ? 2 : 1;
  // An unterminated value returns empty; the check uses >= because a trailing backslash can step
  // to one past the end.
  if (to >= text.size()) return {};
  return text.substr(from, to - from);
}

std::string_view message_type(std::string_view text) {
  return json_string_member(text, "type");
}

}  // namespace lumaforge::bench
