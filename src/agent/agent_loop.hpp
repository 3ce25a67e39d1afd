#pragma once
// The tool-calling loop of an agent.
//
// One step is one model call: the model receives the system prompt, the
// thread's messages and the declarations of the agent's tools, and its text
// streams to the run's event sink as it arrives. When the answer calls tools,
// they run concurrently (run_tool_calls), their results are appended as tool
// messages and the model is called again; the first answer without tool calls
// is the run's final answer. The thread state is handed to `after_step` after
// every step (the caller checkpoints it there).
//
// A run ends with an error when:
//   - the model made kMaxModelCalls calls without a final answer;
//   - the run's cancel signal fired (Error of kind "AbortError");
//   - a tool threw (the tool executor's error, which names the tool); a call
//     whose arguments did not match its schema does not end the run: the
//     model receives the validation message as that call's result;
//   - the model call failed.
//
// Messages are kept in the thread state as JSON (message_to_json) so that the
// checkpoint store can save them:
//   {"role":"user"|"system","content":"..."}
//   {"role":"assistant","content":"...","tool_calls":[{"id":"...","name":"...","args":{...}}]}
//   {"role":"tool","content":"...","tool_call_id":"...","name":"..."}
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/memory/thread_checkpoints.hpp"
#include "agent/prompts/prompts.hpp"
#include "agent/run_context.hpp"
#include "agent/task_tool.hpp"
#include "llm/chat_model.hpp"
#include "tools/tool.hpp"

namespace zarno::agent {

// Model calls one run of one agent may make. A delegated run counts its own.
inline constexpr int kMaxModelCalls = 50;

// What one loop runs with.
struct AgentDefinition {
  std::shared_ptr<llm::ChatModel> model;
  std::string system_prompt;  // sent as is
  tools::ToolSet tools;       // every tool the model may call
  int max_model_calls = kMaxModelCalls;
};

// The framework's own tools every agent holds: write_todos, then the file
// tools.
tools::ToolSet framework_tools();

// An agent over `own_tools`: the prompt gets the framework's instructions
// appended and the tool list the framework's tools added after the own ones.
AgentDefinition make_agent(std::shared_ptr<llm::ChatModel> model, const std::string& prompt,
                           const tools::ToolSet& own_tools);

// The main agent: its own tools, the `task` tool over `subagents` (each run
// by make_subagent_runner on the same model) and the framework's tools.
// Throws when an own tool has a reserved name.
AgentDefinition make_main_agent(std::shared_ptr<llm::ChatModel> model, const std::string& prompt,
                                const tools::ToolSet& own_tools, std::vector<SubAgentDefinition> subagents);

// The runner behind `task`: the sub-agent runs its own loop on a fresh
// conversation holding only the description, with its prompt and tools (plus
// the framework's). Its events go to the delegating run's sink, tagged with
// its name. It works on a copy of the thread's files; the files it wrote or
// changed are copied back when it finishes. Its final answer is returned.
SubAgentRunner make_subagent_runner(std::shared_ptr<llm::ChatModel> model);

// Message mapping between the thread state and the model layer.
Json message_to_json(const llm::ChatMessage& message);
// Throws Error (kind "TypeError") for a value that is not a message.
llm::ChatMessage message_from_json(const Json& value);
// The request's messages: the system prompt, then the thread's messages. A
// tool call left without a result (a run that ended while it ran) gets a
// result saying so, since providers refuse calls without results.
std::vector<llm::ChatMessage> request_messages(const std::string& system_prompt, const Json& thread_messages);
// The model layer's declaration of each tool, in order.
std::vector<llm::ToolDefinition> tool_definitions(const tools::ToolSet& tools);

// The text a tool call left without a result gets.
inline constexpr const char* kInterruptedToolResult = "Error: The tool call was interrupted before it returned a result.";

// Runs the loop on the state `base.state` points to (its messages already
// end with the new input) and returns the final answer's text. Events go to
// `base.events`; `after_step` (may be empty) runs after every step.
boost::asio::awaitable<std::string> run_agent_loop(AgentDefinition agent, RunContext base,
                                                   std::function<void(const ThreadState&)> after_step);

// A run of a thread: loads the thread's newest checkpoint for its files and
// todos, starts the run's messages from `input` alone (the caller passes the
// conversation the model should see; the messages of earlier runs are not
// added again), runs the loop and saves a checkpoint after every step, so the
// checkpoint holds the thread's files, todos and the current run's messages.
// `base` supplies the
// shared store, clock, cancel signal, logger and sinks; its state pointer is
// ignored (the run holds the thread's state) and its thread id is set.
boost::asio::awaitable<std::string> run_thread(AgentDefinition agent, ThreadCheckpoints& checkpoints,
                                               std::string thread_id, std::vector<llm::ChatMessage> input,
                                               RunContext base);

}  // namespace zarno::agent
