#pragma once
// Remote MCP servers over HTTP, on the process's one HTTP client.
//
// Streamable HTTP: every message is a POST to the server's URL with
// `Accept: application/json, text/event-stream`; the answer is one JSON
// message, an event stream of messages (read until the answer to the
// request arrives), or 202 with no body. The `Mcp-Session-Id` the server
// gives with its first answer is sent with every later request, with the
// agreed protocol version; closing ends the session with a DELETE.
//
// HTTP+SSE (the older transport): a GET opens the event stream; its
// `endpoint` event names where to POST messages (resolved against the
// stream's URL); every server message arrives on the stream as a `message`
// event. The stream ending ends the connection.
//
// The entry's headers go with every request and are never logged.
#include <string>

#include "mcp/transport.hpp"

namespace zarno::mcp {

// `ref` resolved against `base`: an absolute URL as it is, "/path" on the
// base's scheme and host, anything else beside the base's last path segment.
std::string resolve_url(const std::string& base, const std::string& ref);

std::unique_ptr<Transport> make_http_transport(boost::asio::any_io_executor executor, net::HttpClient& http,
                                               std::string server, HttpEntry entry, Logger logger);

}  // namespace zarno::mcp
