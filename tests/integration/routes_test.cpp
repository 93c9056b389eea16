// The real binary's HTTP routes: the page, the task images, the router's defaults, the WebSocket
// handshake checks and the Origin/Host rules of the upgrade.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/clients.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_fixture.hpp"

namespace lumaforge::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Independent of the service's own encoder, so a fault there cannot hide in both.
std::string to_base64(const std::string& bytes) {
  // Standard Base64 alphabet, indexed by 6-bit values 0–63; the literal also holds a trailing NUL,
  // but the `& 63` masks below never reach it.
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Encodes each whole 3-byte group; writing the bound as `i + 3 <= size` instead of `i <= size -
  // 3` keeps the unsigned subtraction from wrapping when fewer than three bytes are given.
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep a byte such as 0xFF from sign-extending into the high bits
    // on platforms where char is signed, so exactly 24 bits are packed.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    // Four 6-bit indices from high to low; for "ABC" v is 0x414243, which splits into 16, 20, 9, 3
    // and gives "QUJD", the text the seeded rows rely on.
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // One byte left: two characters and "==". For "A", v is 0x410000, giving indices 16 and 16, so
  // "QQ==", the properly padded form of the "QQ" row the route must refuse.
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  // An empty input skips every branch and yields an empty string, which the img-empty style rows
  // depend on.
  return out;
}

// Reads the whole file in binary mode so the comparison with the served page is byte for byte; an
// unreadable path leaves the result empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Bytes that look like a JPEG and hold every byte value, NUL and 0xFF included.
std::string sample_jpeg() {
  // The four-byte marker literal holds no NUL, so building from a C string loses nothing here; the
  // NUL byte is added by the loop below as a char.
  std::string bytes = "\xFF\xD8\xFF\xE0";
  // Appending each value 0–255 as a char keeps NUL inside the string, giving 4 + 256 + 2 = 262
  // bytes in all.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "\xFF\xD9";
  return bytes;
}

// One HTTP connection on which requests are written byte for byte as given, so that every header
// (or its absence) is under the test's control.
class RawConnection {
 public:
  // `io_` is declared before `socket_`, so it is built first; the context is never run, it only
  // backs the synchronous calls. `connect` throws if nothing listens on the port.
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // `asio::write` returns only after every byte is written, or throws.
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads one response; for an answer to HEAD no body is expected.
  HttpResult read_response(bool head = false) {
    // The parser is fresh per call, but `buffer_` is a member, so bytes read past this response
    // stay buffered for the next call or for `rest`.
    http::response_parser<http::string_body> parser;
    // Removes Beast's body size limit, so the size of the large-image body can never make the read
    // fail.
    parser.body_limit(boost::none);
    // With skip set, the parser treats the response as bodiless despite its Content-Length;
    // without it the read would wait for body bytes a HEAD answer never sends.
    if (head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    HttpResult result;
    // `result_int` gives the numeric code even for statuses Beast has no enum value for.
    result.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      // Names are lower-cased so the tests' lower-case lookups match whatever case the server
      // writes; a repeated field keeps only its last value.
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      result.headers[name] = std::string(field.value());
    }
    result.body = parser.get().body();
    return result;
  }

  // Every byte that arrives until the server closes the connection or stays quiet for `quiet`.
  std::string rest(std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    // Starts from bytes a previous `http::read` already pulled in, such as the start of a
    // pipelined response or WebSocket frames after a 101.
    std::string out = beast::buffers_to_string(buffer_.data());
    // Emptying the buffer keeps a later `read_response` from seeing these bytes a second time.
    buffer_.consume(buffer_.size());
    std::array<char, 65536> chunk;
    // Asio's blocking read waits again after a receive time-out, so the wait is a poll of its own.
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    // poll reports readable both for data and for the peer closing; the loop ends on a quiet
    // period (poll returns 0), a poll error, or the end-of-file error from the read below.
    while (::poll(&ready, 1, static_cast<int>(quiet.count())) == 1) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      // End of file after a server close arrives here as an error code, which ends the collection
      // without throwing.
      if (ec) break;
      out.append(chunk.data(), n);
    }
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Writes only the request head, in the given order and with no Host or Content-Length of its own;
// e.g. ("HEAD", "/", {{"Host", "h"}}) gives "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n".
std::string request_text(const std::string& method, const std::string& target, const Headers& headers) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // The empty line closes the head; no body is ever sent.
  return text + "\r\n";
}

