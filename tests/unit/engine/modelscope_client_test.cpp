/*
 * Tests generate_image end to end against the fake ModelScope server: a submit POST, then polls of
 * the task until it reports a status and images, then a download of the first image, returned as a
 * Base64 data URL. Each test builds the fake, an io_context, an HttpsClient, a CancelFlag and fast
 * timings, and generate runs one call on the test thread. Markers in the prompt make the fake
 * fail, stall, truncate or redirect. The fake's request log is then checked for what each step
 * sent and how many polls happened. Failure results are compared by their exact text or by a
 * prefix, and they must never contain the API key.
 */
#include "engine/modelscope_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fake_modelscope_process.hpp"
#include "util/base64.hpp"

namespace asio = boost::asio;

namespace lumaforge {
namespace {

using testing::FakeModelScope;
using testing::header_of;
using testing::run_coroutine;
using testing::text_of;
using namespace std::chrono_literals;

// Every success text starts with this prefix. The tests strip it before Base64-decoding the rest.
constexpr std::string_view data_prefix = "data:image/jpeg;base64,";
// A distinctive key, so that any leak of it into a failure text can be searched for.
const std::string api_key = "sk-LUMAFORGE-SECRET-7f3a";

// Fast timings: a short pause between polls, short time-outs where a test waits for one.
EngineSettings fast_settings(const FakeModelScope& fake) {
  EngineSettings settings;
  settings.base_url = fake.base_url();
  settings.timings.submit_timeout = 2s;
  settings.timings.poll_timeout = 2s;
  settings.timings.download_timeout = 2s;
  // The 5 ms pause keeps the forty polls of the time-out cases quick.
  settings.timings.poll_pause = 5ms;
  return settings;
}

class GenerateImageTest : public ::testing::Test {
 protected:
  GenerationResult generate(std::string prompt, std::string key = api_key, std::int64_t seed = 42,
                            std::string size = "1024x1024") {
    // flag_ is passed as its current shared pointer, so a test that swaps flag_ must do so before
    // calling generate.
    return run_coroutine(
        io_, generate_image(client_, flag_, std::move(key), std::move(prompt), std::move(size), seed, settings_));
  }

  // The bytes of a data URL, after checking its prefix and Base64.
  static std::string image_bytes(const GenerationResult& result) {
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_TRUE(result.text.starts_with(data_prefix)) << result.text.substr(0, 60);
    // A failed decode records a test failure, and value_or then returns an empty string instead of
    // throwing, so the calling test keeps running.
    const auto bytes = base64_decode_strict(std::string_view(result.text).substr(data_prefix.size()));
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }

