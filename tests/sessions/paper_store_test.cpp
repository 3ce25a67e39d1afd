// The paper account's tables in the session database.
#include <gtest/gtest.h>

#include "sessions/paper_store.hpp"
#include "sessions/session_store.hpp"
#include "temp_dir.hpp"

namespace zarno::sessions {
namespace {

TEST(PaperStore, OpensADatabaseWrittenBeforeItAndKeepsItsSessions) {
  auto dir = zarno::testing::fresh_temp_dir("paper");
  const std::string db = (dir / "sessions.db").string();
  std::string thread;
  {
    SessionStore sessions(db);
    thread = sessions.create_session().thread_id;
  }
  // Opening PaperStore on a file that SessionStore made adds what it needs and leaves the session
  // row in place. Before the first save the start time is nullopt, not 0.
  PaperStore paper(db);
  EXPECT_EQ(paper.started_at(), std::nullopt);
  EXPECT_TRUE(paper.balances().empty());
  EXPECT_TRUE(paper.orders().empty());
  SessionStore again(db);
  auto kept = again.get_session(thread);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->thread_id, thread);
}

TEST(PaperStore, SavesBalancesWholeAndOrdersByIdAcrossReopening) {
  auto dir = zarno::testing::fresh_temp_dir("paper");
  const std::string db = (dir / "nested" / "sessions.db").string();
  const PaperOrderRow first{"paper-1", "BTC/USDT", "open", 1000, Json{{"id", "paper-1"}, {"price", 59000}}};
  // Same id but a different status and record, so the second save has to update both for paper-1.
  PaperOrderRow filled = first;
  filled.status = "closed";
  filled.record["filled"] = 0.01;
  const PaperOrderRow second{"paper-2", "ETH/USDT", "closed", 2000, Json{{"id", "paper-2"}}};
  {
    PaperStore store(db);
    store.save({{"USDT", 9410, 590}, {"BTC", 0.5, 0}}, {first}, 111);
    // The 0.01 filled at 59000 is the 590 that drops to 0 here. These balances replace the earlier
    // amounts, while paper-1 is overwritten by its id and paper-2 is added.
    store.save({{"USDT", 9410, 0}, {"BTC", 0.50999, 0}}, {filled, second}, 222);
  }
  PaperStore store(db);
  EXPECT_EQ(store.started_at(), std::optional<std::int64_t>(111));  // the first save
  // BTC comes back ahead of USDT although both saves list USDT first, so the read order is not the
  // save order.
  EXPECT_EQ(store.balances(), (std::vector<PaperBalanceRow>{{"BTC", 0.50999, 0}, {"USDT", 9410, 0}}));
  EXPECT_EQ(store.orders(), (std::vector<PaperOrderRow>{filled, second}));
}

// The perpetual account's document sits beside the start time and neither
// disturbs the other.
TEST(PaperStore, KeepsADocumentPerKeyBesideTheStartTime) {
  auto dir = zarno::testing::fresh_temp_dir("paper");
  const std::string db = (dir / "sessions.db").string();
  {
    PaperStore store(db);
    EXPECT_EQ(store.document("perps/usdm"), std::nullopt);
    store.save({{"USDT", 10000, 0}}, {}, 111);
    store.put_document("perps/usdm", Json{{"wallet", 10000}});
    // A second put under the same key replaces the document, so the wallet of 10000 is gone.
    store.put_document("perps/usdm", Json{{"wallet", 9997.5}, {"positions", Json::array()}});
  }
  PaperStore store(db);
  EXPECT_EQ(store.document("perps/usdm"), (Json{{"wallet", 9997.5}, {"positions", Json::array()}}));
  // Sharing the "perps/" prefix with a stored key is not enough to find a document.
  EXPECT_EQ(store.document("perps/coinm"), std::nullopt);
  EXPECT_EQ(store.started_at(), std::optional<std::int64_t>(111));
}

}  // namespace
}  // namespace zarno::sessions
