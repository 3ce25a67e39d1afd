#pragma once
// The JSON value used across the program. Ordered, so that objects keep the
// member order they were built or received in (wire lines and log records
// have a prescribed order).
#include <nlohmann/json.hpp>

namespace zarno {
using Json = nlohmann::ordered_json;
}
