/*
 * Extracts model identifiers from a provider's list and puts them in display order. Both list
 * functions read the body through ids_of and sort with locale_compare, which turns strings into
 * weight keys and compares those. The OpenAI list is filtered first; the OpenRouter list keeps
 * every identifier and is ordered by vendor rank before name.
 */
#include "llm/model_order.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/error.hpp"

namespace zarno::llm {

namespace {

// Primary weights of the ASCII range: 0 means "ignorable" (control
// characters); white space, then punctuation and symbols, then digits, then
// letters (both cases share a weight).
constexpr std::array<std::uint16_t, 128> make_ascii_weights() {
  std::array<std::uint16_t, 128> w{};
  // Starts at 1 because 0 marks ignorable characters. White space gets 1 to 6, punctuation 7 to
  // 38, digits 39 to 48 and letters 49 to 74.
  std::uint16_t next = 1;
  for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) w[static_cast<unsigned char>(c)] = next++;
  constexpr std::string_view punctuation = "_-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$";
  for (char c : punctuation) w[static_cast<unsigned char>(c)] = next++;
  for (char c = '0'; c <= '9'; ++c) w[static_cast<unsigned char>(c)] = next++;
  for (char c = 'a'; c <= 'z'; ++c) {
    w[static_cast<unsigned char>(c)] = next;
    w[static_cast<unsigned char>(c - 'a' + 'A')] = next;
    ++next;
  }
  return w;
}
constexpr auto kAsciiWeights = make_ascii_weights();
// Added to code points outside ASCII. It only has to exceed the highest table weight, 74, for them
// to sort after the letters.
constexpr std::uint32_t kBeyondAscii = 1000;

// Decodes one UTF-8 code point (invalid bytes count as themselves).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte tells how many continuation bytes follow. A sequence cut off by the end of the
  // string is taken as a single byte.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return c;
  }
  // The mask keeps the payload bits of the lead byte. For C3 A9, extra is 1 and the mask 0x1F,
  // giving 3; then (3 << 6) | 0x29 = 233.
  std::uint32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Advances by one byte only, so the byte that broke the sequence is read afresh on the next
      // call.
      ++i;
      return c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

struct Key {
  std::vector<std::uint32_t> primary;
  std::vector<std::uint8_t> tertiary;  // 1 for upper-case letters
};

Key sort_key(std::string_view s) {
  Key k;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = next_code_point(s, i);
    if (cp < 128) {
      std::uint16_t w = kAsciiWeights[cp];
      // Ignorable characters enter neither list, which keeps the two lists equal in length.
      if (w == 0) continue;
      k.primary.push_back(w);
      k.tertiary.push_back(cp >= 'A' && cp <= 'Z' ? 1 : 0);
    } else {
      k.primary.push_back(kBeyondAscii + cp);
      k.tertiary.push_back(0);
    }
  }
  return k;
}

template <typename T>
int compare_sequences(const std::vector<T>& a, const std::vector<T>& b) {
  // Stops at the end of the shorter list, so a prefix sorts first: "gpt-4" comes before "gpt-4o".
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end()) return 0;
  if (ia == a.end()) return -1;
  if (ib == b.end()) return 1;
  return *ia < *ib ? -1 : 1;
}

std::vector<std::string> ids_of(const Json& body) {
  // The checks must precede the indexing, because reading a missing key of a const JSON object is
  // undefined. An empty array is accepted and gives an empty list.
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array())
    throw Error("The model list has no data array");
  std::vector<std::string> ids;
  for (const auto& m : body["data"]) {
    // Entries without a string id are skipped, not treated as errors.
    if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"].get<std::string>());
  }
  return ids;
}

}  // namespace

int locale_compare(std::string_view a, std::string_view b) {
  Key ka = sort_key(a), kb = sort_key(b);
  // Case matters only when all primary weights agree: "GPT-4" and "gpt-4" tie here, then the case
  // weights put "gpt-4" first. Digits compare one by one, so "gpt-10" precedes "gpt-4".
  if (int c = compare_sequences(ka.primary, kb.primary)) return c;
  if (int c = compare_sequences(ka.tertiary, kb.tertiary)) return c;
  // Separates strings whose keys are equal, such as those differing only in control characters.
  // The result is 0 only for identical bytes.
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::vector<std::string> openai_chat_models(const Json& body) {
  std::vector<std::string> out;
  for (auto& id : ids_of(body)) {
    // Searching backwards from position 0 makes this a prefix test; the words below may occur
    // anywhere and must match in case.
    if (id.rfind("ft:", 0) == 0) continue;
    bool dropped = false;
    for (const char* word : {"embed", "dall-e", "tts", "whisper"}) dropped = dropped || id.find(word) != std::string::npos;
    if (!dropped) out.push_back(std::move(id));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& x, const std::string& y) { return locale_compare(x, y) < 0; });
  return out;
}

int openrouter_rank(std::string_view id) {
  static constexpr std::string_view kPreferred[] = {"anthropic/", "openai/",    "google/", "meta-llama/",
                                                    "mistralai/", "deepseek/", "qwen/",   "x-ai/"};
  for (std::size_t i = 0; i < std::size(kPreferred); ++i) {
    // substr shortens itself to the available text, so short identifiers simply fail to match.
    // "google/x" gives 2.
    if (id.substr(0, kPreferred[i].size()) == kPreferred[i]) return static_cast<int>(i);
  }
  return 999;
}

std::vector<std::string> openrouter_models(const Json& body) {
  std::vector<std::string> out = ids_of(body);
  std::stable_sort(out.begin(), out.end(), [](const std::string& x, const std::string& y) {
    int rx = openrouter_rank(x), ry = openrouter_rank(y);
    // Rank outweighs the name: "openai/z" (1) comes before "google/a" (2).
    if (rx != ry) return rx < ry;
    return locale_compare(x, y) < 0;
  });
  return out;
}

}  // namespace zarno::llm
