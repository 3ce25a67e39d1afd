/*
 * Parses the text of an environment file into name and value pairs and puts them into the process
 * environment. Parsing goes line by line and skips a line it cannot use instead of failing, so one
 * bad line does not cost the others. Pairs come back in file order with duplicates kept; the
 * loader then asks the environment about each name before setting it.
 */
#include "common/dotenv.hpp"

#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "platform/process_info.hpp"

namespace zarno {

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// A quoted value ends at the next quote of the same kind, and what follows is dropped. Without a
// closing quote the value is handled as unquoted and keeps its opening quote.
std::string unquote(std::string_view raw) {
  std::string_view v = trim_view(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'' || v.front() == '`')) {
    char q = v.front();
    auto close = v.find(q, 1);
    if (close != std::string_view::npos) {
      std::string inner(v.substr(1, close - 1));
      if (q == '"') {
        std::string out;
        for (std::size_t i = 0; i < inner.size(); ++i) {
          if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == 'n' || inner[i + 1] == 'r')) {
            out.push_back(inner[i + 1] == 'n' ? '\n' : '\r');
            ++i;
          } else {
            out.push_back(inner[i]);
          }
        }
        return out;
      }
      return inner;
    }
  }
  // Unquoted: a '#' preceded by white space (or at the start) begins a comment.
  std::size_t cut = std::string_view::npos;
  // A '#' inside a word stays: a#b #c gives a#b.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '#' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) {
      cut = i;
      break;
    }
  }
  return std::string(trim_view(v.substr(0, cut)));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop after the last line, which needs no newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    line = trim_view(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim_view(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_view(line.substr(0, eq));
    if (name.empty()) continue;
    bool valid = true;
    for (char c : name) valid = valid && is_name_char(c);
    if (!valid) continue;
    out.emplace_back(std::string(name), unquote(line.substr(eq + 1)));
  }
  return out;
}

int load_dotenv_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened counts as no variables, not as an error.
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  int count = 0;
  for (const auto& [name, value] : parse_dotenv(ss.str())) {
    if (platform::get_env(name.c_str())) continue;
    platform::set_env(name.c_str(), value, false);
    ++count;
  }
  return count;
}

}  // namespace zarno
