/*
 * Drives an agent run: asks the model, runs the tools it calls, and repeats until an answer
 * arrives without tool calls. The conversation lives as JSON in a ThreadState that the loop and
 * the tools share through the RunContext; each round rebuilds the model request from it and
 * appends the answer and tool results to it. A thread run starts from a checkpoint and saves after
 * every append step. A delegated run goes through the same loop on its own state, and hands back
 * its files and its final text.
 */
#include "agent/agent_loop.hpp"

#include <set>

#include "agent/memory/file_tools.hpp"
#include "agent/tool_executor.hpp"
#include "common/error.hpp"

namespace zarno::agent {

namespace {

[[noreturn]] void malformed(const std::string& what) { throw Error("Thread message " + what, "TypeError"); }

// A missing or null member reads as an empty string; any other non-string throws. A message
// without a role therefore fails in role_from_name, as unknown role ''.
std::string string_member(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return {};
  if (!it->is_string()) malformed(std::string("member '") + key + "' is not a string");
  return it->get<std::string>();
}

llm::Role role_from_name(const std::string& name) {
  if (name == "system") return llm::Role::system;
  if (name == "user") return llm::Role::user;
  if (name == "assistant") return llm::Role::assistant;
  if (name == "tool") return llm::Role::tool;
  malformed("has an unknown role '" + name + "'");
}

void check_cancelled(const CancelSignalPtr& cancel) {
  if (cancel && cancel->cancelled()) throw Error("The agent run was cancelled", "AbortError");
}

// The events of a delegated run, tagged with the sub-agent's name unless a
// deeper delegation already tagged them.
AgentEventSink tagged(AgentEventSink parent, std::string subagent) {
  // An empty sink must stay empty: the loop tests the sink before it builds events, and a wrapper
  // around nothing would pass that test and then throw when called.
  if (!parent) return {};
  return [parent = std::move(parent), subagent = std::move(subagent)](const AgentEvent& event) {
    // With main calling A and A calling B, an event of B is tagged "B" by the inner sink, then
    // passes A's sink unchanged.
    if (!event.subagent.empty()) return parent(event);
    AgentEvent copy = event;
    copy.subagent = subagent;
    parent(copy);
  };
}

// Parameters are taken by value because the coroutine outlives the call that creates it. The
// sub-agent starts with a copy of the parent's files and a conversation holding just the
// description, so it sees none of the parent's messages.
boost::asio::awaitable<std::string> run_subagent(std::shared_ptr<llm::ChatModel> model, SubAgentDefinition subagent,
                                                 std::string description, RunContext parent) {
  ThreadState sub_state;
  if (parent.state) sub_state.files = parent.state->files;
  sub_state.messages.push_back(message_to_json(llm::ChatMessage::user(std::move(description))));

  // The copy keeps the parent's cancel signal, so cancelling the parent also stops this run. The
  // state pointer aims at a local, which lives in this coroutine's frame until the loop has
  // finished.
  RunContext ctx = parent;
  ctx.state = &sub_state;
  ctx.events = tagged(parent.events, subagent.name);
  AgentDefinition agent = make_agent(model, subagent.system_prompt, subagent.tools);
  // Left empty, so the loop skips its checkpoint step; the sub-agent's messages are not saved.
  std::function<void(const ThreadState&)> no_checkpoint;
  std::string answer = co_await run_agent_loop(std::move(agent), ctx, no_checkpoint);

  // Reached only when the loop returns: if it throws, the parent's files stay as they were. New
  // paths and entries differing in content or modified_at are copied over; a path missing from the
  // sub-agent's state is not removed from the parent.
  if (parent.state) {
    for (auto& [path, data] : sub_state.files) {
      auto it = parent.state->files.find(path);
      if (it == parent.state->files.end() || it->second.content != data.content ||
          it->second.modified_at != data.modified_at) {
        parent.state->files[path] = data;
      }
    }
  }
  co_return answer;
}

}  // namespace

tools::ToolSet framework_tools() {
  tools::ToolSet out;
  out.push_back(write_todos_tool());
  for (auto& t : file_tools()) out.push_back(t);
  return out;
}

AgentDefinition make_agent(std::shared_ptr<llm::ChatModel> model, const std::string& prompt,
                           const tools::ToolSet& own_tools) {
  AgentDefinition agent;
  agent.model = std::move(model);
  agent.system_prompt = prompt + "\n\n" + framework_instructions();
  agent.tools = own_tools;
  for (auto& t : framework_tools()) agent.tools.push_back(t);
  return agent;
}

AgentDefinition make_main_agent(std::shared_ptr<llm::ChatModel> model, const std::string& prompt,
                                const tools::ToolSet& own_tools, std::vector<SubAgentDefinition> subagents) {
  // Checked on the caller's tools alone, before the task tool and the framework tools join the
  // set.
  check_no_reserved_names(own_tools);
  tools::ToolSet tools = own_tools;
  tools.push_back(make_task_tool(std::move(subagents), make_subagent_runner(model)));
  return make_agent(std::move(model), prompt, tools);
}

SubAgentRunner make_subagent_runner(std::shared_ptr<llm::ChatModel> model) {
  return [model](const SubAgentDefinition& subagent, std::string description, RunContext& ctx) {
    // Everything is copied into the coroutine before it first suspends.
    return run_subagent(model, subagent, std::move(description), ctx);
  };
}

Json message_to_json(const llm::ChatMessage& message) {
  Json out = Json::object();
  out["role"] = llm::role_name(message.role);
  out["content"] = message.content;
  if (message.role == llm::Role::assistant && !message.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : message.tool_calls) {
      calls.push_back(Json{{"id", call.id}, {"name", call.name}, {"args", call.arguments}});
    }
    out["tool_calls"] = std::move(calls);
  }
  if (message.role == llm::Role::tool) {
    out["tool_call_id"] = message.tool_call_id;
    out["name"] = message.tool_name;
  }
  return out;
}

