/*
 * Exercises HttpsClient against a fake ModelScope server that runs as a child process, and checks
 * what each HttpResponse reports: stage, status, content type, body and error text. Each fixture
 * test gets its own fake, an io_context and a client, and send drives one request coroutine to
 * completion on the test thread. Tests shape the fake's answers with bracketed markers in the
 * prompt of a submitted task, then fetch that task's image. The fake's request log is the evidence
 * for what actually went over the wire. The proxy tests run outside the fixture, with a second
 * fake acting as the proxy and a guard that puts the proxy variables back afterwards.
 */
#include "engine/https_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_modelscope_process.hpp"
#include "util/base64.hpp"

namespace asio = boost::asio;

namespace lumaforge {
namespace {

using testing::FakeModelScope;
using testing::header_of;
using testing::run_coroutine;
using testing::text_of;
using Stage = HttpResponse::Stage;
using namespace std::chrono_literals;

// A GET with no headers and no body. The five-second default applies unless a test passes a short
// timeout to provoke a time-out.
HttpRequest get(std::string url, std::chrono::milliseconds timeout = 5s) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = timeout;
  return request;
}

// A task submit in the shape the fake expects. The prompt is pasted into the JSON unescaped, so
// callers pass only plain text and markers such as [slow=3000], which select the fake's behaviour.
HttpRequest submit(const FakeModelScope& fake, std::string_view prompt, std::chrono::milliseconds timeout = 5s) {
  HttpRequest request;
  request.method = "POST";
  request.url = fake.base_url() + "v1/images/generations";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"prompt":")" + std::string(prompt) + R"("})";
  request.timeout = timeout;
  return request;
}

// Member order matters: fake_ is constructed first, so its port is known before any request is
// built, and it is destroyed last, after the client and io_.
class HttpsClientTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the request's coroutine finishes. run_coroutine throws if that
  // takes more than a minute.
  HttpResponse send(HttpRequest request) { return run_coroutine(io_, client_.send(std::move(request))); }

  // Submits a task with these markers and returns the URL of its image.
  std::string image_of_new_task(std::string_view markers) {
    const HttpResponse submitted = send(submit(fake_, markers));
    EXPECT_EQ(submitted.status, 200);
    // The image URL is derived from the count of submits the fake has recorded so far. For
    // example, the third submit gives images/task-3.jpg, which matches /images/task-1.jpg for the
    // first task in the other tests.
    const auto n = fake_.requests_to("/v1/images/generations").size();
    return fake_.base_url() + "images/task-" + std::to_string(n) + ".jpg";
  }

  FakeModelScope fake_;
  asio::io_context io_;
  HttpsClient client_{2};
};

TEST_F(HttpsClientTest, GetReturnsStatusContentTypeAndEveryByte) {
  // The body is compared byte for byte with a second fetch made through the fake's own control
  // client, which does not go through HttpsClient.
  const std::string url = image_of_new_task("[img=300000]");
  const HttpResponse response = send(get(url));
  EXPECT_EQ(response.stage, Stage::ok) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "image/jpeg");
  EXPECT_GT(response.body.size(), 290000u);
  EXPECT_EQ(response.body, fake_.get(url.substr(url.find("/images/"))));
  EXPECT_TRUE(response.error.empty());
}

