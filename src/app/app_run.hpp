#pragma once

namespace zeva::app {

// Starts the program and runs until it ends; returns the process exit code.
int app_run(int argc, char** argv);

}  // namespace zeva::app
