#pragma once
// Parsing of answer lines that keeps track of duplicate object members.
//
// The JSON library keeps only the last value of a member that appears twice.
// The record decoders must refuse such records, so the parser used for answer
// lines marks every object that had a duplicate member with a hidden member
// (kDuplicatesKey) listing the repeated names. Decoders look for it; all
// other readers ignore it as an unknown member.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zarno::wire {

inline constexpr const char* kDuplicatesKey = "\x01duplicates";

// Throws nlohmann::json::parse_error (with line and column) on invalid JSON.
Json parse_strict(std::string_view text);

// Names that appear more than once in `object` (empty when none or not an object).
std::vector<std::string> duplicate_members(const Json& object);

}  // namespace zarno::wire
