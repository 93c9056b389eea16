// The process entry: prepares the process, runs the start-up sequence and serves until the server fails.
#pragma once

namespace lumaforge {

// Returns the exit status: 0 after the help text, non-zero after a start-up or serving failure.
// Does not return while the service runs.
int run_service(int argc, char** argv);

}  // namespace lumaforge
