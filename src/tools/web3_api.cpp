/*
 * Sends single requests through the shared HTTP client and reduces their answers to the bare data
 * member or an Error. The two request methods return the raw response, so a caller passes it to
 * answered_data with its own failure texts before using the body. The text helpers serve both
 * directions: queries and numbers going out, numeric fields coming in.
 */
#include "tools/web3_api.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>

#include "common/error.hpp"
#include "net/status_text.hpp"

namespace zarno::tools {

Web3Api::Web3Api(std::shared_ptr<net::HttpClient> http, std::string base_url)
    : http_(std::move(http)), base_url_(std::move(base_url)) {}

boost::asio::awaitable<net::HttpResponse> Web3Api::post(std::string path, Json body, Web3Headers extra,
                                                        std::string user_agent) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + path;
  req.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : extra) req.headers.push_back(std::move(h));
  req.headers.emplace_back("Accept-Encoding", "identity");
  req.headers.emplace_back("User-Agent", std::move(user_agent));
  req.body = body.dump();
  req.timeout = std::chrono::milliseconds(0);
  // A status outside 2xx comes back as a response, because answered_data words that failure with
  // the caller's text.
  req.fail_on_status = false;
  co_return co_await http_->request(std::move(req));
}

boost::asio::awaitable<net::HttpResponse> Web3Api::get(std::string path, Web3Query query, Web3Headers extra,
                                                       std::string user_agent) {
  net::HttpRequest req;
  req.method = "GET";
  // The path is appended as it stands, so it must bring its own leading slash; only the query is
  // encoded here.
  req.url = base_url_ + path + (query.empty() ? "" : "?" + form_encode(query));
  for (auto& h : extra) req.headers.push_back(std::move(h));
  req.headers.emplace_back("Accept-Encoding", "identity");
  req.headers.emplace_back("User-Agent", std::move(user_agent));
  req.timeout = std::chrono::milliseconds(0);
  req.fail_on_status = false;
  co_return co_await http_->request(std::move(req));
}

// The order of checks matters: status first, then JSON syntax, then the envelope. A failed status
// is reported without parsing its body, and the unsuccessful callback sees only parsed answers.
Json answered_data(const net::HttpResponse& response, const Web3Failures& failures) {
  if (response.status < 200 || response.status > 299) throw Error(failures.http(response.status));
  Json answer;
  try {
    answer = Json::parse(response.body);
  } catch (const std::exception& e) {
    throw Error("The Web3 wallet API answered something that is not JSON", e);
  }
  // Only the JSON boolean true counts, not 1 or the text "true". The object test comes first
  // because value() throws on other types.
  const bool success = answer.is_object() && answer.value("success", Json(false)) == Json(true);
  // An empty list, zero or false still counts as data.
  const bool has_data = answer.is_object() && answer.contains("data") && !answer["data"].is_null();
  if (!success || !has_data) throw Error(failures.unsuccessful(answer));
  return answer["data"];
}

Web3Failures standard_web3_failures() {
  return Web3Failures{[](long status) { return net::status_failure_text(status); },
                      [](const Json& answer) -> std::string {
                        // A message that is missing, empty or not text falls back to the fixed
                        // words, so the failure is not reported with an empty text.
                        if (answer.is_object()) {
                          auto it = answer.find("message");
                          if (it != answer.end() && it->is_string() && !it->get<std::string>().empty())
                            return it->get<std::string>();
                        }
                        return "Unknown API error";
                      }};
}

std::string form_encode(const Web3Query& query) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](const std::string& text) {
    std::string out;
    // Unsigned bytes keep isalnum within its valid range and the shift within 0 to 15. For example
    // "a b/c" becomes "a+b%2Fc", since the slash is 0x2F.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    out += encode(k) + "=" + encode(v);
  }
  return out;
}

std::string decimal_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Also catches negative zero, which would otherwise come out as "-0".
  if (value == 0) return "0";
  // The shortest digits that read back as the value, then JavaScript's
  // layout: plain notation for exponents from -6 to 20, else "<d>.<ddd>e+<n>".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) throw Error("Number cannot be written as text");
  std::string sci(buf, end);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  const int n = static_cast<int>(digits.size());
  std::string out;
  // 1.5e21 has digits "15" and exponent 21, giving "1.5e+21".
  if (exponent >= 21 || exponent < -6) {
    out = digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + (exponent >= 0 ? "+" : "-") +
          std::to_string(std::abs(exponent));
  } else if (exponent >= n - 1) {
    // 50000 is "5e+04": one digit and exponent 4, so four zeros follow.
    out = digits + std::string(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    // 12.5 is "1.25e+01": digits "125" split after exponent + 1 = 2 digits.
    out = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." + digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    // 0.05 is "5e-02": one zero goes between the point and the digits.
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return sign + out;
}

std::optional<double> numeric(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string s = value.get<std::string>();
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "12abc" gives none, and so do "inf", "nan" and an overflow
  // such as "1e999".
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string random_uuid_v4() {
  // Each thread has its own engine, seeded once, so concurrent callers need no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<int> nibble(0, 15);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    // Counts hex digits, not characters, which yields groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    int v = nibble(engine);
    if (i == 12) v = 4;
    // The variant digit keeps two random bits, so it is 8, 9, a or b.
    if (i == 16) v = 8 | (v & 3);
    out.push_back(hex[v]);
  }
  return out;
}

}  // namespace zarno::tools
