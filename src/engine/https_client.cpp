#include "engine/https_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "util/base64.hpp"

namespace asio = boost::asio;

namespace lumaforge {

namespace {

constexpr long max_redirects = 10;
// A Content-Length up to this size is reserved up front; larger bodies simply grow.
constexpr curl_off_t max_reserve = curl_off_t{256} << 20;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Field values may hold any byte but the control characters (horizontal tab excepted).
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// What the callbacks of one transfer learn. A response head is final unless it is interim (1xx) or
// a redirect that libcurl goes on to follow; only a final head makes the status known.
struct Transfer {
  CURL* handle = nullptr;
  HttpResponse* response = nullptr;
  bool final_head = false;
  bool location = false;
  std::string content_type;
  const std::string* base64_prefix = nullptr;  // set: the body is kept Base64-encoded after this text
  char carry[3] = {};                          // bytes of an incomplete group of three, not yet encoded
  std::size_t carried = 0;
};

// Starts the kept body afresh, for a new response head.
void restart_body(Transfer& transfer) {
  transfer.carried = 0;
  if (transfer.base64_prefix) {
    transfer.response->body.assign(*transfer.base64_prefix);
  } else {
    transfer.response->body.clear();
  }
}

// Appends received bytes to the kept body: as they are, or encoded whole groups of three at a time
// with the rest carried to the next piece.
void keep_body_bytes(Transfer& transfer, std::string_view bytes) {
  std::string& body = transfer.response->body;
  if (!transfer.base64_prefix) {
    body.append(bytes);
    return;
  }
  if (transfer.carried != 0) {
    while (transfer.carried < 3 && !bytes.empty()) {
      transfer.carry[transfer.carried++] = bytes.front();
      bytes.remove_prefix(1);
    }
    if (transfer.carried < 3) return;
    base64_encode_append(body, std::string_view(transfer.carry, 3));
    transfer.carried = 0;
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  base64_encode_append(body, bytes.substr(0, whole));
  for (char c : bytes.substr(whole)) transfer.carry[transfer.carried++] = c;
}

// Encodes the last, incomplete group (with its padding) once the whole body has arrived.
void finish_body(Transfer& transfer) {
  if (!transfer.base64_prefix || transfer.carried == 0) return;
  base64_encode_append(transfer.response->body, std::string_view(transfer.carry, transfer.carried));
  transfer.carried = 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim answer or a redirect): forget the previous one.
    transfer.final_head = false;
    transfer.location = false;
    transfer.content_type.clear();
    restart_body(transfer);
    return length;
  }
  if (transfer.final_head) return length;  // trailers
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    const bool redirect = code >= 300 && code < 400 && transfer.location;
    if (!interim && !redirect) {
      transfer.final_head = true;
      transfer.response->status = code;
      transfer.response->content_type = transfer.content_type;
      curl_off_t announced = -1;
      curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && announced <= max_reserve) {
        auto size = static_cast<std::size_t>(announced);
        if (transfer.base64_prefix) size = transfer.base64_prefix->size() + (size + 2) / 3 * 4;
        transfer.response->body.reserve(size);
      }
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view name = trim(line.substr(0, colon));
  if (iequals(name, "content-type")) {
    transfer.content_type = std::string(trim(line.substr(colon + 1)));
  } else if (iequals(name, "location")) {
    transfer.location = true;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  keep_body_bytes(transfer, std::string_view(data, size * count));
  return size * count;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  const std::string_view extra = trim(detail);
  if (!extra.empty() && extra != text) {
    text += ": ";
    text += extra;
  }
  return text;
}

HttpResponse failed_before_sending(std::string error) {
  HttpResponse response;
  response.stage = HttpResponse::Stage::send_failed;
  response.error = std::move(error);
  return response;
}

}  // namespace

struct HttpsClient::Impl {
  explicit Impl(std::size_t threads)
      : pool(std::max<std::size_t>(threads, 1)), max_idle(std::max<std::size_t>(threads, 1)) {
    // libcurl ignores the upper-case variable for plain http:// URLs; it is honoured here instead,
    // unless the lower-case one is set (which libcurl reads itself).
    if (std::getenv("http_proxy") == nullptr) http_proxy = env_text("HTTP_PROXY");
    no_proxy = env_text("no_proxy");
    if (no_proxy.empty()) no_proxy = env_text("NO_PROXY");
  }

