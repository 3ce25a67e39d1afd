#include "exchange/order_audit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace zarno::exchange {
namespace {

std::vector<Json> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Lines from an earlier run stay; a file someone left readable becomes owner-only.
TEST(OrderAudit, AppendsAcrossOpeningsAndKeepsTheFileOwnerOnly) {
  const std::string path = testing::make_temp_dir() + "/orders.jsonl";
  { std::ofstream(path) << "{\"event\":\"earlier\"}\n"; }
  ::chmod(path.c_str(), 0644);
  auto clock = std::make_shared<ManualClock>(1700000000123);

  open_order_audit_file(path, clock, root_logger())
      ->record("order_sent", Json{{"clientOrderId", "z-1"}, {"symbol", "BTC/USDT"}, {"amount", 0.5}});
  open_order_audit_file(path, clock, root_logger())
      ->record("order_result", Json{{"clientOrderId", "z-1"}, {"orderId", "42"}, {"status", "closed"}});

  const std::vector<Json> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["event"], "earlier");
  EXPECT_EQ(lines[1].dump(),
            R"({"time":"2023-11-14T22:13:20.123Z","event":"order_sent","clientOrderId":"z-1","symbol":"BTC/USDT","amount":0.5})");
  EXPECT_EQ(lines[2]["orderId"], "42");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(OrderAudit, NewFileIsOwnerOnlyWhateverTheUmask) {
  const std::string path = testing::make_temp_dir() + "/orders.jsonl";
  const mode_t old = ::umask(0);
  open_order_audit_file(path, nullptr, root_logger())->record("approval_requested", Json{{"approvalId", "a"}});
  ::umask(old);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_lines(path).size(), 1u);
}

}  // namespace
}  // namespace zarno::exchange
