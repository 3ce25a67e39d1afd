/*
 * Builds the framed start text as one string and returns it without printing. The heading and the
 * method rows go through row(), which measures columns instead of bytes, so a multi-byte bullet
 * does not shift the right border.
 */
#include "server/banner.hpp"

#include <utility>
#include <vector>

namespace zarno::server {

namespace {
constexpr int kInner = 62;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts code points, so that "•" counts as one column.
int columns(const std::string& s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "•" takes three bytes, one
  // lead and two continuations, so it adds 1.
  int n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string row(const std::string& content) {
  // "  Available Methods:" has 20 columns and gets 62 - 20 = 42 spaces. Content wider than the
  // frame gets no padding and is not cut.
  int pad = kInner - columns(content);
  return "║" + content + repeat(" ", pad > 0 ? pad : 0) + "║\n";
}
}  // namespace

std::string start_banner(const std::string& host, std::uint16_t port) {
  static const std::vector<std::pair<std::string, std::string>> kMethods = {
      {"portfolio.getSpot", "Get spot balances"},
      {"portfolio.getPerps", "Get perpetual positions"},
      {"agent.chatStream", "Stream chat with history"},
      {"agent.createSession", "Create new session"},
      {"agent.listSessions", "List all sessions"},
      {"agent.status", "Get agent status"},
      {"agent.listProviders", "List LLM providers"},
      {"agent.getConfig", "Get current LLM config"},
      {"agent.switchProvider", "Switch LLM provider/model"},
      {"agent.setApiKey", "Set API key for provider"},
  };
  std::string out = "\n";
  out += "╔" + repeat("═", kInner) + "╗\n";
  out += "║" + repeat(" ", 20) + "ZARNO Core Service" + repeat(" ", 24) + "║\n";
  out += "╠" + repeat("═", kInner) + "╣\n";
  out += "║  JSON-RPC Server listening on " + host + ":" + std::to_string(port) + repeat(" ", 17) + "║\n";
  out += row("");
  out += row("  Available Methods:");
  for (const auto& [name, description] : kMethods) {
    std::string padded = name;
    // Names are ASCII, so their byte size equals their width. "agent.switchProvider" has 20
    // characters and gets two spaces.
    if (padded.size() < 22) padded += std::string(22 - padded.size(), ' ');
    out += row("    • " + padded + "- " + description);
  }
  out += "╚" + repeat("═", kInner) + "╝\n";
  out += "  \n";
  return out;
}

}  // namespace zarno::server