// Bodies reach the client in pieces of up to 16 KiB, so sizes around multiples of three and past one
// piece make every carried remainder (none, one byte, two bytes) cross a piece boundary somewhere.
TEST_F(HttpsClientTest, Base64BodyIsThePrefixFollowedByTheEncodingOfEveryByte) {
  const std::string prefix = "data:image/jpeg;base64,";
  struct Case {
    const char* markers;
    const char* final_suffix;  // the image the answer finally comes from
  };
  // The cases are an empty image, the default image, sizes asked as 99999, 100000 and 100001
  // (remainders 0, 1 and 2 when divided by 3), and a redirect. In the redirect case the bytes come
  // from the final image, not from the first URL.
  for (const Case& c : {Case{"[zero]", ".jpg"}, Case{"", ".jpg"}, Case{"[img=99999]", ".jpg"},
                        Case{"[img=100000]", ".jpg"}, Case{"[img=100001]", ".jpg"}, Case{"[redirect]", "-final.jpg"}}) {
    SCOPED_TRACE(c.markers);
    const std::string url = image_of_new_task(c.markers);
    // Cuts the trailing ".jpg" (4 characters) so the per-case suffix can be added. For example,
    // .../images/task-6.jpg gives /images/task-6, and then /images/task-6-final.jpg in the
    // redirect case.
    const std::string image_path = url.substr(url.find("/images/"), url.size() - url.find("/images/") - 4);
    const std::string bytes = fake_.get(image_path + c.final_suffix);
    HttpRequest request = get(url);
    request.base64_body_prefix = prefix;
    const HttpResponse response = send(std::move(request));
    EXPECT_EQ(response.stage, Stage::ok) << response.error;
    EXPECT_EQ(response.status, 200);
    // The expected text encodes the whole buffer in one call, so any error in carrying a remainder
    // across pieces shows up as a mismatch.
    EXPECT_EQ(response.body, prefix + base64_encode(bytes)) << "of " << bytes.size() << " bytes";
  }
}

// A stream that breaks off must not leave a partial encoding behind in the body.
TEST_F(HttpsClientTest, Base64BodyThatBreaksOffIsABodyFailureWithNoBody) {
  HttpRequest request = get(image_of_new_task("[truncate]"));
  request.base64_body_prefix = "data:image/jpeg;base64,";
  const HttpResponse response = send(std::move(request));
  EXPECT_EQ(response.stage, Stage::body_failed);
  EXPECT_TRUE(response.body.empty());
}

// A 404 still completes the exchange, so the stage stays ok and the fake's JSON error body is
// returned as it is.
TEST_F(HttpsClientTest, StatusOutsideSuccessIsStillAnAnswer) {
  const HttpResponse response = send(get(fake_.base_url() + "v1/tasks/no-such-task"));
  EXPECT_EQ(response.stage, Stage::ok);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.content_type, "application/json");
  EXPECT_NE(response.body.find("task not found"), std::string::npos);
}

TEST_F(HttpsClientTest, PostSendsMethodBodyAndHeadersAsGiven) {
  HttpRequest request = submit(fake_, "a cat");
  request.headers.emplace_back("X-Tabbed", "one\ttwo");
  request.headers.emplace_back("Authorization", "Bearer k");
  request.body.append(5000, ' ');  // big enough that libcurl would otherwise ask for 100-continue
  const HttpResponse response = send(request);
  ASSERT_EQ(response.stage, Stage::ok) << response.error;
  EXPECT_EQ(response.status, 200);

  // Exactly one recorded request means nothing was retried or sent twice. The fake reports header
  // names in lower case, which is why the lookups use lower-case names.
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(text_of(requests[0], "method"), "POST");
  EXPECT_EQ(text_of(requests[0], "path"), "/v1/images/generations");
  EXPECT_EQ(text_of(requests[0], "body"), request.body);
  EXPECT_EQ(header_of(requests[0], "content-type"), "application/json");
  EXPECT_EQ(header_of(requests[0], "x-tabbed"), "one\ttwo");
  EXPECT_EQ(header_of(requests[0], "authorization"), "Bearer k");
  // No Expect header shows that the body went out without a 100-continue handshake.
  EXPECT_EQ(header_of(requests[0], "expect"), std::nullopt);
}

