#pragma once
// A tool's arguments as a record: one member list gives both the parameter
// schema the model sees and the decoder that fills the record from the
// validated arguments, so the two cannot drift apart.
//
//   struct CancelArgs {
//     std::string order_id;
//     std::string symbol;
//     static const ArgList<CancelArgs>& members() {
//       static const ArgList<CancelArgs> list{
//           arg("order_id", &CancelArgs::order_id, schema::string("The order ID to cancel")),
//           arg("symbol", &CancelArgs::symbol, schema::string("Trading pair the order is on")),
//       };
//       return list;
//     }
//   };
//
// A member of type std::optional<T> is an optional field; any other member is
// required. Supported member types: std::string, double, int, bool and
// exchange::TriggerConfig (an object with `trigger_price` and an optional
// `limit_price`), each also inside std::optional.
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "exchange/types.hpp"
#include "tools/schema.hpp"

namespace zarno::tools {

template <class Args>
struct ArgMember {
  Field field;
  // Reads the member from the validated arguments; an absent or null member
  // leaves the record's value as it is.
  std::function<void(Args&, const Json&)> read;
};

template <class Args>
using ArgList = std::vector<ArgMember<Args>>;

namespace typed_args_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using value_type = T;
};

inline void read_value(const Json& j, std::string& out) { out = j.get<std::string>(); }
inline void read_value(const Json& j, double& out) { out = j.get<double>(); }
inline void read_value(const Json& j, int& out) { out = j.get<int>(); }
inline void read_value(const Json& j, bool& out) { out = j.get<bool>(); }
inline void read_value(const Json& j, exchange::TriggerConfig& out) {
  out.trigger_price = j.at("trigger_price").get<double>();
  auto it = j.find("limit_price");
  if (it != j.end() && !it->is_null()) out.limit_price = it->get<double>();
}

}  // namespace typed_args_detail

// The member `name` of the arguments, stored in `member` and described to the
// model by `schema`. Optional when the member is a std::optional.
template <class Args, class T>
ArgMember<Args> arg(const char* name, T Args::*member, Schema schema) {
  ArgMember<Args> m;
  m.field = Field{name, std::move(schema), typed_args_detail::is_optional<T>::value};
  m.read = [name = std::string(name), member](Args& args, const Json& json) {
    auto it = json.find(name);
    if (it == json.end() || it->is_null()) return;
    if constexpr (typed_args_detail::is_optional<T>::value) {
      typename typed_args_detail::is_optional<T>::value_type value{};
      typed_args_detail::read_value(*it, value);
      args.*member = std::move(value);
    } else {
      typed_args_detail::read_value(*it, args.*member);
    }
  };
  return m;
}

// The object schema of a record's members, in their order.
template <class Args>
Schema args_schema() {
  std::vector<Field> fields;
  for (const auto& m : Args::members()) fields.push_back(m.field);
  return schema::object(std::move(fields));
}

// The record from arguments already validated against args_schema<Args>().
template <class Args>
Args decode_args(const Json& validated) {
  Args args{};
  if (!validated.is_object()) return args;
  for (const auto& m : Args::members()) m.read(args, validated);
  return args;
}

}  // namespace zarno::tools
