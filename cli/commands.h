#pragma once
// The commands that talk to controllers: read, write, poll and scan, each on an open client.

#include "cli/arguments.h"

namespace varnok {
class Client;
}

namespace varnok::cli {

// Runs the command on the open client in the event loop, prints the statistics when asked, and returns the
// exit code.
int runCommand(const Invocation& options, Client& client);

} // namespace varnok::cli
