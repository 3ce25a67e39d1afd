#pragma once
// The reason phrase of an HTTP status, from a fixed table (HTTP/2 answers
// carry no reason phrase, so the one a server sends is never used). An
// unlisted status has an empty text.
#include <string>

namespace zarno::net {

std::string status_text(long status);

// "HTTP <status>: <status text>", the failure text of an unwanted status.
std::string status_failure_text(long status);

}  // namespace zarno::net