// Seeds the img-done row, so the image route must answer exactly `sample_jpeg()` after decoding.
const std::string jpeg_data_url = "data:image/jpeg;base64," + to_base64(sample_jpeg());

// Six mebibytes of varied bytes: more than a loopback socket takes at once, so a response has to
// wait for the reader.
const std::string& large_image() {
  // A function-local static is built once, on first use, so the seeded row and every comparison
  // see the same 6 MiB.
  static const std::string bytes = [] {
    // 6 × 1024 × 1024 = 6,291,456 bytes, started as zeros and overwritten below.
    std::string out(6 * 1024 * 1024, '\0');
    std::uint32_t x = 12345;
    for (char& c : out) {
      // A linear congruential step, wrapping modulo 2^32 in unsigned arithmetic; the fixed seed
      // makes the bytes the same on every run, and taking the top byte avoids the short cycles of
      // the low bits.
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return out;
  }();
  return bytes;
}

// One service for every route test, its database seeded before it starts.
class Routes : public ::testing::Test {
 protected:
  // Runs once before the suite's first test: the schema and rows are written before the service
  // starts, so the service opens an already-seeded database.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    auto db = dir_->path() / "tasks.db";
    exec_sql(db, tasks_schema());
    struct Row {
      // The text "NULL" marks a row stored with an SQL NULL image, never a literal string.
      std::string id, status, image;  // image "NULL" for none
    };
    // The completed task comes first, so a lookup that ignored its id would find this image.
    const std::vector<Row> rows = {
        {"img-done", "completed", jpeg_data_url},
        {"img-queued", "queued", "NULL"},
        {"img-processing", "processing", "NULL"},
        {"img-failed", "failed", "NULL"},
        {"img-cancelled", "cancelled", "NULL"},
        {"img-no-comma", "completed", "data:image/jpeg;base64" + to_base64("ABC")},
        {"img-space", "completed", "data:image/jpeg;base64,QUJD QUJD"},
        {"img-newline", "completed", "data:image/jpeg;base64,QUJD\nQUJD"},
        {"img-dash", "completed", "data:image/jpeg;base64,QU-D"},
        {"img-underscore", "completed", "data:image/jpeg;base64,QU_D"},
        {"img-no-padding", "completed", "data:image/jpeg;base64,QQ"},
        {"img-short-padding", "completed", "data:image/jpeg;base64,QQ="},
        {"img-long-padding", "completed", "data:image/jpeg;base64,Q==="},
        {"img-inner-padding", "completed", "data:image/jpeg;base64,QQ==QUJD"},
        {"img-empty", "completed", "data:image/jpeg;base64,"},
        {"img-second-comma", "completed", "data:image/png;base64,QUJD,Zm9v"},
        {"img-processing-with-image", "processing", "data:image/jpeg;base64,QUJD"},
        {"my task", "completed", "data:image/jpeg;base64," + to_base64("space id")},
        {"任务一", "completed", "data:image/jpeg;base64," + to_base64("chinese id")},
        {"a\"b'c", "completed", "data:image/jpeg;base64," + to_base64("quotes id")},
        {"img-large", "completed", "data:image/jpeg;base64," + to_base64(large_image())},
    };
    // All inserts are joined into one SQL text and run with a single `exec_sql`.
    std::string sql;
    // Each row gets its own increasing created_at from 1000, so img-done holds the earliest time
    // as well as the first row.
    int created = 1000;
    for (const Row& row : rows) {
      // Single quotes are doubled inside the quoted text, so the id a"b'c is stored as 'a"b''c'.
      auto quote = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
      };
      // Status values are fixed literals without quotes and go in as written; the "NULL" marker
      // becomes a bare NULL, anything else a quoted text.
      sql += "INSERT INTO tasks (id, mode, prompt, resolution, status, image, created_at) VALUES (" + quote(row.id) +
             ", 'txt2img', 'p', '1k', '" + row.status + "', " + (row.image == "NULL" ? "NULL" : quote(row.image)) +
             ", " + std::to_string(created++) + ");";
    }
    exec_sql(db, sql);
    // The service starts only here, after the seeding SQL above has run.
    service_ = std::make_unique<Service>(dir_->path());
  }
  static void TearDownTestSuite() {
    // The service is destroyed before its temporary directory, so the directory outlives the
    // process that uses it.
    service_.reset();
    dir_.reset();
  }
  static std::uint16_t port() { return service_->port(); }
  // The Host value the raw requests send, matching the address the connections really go to.
  static std::string host() { return "127.0.0.1:" + std::to_string(port()); }

  // Shared by every test in the suite; they read the one seeded service and must not change its
  // rows.
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Service> service_;
};

