// The running loop against a scripted core: the first frame does not wait
// for the session data, which are applied when they arrive.
#include "tui/loop/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripted_core.hpp"
#include "support/async_run.hpp"
#include "tui/view/main_screen.hpp"

namespace zarno::tui::loop {
namespace {

using testing::CoreAnswer;
using testing::CoreCall;
using testing::ScriptedCore;

// What the shown session was when a frame was drawn.
struct FrameSeen {
  std::optional<std::string> thread;
  std::size_t messages = 0;
};

TEST(Running, TheFirstFrameIsDrawnBeforeTheSessionDataAnswerAndTheyAreAppliedAfter) {
  std::atomic<bool> first_drawn{false};
  std::atomic<bool> answered_before_first_frame{false};
  ScriptedCore::Script script = [&](const CoreCall& call) -> CoreAnswer {
    if (call.method == "agent.getCurrentSession") {
      // The core's agent is slow to open its sessions: the answer waits
      // for the first frame (at most 3 s, so that a loop that waits for it
      // fails instead of hanging).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!first_drawn && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      answered_before_first_frame = !first_drawn;
      wire::CurrentSessionResponse answer{true, wire::SessionInfo{"C", "Current", 1, 2}};
      return {wire::encode(answer), ""};
    }
    if (call.method == "agent.getChatHistory") {
      if (call.params.value("thread_id", "") != "C") return {std::nullopt, "unknown thread"};
      Json messages = Json::array();
      messages.push_back(wire::encode(wire::ChatMessageData{wire::ChatRole::user, "stored question", 10}));
      messages.push_back(wire::encode(wire::ChatMessageData{wire::ChatRole::assistant, "stored answer", 11}));
      Json answer = Json::object();
      answer["success"] = true;
      answer["messages"] = std::move(messages);
      return {answer, ""};
    }
    if (call.method == "agent.listSessions") {
      wire::ListSessionsResponse answer{true, {{"C", "Current", 1, 2}, {"D", "Other", 2, 0}}};
      return {wire::encode(answer), ""};
    }
    return {std::nullopt, "not scripted"};
  };
  std::atomic<std::int64_t> clock_ms{0};
  ScriptedCore core(script, clock_ms, 0);

  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const int out = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(out, 0);
  term::Screen screen(out, 80, 24);

  std::vector<FrameSeen> frames;
  std::size_t sessions_listed = 0;
  // The input's end quits the interface; a watchdog ends it after 5 s when
  // the session never shows.
  std::atomic<int> input_writer{input[1]};
  auto end_input = [&] {
    const int fd = input_writer.exchange(-1);
    if (fd >= 0) ::close(fd);
  };
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!finished && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    end_input();
  });
  InterfaceHooks hooks = main_screen_hooks();
  std::ostringstream errors;
  hooks.errors = &errors;
  hooks.draw = [&](term::Buffer& frame, const App& app, view::ViewState& state) {
    view::draw_main_screen(frame, app, state);
    frames.push_back({app.current_thread, app.shown().messages.size()});
    sessions_listed = app.sessions.size();
    first_drawn = true;
    // Once the session shows, the input ends: the interface quits.
    if (app.current_thread) end_input();
  };

  InterfaceHandoff handoff;
  handoff.core_address = core.address();
  handoff.in_fd = input[0];
  handoff.out_fd = out;
  handoff.screen = &screen;
  App app(AppPreferences{});
  boost::asio::io_context io;
  zarno::testing::run_task(io, run_app(handoff, app, hooks));
  finished = true;
  watchdog.join();
  ::close(input[0]);
  ::close(out);

  EXPECT_FALSE(answered_before_first_frame);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().thread, std::nullopt);
  EXPECT_EQ(frames.front().messages, 0u);
  EXPECT_EQ(app.current_thread, "C");
  EXPECT_EQ(app.current_session_name, "Current");
  EXPECT_FALSE(app.shown().stored_history_unknown);
  ASSERT_GE(app.shown().messages.size(), 2u);
  EXPECT_EQ(app.shown().messages[0].content, "stored question");
  EXPECT_EQ(sessions_listed, 2u);
}

}  // namespace
}  // namespace zarno::tui::loop
