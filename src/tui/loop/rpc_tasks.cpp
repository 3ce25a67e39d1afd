/*
 * Turns the loop's requests into coroutines that call the core over RPC and bring results back
 * without blocking the loop. `rpc_services` fills a table of functions: some spawn a detached
 * task, others hand back an awaitable for the caller to await. A spawned task that has something
 * to report builds one result and passes it to `ActionSender::send`, which queues it on the action
 * channel and then rings the doorbell. Saves also raise and lower the shared `SaveTracker` count,
 * so an exit can wait for them. Coroutine arguments are taken by value, because a detached task
 * outlives the call that started it.
 */
#include "tui/loop/rpc_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "platform/paths.hpp"
#include "tui/rpc_client.hpp"
#include "tui/settings.hpp"

namespace zarno::tui::loop {

namespace asio = boost::asio;
using boost::system::error_code;

// Waits while the channel has no room. `as_tuple` turns a failed send, such as one on a closed
// channel, into a false return instead of an exception.
asio::awaitable<bool> ActionSender::send(ActionResult result) const {
  auto [ec] = co_await channel->async_send(error_code{}, std::move(result), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  // Rung after the result is queued, so a loop woken by it finds the result there. The outcome is
  // ignored because delivery does not depend on the ring.
  if (doorbell) doorbell->try_send(error_code{});
  co_return true;
}

SaveTracker::SaveTracker(asio::any_io_executor executor) : changed_(std::move(executor)) {}

// The count drops before the wake-up, so a resumed waiter reads the new number. The guard matters
// because the count is unsigned: lowering it from 0 would wrap to a huge value and the wait for
// saves would not end.
void SaveTracker::finished() {
  if (running_ > 0) --running_;
  changed_.cancel();
}

// One wake-up stands for one finished save. With `running_` at 3 it returns at 2, so a caller that
// wants them all must repeat until `running()` is 0.
asio::awaitable<void> SaveTracker::wait_finished() {
  if (running_ == 0) co_return;
  // The timer serves as a signal: with the latest possible expiry it ends by the `cancel` in
  // `finished`. That cancel arrives as an error code, which `redirect_error` stores in `ec` so
  // that it does not throw here.
  changed_.expires_at(asio::steady_timer::time_point::max());
  error_code ec;
  co_await changed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

namespace {

// The save call: the answer, or the failure (the race with the time limit
// below ends only on a completion without an exception).
using SaveOutcome = std::variant<wire::SaveChatHistoryResponse, std::exception_ptr>;

// Exceptions are returned as values so that a quick failure wins the race. If a refused connection
// were thrown instead, the race would go on until the time limit and the save would be reported as
// timed out.
asio::awaitable<SaveOutcome> save_call(std::string address, std::string thread,
                                       std::vector<wire::ChatMessageData> messages, std::uint64_t revision) {
  std::exception_ptr failure;
  std::optional<wire::SaveChatHistoryResponse> answer;
  try {
    RpcClient client(std::move(address));
    Json list = Json::array();
    for (const auto& m : messages) list.push_back(wire::encode(m));
    Json params = Json::object();
    params["messages"] = std::move(list);
    params["revision"] = revision;
    params["thread_id"] = thread;
    answer = co_await client.call_with_retry<wire::SaveChatHistoryResponse>("agent.saveChatHistory", params);
  } catch (...) {
    failure = std::current_exception();
  }
  if (answer) co_return SaveOutcome{std::move(*answer)};
  co_return SaveOutcome{failure};
}

// Ends normally when the limit passes, which makes it the winner of the race. If the call wins
// first, the wait is cancelled and throws, and the race discards that.
asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// Text for the error stream, which is the terminal: control characters
// (escape sequences included) become spaces.
std::string printable(std::string text) {
  // The cast keeps UTF-8 text whole: where char is signed, bytes from 0x80 up are negative and
  // would pass the `< 0x20` test. An escape sequence such as ESC [31m keeps its printable part and
  // becomes " [31m".
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

}  // namespace

asio::awaitable<std::optional<wire::SaveChatHistoryResponse>> run_save(std::string address, SaveRequest request,
                                                                     std::ostream* errors) {
  using namespace asio::experimental::awaitable_operators;
  // Built before the request is taken apart. The thread id is filtered too, since it ends up on
  // the same terminal line as the error text.
  const std::string where =
      "thread=" + printable(request.thread) + " revision=" + std::to_string(request.revision);
  std::optional<wire::SaveChatHistoryResponse> answer;
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    // Calling `save_call` runs nothing yet; the race on the next line starts it together with the
    // timer, so retries count against the limit. The messages are moved out of the request, while
    // `limit` stays readable.
    auto call = save_call(std::move(address), request.thread, std::move(request.messages), request.revision);
    auto outcome = co_await (std::move(call) || sleep_for(request.limit));
    // The race flattens the call's outcome: answer, failure, or time-out.
    if (auto* a = std::get_if<wire::SaveChatHistoryResponse>(&outcome))
      answer = std::move(*a);
    else if (auto* f = std::get_if<std::exception_ptr>(&outcome))
      failure = *f;
    else
      timed_out = true;
  } catch (...) {
    // Reached when the race itself throws, for instance when both sides end by exception. It is
    // reported like a failed call.
    failure = std::current_exception();
  }
  // A null stream silences the report; the caller still sees an empty answer.
  if (!errors) co_return answer;
  if (timed_out)
    *errors << "save_chat_history timed out " << where << "\n" << std::flush;
  else if (failure)
    *errors << "save_chat_history failed " << where << " error=" << printable(error_message(failure)) << "\n"
            << std::flush;
  co_return answer;
}

namespace {

// The answer reaches the loop before the save counts as finished, so that
// the way out, waiting for the saves, sees every answer (and the saves it
// repeats).
asio::awaitable<void> tracked_save(std::string address, SaveRequest request, std::ostream* errors,
                                   std::shared_ptr<SaveTracker> saves, ActionSender actions) {
  saves->started();
  // Thread, revision and limit are copied now because the request is moved into `run_save` below.
  // They let the receiver match the answer to the save it belongs to.
  SaveAnswered saved;
  saved.thread = request.thread;
  saved.revision = request.revision;
  saved.limit = request.limit;
  auto answer = co_await run_save(std::move(address), std::move(request), errors);
  // A failed or timed-out save sends no result, but it still counts as finished, so a waiting exit
  // is not held up by it.
  if (answer) {
    saved.answer = std::move(*answer);
    ActionResult out{std::move(saved)};
    co_await actions.send(std::move(out));
  }
  saves->finished();
}

// An empty optional means the call failed; an empty vector is a real answer with no providers.
asio::awaitable<std::optional<std::vector<wire::ProviderInfo>>> provider_list(RpcClient& client) {
  std::optional<std::vector<wire::ProviderInfo>> list;
  try {
    auto answer = co_await client.call_with_retry<wire::ListProvidersResponse>("agent.listProviders", Json::object());
    list = std::move(answer.providers);
  } catch (const std::exception&) {
    // Without a list the picker keeps the one it has.
  }
  co_return list;
}

// One provider action (switch or key save): the call, then on success the
// fresh provider list; the outcome goes to the action channel. `Answer` and
// `Result` both carry success, provider and error; `take` copies what else
// a successful answer holds.
template <typename Answer, typename Result, typename Take>
asio::awaitable<void> provider_action(std::string address, const char* method, Json params, Result result,
                                      Take take, ActionSender actions) {
  // `method` stays a bare pointer across suspensions, which holds because the callers pass string
  // literals.
  RpcClient client(std::move(address));
  std::optional<Answer> answer;
  try {
    answer = co_await client.call_with_retry<Answer>(method, params);
  } catch (const std::exception& e) {
    // A handler may not contain `co_await`, so it just stores the text; the send comes after the
    // handler.
    result.error = error_message(e);
  }
  if (answer) {
    result.success = answer->success;
    if (answer->success) {
      result.provider = answer->provider;
      take(*answer, result);
      // Asked for after the action succeeded, so the list reflects it. If this second call fails,
      // the action still counts as a success and merely carries no list.
      result.providers = co_await provider_list(client);
    } else {
      result.error = answer->error;
    }
  }
  // Sent on success, on refusal by the core and on a failed call alike, so the loop hears how the
  // action ended.
  ActionResult out{std::move(result)};
  co_await actions.send(std::move(out));
}

asio::awaitable<void> provider_switch(std::string address, std::string provider, std::string model,
                                      ActionSender actions) {
  // Filled with the requested names first, so a failure still says what was asked for. On success
  // the core's own provider and model replace them.
  ProviderSwitched result;
  result.provider = provider;
  result.model = model;
  Json params = Json::object();
  params["model"] = model;
  params["provider"] = provider;
  auto take = [](const wire::SwitchProviderResponse& a, ProviderSwitched& r) { r.model = a.model; };
  co_await provider_action<wire::SwitchProviderResponse>(std::move(address), "agent.switchProvider",
                                                         std::move(params), std::move(result), take,
                                                         std::move(actions));
}

asio::awaitable<void> api_key_save(std::string address, std::string provider, std::string key, ActionSender actions) {
  ApiKeySet result;
  result.provider = provider;
  Json params = Json::object();
  params["api_key"] = key;
  params["provider"] = provider;
  // Nothing more to copy: the result names the provider but does not carry the key.
  auto take = [](const wire::SetApiKeyResponse&, ApiKeySet&) {};
  co_await provider_action<wire::SetApiKeyResponse>(std::move(address), "agent.setApiKey", std::move(params),
                                                    std::move(result), take, std::move(actions));
}

// A call whose answer and failure nobody looks at.
asio::awaitable<void> unreported_call(std::string address, std::string method, Json params) {
  RpcClient client(std::move(address));
  try {
    co_await client.call_with_retry_json(method, params);
  } catch (const std::exception&) {
    // Trade decisions and deletions fail silently by design: the user
    // cannot act on them, and the session list shows the outcome.
  }
}

// Failures are thrown to whoever awaits this. An answer with `success` false becomes an exception
// too, so the caller has one kind of failure to handle.
asio::awaitable<wire::SessionInfo> create_session(std::string address) {
  RpcClient client(std::move(address));
  auto answer = co_await client.call_with_retry<wire::CreateSessionResponse>("agent.createSession", Json::object());
  if (!answer.success) throw Error("agent.createSession did not succeed");
  co_return answer.session;
}

asio::awaitable<std::vector<wire::ChatMessageData>> load_history(std::string address, std::string thread) {
  RpcClient client(std::move(address));
  Json params = Json::object();
  params["thread_id"] = thread;
  try {
    co_await client.call_with_retry_json("agent.switchSession", params);
  } catch (const std::exception&) {
    // The core's current session is advisory; the history is what counts.
  }
  // Not caught, unlike the switch above: without the history there is nothing to return, so the
  // awaiting caller gets the exception.
  auto answer = co_await client.call_with_retry<wire::GetChatHistoryResponse>("agent.getChatHistory", params);
  co_return std::move(answer.messages);
}

// The first session data: the core's current session with its history, and
// the session list. Each part that fails is left out.
asio::awaitable<void> first_session_load(std::string address, ActionSender actions) {
  RpcClient client(std::move(address));
  FirstSessionLoaded loaded;
  try {
    auto current = co_await client.call_with_retry<wire::CurrentSessionResponse>("agent.getCurrentSession",
                                                                                 Json::object());
    loaded.current = std::move(current.session);
  } catch (const std::exception&) {
  }
  // The history needs the thread id of the current session, so it is skipped without one. The
  // session list below does not depend on either.
  if (loaded.current) {
    Json params = Json::object();
    params["thread_id"] = loaded.current->thread_id;
    try {
      auto history = co_await client.call_with_retry<wire::GetChatHistoryResponse>("agent.getChatHistory", params);
      loaded.history = std::move(history.messages);
    } catch (const std::exception&) {
    }
  }
  try {
    auto list = co_await client.call_with_retry<wire::ListSessionsResponse>("agent.listSessions", Json::object());
    loaded.sessions = std::move(list.sessions);
  } catch (const std::exception&) {
  }
  // Sent even when all three calls failed; the parts are then empty, and the loop still learns
  // that the load is over.
  ActionResult out{std::move(loaded)};
  co_await actions.send(std::move(out));
}

// Writes straight into the app instead of using the channel, so `app` must outlive the coroutine.
// The two calls are independent: if the provider list fails and the configuration arrives, the old
// list stays and the result is true.
asio::awaitable<bool> load_config(std::string address, App* app) {
  RpcClient client(std::move(address));
  bool loaded = false;
  try {
    auto list = co_await client.call_with_retry<wire::ListProvidersResponse>("agent.listProviders", Json::object());
    app->providers = std::move(list.providers);
    loaded = true;
  } catch (const std::exception&) {
  }
  try {
    auto config = co_await client.call_with_retry<wire::LlmConfigResponse>("agent.getConfig", Json::object());
    app->current_provider = config.provider;
    app->current_model = config.model;
    loaded = true;
  } catch (const std::exception&) {
  }
  co_return loaded;
}

}  // namespace

// The functions keep copies of the executor, address and senders, but just a pointer to `errors`,
// so that stream must outlive the running saves.
LoopServices rpc_services(asio::any_io_executor executor, std::string address, StreamSender streams,
                          ActionSender actions, std::shared_ptr<SaveTracker> saves, std::ostream& errors) {
  LoopServices s;
  s.start_chat = [executor, streams](ChatTurn turn) { return start_chat_task(executor, std::move(turn), streams); };
  // The captured address is copied for each save rather than moved, since this function is called
  // many times.
  s.start_save = [executor, address, saves, actions, out = &errors](SaveRequest request) {
    asio::co_spawn(executor, tracked_save(address, std::move(request), out, saves, actions), asio::detached);
  };
  s.start_trade_decision = [executor, address](std::string id, bool approved) {
    Json params = Json::object();
    params["approval_id"] = id;
    params["approved"] = approved;
    asio::co_spawn(executor, unreported_call(address, "agent.resumeTradeApproval", std::move(params)), asio::detached);
  };
  s.start_delete_session = [executor, address](std::string thread) {
    Json params = Json::object();
    params["thread_id"] = thread;
    asio::co_spawn(executor, unreported_call(address, "agent.deleteSession", std::move(params)), asio::detached);
  };
  s.start_provider_switch = [executor, address, actions](std::string provider, std::string model) {
    asio::co_spawn(executor, provider_switch(address, std::move(provider), std::move(model), actions), asio::detached);
  };
  s.start_api_key_save = [executor, address, actions](std::string provider, std::string key) {
    asio::co_spawn(executor, api_key_save(address, std::move(provider), std::move(key), actions), asio::detached);
  };
  s.start_first_session_load = [executor, address, actions]() {
    asio::co_spawn(executor, first_session_load(address, actions), asio::detached);
  };
  // Runs directly in the caller, with no task and no RPC.
  s.save_theme = [](int theme) { tui::save_theme(theme); };
  s.open_data_folder = []() {
    std::string folder;
    try {
      folder = data_directory();
    } catch (const std::exception&) {
      return false;  // no home directory: nothing to open
    }
    return platform::open_folder(folder);
  };
  // This and the next two spawn nothing: the work starts when the caller awaits the result, and
  // runs as part of the caller's coroutine. The lambdas are plain functions, so the coroutine
  // holds its own copy of the address and not a reference to the capture.
  s.create_session = [address]() { return create_session(address); };
  s.load_history = [address](std::string thread) { return load_history(address, std::move(thread)); };
  s.load_config = [address](App& app) { return load_config(address, &app); };
  return s;
}

}  // namespace zarno::tui::loop
