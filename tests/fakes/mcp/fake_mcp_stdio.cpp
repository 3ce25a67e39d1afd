// A scriptable MCP server on standard input and output, for the client's
// tests. It speaks newline-delimited JSON-RPC and, before it answers
// `initialize`, sends what a real server may send in between: a log
// notification, a ping and a request the client has no capability for
// (with the same id as the client's initialize request).
//
// Options:
//   --hang-initialize        never answer initialize
//   --garbage-initialize     answer initialize with a line that is not JSON only
//   --version V              answer initialize with protocol version V
//   --page-size N            list tools N per page, with cursors
//   --extra-tools a,b,...    more tools (each echoes), any names
//   --stderr TEXT            write TEXT to standard error at start
//   --helper NAME            start a helper process (a shell named NAME that
//                            sleeps) which outlives this one unless its group ends
// Tools:
//   echo {message}           "Echo: <message>"
//   environment {}           the process environment as a JSON object
//   descriptors {}           the open descriptor numbers as a JSON array
//   client_answers {}        the client's answers to our requests, as a JSON array
//   client_notes {}          the client's notifications ("method" or "method: reason"), as a JSON array
//   failing {}               an isError answer "the fake tool failed"
//   crash {}                 exits with status 3 without answering
//   hang {}                  never answers
//   noisy {message}          a line that is not JSON, a notification, then the echo answer
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

using Json = nlohmann::ordered_json;

namespace {

void send(const Json& message) { std::cout << message.dump() << "\n" << std::flush; }

Json tool(const std::string& name, const std::string& description, Json properties = Json::object()) {
  return Json{{"name", name},
              {"description", description},
              {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}}}};
}

Json text_result(const std::string& text, bool is_error = false) {
  Json out{{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (is_error) out["isError"] = true;
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool hang_initialize = false, garbage_initialize = false;
  std::string version = "2025-06-18";
  std::size_t page_size = 0;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--hang-initialize") hang_initialize = true;
    else if (a == "--garbage-initialize") garbage_initialize = true;
    else if (a == "--version") version = next();
    else if (a == "--page-size") page_size = std::stoul(next());
    else if (a == "--extra-tools") extra = split(next());
    else if (a == "--stderr") std::cerr << next() << std::endl;
    else if (a == "--helper") {
      std::string name = next();
      if (fork() == 0) {
        execl("/bin/sh", "sh", "-c", "sleep 60; true", name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
    }
  }

  Json tools = Json::array();
  tools.push_back(tool("echo", "Echoes the message",
                       {{"message", {{"oneOf", Json::array({{{"type", "string"}}, {{"type", "number"}}})}}}}));
  tools.push_back(tool("environment", "Reports the environment"));
  tools.push_back(tool("descriptors", "Reports the open descriptors"));
  tools.push_back(tool("client_answers", "Reports the client's answers"));
  tools.push_back(tool("client_notes", "Reports the client's notifications"));
  tools.push_back(tool("failing", "Always fails"));
  tools.push_back(tool("crash", "Exits mid-call"));
  tools.push_back(tool("hang", "Never answers"));
  tools.push_back(tool("noisy", "Answers after noise", {{"message", {{"type", "string"}}}}));
  for (const auto& name : extra) tools.push_back(tool(name, "Extra tool " + name));

  Json client_answers = Json::array();
  Json client_notes = Json::array();
  std::string line;
  while (std::getline(std::cin, line)) {
    Json m = Json::parse(line, nullptr, false);
    if (m.is_discarded()) continue;
    if (!m.contains("method")) {  // the client's answer to one of our requests
      client_answers.push_back(m);
      continue;
    }
    const std::string method = m["method"];
    if (!m.contains("id")) {  // notifications
      std::string note = method;
      if (m.contains("params") && m["params"].contains("reason")) note += ": " + m["params"]["reason"].get<std::string>();
      client_notes.push_back(note);
      continue;
    }
    const Json id = m["id"];
    const Json params = m.value("params", Json::object());
    if (method == "initialize") {
      if (hang_initialize) continue;
      if (garbage_initialize) {
        std::cout << "{this is not json\n" << std::flush;
        continue;
      }
      send({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", "starting"}}}});
      send({{"jsonrpc", "2.0"}, {"id", "ping-1"}, {"method", "ping"}});
      send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "roots/list"}});
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"result", {{"protocolVersion", version}, {"capabilities", {{"tools", Json::object()}}},
                        {"serverInfo", {{"name", "fake-stdio"}, {"version", "1.0"}}}}}});
    } else if (method == "tools/list") {
      std::size_t start = 0;
      if (params.contains("cursor")) start = std::stoul(params["cursor"].get<std::string>().substr(5));
      std::size_t count = page_size ? page_size : tools.size();
      Json page = Json::array();
      for (std::size_t i = start; i < tools.size() && i < start + count; ++i) page.push_back(tools[i]);
      Json result{{"tools", page}};
      if (start + count < tools.size()) result["nextCursor"] = "page-" + std::to_string(start + count);
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    } else if (method == "tools/call") {
      const std::string name = params.value("name", "");
      const Json args = params.value("arguments", Json::object());
      Json result;
      if (name == "echo") {
        const Json& msg = args.contains("message") ? args["message"] : Json("");
        result = text_result("Echo: " + (msg.is_string() ? msg.get<std::string>() : msg.dump()));
      } else if (name == "environment") {
        Json env = Json::object();
        for (char** e = environ; *e; ++e) {
          std::string kv = *e;
          auto eq = kv.find('=');
          env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
        result = text_result(env.dump());
      } else if (name == "descriptors") {
        Json fds = Json::array();
        if (DIR* d = opendir("/proc/self/fd")) {
          const int own = dirfd(d);
          while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
          }
          closedir(d);
        }
        result = text_result(fds.dump());
      } else if (name == "client_notes") {
        result = text_result(client_notes.dump());
      } else if (name == "client_answers") {
        result = text_result(client_answers.dump());
      } else if (name == "failing") {
        result = text_result("the fake tool failed", true);
      } else if (name == "crash") {
        std::exit(3);
      } else if (name == "hang") {
        continue;
      } else if (name == "noisy") {
        std::cout << "not json at all\n" << std::flush;
        send({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}});
        result = text_result("Echo: " + args.value("message", ""));
      } else {
        result = text_result("Echo from " + name);
      }
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    } else {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
  }
  return 0;
}
