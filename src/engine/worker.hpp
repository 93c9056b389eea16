// The generation worker: the dispatcher takes task ids from the job queue and starts one job per id;
// jobs share two permits, so at most two generations run at once; each running job has a progress
// ticker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "async/semaphore.hpp"
#include "engine/modelscope_client.hpp"
#include "state/app_state.hpp"

namespace lumaforge {

inline constexpr std::size_t generation_permit_count = 2;

// Runs for the life of the process: every id received starts run_generation at once, on a strand
// of its own.
boost::asio::awaitable<void> dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<JobQueue> queue,
                                        std::shared_ptr<const EngineSettings> settings);

// Carries one task from queued to its final status (or leaves it alone when it was cancelled or
// deleted while waiting for a permit).
boost::asio::awaitable<void> run_generation(std::string id, std::shared_ptr<AsyncSemaphore> permits,
                                            std::shared_ptr<AppState> state,
                                            std::shared_ptr<const EngineSettings> settings);

}  // namespace lumaforge