TEST_F(Routes, PageIsTheBuiltInDocument) {
  const std::string page = read_file(PAGE_SOURCE_PATH);
  // Guards against an unreadable page file, which would otherwise let an empty response pass.
  ASSERT_FALSE(page.empty());
  HttpResult get = http_request(port(), "GET", "/");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.header("content-length"), std::to_string(page.size()));
  // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing both whole documents; only
  // their sizes are shown.
  EXPECT_TRUE(get.body == page) << "the body differs from web/index.html (" << get.body.size() << " against "
                                << page.size() << " bytes)";
  // The page is served with no CORS header at all.
  EXPECT_FALSE(get.has("access-control-allow-origin"));
}

TEST_F(Routes, HeadAnswersTheHeadersOfGetWithoutABody) {
  // The targets span the page, an image, a 404 image, an empty 200 image and an unknown path, so
  // HEAD is checked against GET on each answer kind.
  for (const std::string target :
       {"/", "/api/task_image/img-done", "/api/task_image/img-queued", "/api/task_image/img-empty", "/nowhere"}) {
    HttpResult get = http_request(port(), "GET", target);
    RawConnection connection(port());
    // Connection: close lets the server end the connection after answering, so `rest` returns at
    // the close instead of waiting out its quiet period.
    connection.send(request_text("HEAD", target, {{"Host", host()}, {"Connection", "close"}}));
    HttpResult head = connection.read_response(true);
    EXPECT_EQ(head.status, get.status) << target;
    for (const char* name : {"content-type", "content-length", "cache-control"}) {
      // Presence and value are compared separately, so a header present on only one side fails
      // even if its value would read as empty.
      EXPECT_EQ(head.has(name), get.has(name)) << target << " " << name;
      EXPECT_EQ(head.header(name), get.header(name)) << target << " " << name;
    }
    // Any byte after the HEAD headers would be a body written on the wire.
    EXPECT_EQ(connection.rest(), "") << target << ": HEAD must not carry a body";
  }
}

TEST_F(Routes, RouterDefaultsForOtherPathsAndMethods) {
  struct Case {
    std::string method, target;
    int status;
  };
  // Unknown paths are 404 under any method, while `/`, an image path and `/ws` give 405 for
  // methods other than GET and HEAD; a trailing slash or extra segment is a different, unknown
  // path.
  const std::vector<Case> cases = {
      {"GET", "/favicon.ico", 404},
      {"GET", "/ws/", 404},
      {"GET", "/api/task_image", 404},
      {"GET", "/api/task_image/", 404},
      {"GET", "/api/task_image/img-done/x", 404},
      {"GET", "/index.html", 404},
      {"POST", "/nowhere", 404},
      {"POST", "/", 405},
      {"PUT", "/", 405},
      {"DELETE", "/api/task_image/img-done", 405},
      {"POST", "/api/task_image/img-done", 405},
      {"POST", "/ws", 405},
  };
  for (const Case& c : cases) {
    HttpResult result = http_request(port(), c.method, c.target);
    EXPECT_EQ(result.status, c.status) << c.method << " " << c.target;
    // Router answers carry an empty body, unlike the image route's own "not found" text.
    EXPECT_EQ(result.body, "") << c.method << " " << c.target;
    if (c.status == 405) {
      std::string allow = result.header("allow");
      // A substring search accepts any order or further methods in Allow, as long as GET and HEAD
      // are listed.
      EXPECT_NE(allow.find("GET"), std::string::npos) << c.method << " " << c.target << ": Allow " << allow;
      EXPECT_NE(allow.find("HEAD"), std::string::npos) << c.method << " " << c.target << ": Allow " << allow;
    } else {
      EXPECT_FALSE(result.has("allow")) << c.method << " " << c.target;
    }
  }
}