  ~Impl() {
    pool.join();
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }

  // An idle handle keeps its live connections, so reusing it reuses them.
  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mutex);
      if (idle.size() < max_idle) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  // Runs one blocking transfer on the calling (pool) thread.
  HttpResponse perform(const HttpRequest& request) {
    CURL* handle = acquire();
    if (handle == nullptr) return failed_before_sending("cannot create a transfer handle");

    HttpResponse response;
    Transfer transfer;
    transfer.handle = handle;
    transfer.response = &response;
    if (request.base64_body_prefix) transfer.base64_prefix = &*request.base64_body_prefix;
    restart_body(transfer);
    char detail[CURL_ERROR_SIZE] = {};

    curl_slist* header_list = nullptr;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is libcurl's way to send a header whose value is empty.
      const std::string line = trim(value).empty() ? name + ";" : name + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
      has_expect = has_expect || iequals(name, "expect");
    }
    // No "Expect: 100-continue" round trip before a body.
    if (!request.body.empty() && !has_expect) header_list = curl_slist_append(header_list, "Expect:");

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(request.timeout.count(), 1)));
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);

    const bool has_body = !request.body.empty() || request.method == "POST";
    if (request.method == "GET" && !has_body) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && !has_body) {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (has_body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      }
    }

    if (!http_proxy.empty() && request.url.size() >= 7 &&
        iequals(std::string_view(request.url).substr(0, 7), "http://")) {
      curl_easy_setopt(handle, CURLOPT_PROXY, http_proxy.c_str());
      if (!no_proxy.empty()) curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
    }

    const CURLcode code = curl_easy_perform(handle);
    if (code == CURLE_OK) {
      finish_body(transfer);
      response.stage = HttpResponse::Stage::ok;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
      response.content_type = transfer.content_type;
    } else {
      response.stage = transfer.final_head ? HttpResponse::Stage::body_failed : HttpResponse::Stage::send_failed;
      if (!transfer.final_head) {
        response.status = 0;
        response.content_type.clear();
      }
      response.body.clear();
      response.error = describe(code, detail);
    }

    curl_slist_free_all(header_list);
    release(handle);
    return response;
  }

  // The coroutine spawned onto the pool: it owns the request while the transfer runs.
  static asio::awaitable<HttpResponse> run(Impl* impl, HttpRequest request) { co_return impl->perform(request); }

  asio::thread_pool pool;
  std::mutex mutex;
  std::vector<CURL*> idle;
  std::size_t max_idle;
  std::string http_proxy;
  std::string no_proxy;
};

HttpsClient::HttpsClient(std::size_t threads) {
  // Reference-counted and thread-safe in the libcurl in use; main also calls it before any thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_ = std::make_unique<Impl>(threads);
}

HttpsClient::~HttpsClient() {
  impl_.reset();
  curl_global_cleanup();
}

asio::awaitable<HttpResponse> HttpsClient::send(HttpRequest request) {
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) co_return failed_before_sending("invalid header name");
    if (!valid_header_value(value)) {
      // The value itself is left out: it may be a credential.
      co_return failed_before_sending("invalid value for header " + name + ": control character");
    }
  }
  // co_spawn's completion is dispatched to this coroutine's executor, so the caller resumes there.
  co_return co_await asio::co_spawn(impl_->pool, Impl::run(impl_.get(), std::move(request)), asio::use_awaitable);
}

}  // namespace lumaforge