llm::ChatMessage message_from_json(const Json& value) {
  if (!value.is_object()) malformed("is not an object");
  llm::ChatMessage message;
  message.role = role_from_name(string_member(value, "role"));
  message.content = string_member(value, "content");
  if (message.role == llm::Role::assistant) {
    if (auto it = value.find("tool_calls"); it != value.end() && !it->is_null()) {
      if (!it->is_array()) malformed("member 'tool_calls' is not an array");
      for (const auto& call : *it) {
        if (!call.is_object()) malformed("has a tool call that is not an object");
        llm::ToolCall tc;
        tc.id = string_member(call, "id");
        tc.name = string_member(call, "name");
        // Without "args" the call keeps ToolCall's default arguments.
        if (auto args = call.find("args"); args != call.end()) tc.arguments = *args;
        message.tool_calls.push_back(std::move(tc));
      }
    }
  }
  if (message.role == llm::Role::tool) {
    message.tool_call_id = string_member(value, "tool_call_id");
    message.tool_name = string_member(value, "name");
  }
  return message;
}

std::vector<llm::ChatMessage> request_messages(const std::string& system_prompt, const Json& thread_messages) {
  std::vector<llm::ChatMessage> out;
  out.push_back(llm::ChatMessage::system(system_prompt));
  std::vector<llm::ToolCall> open_calls;  // calls of the latest assistant message still waiting for a result
  auto close_open_calls = [&] {
    for (const auto& call : open_calls) out.push_back(llm::ChatMessage::tool_result(call.id, call.name, kInterruptedToolResult));
    open_calls.clear();
  };
  for (const auto& value : thread_messages) {
    llm::ChatMessage message = message_from_json(value);
    if (message.role == llm::Role::tool) {
      std::erase_if(open_calls, [&](const llm::ToolCall& c) { return c.id == message.tool_call_id; });
    } else {
      close_open_calls();
    }
    if (message.role == llm::Role::assistant) open_calls = message.tool_calls;
    out.push_back(std::move(message));
  }
  // Covers a thread that ends with unanswered calls.
  close_open_calls();
  return out;
}

std::vector<llm::ToolDefinition> tool_definitions(const tools::ToolSet& tools) {
  std::vector<llm::ToolDefinition> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    out.push_back(llm::ToolDefinition{tool->name, tool->description, tool->parameters_schema()});
  }
  return out;
}

