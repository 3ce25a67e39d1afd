#pragma once
// The files that the front end carries inside itself: a table sorted by name
// (byte order) so that a lookup is a binary search.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarno::tui {

struct Asset {
  std::string_view name;      // relative path with forward slashes
  std::string_view contents;
  std::array<std::uint8_t, 32> sha256{};
};

class AssetTable {
 public:
  // `entries` must be sorted by name.
  explicit AssetTable(std::vector<Asset> entries) : entries_(std::move(entries)) {}

  // Backslashes in `name` are read as forward slashes; names compare by bytes.
  const Asset* find(std::string_view name) const;
  const std::vector<Asset>& entries() const { return entries_; }

 private:
  std::vector<Asset> entries_;
};

// The table built into this executable (generated at build time).
const AssetTable& embedded_assets();

// Name of the core program's entry in the table.
inline constexpr std::string_view kCoreAssetName = "zarno-core";

}  // namespace zarno::tui