TEST_F(Routes, TaskImagesAnswerTheirDecodedBytesOrNotFound) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::string not_found = "not found";
  // A query string is ignored, ids are case-sensitive, an id is matched only whole after
  // percent-decoding (%2D becomes '-'), and only the data-URL payload after the first comma is
  // decoded, with strict padding and no stray characters.
  const std::vector<Case> cases = {
      {"/api/task_image/img-done", 200, sample_jpeg()},
      {"/api/task_image/img-done?size=big", 200, sample_jpeg()},
      // No image yet, or never one.
      {"/api/task_image/img-queued", 404, not_found},
      {"/api/task_image/img-processing", 404, not_found},
      {"/api/task_image/img-failed", 404, not_found},
      {"/api/task_image/img-cancelled", 404, not_found},
      // Ids that name no row, including ones that would escape a path or a quoted SQL text.
      {"/api/task_image/01JINVENTED00000000000000", 404, not_found},
      {"/api/task_image/IMG-DONE", 404, not_found},
      {"/api/task_image/" + percent_encode("../tasks.db"), 404, not_found},
      {"/api/task_image/" + percent_encode("../../../../etc/passwd"), 404, not_found},
      {"/api/task_image/" + percent_encode("img-done\""), 404, not_found},
      {"/api/task_image/" + percent_encode("' OR 1=1 --"), 404, not_found},
      {"/api/task_image/" + percent_encode("x' OR id LIKE '%"), 404, not_found},
      // Stored texts that are not a decodable data URL.
      {"/api/task_image/img-no-comma", 404, not_found},
      {"/api/task_image/img-space", 404, not_found},
      {"/api/task_image/img-newline", 404, not_found},
      {"/api/task_image/img-dash", 404, not_found},
      {"/api/task_image/img-underscore", 404, not_found},
      {"/api/task_image/img-no-padding", 404, not_found},
      {"/api/task_image/img-short-padding", 404, not_found},
      {"/api/task_image/img-long-padding", 404, not_found},
      {"/api/task_image/img-inner-padding", 404, not_found},
      // An empty payload is an empty image; the payload ends at a second comma; the media type and
      // the status do not matter.
      {"/api/task_image/img-empty", 200, ""},
      {"/api/task_image/img-second-comma", 200, "ABC"},
      {"/api/task_image/img-processing-with-image", 200, "ABC"},
      // The id is percent-decoded before the lookup.
      {"/api/task_image/my%20task", 200, "space id"},
      {"/api/task_image/" + percent_encode("任务一"), 200, "chinese id"},
      {"/api/task_image/" + percent_encode("a\"b'c"), 200, "quotes id"},
      {"/api/task_image/img%2Ddone", 200, sample_jpeg()},
  };
  for (const Case& c : cases) {
    HttpResult result = http_request(port(), "GET", c.target);
    EXPECT_EQ(result.status, c.status) << c.target;
    // EXPECT_TRUE keeps binary bodies out of the failure message; only the size is printed.
    EXPECT_TRUE(result.body == c.body) << c.target << ": body of " << result.body.size() << " bytes";
    // Content-Length must match the expected body, so an empty image answers "0".
    EXPECT_EQ(result.header("content-length"), std::to_string(c.body.size())) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(result.header("content-type"), "image/jpeg") << c.target;
      // Only successful image answers are marked cacheable for a year; 404s carry no
      // Cache-Control.
      EXPECT_EQ(result.header("cache-control"), "public, max-age=31536000, immutable") << c.target;
    } else {
      EXPECT_EQ(result.header("content-type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_FALSE(result.has("cache-control")) << c.target;
    }
  }
}

TEST_F(Routes, AnIdThatIsNotUtf8IsABadRequest) {
  // Each decodes to invalid UTF-8: a lone 0xFF, a lead byte followed by a non-continuation byte,
  // and a three-byte sequence cut short.
  for (const std::string id : {"%FF", "%C3%28", "abc%E4%BB"}) {
    HttpResult result = http_request(port(), "GET", "/api/task_image/" + id);
    EXPECT_EQ(result.status, 400) << id;
    // `rfind` from position 0 checks that the body starts with the prefix, whatever detail
    // follows.
    EXPECT_EQ(result.body.rfind("Invalid URL: ", 0), 0u) << id << ": " << result.body;
    EXPECT_EQ(result.header("content-type"), "text/plain; charset=utf-8") << id;
  }
}

