/*
 * Hands the command line to run_service and returns its result as the exit status.
 */
#include "shell/startup.hpp"

int main(int argc, char** argv) { return lumaforge::run_service(argc, argv); }