  FakeModelScope fake_;
  asio::io_context io_;
  HttpsClient client_{2};
  std::shared_ptr<CancelFlag> flag_ = std::make_shared<CancelFlag>();
  // Declared after fake_, so the fake and its base URL exist by the time the settings are built.
  EngineSettings settings_ = fast_settings(fake_);
};

TEST_F(GenerateImageTest, SuccessSubmitsPollsAndDownloadsWithTheRightHeaders) {
  const GenerationResult result = generate("a cat", api_key, 42, "1024x576");
  const std::string bytes = image_bytes(result);

  const auto requests = fake_.requests();
  // Three requests: one submit, a single poll that already finds the task done, and one download.
  ASSERT_EQ(requests.size(), 3u);

  const auto& submit = requests[0];
  EXPECT_EQ(text_of(submit, "method"), "POST");
  EXPECT_EQ(text_of(submit, "path"), "/v1/images/generations");
  // The body is compact, its members come in a fixed order, and the seed is a bare number.
  EXPECT_EQ(text_of(submit, "body"),
            R"({"model":"Tongyi-MAI/Z-Image-Turbo","prompt":"a cat","seed":42,"size":"1024x576"})");
  EXPECT_EQ(header_of(submit, "authorization"), "Bearer " + api_key);
  EXPECT_EQ(header_of(submit, "content-type"), "application/json");
  EXPECT_EQ(header_of(submit, "x-modelscope-async-mode"), "true");

  const auto& poll = requests[1];
  EXPECT_EQ(text_of(poll, "method"), "GET");
  EXPECT_EQ(text_of(poll, "path"), "/v1/tasks/task-1");
  EXPECT_EQ(header_of(poll, "authorization"), "Bearer " + api_key);
  EXPECT_EQ(header_of(poll, "content-type"), "application/json");
  EXPECT_EQ(header_of(poll, "x-modelscope-task-type"), "image_generation");
  // The async-mode header belongs to the submit alone. Polls carry the task-type header instead,
  // and they send an empty body.
  EXPECT_EQ(header_of(poll, "x-modelscope-async-mode"), std::nullopt);
  EXPECT_EQ(text_of(poll, "body"), "");

  const auto& download = requests[2];
  EXPECT_EQ(text_of(download, "method"), "GET");
  EXPECT_EQ(text_of(download, "path"), "/images/task-1.jpg");
  // The image download goes out without any of the API headers, so the key never reaches the image
  // URL.
  for (const char* ours : {"authorization", "content-type", "x-modelscope-task-type", "x-modelscope-async-mode"}) {
    EXPECT_EQ(header_of(download, ours), std::nullopt) << ours;
  }

  EXPECT_EQ(bytes, fake_.get("/images/task-1.jpg"));
  // FF D8 is the JPEG start-of-image marker.
  EXPECT_TRUE(bytes.starts_with("\xFF\xD8"));
}

struct BodyCase {
  std::string prompt;
  std::int64_t seed;
  std::string size;
  std::string body;
};

TEST_F(GenerateImageTest, SubmitBodyIsCompactJsonInFixedOrder) {
  const BodyCase cases[] = {
      {"plain", -1, "1024x1024",
       R"({"model":"Tongyi-MAI/Z-Image-Turbo","prompt":"plain","seed":-1,"size":"1024x1024"})"},
      {"zero", 0, "576x1024", R"({"model":"Tongyi-MAI/Z-Image-Turbo","prompt":"zero","seed":0,"size":"576x1024"})"},
      {"say \"hi\"\\\n\t\x01 猫 😀", 9223372036854775807, "2048x872",
       "{\"model\":\"Tongyi-MAI/Z-Image-Turbo\",\"prompt\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001 猫 😀\","
       "\"seed\":9223372036854775807,\"size\":\"2048x872\"}"},
      {"min", std::numeric_limits<std::int64_t>::min(), "1x1",
       R"({"model":"Tongyi-MAI/Z-Image-Turbo","prompt":"min","seed":-9223372036854775808,"size":"1x1"})"},
  };
  for (const auto& c : cases) {
    // reset runs before each case, so the single recorded submit belongs to the current case.
    fake_.reset();
    const GenerationResult result = generate(c.prompt, api_key, c.seed, c.size);
    EXPECT_TRUE(result.ok) << result.text;
    const auto submits = fake_.requests_to("/v1/images/generations");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(text_of(submits[0], "body"), c.body);
  }
}

struct OutcomeCase {
  std::string markers;
  bool ok;
  std::string text;  // the whole failure text, or its prefix when `prefix_only`
  bool prefix_only;
  // The number of requests to /v1/tasks/ the fake saw in this case.
  std::size_t polls;
};

TEST_F(GenerateImageTest, OutcomesOfRemoteBehaviours) {
  // Shorter submit and download limits make [slow=1500] and [hang] fail quickly. poll_timeout
  // stays at 2 s.
  settings_.timings.submit_timeout = 400ms;
  settings_.timings.download_timeout = 400ms;
  // [poll500] and [garbage] each spend one poll on an unusable answer and still succeed on the
  // next, so a bad poll is retried rather than ending the task. Refused or unreadable submits stop
  // before any poll. The 477-free statuses show the reason phrase. [hang] and [truncate] fail at
  // the download after a single poll, with a description after the prefix.
  const OutcomeCase cases[] = {
      {"[polls=3]", true, "", false, 3},
      {"[poll500]", true, "", false, 2},
      {"[garbage]", true, "", false, 2},
      {"[redirect]", true, "", false, 1},
      {"[fail]", false, "图片生成失败", false, 1},
      {"[polls=2][fail]", false, "图片生成失败", false, 2},
      {"[empty]", false, "未返回图片", false, 1},
      {"[absent]", false, "未返回图片", false, 1},
      {"[submit=400]", false, "API 返回错误 400 Bad Request: refused 400", false, 0},
      {"[submit=401]", false, "API 返回错误 401 Unauthorized: refused 401", false, 0},
      {"[submit=503]", false, "API 返回错误 503 Service Unavailable: refused 503", false, 0},
      {"[submit=299]", false, "解析响应失败: ", true, 0},
      {"[notaskid]", false, "解析响应失败: missing member task_id", false, 0},
      {"[slow=1500]", false, "提交任务失败: ", true, 0},
      {"[hang]", false, "下载图片失败: ", true, 1},
      {"[truncate]", false, "读取图片失败: ", true, 1},
  };
  for (const auto& c : cases) {
    fake_.reset();
    // The markers sit inside an ordinary prompt, so the fake finds them anywhere in the text.
    const GenerationResult result = generate("prompt " + c.markers);
    EXPECT_EQ(result.ok, c.ok) << c.markers << ": " << result.text;
    if (c.ok) {
      EXPECT_FALSE(image_bytes(result).empty()) << c.markers;
    } else if (c.prefix_only) {
      EXPECT_TRUE(result.text.starts_with(c.text)) << c.markers << ": " << result.text;
      EXPECT_GT(result.text.size(), c.text.size()) << c.markers << ": the error description is missing";
    } else {
      EXPECT_EQ(result.text, c.text) << c.markers;
    }
    // Checked in every case, successes included.
    EXPECT_EQ(result.text.find(api_key), std::string::npos) << c.markers;
    EXPECT_EQ(fake_.requests_to("/v1/tasks/").size(), c.polls) << c.markers;
  }
}

TEST_F(GenerateImageTest, StatusWithoutStandardReasonShowsTheNumber) {
  const GenerationResult result = generate("[submit=477]");
  // 477 has no standard reason phrase, so only the number appears, directly followed by the colon.
  EXPECT_EQ(result.text, "API 返回错误 477: refused 477");
}

TEST_F(GenerateImageTest, EmptyKeyIsStillSentAndTheRefusalSurfaces) {
  // set_default applies to prompts without markers, so the plain prompt below is refused with 401.
  fake_.set_default("[submit=401]");
  const GenerationResult result = generate("no markers here", "");
  EXPECT_EQ(result.text, "API 返回错误 401 Unauthorized: refused 401");
  const auto submits = fake_.requests_to("/v1/images/generations");
  ASSERT_EQ(submits.size(), 1u);
  // The server trims the trailing space of "Bearer ".
  EXPECT_EQ(header_of(submits[0], "authorization"), "Bearer");
}

TEST_F(GenerateImageTest, UnreadablePollsCountAndEndInTimeOutWithoutAFortyFirstPoll) {
  // [never] keeps the task unfinished, and [null] gives poll answers that cannot be read. Both
  // count toward the same limit.
  for (const char* markers : {"[never]", "[null]"}) {
    fake_.reset();
    const GenerationResult result = generate(markers);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, "生成超时，请稍后重试") << markers;
    // Forty is the poll limit. A forty-first poll would show here as 41, and no download may
    // follow a time-out.
    EXPECT_EQ(fake_.requests_to("/v1/tasks/").size(), 40u) << markers;
    EXPECT_EQ(fake_.requests_to("/images/").size(), 0u) << markers;
  }
}

TEST_F(GenerateImageTest, OnlyTheFirstOfSeveralImagesIsDownloaded) {
  // [multi] returns several image URLs. Only the first, task-1.jpg, is fetched.
  const GenerationResult result = generate("[multi]");
  const auto downloads = fake_.requests_to("/images/");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(text_of(downloads[0], "path"), "/images/task-1.jpg");
  EXPECT_EQ(image_bytes(result), fake_.get("/images/task-1.jpg"));
}

TEST_F(GenerateImageTest, ZeroByteImageGivesTheBarePrefix) {
  // An empty image encodes to nothing, so the text is exactly the prefix, and it still counts as a
  // success.
  const GenerationResult result = generate("[zero]");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, data_prefix);
}