// Several requests on one kept-alive connection: each answer is its own, whatever came before.
TEST_F(Routes, AnswersOnOneConnectionDoNotLeakIntoEachOther) {
  RawConnection connection(port());
  struct Step {
    std::string method, target;
    int status;
    std::string body;
  };
  // Bodies of every kind alternate, including a HEAD and a router 404 with an empty body, so a
  // leftover from any answer would corrupt the next; the final step repeats the first.
  const std::vector<Step> steps = {
      {"GET", "/api/task_image/img-done", 200, sample_jpeg()},
      {"GET", "/api/task_image/img-empty", 200, ""},
      {"GET", "/api/task_image/img-second-comma", 200, "ABC"},
      {"GET", "/api/task_image/img-dash", 404, "not found"},
      {"HEAD", "/api/task_image/img-done", 200, ""},
      {"GET", "/api/task_image/img-queued", 404, "not found"},
      {"GET", "/nowhere", 404, ""},
      {"GET", "/api/task_image/img-done", 200, sample_jpeg()},
  };
  for (const Step& step : steps) {
    // No Connection header, so under HTTP/1.1 the server keeps the connection open for the next
    // step.
    connection.send(request_text(step.method, step.target, {{"Host", host()}}));
    HttpResult result = connection.read_response(step.method == "HEAD");
    EXPECT_EQ(result.status, step.status) << step.method << " " << step.target;
    EXPECT_TRUE(result.body == step.body) << step.method << " " << step.target;
  }
  // After the last answer nothing more may arrive, neither a stray body nor a close error page.
  EXPECT_EQ(connection.rest(std::chrono::milliseconds(200)), "");
}

// A large image reaches a reader that starts late or reads slowly whole, on a connection that then
// goes on serving; also when asked for twice in one write.
TEST_F(Routes, ALargeImageArrivesWholeAtAReaderThatWaits) {
  const std::string target = "/api/task_image/img-large";
  RawConnection connection(port());
  // Both requests go in one write, so the second is pipelined behind a 6 MiB answer.
  connection.send(request_text("GET", target, {{"Host", host()}}) + request_text("GET", target, {{"Host", host()}}));
  // The pause lets the server fill the socket buffers while nobody reads, so it must wait for the
  // reader before it can finish and start the second answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 2; ++i) {
    HttpResult result = connection.read_response();
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.header("content-length"), std::to_string(large_image().size()));
    EXPECT_TRUE(result.body == large_image()) << "response " << i << ": " << result.body.size() << " bytes";
  }
  // A further request on the same connection shows it still serves after the large answers.
  connection.send(request_text("GET", "/api/task_image/img-empty", {{"Host", host()}}));
  HttpResult after = connection.read_response();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.header("content-length"), "0");
  EXPECT_EQ(connection.rest(std::chrono::milliseconds(200)), "");

  // HEAD of a kept image: the headers alone.
  RawConnection head(port());
  // Connection: close makes the server end after the headers, so `rest` can confirm no body
  // follows.
  head.send(request_text("HEAD", target, {{"Host", host()}, {"Connection", "close"}}));
  HttpResult headers = head.read_response(true);
  EXPECT_EQ(headers.status, 200);
  EXPECT_EQ(headers.header("content-length"), std::to_string(large_image().size()));
  EXPECT_EQ(head.rest(), "");
}

