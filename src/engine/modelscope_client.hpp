// The ModelScope API-Inference client: one image generation as submit, poll, download.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/https_client.hpp"
#include "state/cancel_flag.hpp"

namespace lumaforge {

// Time-outs and pauses of one generation; tests scale them down.
struct EngineTimings {
  std::chrono::milliseconds submit_timeout{30000};
  std::chrono::milliseconds poll_timeout{15000};
  std::chrono::milliseconds download_timeout{30000};
  std::chrono::milliseconds poll_pause{3000};
  std::chrono::milliseconds tick_period{2000};  // the worker's progress ticker
  std::uint32_t max_polls = 40;
};

struct EngineSettings {
  std::string base_url;  // ends with "/"; the request paths are appended to it
  EngineTimings timings;
};

// Returns MODELSCOPE_BASE_URL (with a final "/" added when missing) or, when it is unset or
// empty, "https://api-inference.modelscope.cn/".
std::string modelscope_base_url_from_env();

struct GenerationResult {
  bool ok = false;
  std::string text;  // ok: the image as a "data:image/jpeg;base64," URL; otherwise the failure message
};

// Submits one generation, polls the remote task until it ends (reading `flag` at the start of each
// polling cycle, holding its lock only for the read) and downloads the first image. Returns the
// image as a data URL, or the Chinese failure message; never throws for remote failures. `client`
// and `settings` must outlive the call.
boost::asio::awaitable<GenerationResult> generate_image(HttpsClient& client, std::shared_ptr<CancelFlag> flag,
                                                        std::string api_key, std::string prompt, std::string size,
                                                        std::int64_t seed, const EngineSettings& settings);

}  // namespace lumaforge
