#include "agent/memory/file_tools.hpp"

#include <algorithm>

#include "agent/memory/file_memory.hpp"
#include "agent/run_context.hpp"
#include "common/error.hpp"
#include "tools/envelope.hpp"

namespace zarno::agent {

using namespace tools::schema;

using tools::ToolContext;

namespace {

RunContext& run_context(ToolContext& ctx) {
  auto* run = dynamic_cast<RunContext*>(&ctx);
  if (!run || !run->state || !run->shared || !run->clock) {
    throw Error("The file and planning tools need the agent's run context");
  }
  return *run;
}

// The returned object only holds references into the run, so it is cheap to build per call but
// must not outlive the RunContext.
HybridFileMemory memory_of(ToolContext& ctx) {
  auto& run = run_context(ctx);
  return HybridFileMemory(*run.shared, *run.state, *run.clock);
}

// The fallback applies only when the key is absent; a present value that is not a string makes the
// conversion throw. A missing required argument therefore becomes an empty string here, and the
// file memory decides how to answer it.
std::string text_arg(const Json& args, const char* name, const char* fallback = "") {
  auto it = args.find(name);
  return it == args.end() ? std::string(fallback) : it->get<std::string>();
}

std::size_t count_arg(const Json& args, const char* name, std::size_t fallback) {
  auto it = args.find(name);
  return it == args.end() ? fallback : it->get<std::size_t>();
}

// An asio awaitable starts running only when it is awaited, and the parameters are references, so
// `args` and `ctx` must stay alive until the handler has finished. An Error from run_context
// likewise surfaces at the await, not at the call. The other handlers work the same way.
boost::asio::awaitable<std::string> do_ls(const Json& args, ToolContext& ctx) {
  co_return memory_of(ctx).ls(text_arg(args, "path", "/"));
}

// The offset counts from 0 while the rows shown count from 1, so offset 10 starts at the row
// numbered 11.
boost::asio::awaitable<std::string> do_read(const Json& args, ToolContext& ctx) {
  co_return memory_of(ctx).read(text_arg(args, "file_path"), count_arg(args, "offset", 0),
                                count_arg(args, "limit", kDefaultReadLimit));
}

boost::asio::awaitable<std::string> do_write(const Json& args, ToolContext& ctx) {
  co_return memory_of(ctx).write(text_arg(args, "file_path"), text_arg(args, "content"));
}

boost::asio::awaitable<std::string> do_edit(const Json& args, ToolContext& ctx) {
  co_return memory_of(ctx).edit(text_arg(args, "file_path"), text_arg(args, "old_string"),
                                text_arg(args, "new_string"), args.value("replace_all", false));
}

boost::asio::awaitable<std::string> do_glob(const Json& args, ToolContext& ctx) {
  co_return memory_of(ctx).glob(text_arg(args, "pattern"), text_arg(args, "path", "/"));
}

boost::asio::awaitable<std::string> do_grep(const Json& args, ToolContext& ctx) {
  // Stays empty when the model gives no glob, which tells grep not to filter; an empty string
  // would instead be passed on as a pattern.
  std::optional<std::string> file_glob;
  if (args.contains("glob")) file_glob = args["glob"].get<std::string>();
  co_return memory_of(ctx).grep(text_arg(args, "pattern"), text_arg(args, "path", "/"), file_glob,
                                text_arg(args, "output_mode", "files_with_matches"));
}

boost::asio::awaitable<std::string> do_write_todos(const Json& args, ToolContext& ctx) {
  auto& run = run_context(ctx);
  // Both lists are filled before the state is touched. If an item lacks `content` or `status`,
  // `at` throws and the previous plan remains as it was.
  std::vector<Todo> todos;
  Json listed = Json::array();
  for (const auto& item : args.at("todos")) {
    todos.push_back(Todo{item.at("content").get<std::string>(), item.at("status").get<std::string>()});
    listed.push_back(Json{{"content", todos.back().content}, {"status", todos.back().status}});
  }
  run.state->todos = std::move(todos);
  co_return "Updated todo list to " + tools::compact_json(listed);
}

}  // namespace

// The field names declared here must equal the keys the handlers look up, since a mismatch would
// silently select the fallback. Defaults are applied by the handlers; the descriptions only tell
// the model about them, so a change to kDefaultReadLimit also needs the "500" in the text of
// read_file changed.
tools::ToolSet file_tools() {
  const char* const shared_note =
      " Files under /memories/ and /cache/ are shared by every conversation while the service runs; all other files "
      "belong to this conversation and are kept with it.";
  return {
      tools::make_tool("ls",
                       std::string("List the files and folders directly inside a directory of the file memory. Paths "
                                   "are absolute.") +
                           shared_note,
                       object({optional_field("path", string("Absolute directory path to list. Default: '/'"))}), do_ls),
      tools::make_tool(
          "read_file",
          "Read a file from the file memory. Lines are shown numbered from 1. Read long files in parts with offset "
          "and limit.",
          object({field("file_path", string("Absolute path of the file to read")),
                  optional_field("offset", integer("Line to start from, counting from 0. Default: 0").minimum(0)),
                  optional_field("limit", integer("Maximum number of lines to read. Default: 500").minimum(1))}),
          do_read),
      tools::make_tool("write_file",
                       std::string("Create a new file in the file memory. Fails when the file already exists; change "
                                   "existing files with edit_file.") +
                           shared_note,
                       object({field("file_path", string("Absolute path of the new file")),
                               field("content", string("The whole content of the file"))}),
                       do_write),
      tools::make_tool(
          "edit_file",
          "Replace an exact piece of text in an existing file. The text must occur exactly once unless replace_all is "
          "true. Read the file before editing it.",
          object({field("file_path", string("Absolute path of the file to change")),
                  field("old_string", string("The exact text to replace")),
                  field("new_string", string("The text to put in its place")),
                  optional_field("replace_all", boolean("Replace every occurrence. Default: false"))}),
          do_edit),
      tools::make_tool(
          "glob", "Find files whose paths match a glob pattern (*, **, ?, [abc], {a,b}).",
          object({field("pattern", string("Glob pattern such as '**/*.md'; relative to path unless it starts with '/'")),
                  optional_field("path", string("Absolute directory to search. Default: '/'"))}),
          do_glob),
      tools::make_tool(
          "grep", "Search the files for a literal text and list the matching files, the matching lines or the counts.",
          object({field("pattern", string("Text to search for (literal, case-sensitive)")),
                  optional_field("path", string("Absolute directory to search. Default: '/'")),
                  optional_field("glob", string("Only search files matching this glob, e.g. '*.md'")),
                  optional_field("output_mode",
                                 enumeration({"files_with_matches", "content", "count"},
                                             "'files_with_matches' (default), 'content' (matching lines with their "
                                             "numbers) or 'count'"))}),
          do_grep),
  };
}

// The schema limits `status` to three values, while the handler stores whatever string it receives
// without comparing it to them.
tools::ToolPtr write_todos_tool() {
  return tools::make_tool(
      "write_todos",
      "Create or replace the plan of the current task as a todo list. Use it for work with several steps: keep one "
      "item in_progress while working on it and mark items completed as soon as they are done. Skip it for simple "
      "requests.",
      object({field("todos",
                    array(object({field("content", string("What to do")),
                                  field("status", enumeration({"pending", "in_progress", "completed"},
                                                              "State of the item"))}),
                          "The whole list, replacing the previous one"))}),
      do_write_todos);
}

// Kept by hand and not derived from file_tools(), so a tool added there must be added here too.
// The static list is built once on first use, and the returned reference stays valid afterwards.
const std::vector<std::string>& reserved_tool_names() {
  static const std::vector<std::string> names{"write_todos", "ls",   "read_file", "write_file", "edit_file",
                                              "glob",        "grep", "task",      "execute"};
  return names;
}

// The comparison is exact and case-sensitive: "grep" is reserved, "Grep" is not.
bool is_reserved_tool_name(std::string_view name) {
  const auto& names = reserved_tool_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Meant for tools from elsewhere: given the result of file_tools() it would throw at "ls". Each
// pointer in the set is dereferenced, so none may be null.
void check_no_reserved_names(const tools::ToolSet& tools) {
  for (const auto& t : tools) {
    if (is_reserved_tool_name(t->name)) throw Error("Tool name '" + t->name + "' is reserved by the agent framework");
  }
}

}  // namespace zarno::agent
