/*
 * Tests the append-only order log by writing events through its handle and then checking the file
 * itself: its lines, its permission bits and what remains after a failed write. The failure test
 * swaps the file beneath the audit's own descriptor, or puts a FIFO in its place, and expects
 * `record` and `available` to turn false together. The last test covers the two audits that have
 * no file, one refusing each line and one accepting it without keeping it.
 */
#include "exchange/order_audit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The 0777 mask drops the file type bits, so the result compares directly with an octal mode such
// as 0600.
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
  // Milliseconds since the epoch: 1700000000 s is 2023-11-14T22:13:20Z, and the remaining 123
  // becomes the ".123" in the line expected below.
  auto clock = std::make_shared<ManualClock>(1700000000123);

  // The handle is a temporary dropped at the end of the statement, so the next call opens a file
  // that already holds two lines.
  open_order_audit_file(path, clock, root_logger())
      ->record("order_sent", Json{{"clientOrderId", "z-1"}, {"symbol", "BTC/USDT"}, {"amount", 0.5}});
  open_order_audit_file(path, clock, root_logger())
      ->record("order_result", Json{{"clientOrderId", "z-1"}, {"orderId", "42"}, {"status", "closed"}});

  const std::vector<Json> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["event"], "earlier");
  // Comparing the dumped text also pins the key order: time, event, then the caller's fields as
  // given.
  EXPECT_EQ(lines[1].dump(),
            R"({"time":"2023-11-14T22:13:20.123Z","event":"order_sent","clientOrderId":"z-1","symbol":"BTC/USDT","amount":0.5})");
  EXPECT_EQ(lines[2]["orderId"], "42");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(OrderAudit, NewFileIsOwnerOnlyWhateverTheUmask) {
  const std::string path = testing::make_temp_dir() + "/orders.jsonl";
  // A umask of 0 strips no bits, so a 0600 result must come from the audit itself. The umask
  // belongs to the whole process, hence the restore right after.
  const mode_t old = ::umask(0);
  open_order_audit_file(path, nullptr, root_logger())->record("approval_requested", Json{{"approvalId", "a"}});
  ::umask(old);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_lines(path).size(), 1u);
}

// The descriptor this process holds on `path` for writing only: the audit's own.
int write_descriptor_on(const std::string& path) {
  // Links here show resolved paths, so `path` must contain no symlinks or nothing matches and -1
  // is returned.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target != path) continue;
    const int fd = std::stoi(entry.path().filename().string());
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) return fd;
  }
  return -1;
}

// A line that does not reach the disk is reported as not kept, and the audit
// says it is unavailable until a later line is kept again.
TEST(OrderAudit, ALineThatCannotBeWrittenOrSyncedIsNotKept) {
  {
    SCOPED_TRACE("the write fails: the descriptor was left read-only");
    const std::string path = ::zarno::testing::make_temp_dir() + "/orders.jsonl";
    auto audit = open_order_audit_file(path, nullptr, root_logger());
    EXPECT_TRUE(audit->record("order_sent", Json{{"clientOrderId", "z-1"}}));
    EXPECT_TRUE(audit->available());
    const int fd = write_descriptor_on(path);
    ASSERT_GE(fd, 0);
    // This duplicate keeps the original open file alive, since the `dup2` below closes `fd` before
    // reusing its number.
    const int saved = ::dup(fd);
    const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The audit still holds the same descriptor number, but it now refers to a read-only opening,
    // so its next write fails.
    ASSERT_GE(::dup2(read_only, fd), 0);
    EXPECT_FALSE(audit->record("order_sent", Json{{"clientOrderId", "z-2"}}));
    EXPECT_FALSE(audit->available());
    ASSERT_GE(::dup2(saved, fd), 0);  // writable again
    ::close(saved);
    ::close(read_only);
    EXPECT_TRUE(audit->record("order_result", Json{{"clientOrderId", "z-1"}}));
    EXPECT_TRUE(audit->available());
    const std::vector<Json> lines = audit->read_lines();
    // Only z-1's two events remain; the refused z-2 line is not written later.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["event"], "order_result");
  }
  {
    SCOPED_TRACE("the sync fails: a FIFO takes the bytes but cannot be synced");
    const std::string path = ::zarno::testing::make_temp_dir() + "/orders.jsonl";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The reader comes first and is non-blocking: this open returns without a writer, and a
    // write-only open of a FIFO would otherwise wait for a reader or fail.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto audit = open_order_audit_file(path, nullptr, root_logger());
    EXPECT_FALSE(audit->record("order_sent", Json{{"clientOrderId", "z-3"}}));
    EXPECT_FALSE(audit->available());
    char buf[512];
    EXPECT_GT(::read(reader, buf, sizeof buf), 0) << "the line was written before the sync failed";
    ::close(reader);
  }
}

TEST(OrderAudit, AnUnavailableLogKeepsNothingAndSaysWhy) {
  auto unavailable = unavailable_order_audit("cannot create /root/.zarno/logs/orders.jsonl: Permission denied");
  EXPECT_FALSE(unavailable->record("order_sent", Json{{"clientOrderId", "z-1"}}));
  EXPECT_FALSE(unavailable->available());
  try {
    unavailable->read_lines();
    ADD_FAILURE() << "read_lines gave lines of an unavailable log";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "the order log is unavailable: cannot create /root/.zarno/logs/orders.jsonl: Permission denied");
  }
  // The audit of programs without a log keeps nothing but refuses nothing.
  auto none = no_order_audit();
  EXPECT_TRUE(none->record("order_sent", Json{{"clientOrderId", "z-1"}}));
  EXPECT_TRUE(none->available());
  // Here a true result from `record` means only that the caller may go on, not that a line can be
  // read back.
  EXPECT_TRUE(none->read_lines().empty());
}

}  // namespace
}  // namespace zarno::exchange