TEST_F(HttpsClientTest, ControlCharacterInHeaderValueFailsWithoutSending) {
  // The values hold a newline, a carriage return, a NUL, another control byte and DEL. Each must
  // be refused before sending, and the error text must not echo the value.
  const std::string values[] = {"a\nb", "a\rb", std::string("a\0b", 3), "a\x01", "bad\x7f"};
  for (const std::string& value : values) {
    HttpRequest request = submit(fake_, "x");
    request.headers.emplace_back("Authorization", "Bearer " + value);
    const HttpResponse response = send(request);
    EXPECT_EQ(response.stage, Stage::send_failed);
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error.empty());
    EXPECT_EQ(response.error.find(value), std::string::npos) << response.error;
  }
  // Zero recorded requests after all five attempts shows that no refused request ever reached the
  // fake.
  EXPECT_EQ(fake_.requests().size(), 0u);
}

TEST_F(HttpsClientTest, TimeOutBeforeTheHeadIsASendFailure) {
  // [slow=3000] delays the answer three seconds against a 300 ms timeout, so no status is ever
  // seen. Searching for "Timeout" ties the error to the time-out and not to some other failure.
  const HttpResponse response = send(submit(fake_, "[slow=3000]", 300ms));
  EXPECT_EQ(response.stage, Stage::send_failed);
  EXPECT_EQ(response.status, 0);
  EXPECT_NE(response.error.find("Timeout"), std::string::npos) << response.error;
}

TEST_F(HttpsClientTest, UnansweredRequestTimesOutAsASendFailure) {
  const std::string url = image_of_new_task("[hang]");
  // [hang] leaves the image request unanswered. The 300 ms limit then ends the exchange before any
  // head arrives, so the failure counts as a send failure.
  const HttpResponse response = send(get(url, 300ms));
  EXPECT_EQ(response.stage, Stage::send_failed);
  EXPECT_FALSE(response.error.empty());
}

TEST_F(HttpsClientTest, TruncatedBodyIsABodyFailureWithTheStatusKnown) {
  const std::string url = image_of_new_task("[truncate]");
  // Here the head arrived before the body broke off, so the status and content type are kept while
  // the stage marks the body as failed.
  const HttpResponse response = send(get(url));
  EXPECT_EQ(response.stage, Stage::body_failed);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "image/jpeg");
  EXPECT_FALSE(response.error.empty());
}

TEST_F(HttpsClientTest, FollowsRedirectsAndReportsTheFinalAnswer) {
  const std::string url = image_of_new_task("[redirect]");
  const HttpResponse response = send(get(url));
  EXPECT_EQ(response.stage, Stage::ok) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "image/jpeg");
  EXPECT_TRUE(response.body.starts_with("\xFF\xD8"));
  // There are two /images/ requests: the first URL and the redirect target. Only the final 200
  // answer is reported.
  EXPECT_EQ(fake_.requests_to("/images/").size(), 2u);
}

