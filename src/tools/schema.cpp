/*
 * Describes tool parameters as a tree of schemas, renders that tree as JSON Schema and checks
 * argument values against it. The builders create nodes, and the constraint methods return changed
 * copies, so a finished schema is never altered by them. Both rendering and checking walk the tree
 * recursively from the same fields. A check gathers problems in one shared list while it builds a
 * cleaned copy, and validate throws if the list is not empty, so callers get either a complete
 * value or every recorded problem.
 */
#include "tools/schema.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace zarno::tools {

namespace {

// Enumerations report string, because JSON Schema expresses them as a string type with a list of
// values. The same names appear in the error messages.
const char* type_name(Schema::Kind kind) {
  switch (kind) {
    case Schema::Kind::string:
    case Schema::Kind::enumeration:
      return "string";
    case Schema::Kind::number:
      return "number";
    case Schema::Kind::integer:
      return "integer";
    case Schema::Kind::boolean:
      return "boolean";
    case Schema::Kind::array:
      return "array";
    case Schema::Kind::object:
      return "object";
  }
  return "string";
}

std::string json_type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Whole numbers below 1e15 print without a fraction or exponent, so a bound of 500.0 reads 500 in
// a message; others use up to 15 significant digits, so 0.1 stays 0.1.
std::string format_number(double v) {
  char buf[64];
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.15g", v);
  }
  return buf;
}

// A JSON number as a double (integers included).
double number_of(const Json& v) { return v.get<double>(); }

std::string quoted_list(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += "'" + values[i] + "'";
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// An empty parent means the top level, so the path is just symbol; below that, names are chained,
// as in orders[0].price.
std::string member_path(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "." + name;
}

}  // namespace

// Sets neither items_ nor fields_. Arrays and objects must come from make_array and make_object,
// because rendering and checking dereference those pointers without a test.
Schema Schema::make(Kind kind, std::string description) {
  Schema s;
  s.kind_ = kind;
  s.description_ = std::move(description);
  return s;
}

Schema Schema::make_enum(std::vector<std::string> values, std::string description) {
  Schema s = make(Kind::enumeration, std::move(description));
  s.values_ = std::move(values);
  return s;
}

// A schema cannot hold another by value inside itself, hence the pointer. It points to const data,
// so copies made by the constraint methods can share one item schema.
Schema Schema::make_array(Schema items, std::string description) {
  Schema s = make(Kind::array, std::move(description));
  s.items_ = std::make_shared<const Schema>(std::move(items));
  return s;
}

Schema Schema::make_object(std::vector<Field> fields, std::string description) {
  Schema s = make(Kind::object, std::move(description));
  s.fields_ = std::make_shared<const std::vector<Field>>(std::move(fields));
  return s;
}

Schema Schema::minimum(double v) const {
  Schema s = *this;
  s.minimum_ = v;
  return s;
}
Schema Schema::maximum(double v) const {
  Schema s = *this;
  s.maximum_ = v;
  return s;
}
// Kept apart from the inclusive minimum: both may be set, and a number then has to pass both.
Schema Schema::greater_than(double v) const {
  Schema s = *this;
  s.exclusive_minimum_ = v;
  return s;
}
Schema Schema::url() const {
  Schema s = *this;
  s.url_ = true;
  return s;
}
Schema Schema::min_items(std::size_t n) const {
  Schema s = *this;
  s.min_items_ = n;
  return s;
}
Schema Schema::max_items(std::size_t n) const {
  Schema s = *this;
  s.max_items_ = n;
  return s;
}
Schema Schema::describe(std::string text) const {
  Schema s = *this;
  s.description_ = std::move(text);
  return s;
}

Json Schema::to_json_schema() const {
  Json out = Json::object();
  out["type"] = type_name(kind_);
  if (kind_ == Kind::enumeration) out["enum"] = values_;
  if (url_) out["format"] = "uri";
  // Whole bounds are written as integers, so 1.0 renders as 1 while 0.5 stays a fraction. The size
  // test keeps the cast within the range of int64.
  auto put_bound = [&](const char* key, const std::optional<double>& v) {
    if (!v) return;
    if (std::floor(*v) == *v && std::fabs(*v) < 9e15) {
      out[key] = static_cast<std::int64_t>(*v);
    } else {
      out[key] = *v;
    }
  };
  put_bound("minimum", minimum_);
  put_bound("maximum", maximum_);
  put_bound("exclusiveMinimum", exclusive_minimum_);
  if (kind_ == Kind::array) {
    out["items"] = items_->to_json_schema();
    if (min_items_) out["minItems"] = *min_items_;
    if (max_items_) out["maxItems"] = *max_items_;
  }
  // The required list is written even when empty. Extra members are forbidden in this rendering,
  // yet check drops them without reporting a problem.
  if (kind_ == Kind::object) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& f : *fields_) {
      properties[f.name] = f.schema.to_json_schema();
      if (!f.optional) required.push_back(f.name);
    }
    out["properties"] = std::move(properties);
    out["required"] = std::move(required);
    out["additionalProperties"] = false;
  }
  if (!description_.empty()) out["description"] = description_;
  return out;
}

