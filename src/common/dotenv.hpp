#pragma once
// ".env" files: NAME=value lines that fill the environment.
//
// Rules: blank lines and lines starting with '#' are skipped; an optional
// "export " prefix is allowed; values may be single-, double- or back-quoted
// (double quotes expand \n and \r); an unquoted value ends at " #" and is
// trimmed. A variable that is already set keeps its value.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarno {

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Loads `path` when it exists; returns the number of variables set.
int load_dotenv_file(const std::string& path);

}  // namespace zarno