TEST_F(HttpsClientTest, RefusedConnectionIsASendFailure) {
  // A port that was just free: nothing listens there.
  asio::ip::tcp::acceptor probe(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // Binding to port 0 makes the system pick a free port. Closing the acceptor leaves nothing
  // listening there, so the client's connect is refused.
  const auto port = probe.local_endpoint().port();
  probe.close();
  const HttpResponse response = send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(response.stage, Stage::send_failed);
  // The error text must name the connect step.
  EXPECT_NE(response.error.find("connect"), std::string::npos) << response.error;
}

TEST_F(HttpsClientTest, ReusesTheConnection) {
  // The answers are ignored. Tasks a and b are unknown to the fake, and the test only needs both
  // exchanges to happen.
  send(get(fake_.base_url() + "v1/tasks/a"));
  send(get(fake_.base_url() + "v1/tasks/b"));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The fake records a connection identifier with each request. Equal identifiers mean the second
  // GET went over the first one's connection.
  EXPECT_EQ(requests[0].at("connection"), requests[1].at("connection"));
}

TEST_F(HttpsClientTest, ResumesTheCallerOnItsOwnThread) {
  // Every resumption after a co_await must land on the thread that runs io_, which here is the
  // test thread.
  const auto caller = std::this_thread::get_id();
  const auto threads =
      run_coroutine(io_, [](HttpsClient& client, std::string url) -> asio::awaitable<std::vector<std::thread::id>> {
        std::vector<std::thread::id> seen;
        for (int i = 0; i < 3; ++i) {
          co_await client.send(get(url));
          seen.push_back(std::this_thread::get_id());
        }
        co_return seen;
      }(client_, fake_.base_url() + "v1/tasks/x"));
  ASSERT_EQ(threads.size(), 3u);
  for (const auto id : threads) EXPECT_EQ(id, caller);
}

TEST_F(HttpsClientTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  std::vector<std::string> urls;
  // Six tasks with image sizes from 20000 to 25000 in steps of 1000, so that each URL has a
  // distinguishable body.
  for (int i = 0; i < 6; ++i) urls.push_back(image_of_new_task("[img=" + std::to_string(20000 + 1000 * i) + "]"));
  std::vector<std::future<HttpResponse>> answers;
  // All six sends are spawned before io_ runs, so they are in flight together through the same
  // client. Each future must hold the body of its own URL.
  for (const auto& url : urls) answers.push_back(asio::co_spawn(io_, client_.send(get(url)), asio::use_future));
  // restart is required because the run inside image_of_new_task left io_ stopped once it ran out
  // of work.
  io_.restart();
  io_.run_for(30s);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(0s), std::future_status::ready);
    const HttpResponse response = answers[i].get();
    EXPECT_EQ(response.stage, Stage::ok) << response.error;
    EXPECT_EQ(response.body, fake_.get(urls[i].substr(urls[i].find("/images/"))));
  }
}

// Restores the proxy variables a test changes.
class ProxyEnvironment {
 public:
  // Saves each variable and then unsets it, so a test sees only the proxy settings it sets itself.
  ProxyEnvironment() {
    for (const char* name : names_) {
      const char* value = std::getenv(name);
      saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  // Puts back each saved value, or removes the variable if it was absent. This also undoes
  // whatever the test set.
  ~ProxyEnvironment() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i])
        setenv(names_[i], saved_[i]->c_str(), 1);
      else
        unsetenv(names_[i]);
    }
  }

 private:
  // Both spellings of each variable are handled. saved_ holds one entry per name, in this order.
  std::vector<const char*> names_{"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::optional<std::string>> saved_;
};

// A second fake serves as the proxy. A plain-HTTP proxy request carries the absolute URL as its
// target, which the fake records as the path. The .invalid host name shows the client never had to
// resolve it.
TEST(HttpsClientProxy, UpperCaseHttpProxyIsHonouredForPlainHttp) {
  FakeModelScope proxy;
  ProxyEnvironment environment;
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  asio::io_context io;
  HttpsClient client(1);
  const HttpResponse response =
      run_coroutine(io, client.send(get("http://lumaforge-proxy-test.invalid/v1/tasks/none")));
  EXPECT_EQ(response.stage, Stage::ok) << response.error;
  // 404 because the fake has no task called "none". Getting that answer at all shows the request
  // travelled through the proxy.
  EXPECT_EQ(response.status, 404);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(text_of(requests[0], "path"), "http://lumaforge-proxy-test.invalid/v1/tasks/none");
}

// NO_PROXY naming the host makes the client go direct. The .invalid name cannot resolve, so a send
// failure with nothing recorded at the proxy shows the proxy was bypassed.
TEST(HttpsClientProxy, NoProxyListBypassesTheUpperCaseHttpProxy) {
  FakeModelScope proxy;
  ProxyEnvironment environment;
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  setenv("NO_PROXY", "lumaforge-proxy-test.invalid", 1);
  asio::io_context io;
  HttpsClient client(1);
  const HttpResponse response =
      run_coroutine(io, client.send(get("http://lumaforge-proxy-test.invalid/v1/tasks/none")));
  EXPECT_EQ(response.stage, Stage::send_failed);  // the name does not resolve without the proxy
  EXPECT_EQ(proxy.requests().size(), 0u);
}

}  // namespace
}  // namespace lumaforge
