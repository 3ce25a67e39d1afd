// CPU cost per streamed token of one chat turn in process: the chat-turn
// pipeline plus the agent loop, over a fake model that streams 20,000
// one-word pieces. The baseline, measured in the same iterations, is the same
// fake model delivering the same pieces to a sink that only counts them, so
// the difference is what the loop and the pipeline add per token (events,
// visible-text rule, stream event objects).
//
// Counters: turn_us_per_token, baseline_us_per_token and ratio (turn CPU time
// over baseline CPU time); CPU time of this thread, so other load on the
// machine does not count.
#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent_loop.hpp"
#include "agent/pipeline/chat_pipeline.hpp"

namespace {

using namespace zarno;
using namespace zarno::agent;

constexpr int kPieces = 20000;

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Streams the same one-word pieces on every call and gathers them into the
// answer, as the real clients do.
class PieceModel : public llm::ChatModel {
 public:
  PieceModel() {
    const char* words[] = {"price ", "trend ", "BTC ", "support ", "volume ", "up ", "down ", "range "};
    pieces_.reserve(kPieces);
    for (int i = 0; i < kPieces; ++i) pieces_.emplace_back(words[i % 8]);
  }
  const std::string& provider() const override { return provider_; }
  const std::string& model() const override { return model_; }

  boost::asio::awaitable<llm::ChatAnswer> stream(llm::ChatRequest, llm::ChatEventSink on_event,
                                                 CancelSignalPtr) override {
    llm::ChatAnswer answer;
    llm::ChatEvent ev;
    ev.kind = llm::ChatEvent::Kind::text;
    for (const auto& p : pieces_) {
      ev.text = p;
      answer.text += p;
      on_event(ev);
    }
    answer.usage = llm::TokenUsage{900, kPieces, 900 + kPieces};
    co_return answer;
  }
  boost::asio::awaitable<llm::ChatAnswer> invoke(llm::ChatRequest, CancelSignalPtr) override {
    throw std::logic_error("not used");
  }

 private:
  std::vector<std::string> pieces_;
  std::string provider_ = "anthropic";
  std::string model_ = "bench-model";
};

class NoSummaries : public SummaryStore {
 public:
  std::optional<RunningSummary> load_summary(const std::string&) override { return std::nullopt; }
  void save_summary(const std::string&, const RunningSummary&) override {}
};

void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> baseline(std::shared_ptr<PieceModel> model, std::size_t* count) {
  llm::ChatRequest request;
  request.messages.push_back(llm::ChatMessage::user("go"));
  llm::ChatEventSink sink = [count](const llm::ChatEvent&) { ++*count; };
  llm::ChatAnswer answer = co_await model->stream(std::move(request), std::move(sink), nullptr);
  benchmark::DoNotOptimize(answer.text.size());
}

// The run the agent service would make, without checkpoints: the agent loop
// on a fresh thread state.
boost::asio::awaitable<void> loop_run(AgentDefinition agent, std::vector<llm::ChatMessage> input,
                                      std::string thread_id, CancelSignalPtr cancel, AgentEventSink events) {
  SystemClock clock;
  ThreadState state;
  for (const auto& m : input) state.messages.push_back(message_to_json(m));
  RunContext ctx;
  ctx.thread_id = std::move(thread_id);
  ctx.cancel = std::move(cancel);
  ctx.state = &state;
  ctx.clock = &clock;
  ctx.events = std::move(events);
  std::string answer = co_await run_agent_loop(std::move(agent), ctx, nullptr);
  benchmark::DoNotOptimize(answer.size());
}

void BM_TurnPerToken(benchmark::State& state) {
  auto model = std::make_shared<PieceModel>();
  const AgentDefinition agent = make_agent(model, "You are a market assistant.", {});
  const AgentRun run = [agent](std::vector<llm::ChatMessage> input, std::string thread_id, CancelSignalPtr cancel,
                               AgentEventSink events) {
    return loop_run(agent, std::move(input), std::move(thread_id), std::move(cancel), std::move(events));
  };
  // The core's log runs at "debug"; records go nowhere here.
  const Logger logger = Logger::open({"/dev/null", LogLevel::debug, false});
  const Json history = Json::array({Json{{"role", "user"}, {"content", "hi"}},
                                    Json{{"role", "assistant"}, {"content", "Hello!"}}});
  NoSummaries summaries;
  boost::asio::io_context io;

  double baseline_us = 0;
  double turn_us = 0;
  for (auto _ : state) {
    std::size_t counted = 0;
    const double t0 = thread_cpu_us();
    run_on(io, baseline(model, &counted));
    const double t1 = thread_cpu_us();

    std::size_t tokens = 0;
    StreamEventSink sink = [&tokens](const wire::StreamEvent& ev) {
      if (std::holds_alternative<wire::stream::Token>(ev)) ++tokens;
    };
    run_on(io, run_chat_turn(run, TokenOptions{&summaries, nullptr}, "What is BTC doing?", history, sink,
                             TurnOptions{nullptr, "bench"}, WindowSettings{}, logger));
    const double t2 = thread_cpu_us();
    if (counted != kPieces || tokens != kPieces) state.SkipWithError("not every piece arrived");
    baseline_us += t1 - t0;
    turn_us += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kPieces;
  state.counters["baseline_us_per_token"] = baseline_us / n;
  state.counters["turn_us_per_token"] = turn_us / n;
  state.counters["ratio"] = baseline_us > 0 ? turn_us / baseline_us : 0;
  state.SetItemsProcessed(state.iterations() * kPieces);
}
BENCHMARK(BM_TurnPerToken)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
