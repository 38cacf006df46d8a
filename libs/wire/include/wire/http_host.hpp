#pragma once
// Whether an HTTP request names a listener on this machine's loopback
// interface, for the listeners that serve only local programs (the admin
// plane, the host's command bridge). A browser page can send requests there
// too; a name other than loopback (DNS rebinding) or a port other than the
// listener's own means the request was meant for somebody else.

#include <cstdint>
#include <string_view>

namespace wire {

// A Host header value that is "localhost" (any letter case), "127.0.0.1" or
// "[::1]", followed by nothing or by ":" and `port` in decimal digits without
// leading zeros. Anything else (user information, another port, white space,
// an empty port, brackets around a name) is refused.
bool is_loopback_host(std::string_view value, std::uint16_t port);

// An Origin header value that is the origin of the loopback listener on
// `port`: "http://" and a loopback name as above, with the port as a browser
// writes it (absent exactly when it is 80).
bool is_loopback_origin(std::string_view value, std::uint16_t port);

}  // namespace wire
