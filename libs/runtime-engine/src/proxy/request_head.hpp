#pragma once

// The browser's first request head, as the gateway forwards it. Only a CONNECT or an absolute-form
// request is served. A forwarded non-CONNECT head loses its Connection and Proxy-Connection lines
// and gains "Connection: close": the far end then closes after its reply, so a later request on the
// same browser connection can never reach the first request's origin, or the upstream proxy
// without credentials, as raw relayed bytes.
// That holds only if the far end splits the head as the gateway does: a head whose lines do not all
// end in CR LF (a bare CR or LF) or that folds a line is refused, so a reader that also ends lines
// at a bare LF finds the same lines and the same end. Likewise the request line must be exactly a
// token method, a target of visible ASCII and HTTP/1.0 or HTTP/1.1, separated by single spaces, and
// a CONNECT target a host and a port (parse_connect_target), on either path; every header line is a
// token name, a colon and a value without NUL (any other byte, obs-text included, passes as it
// came), and a body is framed by Transfer-Encoding or by Content-Length, never by both, in a form
// every reader reads alike: Content-Length one decimal number (a list of that number repeated
// included), Transfer-Encoding only in HTTP/1.1 and ending in chunked, named once.

#include "proxy/upstream.hpp"

#include <vk/core/result.hpp>

#include <string>

namespace vk::engine::proxy {

// For an HTTP or HTTPS upstream: the bytes to send to the proxy (credentials not yet added). A
// CONNECT goes as it came; an absolute-form request keeps its request line.
[[nodiscard]] core::Result<std::string> prepare_http_forward(std::string buffer);

// For a SOCKS5 upstream, which the gateway serves itself. An absolute-form target is an http URL
// whose host and port pass the CONNECT target's rules. The rebuilt request line keeps the browser's
// method and version; the browser's Proxy-Authorization lines are for the gateway and never reach
// the origin, and its Host lines give way to one naming the target.
struct ForwardRequest {
    bool is_connect = false;
    HostPort target;
    // What goes into the tunnel once it is open: for CONNECT the bytes read behind the head, else
    // the request with its line in origin form, followed by those bytes.
    std::string forward;
};
[[nodiscard]] core::Result<ForwardRequest> parse_forward_request(std::string buffer);

} // namespace vk::engine::proxy
