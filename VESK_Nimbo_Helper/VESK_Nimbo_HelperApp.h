#pragma once

namespace vesk::host {

// The program's entry: builds the host, runs the main thread's event loop
// until SIGINT or SIGTERM, and returns the exit status.
int runHostApplication(int argc, char **argv);

} // namespace vesk::host
