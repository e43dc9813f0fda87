// The body of a table that the service pushes to the agent (the BGP session
// table, the IX peer list): plain JSON, or gzip when the request header
// "is-gzip" has a non-empty value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http.hpp"

namespace qv {

// Checks that `b` starts with a readable gzip member header (RFC 1952), so
// that a body that is not gzip at all can be told apart from gzip whose
// content is damaged: the service treats the first as a mistaken header and
// the second as a bad push. Errors read like Go's gzip reader ("EOF",
// "unexpected EOF", "gzip: invalid header").
Error checkGzipHeader(std::string_view b);

// Opens the body of a push. Logs `incoming`, or `incomingGzip` for a gzip
// body. A gzip body whose header does not read is logged as
// "updateKnownBGPSessions: Failed gzip %v" (the service's text for every
// table) and gives nullopt: the push is then answered 200 with nothing
// written and changes nothing. Gzip content damaged before the end of the
// first JSON value is an error (a bad push); damage behind it comes too late
// to matter, as for a reader that decodes the stream as it inflates it.
Result<std::optional<std::string>> openPushBody(const net::Request& req, const char* incoming,
                                                const char* incomingGzip);

}  // namespace qv