TEST_F(GenerateImageTest, LargeImageArrivesWhole) {
  const GenerationResult result = generate("[img=3000000]");
  const std::string bytes = image_bytes(result);
  EXPECT_GT(bytes.size(), 2900000u);
  EXPECT_EQ(bytes, fake_.get("/images/task-1.jpg"));
  // Base64 takes 4 characters per started group of 3 bytes. For example, 3000000 bytes give
  // (3000000 + 2) / 3 = 1000000 groups, which is 4000000 characters after the prefix.
  EXPECT_EQ(result.text.size(), data_prefix.size() + (bytes.size() + 2) / 3 * 4);
}

TEST_F(GenerateImageTest, DefaultScenarioAppliesToPromptsWithoutMarkers) {
  // A marker in the prompt overrides the default, so [polls=1] succeeds even though the default is
  // [fail].
  fake_.set_default("[fail]");
  EXPECT_EQ(generate("a dog").text, "图片生成失败");
  EXPECT_TRUE(generate("a dog [polls=1]").ok);
}

TEST_F(GenerateImageTest, HeaderValueThatCannotBeSentFailsTheSubmit) {
  // The key holds CR LF followed by a header line. It must be refused before anything is sent, and
  // the key must stay out of the failure text.
  const std::string key = "sk-bad\r\nX-Injected: 1";
  const GenerationResult result = generate("a cat", key);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.text.starts_with("提交任务失败: ")) << result.text;
  EXPECT_GT(result.text.size(), std::string_view("提交任务失败: ").size());
  EXPECT_EQ(result.text.find("sk-bad"), std::string::npos) << result.text;
  EXPECT_EQ(fake_.requests().size(), 0u);
}

