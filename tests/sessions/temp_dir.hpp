/*
 * Builds an empty directory under gtest's temp path, named from the caller's tag and the running
 * test.
 */
#pragma once
// A fresh directory per test, removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zarno::testing {

inline std::filesystem::path fresh_temp_dir(const std::string& tag) {
  // Null outside a running test, so call this from a test body or fixture.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("zarno-" + tag + "-" + std::string(info->test_suite_name()) + "-" + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace zarno::testing