// Needs base.state to be set and to outlive the run, since messages are appended to it in place.
// Returns the text of the first answer without tool calls.
boost::asio::awaitable<std::string> run_agent_loop(AgentDefinition agent, RunContext base,
                                                   std::function<void(const ThreadState&)> after_step) {
  if (!base.state) throw Error("The agent loop needs the thread's state");
  ThreadState& state = *base.state;
  const std::vector<llm::ToolDefinition> definitions = tool_definitions(agent.tools);
  const std::string model_name = agent.model->model();

  for (int calls = 0;; ++calls) {
    check_cancelled(base.cancel);
    // With a limit of 3, rounds 0, 1 and 2 call the model and the fourth pass throws. Messages
    // appended so far stay in the state.
    if (calls >= agent.max_model_calls) {
      throw Error("Agent stopped after " + std::to_string(agent.max_model_calls) +
                  " model calls without a final answer");
    }

    llm::ChatRequest request;
    request.messages = request_messages(agent.system_prompt, state.messages);
    request.tools = definitions;
    // One id per model call, shared by its pieces and its end event.
    const std::string run_id = next_run_id();
    AgentEventSink events = base.events;
    llm::ChatEventSink on_piece = [events, run_id, model_name](const llm::ChatEvent& ev) {
      if (ev.kind != llm::ChatEvent::Kind::text || ev.text.empty() || !events) return;
      AgentEvent piece;
      piece.run_id = run_id;
      piece.name = model_name;
      piece.body = run_event::ModelPiece{ev.text};
      events(piece);
    };
    llm::ChatAnswer answer = co_await agent.model->stream(std::move(request), std::move(on_piece), base.cancel);
    // A provider that returned although the signal fired has given a cut answer.
    check_cancelled(base.cancel);

    if (events) {
      AgentEvent end;
      end.run_id = run_id;
      end.name = model_name;
      run_event::ModelEnd body;
      body.text = answer.text;
      body.usage = answer.usage;
      end.body = std::move(body);
      events(end);
    }

    // Stored before the tools run, so a checkpoint may hold calls without results;
    // request_messages fills those in when the thread is read again.
    state.messages.push_back(message_to_json(llm::ChatMessage::assistant(answer.text, answer.tool_calls)));
    if (after_step) after_step(state);
    if (answer.tool_calls.empty()) co_return answer.text;

    std::vector<ToolCallRequest> requests;
    requests.reserve(answer.tool_calls.size());
    for (const auto& call : answer.tool_calls) requests.push_back(ToolCallRequest{call.id, call.name, call.arguments});
    std::vector<ToolCallResult> results = co_await run_tool_calls(std::move(requests), agent.tools, base, base.events);
    for (auto& r : results) {
      state.messages.push_back(message_to_json(llm::ChatMessage::tool_result(r.id, r.name, std::move(r.content))));
    }
    if (after_step) after_step(state);
  }
}

boost::asio::awaitable<std::string> run_thread(AgentDefinition agent, ThreadCheckpoints& checkpoints,
                                               std::string thread_id, std::vector<llm::ChatMessage> input,
                                               RunContext base) {
  // The caller's input is the whole conversation this run sees (it carries
  // the history, windowed and summarised); the checkpoint supplies the
  // thread's files and plan only, so earlier turns are never sent twice.
  ThreadState state = checkpoints.load(thread_id);
  // Replaced, not appended to, and before the first save, so checkpoints of this run hold the
  // input plus what the run adds.
  state.messages = Json::array();
  for (const auto& message : input) state.messages.push_back(message_to_json(message));
  base.state = &state;
  base.thread_id = thread_id;
  // Restarts with each run. One tool round gives step 1 for the answer with calls, 2 for the tool
  // results and 3 for the final answer.
  int step = 0;
  std::function<void(const ThreadState&)> save = [&checkpoints, &thread_id, &step](const ThreadState& s) {
    checkpoints.save(thread_id, s, Json{{"step", ++step}});
  };
  // Awaited here rather than handed on, because the state, the thread id and the step counter that
  // the loop uses by pointer or reference live in this frame.
  co_return co_await run_agent_loop(std::move(agent), base, save);
}

}  // namespace zarno::agent