TEST_F(GenerateImageTest, UnreachableServiceFailsTheSubmit) {
  // A port that was just freed serves as the base URL, so the submit's connect fails and is
  // reported with the submit prefix.
  asio::ip::tcp::acceptor probe(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  settings_.base_url = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/";
  probe.close();
  const GenerationResult result = generate("a cat");
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.text.starts_with("提交任务失败: ")) << result.text;
  EXPECT_EQ(result.text.find(api_key), std::string::npos);
}

TEST_F(GenerateImageTest, FlagSetBeforeTheCallStillSubmitsThenStops) {
  // set is itself a coroutine, so it is run on io_ to completion before generate starts.
  run_coroutine(io_, flag_->set());
  const GenerationResult result = generate("[polls=1]");
  EXPECT_EQ(result.text, "任务已取消");
  EXPECT_FALSE(result.ok);
  // The submit is still sent, but no poll follows, so the flag is seen before the first poll.
  EXPECT_EQ(fake_.requests_to("/v1/images/generations").size(), 1u);
  EXPECT_EQ(fake_.requests_to("/v1/tasks/").size(), 0u);
}

struct CancelCase {
  std::string markers;
  bool ok;
  std::string text;  // expected failure text
  std::size_t polls;
};

// The flag is set while the first pause runs: that cycle's poll still happens, and only its answer
// or the next cycle's check decides.
TEST_F(GenerateImageTest, FlagSetDuringThePauseIsSeenAtTheNextCycle) {
  // A 1.5 s pause leaves room for the canceller, which waits 400 ms after the submit, to set the
  // flag inside the first pause.
  settings_.timings.poll_pause = 1500ms;
  // [never] never finishes, so the next cycle's check sees the flag and cancels. [polls=1] and
  // [fail] are settled by that one poll, whose answer wins over the flag.
  const CancelCase cases[] = {
      {"[never]", false, "任务已取消", 1},
      {"[polls=1]", true, "", 1},
      {"[fail]", false, "图片生成失败", 1},
  };
  for (const auto& c : cases) {
    fake_.reset();
    // Each case needs a fresh flag, because the previous case left the old one set.
    flag_ = std::make_shared<CancelFlag>();
    // Set the flag a little after the submit reached the fake, well inside the first pause.
    std::thread canceller([this, flag = flag_] {
      while (fake_.requests_to("/v1/images/generations").empty()) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(400ms);
      // set is spawned onto io_ from this thread, so it runs on the test thread between the steps
      // of generate, not at the same time as them.
      asio::co_spawn(io_, flag->set(), asio::detached);
    });
    const GenerationResult result = generate(c.markers);
    canceller.join();
    EXPECT_EQ(result.ok, c.ok) << c.markers << ": " << result.text;
    if (!c.ok) {
      EXPECT_EQ(result.text, c.text) << c.markers;
    }
    EXPECT_EQ(fake_.requests_to("/v1/tasks/").size(), c.polls) << c.markers;
    // The flag stays set after generate returns. Only the result and the poll count show whether
    // it was acted on.
    EXPECT_TRUE(run_coroutine(io_, flag_->is_set())) << c.markers;
  }
}

TEST(ModelScopeBaseUrl, ComesFromTheEnvironmentWithAFinalSlash) {
  const char* saved = std::getenv("MODELSCOPE_BASE_URL");
  const std::string saved_value = saved ? saved : "";
  unsetenv("MODELSCOPE_BASE_URL");
  // An unset or empty variable gives the built-in service address. Any other value gets a trailing
  // slash added when it lacks one.
  EXPECT_EQ(modelscope_base_url_from_env(), "https://api-inference.modelscope.cn/");
  setenv("MODELSCOPE_BASE_URL", "", 1);
  EXPECT_EQ(modelscope_base_url_from_env(), "https://api-inference.modelscope.cn/");
  setenv("MODELSCOPE_BASE_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(modelscope_base_url_from_env(), "http://127.0.0.1:9/");
  setenv("MODELSCOPE_BASE_URL", "http://127.0.0.1:9/api", 1);
  EXPECT_EQ(modelscope_base_url_from_env(), "http://127.0.0.1:9/api/");
  // Restores the variable so that later tests in the process see the original environment.
  if (saved)
    setenv("MODELSCOPE_BASE_URL", saved_value.c_str(), 1);
  else
    unsetenv("MODELSCOPE_BASE_URL");
}

}  // namespace
}  // namespace lumaforge
