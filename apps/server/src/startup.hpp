#pragma once

namespace server {

// The server's main body: configuration, identity key, TLS, listeners, stores,
// shared state, background tasks, then serving. Start-up failures end the
// process with their line and exit code; otherwise it does not return.
int run_server();

}  // namespace server