TEST_F(Routes, HandshakeFailuresAreAnsweredInTheirOrder) {
  struct Case {
    std::string name, method;
    Headers headers;  // besides Host
    int status;
    std::string body;
  };
  // Headers of a complete handshake; each case leaves out or alters some of them.
  const std::pair<std::string, std::string> connection{"Connection", "Upgrade"};
  const std::pair<std::string, std::string> upgrade{"Upgrade", "websocket"};
  const std::pair<std::string, std::string> version{"Sec-WebSocket-Version", "13"};
  const std::pair<std::string, std::string> key{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="};
  const std::string method_text = "Request method must be `GET`";
  const std::string connection_text = "Connection header did not include 'upgrade'";
  const std::string upgrade_text = "`Upgrade` header did not include 'websocket'";
  const std::string version_text = "`Sec-WebSocket-Version` header did not include '13'";
  const std::string key_text = "`Sec-WebSocket-Key` header missing";
  // Checks run in a fixed order: method, Connection, Upgrade, version, key; a case with two
  // faults, like a missing Upgrade with version 12, must report the earlier one.
  const std::vector<Case> cases = {
      {"HEAD with every header", "HEAD", {connection, upgrade, version, key}, 405, method_text},
      {"HEAD without headers", "HEAD", {}, 405, method_text},
      {"GET without headers", "GET", {}, 400, connection_text},
      {"Connection keep-alive", "GET", {{"Connection", "keep-alive"}, upgrade, version, key}, 400, connection_text},
      {"Connection missing", "GET", {upgrade, version, key}, 400, connection_text},
      {"Upgrade missing", "GET", {connection, version, key}, 400, upgrade_text},
      {"Upgrade h2c", "GET", {connection, {"Upgrade", "h2c"}, version, key}, 400, upgrade_text},
      {"Upgrade missing, version 12", "GET", {connection, {"Sec-WebSocket-Version", "12"}}, 400, upgrade_text},
      {"version 12", "GET", {connection, upgrade, {"Sec-WebSocket-Version", "12"}, key}, 400, version_text},
      {"version missing", "GET", {connection, upgrade, key}, 400, version_text},
      {"version 12, key missing", "GET", {connection, upgrade, {"Sec-WebSocket-Version", "12"}}, 400, version_text},
      {"key missing", "GET", {connection, upgrade, version}, 400, key_text},
  };
  for (const Case& c : cases) {
    // Host is always sent first, so only the case's own headers differ.
    Headers headers{{"Host", host()}};
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    RawConnection raw(port());
    raw.send(request_text(c.method, "/ws", headers));
    HttpResult result = raw.read_response(c.method == "HEAD");
    EXPECT_EQ(result.status, c.status) << c.name;
    // Every refusal, HEAD included, is plain text.
    EXPECT_EQ(result.header("content-type"), "text/plain; charset=utf-8") << c.name;
    if (c.method == "HEAD") {
      // The answer to HEAD carries the headers of the text, not the text itself.
      EXPECT_EQ(result.header("content-length"), std::to_string(c.body.size())) << c.name;
    } else {
      EXPECT_EQ(result.body, c.body) << c.name;
    }
    // Nothing follows: the connection handler was never entered.
    EXPECT_EQ(raw.rest(std::chrono::milliseconds(200)), "") << c.name;
  }
}

TEST_F(Routes, AValidHandshakeSwitchesProtocolsAndStartsThePage) {
  // Header names and tokens are matched without regard to case; Connection may list other tokens.
  RawConnection raw(port());
  // Lower-case header names, a mixed-case Upgrade token and a Connection list with a second token
  // must all be accepted.
  raw.send(request_text("GET", "/ws",
                        {{"Host", host()},
                         {"connection", "keep-alive, Upgrade"},
                         {"upgrade", "WebSocket"},
                         {"sec-websocket-version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}));
  HttpResult result = raw.read_response();
  EXPECT_EQ(result.status, 101);
  // The accept value derived from the key sent above; any other value would fail a browser's
  // handshake.
  EXPECT_EQ(result.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_FALSE(result.has("sec-websocket-protocol"));
  // With no extension negotiated the frames are uncompressed, so the JSON text can be searched for
  // below.
  EXPECT_FALSE(result.has("sec-websocket-extensions"));
  // Includes frame bytes the response parser had already buffered after the 101 headers.
  std::string frames = raw.rest();
  ASSERT_FALSE(frames.empty());
  // 0x81 is a text frame with its final-fragment bit set.
  EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x81u) << "the first frame is a whole text frame";
  // Server frames are not masked, so the first starting message's JSON appears verbatim.
  EXPECT_NE(frames.find("{\"type\":\"task_list\""), std::string::npos);
}

struct OriginCase {
  std::string name;
  Headers headers;  // Host and Origin; no Host means 127.0.0.1:<port>
  bool accepted;
};

std::vector<OriginCase> origin_cases(std::uint16_t port) {
  const std::string p = std::to_string(port);
  // Zero-initialised and given one byte less than its size, so the name stays NUL-terminated even
  // if truncated.
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  std::string machine = name.data();
  // Accepted: no Origin, loopback names, any case, .localhost names, the machine's own name and an
  // implied port 80; refused: foreign sites even when Host agrees, "null" or empty, names that
  // merely start with localhost, and any port, scheme or address differing from Host.
  return {
      {"no Origin", {}, true},
      {"IP address", {{"Origin", "http://127.0.0.1:" + p}, {"Host", "127.0.0.1:" + p}}, true},
      {"localhost", {{"Origin", "http://localhost:" + p}, {"Host", "localhost:" + p}}, true},
      {"host name in other case", {{"Origin", "http://LocalHost:" + p}, {"Host", "localhost:" + p}}, true},
      {"a .localhost name", {{"Origin", "http://page.localhost:" + p}, {"Host", "page.localhost:" + p}}, true},
      {"the machine's name", {{"Origin", "http://" + machine + ":" + p}, {"Host", machine + ":" + p}}, true},
      {"port 80 left out", {{"Origin", "http://localhost"}, {"Host", "localhost:80"}}, true},
      {"cross-site", {{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:" + p}}, false},
      {"cross-site with the port", {{"Origin", "http://evil.example:" + p}, {"Host", "127.0.0.1:" + p}}, false},
      {"null", {{"Origin", "null"}, {"Host", "127.0.0.1:" + p}}, false},
      {"empty", {{"Origin", ""}, {"Host", "127.0.0.1:" + p}}, false},
      {"DNS rebinding", {{"Origin", "http://attacker.example:" + p}, {"Host", "attacker.example:" + p}}, false},
      {"localhost as a prefix",
       {{"Origin", "http://localhost.attacker.example:" + p}, {"Host", "localhost.attacker.example:" + p}},
       false},
      {"other port", {{"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}, {"Host", "127.0.0.1:" + p}}, false},
      {"port missing in Origin", {{"Origin", "http://127.0.0.1"}, {"Host", "127.0.0.1:" + p}}, false},
      {"https", {{"Origin", "https://127.0.0.1:" + p}, {"Host", "127.0.0.1:" + p}}, false},
      {"other IP than Host", {{"Origin", "http://127.0.0.2:" + p}, {"Host", "127.0.0.1:" + p}}, false},
  };
}

TEST_F(Routes, OriginAndHostDecideWhichPagesMayConnect) {
  for (const OriginCase& c : origin_cases(port())) {
    HttpResult result = try_websocket_handshake(port(), c.headers);
    EXPECT_EQ(result.status, c.accepted ? 101 : 403) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(result.header("content-type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_FALSE(result.body.empty()) << c.name;
    }
    // Neither acceptance nor refusal adds a CORS header.
    EXPECT_FALSE(result.has("access-control-allow-origin")) << c.name;
  }
}

TEST_F(Routes, ARefusedOriginNeverReachesTheConnectionHandler) {
  RawConnection raw(port());
  raw.send(request_text("GET", "/ws",
                        {{"Host", host()},
                         {"Origin", "http://evil.example"},
                         {"Connection", "Upgrade"},
                         {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}));
  HttpResult result = raw.read_response();
  EXPECT_EQ(result.status, 403);
  // A refused upgrade carries no accept header, so a client cannot treat it as switched.
  EXPECT_FALSE(result.has("sec-websocket-accept"));
  // No starting messages follow, so the page learns nothing of the history.
  EXPECT_EQ(raw.rest(), "");
}

TEST(RoutesAllowedHosts, NamesListedInTheEnvironmentAreAcceptedAndOthersStillRefused) {
  TempDir dir;
  // Its own service, apart from the suite's shared one, started with the allowed-host variable set
  // to one extra name.
  Service service(dir.path(), {}, {{"LUMAFORGE_ALLOWED_HOSTS", "attacker.example"}});
  const std::string p = std::to_string(service.port());
  struct Case {
    std::string name;
    Headers headers;
    bool accepted;
  };
  // The listed name is accepted in any case only when Origin and Host agree; a subdomain of it is
  // refused, and localhost keeps working alongside it.
  const std::vector<Case> cases = {
      {"listed name", {{"Origin", "http://attacker.example:" + p}, {"Host", "attacker.example:" + p}}, true},
      {"listed name in other case",
       {{"Origin", "http://Attacker.Example:" + p}, {"Host", "attacker.example:" + p}},
       true},
      {"listed name, Origin of another site",
       {{"Origin", "http://evil.example:" + p}, {"Host", "attacker.example:" + p}},
       false},
      {"unlisted name", {{"Origin", "http://evil.example:" + p}, {"Host", "evil.example:" + p}}, false},
      {"listed name as a suffix",
       {{"Origin", "http://x.attacker.example:" + p}, {"Host", "x.attacker.example:" + p}},
       false},
      {"localhost still", {{"Origin", "http://localhost:" + p}, {"Host", "localhost:" + p}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(try_websocket_handshake(service.port(), c.headers).status, c.accepted ? 101 : 403) << c.name;
  }
}

}  // namespace
}  // namespace lumaforge::testing
