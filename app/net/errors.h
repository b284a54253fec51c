// Error kinds of the HTTP client.
//
// Transport failures carry libcurl's description behind the method and address
// ("GET https://x/y: Could not resolve host: x"); the kinds let callers tell the cases apart
// without reading the text. Cancellation by the caller is base::kCancelled, the caller's own
// deadline base::kDeadlineExceeded.
#pragma once

#include "base/error.h"

namespace net {

// The address is not one the client will talk to: not https for a remote host, a scheme other
// than http/https, or an address that does not parse.
inline constexpr base::ErrorKind kRefusedUrl{"refused url"};
// The request's own time limit ran out (overall, or waiting for the response headers).
inline constexpr base::ErrorKind kTimeout{"timeout"};
// The transfer started but nothing more arrived for ClientOptions::stall_timeout.
inline constexpr base::ErrorKind kStalled{"stalled"};
// The connection failed, broke off, or the peer sent something that is not HTTP.
inline constexpr base::ErrorKind kTransport{"transport"};
// The host could not be reached at all: its name did not resolve, or no connection to it could be
// made. Offline computers fail this way, so callers can say so in words.
inline constexpr base::ErrorKind kUnreachable{"unreachable"};

}  // namespace net
