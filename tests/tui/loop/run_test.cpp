// The running loop against a scripted core: the first frame does not wait
// for the core or the session data, which are applied when they arrive.
#include "tui/loop/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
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

// The launched core is still starting when the first frame is drawn: a
// message typed then waits, nothing is asked of the core before start-up says
// it answers, and the message goes out once it does.
TEST(Running, WhatIsTypedBeforeTheCoreAnswersIsSentOnceItDoes) {
  std::atomic<bool> ready_sent{false};
  std::atomic<bool> called_before_ready{false};
  std::mutex sent_mutex;
  std::vector<std::string> sent;  // the chat messages the core received
  std::atomic<int> input_writer{-1};
  auto end_input = [&] {
    const int fd = input_writer.exchange(-1);
    if (fd >= 0) ::close(fd);
  };
  ScriptedCore::Script script = [&](const CoreCall& call) -> CoreAnswer {
    if (!ready_sent) called_before_ready = true;
    if (call.method == "agent.getCurrentSession") {
      wire::CurrentSessionResponse answer{true, wire::SessionInfo{"C", "Current", 1, 2}};
      return {wire::encode(answer), ""};
    }
    if (call.method == "agent.getChatHistory") return {Json::parse(R"({"success":true,"messages":[]})"), ""};
    if (call.method == "agent.listSessions") {
      wire::ListSessionsResponse answer{true, {{"C", "Current", 1, 2}}};
      return {wire::encode(answer), ""};
    }
    if (call.method == "agent.chatStream") {
      {
        std::lock_guard lock(sent_mutex);
        sent.push_back(call.params.at(0).value("message", ""));
      }
      end_input();
      return {std::nullopt, "no model here"};
    }
    return {std::nullopt, "not scripted"};
  };
  std::atomic<std::int64_t> clock_ms{0};
  ScriptedCore core(script, clock_ms, 0);

  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  input_writer = input[1];
  const int out = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(out, 0);
  term::Screen screen(out, 80, 24);

  boost::asio::io_context io;
  InterfaceHandoff handoff;
  handoff.core_address = core.address();
  handoff.in_fd = input[0];
  handoff.out_fd = out;
  handoff.screen = &screen;
  handoff.core_ready = std::make_shared<CoreReadyChannel>(io, 1);

  std::optional<CoreLink> first_frame_link;
  std::atomic<bool> message_held{false};
  InterfaceHooks hooks = main_screen_hooks();
  std::ostringstream errors;
  hooks.errors = &errors;
  hooks.draw = [&](term::Buffer& frame, const App& app, view::ViewState& state) {
    view::draw_main_screen(frame, app, state);
    if (!first_frame_link) {
      first_frame_link = app.core_link;
      const int fd = input_writer.load();
      if (fd >= 0) EXPECT_EQ(::write(fd, "hello\r", 6), 6);
    }
    if (app.toast && app.toast->text == "Connecting to the core: the message is sent when it answers")
      message_held = true;
  };
  // Start-up says the core answers once the typed message was held (at
  // most 5 s on); a watchdog ends the input after 10 s.
  std::atomic<bool> finished{false};
  std::thread startup([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!message_held && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ready_sent = true;
    handoff.core_ready->try_send(boost::system::error_code{}, std::exception_ptr{});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    end_input();
  });
  App app(AppPreferences{});
  zarno::testing::run_task(io, run_app(handoff, app, hooks));
  finished = true;
  startup.join();
  ::close(input[0]);
  ::close(out);

  EXPECT_EQ(first_frame_link, CoreLink::Connecting);
  EXPECT_TRUE(message_held);
  EXPECT_FALSE(called_before_ready) << "nothing is asked of a core that has not answered";
  std::lock_guard lock(sent_mutex);
  EXPECT_EQ(sent, std::vector<std::string>{"hello"});
  EXPECT_EQ(app.core_link, CoreLink::Up);
}

}  // namespace
}  // namespace zarno::tui::loop