// Adds to problems instead of throwing, so one pass can report several faults. The content of out
// counts only if no problem was added.
void Schema::check(const Json& value, const std::string& path, Json& out, std::vector<std::string>& problems) const {
  const std::string where = path.empty() ? std::string("arguments") : path;
  auto type_problem = [&] {
    problems.push_back(where + ": expected " + type_name(kind_) + ", received " + json_type_name(value));
  };
  switch (kind_) {
    case Kind::string: {
      if (!value.is_string()) return type_problem();
      if (url_ && !is_absolute_url(value.get<std::string>())) {
        problems.push_back(where + ": invalid URL");
        return;
      }
      out = value;
      return;
    }
    case Kind::enumeration: {
      if (!value.is_string()) return type_problem();
      const auto text = value.get<std::string>();
      for (const auto& v : values_) {
        if (v == text) {
          out = value;
          return;
        }
      }
      problems.push_back(where + ": expected one of " + quoted_list(values_) + ", received '" + text + "'");
      return;
    }
    case Kind::boolean:
      if (!value.is_boolean()) return type_problem();
      out = value;
      return;
    case Kind::number:
    case Kind::integer: {
      if (!value.is_number()) return type_problem();
      const double v = number_of(value);
      // Remembers the count on entry, so problems from earlier fields do not count against this
      // number. For an integer from 1 to 500, 0.5 is reported twice: not whole, and below the
      // minimum.
      const std::size_t before = problems.size();
      if (kind_ == Kind::integer && std::floor(v) != v) {
        problems.push_back(where + ": expected integer, received " + format_number(v));
      }
      // The comparisons are negated so that NaN, which compares false with everything, fails a
      // bound instead of passing it.
      if (minimum_ && !(v >= *minimum_)) problems.push_back(where + ": must be at least " + format_number(*minimum_));
      if (maximum_ && !(v <= *maximum_)) problems.push_back(where + ": must be at most " + format_number(*maximum_));
      if (exclusive_minimum_ && !(v > *exclusive_minimum_)) {
        problems.push_back(where + ": must be greater than " + format_number(*exclusive_minimum_));
      }
      if (problems.size() != before) return;
      // Turns 5.0 into the integer 5. Values that are already JSON integers are copied as they
      // came, which spares large ones a rounding trip through double.
      if (kind_ == Kind::integer && !value.is_number_integer() && std::fabs(v) < 9e15) {
        out = static_cast<std::int64_t>(v);
      } else {
        out = value;
      }
      return;
    }
    case Kind::array: {
      if (!value.is_array()) return type_problem();
      if (min_items_ && value.size() < *min_items_) {
        problems.push_back(where + ": must have at least " + std::to_string(*min_items_) + " items");
      }
      if (max_items_ && value.size() > *max_items_) {
        problems.push_back(where + ": must have at most " + std::to_string(*max_items_) + " items");
      }
      // A wrong length does not stop the item checks, so item problems are reported along with it.
      out = Json::array();
      for (std::size_t i = 0; i < value.size(); ++i) {
        Json item;
        items_->check(value[i], where + "[" + std::to_string(i) + "]", item, problems);
        out.push_back(std::move(item));
      }
      return;
    }
    case Kind::object: {
      if (!value.is_object()) return type_problem();
      out = Json::object();
      for (const auto& f : *fields_) {
        auto it = value.find(f.name);
        // Null counts as missing only for optional fields. A required string given as null goes on
        // to its own check and is reported as expected string, received null.
        const bool absent = it == value.end() || (f.optional && it->is_null());
        if (absent) {
          if (!f.optional) problems.push_back(member_path(path, f.name) + ": required");
          continue;
        }
        Json member;
        f.schema.check(*it, member_path(path, f.name), member, problems);
        out[f.name] = std::move(member);
      }
      return;
    }
  }
}

Json Schema::validate(const Json& value) const {
  std::vector<std::string> problems;
  Json out;
  check(value, "", out, problems);
  if (!problems.empty()) {
    std::string message = joined(problems, "; ");
    throw ArgumentError(std::move(message), std::move(problems));
  }
  return out;
}

bool is_absolute_url(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  std::size_t i = 1;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) || c == '+' || c == '-' || c == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (i >= text.size() || text[i] != ':') return false;
  for (unsigned char c : text) {
    if (std::isspace(c) || c < 0x20 || c == 0x7f) return false;
  }
  std::string scheme;
  // Lowered so that HTTPS is held to the same host rules as https.
  for (std::size_t k = 0; k < i; ++k) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
  const std::string rest = text.substr(i + 1);
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    if (rest.rfind("//", 0) != 0) return false;
    std::string authority = rest.substr(2);
    const auto end = authority.find_first_of("/?#");
    if (end != std::string::npos) authority.resize(end);
    // The last @ ends the user part, so an earlier @ inside that part does not cut the host short.
    const auto at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority;
    // A bracketed host, as used for IPv6, contains colons itself, so it is taken out before the
    // port search below could split it. Empty brackets are refused.
    if (!host.empty() && host[0] == '[') {
      const auto close = host.find(']');
      if (close == std::string::npos || close == 1) return false;
      const std::string after = host.substr(close + 1);
      if (!after.empty() && after[0] != ':') return false;
      host = host.substr(1, close - 1);
    } else {
      // For host:8080 the digits are checked and host remains. An empty port passes, as the loop
      // has nothing to refuse.
      const auto colon = host.find(':');
      if (colon != std::string::npos) {
        const std::string port = host.substr(colon + 1);
        for (unsigned char c : port) {
          if (!std::isdigit(c)) return false;
        }
        host.resize(colon);
      }
    }
    return !host.empty();
  }
  // Other schemes need only some text after the colon: mailto:x passes and mailto: alone does not.
  return !rest.empty();
}

}  // namespace zarno::tools
