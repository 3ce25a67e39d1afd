// Cost of decoding streamed answers and of ordering model lists, each next
// to a baseline measured in the same run:
//   - stream decoding vs parsing the same event payloads as bare JSON
//     (the decoder's own work is the difference);
//   - the locale-aware model order vs a plain byte-wise sort of the same ids.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "llm/anthropic_wire.hpp"
#include "llm/model_order.hpp"
#include "llm/openai_wire.hpp"

namespace {

using zarno::Json;

// A 2,000-piece answer followed by a tool call split into 200 fragments.
std::vector<std::pair<std::string, std::string>> anthropic_events() {
  // Builds (event name, payload) pairs in stream order: text block 0, tool block 1, then the
  // closing events, 2,209 in all. Both Anthropic benchmarks replay this list, so a change here
  // moves both figures.
  std::vector<std::pair<std::string, std::string>> ev;
  ev.emplace_back("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":900}}})");
  ev.emplace_back("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  for (int i = 0; i < 2000; ++i) {
    ev.emplace_back("content_block_delta", Json{{"type", "content_block_delta"}, {"index", 0},
                                                {"delta", {{"type", "text_delta"}, {"text", "token " + std::to_string(i)}}}}
                                               .dump());
  }
  ev.emplace_back("content_block_stop", R"({"type":"content_block_stop","index":0})");
  ev.emplace_back("content_block_start",
                  R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n"}})");
  // The partial_json pieces are valid JSON only when joined in order: the opening one, then "0,"
  // to "199,", then "0]}". Each looped piece ends in a comma, so the last piece must bring one
  // more number before it closes the array, which makes 201 items.
  ev.emplace_back("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"items\":["}})");
  for (int i = 0; i < 200; ++i) {
    ev.emplace_back("content_block_delta",
                    Json{{"type", "content_block_delta"}, {"index", 1},
                         {"delta", {{"type", "input_json_delta"}, {"partial_json", std::to_string(i) + ","}}}}
                        .dump());
  }
  ev.emplace_back("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"0]}"}})");
  ev.emplace_back("content_block_stop", R"({"type":"content_block_stop","index":1})");
  ev.emplace_back("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":2400}})");
  ev.emplace_back("message_stop", R"({"type":"message_stop"})");
  return ev;
}

std::vector<std::string> openai_events() {
  std::vector<std::string> ev;
  for (int i = 0; i < 2000; ++i)
    ev.push_back(Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", "token " + std::to_string(i)}}}}})}}.dump());
  ev.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  ev.push_back(R"({"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":2000,"total_tokens":2900}})");
  // The end marker must stay last: the JSON baseline drops it with pop_back, and the decode
  // benchmark leaves it out of its item count.
  ev.push_back("[DONE]");
  return ev;
}

void BM_AnthropicBaselineJsonParse(benchmark::State& state) {
  auto events = anthropic_events();
  for (auto _ : state) {
    // Each parsed value is both built and destroyed inside the timed loop; the event name plays no
    // part here.
    for (const auto& [name, data] : events) benchmark::DoNotOptimize(Json::parse(data));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_AnthropicBaselineJsonParse);

void BM_AnthropicDecode(benchmark::State& state) {
  auto events = anthropic_events();
  std::vector<zarno::llm::ChatEvent> out;
  for (auto _ : state) {
    // The decoder gathers the answer across events, so every replay starts with a new one instead
    // of adding to the state of the last.
    zarno::llm::anthropic::StreamDecoder decoder;
    for (const auto& [name, data] : events) {
      decoder.feed(name, data, out);
      // Clearing after each event keeps the vector from growing over the run, while its capacity
      // stays for the next feed.
      out.clear();
    }
    benchmark::DoNotOptimize(decoder.answer().text.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_AnthropicDecode);

void BM_OpenAiBaselineJsonParse(benchmark::State& state) {
  auto events = openai_events();
  events.pop_back();  // [DONE] is not JSON
  for (auto _ : state) {
    for (const auto& data : events) benchmark::DoNotOptimize(Json::parse(data));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_OpenAiBaselineJsonParse);

void BM_OpenAiDecode(benchmark::State& state) {
  auto events = openai_events();
  std::vector<zarno::llm::ChatEvent> out;
  for (auto _ : state) {
    zarno::llm::openai::StreamDecoder decoder;
    for (const auto& data : events) {
      decoder.feed(data, out);
      out.clear();
    }
    benchmark::DoNotOptimize(decoder.answer().text.size());
  }
  // The list has 2,003 entries; leaving out [DONE] gives 2,002 items, the baseline's count, so the
  // two rates compare directly. The marker is still fed to the decoder and its time is included.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size() - 1));
}
BENCHMARK(BM_OpenAiDecode);

// About the size of OpenRouter's catalogue.
Json model_catalogue() {
  static const char* vendors[] = {"anthropic", "openai",  "google", "meta-llama", "mistralai", "deepseek",
                                  "qwen",      "x-ai",    "cohere", "AI21",       "amazon",    "Nous"};
  Json data = Json::array();
  for (int i = 0; i < 400; ++i) {
    // i = 1 gives "openai/Model-919-instruct", i = 3 gives "meta-llama/Model-757:free". 7919
    // shares no factor with 1000, so the 400 numbers are distinct and come out of order. The 12
    // must match the length of the vendor table.
    data.push_back({{"id", std::string(vendors[i % 12]) + "/Model-" + std::to_string((i * 7919) % 1000) +
                               (i % 3 ? "-instruct" : ":free")}});
  }
  return {{"data", data}};
}

void BM_ModelOrderBaselineByteSort(benchmark::State& state) {
  Json body = model_catalogue();
  for (auto _ : state) {
    // The ids are copied out afresh each time because std::sort works in place: a list kept across
    // iterations would already be in order after the first. The copying from JSON is therefore
    // part of the baseline.
    std::vector<std::string> ids;
    for (const auto& m : body["data"]) ids.push_back(m["id"]);
    std::sort(ids.begin(), ids.end());
    benchmark::DoNotOptimize(ids.data());
  }
}
BENCHMARK(BM_ModelOrderBaselineByteSort);

void BM_ModelOrderOpenRouter(benchmark::State& state) {
  Json body = model_catalogue();
  // The catalogue is built once, outside the timing; each iteration covers the whole call,
  // starting from the same JSON body.
  for (auto _ : state) benchmark::DoNotOptimize(zarno::llm::openrouter_models(body).data());
}
BENCHMARK(BM_ModelOrderOpenRouter);

}  // namespace
