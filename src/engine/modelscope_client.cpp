/*
 * Runs one image generation against the ModelScope async inference API in three stages. It submits
 * a job, then polls the task URL until success, failure, cancellation or the poll limit, then
 * downloads the first image as a data URL. Every request goes through HttpsClient::send and is
 * awaited, so the calling coroutine never blocks. Each failure returns a GenerationResult marked
 * false with a message, and success carries the data URL text. The base URL and all timings come
 * from EngineSettings.
 */
#include "engine/modelscope_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <string_view>

#include "engine/modelscope_parse.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace lumaforge {

namespace {

// The trailing '/' lets paths be appended directly; modelscope_base_url_from_env enforces the same
// rule on the environment value.
constexpr std::string_view default_base_url = "https://api-inference.modelscope.cn/";
constexpr std::string_view model_id = "Tongyi-MAI/Z-Image-Turbo";
constexpr std::string_view data_url_prefix = "data:image/jpeg;base64,";

GenerationResult failure(std::string text) {
  return GenerationResult{false, std::move(text)};
}

// Redirects were already followed by the client, so a 3xx here is a final answer and counts as an
// error.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// "400 Bad Request"; just the number for a code without a standard reason phrase.
std::string status_with_reason(long status) {
  // For example, 400 gives "400 Bad Request", while 599 gives just "599".
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  std::string text = std::to_string(status);
  if (known != http::status::unknown) {
    const auto reason = http::obsolete_reason(known);
    text += ' ';
    text.append(reason.data(), reason.size());
  }
  return text;
}

// The compact submit body, members in this order: model, prompt, seed, size.
std::string submit_body(std::string_view prompt, std::int64_t seed, std::string_view size) {
  std::string body = "{\"model\":";
  // serialize yields a quoted, escaped JSON string, so a prompt with quotes or line feeds still
  // makes valid JSON. The seed is a bare integer, and -1 stays -1.
  body += boost::json::serialize(boost::json::string_view(model_id.data(), model_id.size()));
  body += ",\"prompt\":";
  body += boost::json::serialize(boost::json::string_view(prompt.data(), prompt.size()));
  body += ",\"seed\":";
  body += std::to_string(seed);
  body += ",\"size\":";
  body += boost::json::serialize(boost::json::string_view(size.data(), size.size()));
  body += '}';
  return body;
}

HttpRequest make_request(std::string method, std::string url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = timeout;
  return request;
}

}  // namespace

std::string modelscope_base_url_from_env() {
  const char* value = std::getenv("MODELSCOPE_BASE_URL");
  // An empty variable is treated like an unset one.
  if (value == nullptr || *value == '\0') return std::string(default_base_url);
  std::string url(value);
  if (url.back() != '/') url += '/';
  return url;
}

asio::awaitable<GenerationResult> generate_image(HttpsClient& client, std::shared_ptr<CancelFlag> flag,
                                                 std::string api_key, std::string prompt, std::string size,
                                                 std::int64_t seed, const EngineSettings& settings) {
  const EngineTimings& timings = settings.timings;
  // Built once and reused for the submit and every poll.
  const std::string authorization = "Bearer " + api_key;

  // Submit.
  // (Requests are built before co_await: g++ 12 mishandles braced lists inside a co_await operand.)
  HttpRequest submit = make_request("POST", settings.base_url + "v1/images/generations", timings.submit_timeout);
  submit.headers = {
      {"Authorization", authorization}, {"Content-Type", "application/json"}, {"X-ModelScope-Async-Mode", "true"}};
  submit.body = submit_body(prompt, seed, size);
  HttpResponse submitted = co_await client.send(std::move(submit));
  // No response head arrived, so there is no status to report.
  if (submitted.stage == HttpResponse::Stage::send_failed) co_return failure("提交任务失败: " + submitted.error);
  // The status is checked before body_failed, so an error status with an unreadable body still
  // reports the status, with empty text.
  if (!is_success(submitted.status)) {
    // A body that could not be read counts as empty text.
    const std::string text = submitted.stage == HttpResponse::Stage::ok
                                 ? decode_body_text(submitted.body, submitted.content_type)
                                 : std::string();
    co_return failure("API 返回错误 " + status_with_reason(submitted.status) + ": " + text);
  }
  // A 2xx head whose body could not be read cannot be parsed for a task id.
  if (submitted.stage == HttpResponse::Stage::body_failed) co_return failure("解析响应失败: " + submitted.error);
  SubmitParse parsed = parse_submit_response(submitted.body);
  if (!parsed.task_id) co_return failure("解析响应失败: " + parsed.error);
  const std::string task_url = settings.base_url + "v1/tasks/" + *parsed.task_id;

  // Poll. Failed or unreadable polls are absorbed but still count.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::string image_url;
  // Each round checks cancellation, then the limit, then pauses before the poll, so even the first
  // poll waits poll_pause. With max_polls 0 the task times out without polling, and cancellation
  // is not noticed during a pause.
  for (std::uint32_t polls = 0;;) {
    if (flag && co_await flag->is_set()) co_return failure("任务已取消");
    if (polls >= timings.max_polls) co_return failure("生成超时，请稍后重试");
    ++polls;
    pause.expires_after(timings.poll_pause);
    co_await pause.async_wait(asio::use_awaitable);

    HttpRequest poll_request = make_request("GET", task_url, timings.poll_timeout);
    poll_request.headers = {{"Authorization", authorization},
                            {"Content-Type", "application/json"},
                            {"X-ModelScope-Task-Type", "image_generation"}};
    const HttpResponse answer = co_await client.send(std::move(poll_request));
    // Non-2xx answers, failed transfers and unparsable bodies each use up one poll silently.
    if (answer.stage != HttpResponse::Stage::ok || !is_success(answer.status)) continue;
    const std::optional<TaskPoll> poll = parse_task_response(answer.body);
    if (!poll) continue;
    // Any other task status, such as one still running, goes round the loop again.
    if (poll->task_status == "SUCCEED") {
      if (poll->output_images.empty()) co_return failure("未返回图片");
      // Only the first image is used; the others are ignored.
      image_url = poll->output_images.front();
      break;
    }
    if (poll->task_status == "FAILED") co_return failure("图片生成失败");
  }

  // Download: the image URL exactly as received, no headers of ours, status not examined.
  // The bytes become the data URL as they arrive: no copy of the raw image is kept.
  HttpRequest download = make_request("GET", image_url, timings.download_timeout);
  // The prefix always says JPEG, whatever Content-Type the download has.
  download.base64_body_prefix = std::string(data_url_prefix);
  HttpResponse image = co_await client.send(std::move(download));
  if (image.stage == HttpResponse::Stage::send_failed) co_return failure("下载图片失败: " + image.error);
  if (image.stage == HttpResponse::Stage::body_failed) co_return failure("读取图片失败: " + image.error);
  // The body already holds the complete data URL, so it is moved out without further work.
  co_return GenerationResult{true, std::move(image.body)};
}

}  // namespace lumaforge
