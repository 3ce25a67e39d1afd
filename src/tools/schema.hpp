#pragma once
// Parameter schemas of the agent's tools.
//
// A tool's parameters are an object schema: named fields, each with a type
// (string, number, integer, boolean, an enumeration of strings, an array or a
// nested object), optional constraints and a description the model reads.
// The same value renders to the JSON Schema form that model providers take
// for function calling, and validates the arguments a model sends before a
// tool body sees them.
//
//   using namespace zarno::tools::schema;
//   auto params = object({
//       field("symbol", string("Trading pair (e.g., 'BTC/USDT')")),
//       field("amount", number("Amount to trade").greater_than(0)),
//       optional_field("limit", integer("Max items").range(1, 50)),
//   });
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zarno::tools {

struct Field;

class Schema {
 public:
  enum class Kind { string, number, integer, boolean, enumeration, array, object };

  Kind kind() const noexcept { return kind_; }
  const std::string& description() const noexcept { return description_; }
  const std::vector<std::string>& values() const noexcept { return values_; }
  const std::vector<Field>& fields() const noexcept { return *fields_; }
  const Schema& items() const { return *items_; }

  // Constraints; each returns a changed copy so that declarations chain.
  Schema minimum(double v) const;          // value >= v
  Schema maximum(double v) const;          // value <= v
  Schema range(double lo, double hi) const { return minimum(lo).maximum(hi); }
  Schema greater_than(double v) const;     // value > v
  Schema url() const;                      // string holding an absolute URL
  Schema min_items(std::size_t n) const;
  Schema max_items(std::size_t n) const;
  Schema length(std::size_t lo, std::size_t hi) const { return min_items(lo).max_items(hi); }
  Schema describe(std::string text) const;  // replaces the description

  // The JSON Schema form: {"type":..., constraints..., "description":...}.
  // For an object: properties in declaration order, "required" listing the
  // fields that are not optional, and "additionalProperties": false.
  Json to_json_schema() const;

  // Checks `value` and returns it cleaned: object members that are not
  // declared are dropped, optional members given as null are dropped, and
  // integral numbers of integer fields become JSON integers. Every problem is
  // reported; throws ArgumentError naming each problem's path.
  Json validate(const Json& value) const;

  // Builders (see namespace schema below).
  static Schema make(Kind kind, std::string description);
  static Schema make_enum(std::vector<std::string> values, std::string description);
  static Schema make_array(Schema items, std::string description);
  static Schema make_object(std::vector<Field> fields, std::string description);

 private:
  void check(const Json& value, const std::string& path, Json& out, std::vector<std::string>& problems) const;

  Kind kind_ = Kind::string;
  std::string description_;
  std::vector<std::string> values_;
  std::optional<double> minimum_;
  std::optional<double> maximum_;
  std::optional<double> exclusive_minimum_;
  bool url_ = false;
  std::optional<std::size_t> min_items_;
  std::optional<std::size_t> max_items_;
  std::shared_ptr<const Schema> items_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

struct Field {
  std::string name;
  Schema schema;
  bool optional = false;
};

// Arguments that do not match a schema. The message lists every problem as
// "<path>: <problem>", joined by "; ".
class ArgumentError : public Error {
 public:
  ArgumentError(std::string message, std::vector<std::string> problems)
      : Error(std::move(message), "ToolArgumentError"), problems_(std::move(problems)) {}
  const std::vector<std::string>& problems() const noexcept { return problems_; }

 private:
  std::vector<std::string> problems_;
};

// True when `text` is an absolute URL: a scheme, ":" and a rest without
// white space; http, https, ws, wss and ftp also need "//" and a host.
bool is_absolute_url(const std::string& text);

namespace schema {

inline Schema string(std::string description = {}) { return Schema::make(Schema::Kind::string, std::move(description)); }
inline Schema number(std::string description = {}) { return Schema::make(Schema::Kind::number, std::move(description)); }
inline Schema integer(std::string description = {}) {
  return Schema::make(Schema::Kind::integer, std::move(description));
}
inline Schema boolean(std::string description = {}) {
  return Schema::make(Schema::Kind::boolean, std::move(description));
}
inline Schema enumeration(std::vector<std::string> values, std::string description = {}) {
  return Schema::make_enum(std::move(values), std::move(description));
}
inline Schema array(Schema items, std::string description = {}) {
  return Schema::make_array(std::move(items), std::move(description));
}
inline Schema object(std::vector<Field> fields, std::string description = {}) {
  return Schema::make_object(std::move(fields), std::move(description));
}
inline Field field(std::string name, Schema s) { return Field{std::move(name), std::move(s), false}; }
inline Field optional_field(std::string name, Schema s) { return Field{std::move(name), std::move(s), true}; }

}  // namespace schema

}  // namespace zarno::tools
