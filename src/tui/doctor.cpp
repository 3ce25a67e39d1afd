/*
 * Checks the settings file and the log directory and prints a report as it goes, changing nothing
 * on disk. Each stage runs only if the one before it passed: the file exists, can be read and
 * parses as JSON, and then its fields are examined. A failed check sets one shared flag and the
 * report goes on, so a single run lists several faults at once. That flag picks the closing
 * message and is the return value.
 */
#include "tui/doctor.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "platform/process_info.hpp"
#include "tui/settings.hpp"

namespace zarno::tui {

namespace fs = std::filesystem;

namespace {

// A path whose status cannot be read counts as absent, so the caller reports it just like a
// missing one.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

// Reads the whole file; nothing plus the error text on failure.
std::optional<std::string> read_all(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
    return std::nullopt;
  }
  // An empty file is no read error here: it comes back as an empty string, which the JSON parse
  // then rejects.
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = "read failed";
    return std::nullopt;
  }
  return ss.str();
}

// An absent field, a value of another type and a string of blanks all give false, as does an
// `object` that is not a JSON object.
bool non_blank_string(const Json& object, const char* name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
}

}  // namespace

bool run_doctor(std::ostream& out) {
  bool problem = false;
  out << "🔍 Running Zarno Doctor...\n\n";
  std::string data_dir = data_directory();
  // ZARNO_CONFIG_PATH moves only the settings file; the logs path below still comes from the data
  // directory. data_directory() has already run by then, so its failure ends the check even when
  // the variable is set.
  std::string settings = platform::get_env("ZARNO_CONFIG_PATH").value_or((fs::path(data_dir) / "settings.json").string());
  std::string logs = (fs::path(data_dir) / "logs").string();
  out << "📂 Config Locations:\n";
  out << "  Base dir:       " << data_dir << "\n";
  out << "  settings.json:  " << settings << "\n";
  out << "  logs/:          " << logs << "\n";
  out << "\n📄 Checking settings.json...\n";

  if (!exists(settings)) {
    out << "  ❌ NOT FOUND: " << settings << "\n";
    out << "     → Create with: " << settings << "\n";
    problem = true;
  } else {
    std::string error;
    auto text = read_all(settings, error);
    if (!text) {
      out << "  ❌ READ ERROR: " << error << "\n";
      problem = true;
    } else {
      Json doc;
      bool parsed = true;
      try {
        doc = Json::parse(*text);
      } catch (const std::exception& e) {
        error = e.what();
        parsed = false;
      }
      if (!parsed) {
        out << "  ❌ INVALID JSON: " << error << "\n";
        problem = true;
      } else {
        // Gaps are collected before anything is printed, so that all of them are listed and the OK
        // line appears only when there are none.
        std::vector<std::string> missing;
        // Stands in for an absent section, so that the lookups below need no separate case. The
        // references taken below may point to it, so it must live as long as they do.
        const Json empty = Json::object();
        const Json& binance = doc.is_object() && doc.contains("binance") ? doc["binance"] : empty;
        // Only the JSON boolean true turns paper trading on. With "true" or 1 the comparison fails
        // and both Binance keys are still required.
        const bool paper = binance.is_object() && binance.value("paper", Json(false)) == Json(true);
        if (!paper && !non_blank_string(binance, "api_key")) missing.push_back("binance.api_key is required");
        if (!paper && !non_blank_string(binance, "secret")) missing.push_back("binance.secret is required");
        // One non-blank key out of the three is enough.
        const Json& agent = doc.is_object() && doc.contains("agent") ? doc["agent"] : empty;
        if (!(non_blank_string(agent, "anthropic_api_key") || non_blank_string(agent, "openai_api_key") ||
              non_blank_string(agent, "openrouter_api_key")))
          missing.push_back("agent.{anthropic_api_key|openai_api_key|openrouter_api_key} required");
        for (const auto& m : missing) out << "  ❌ MISSING: " << m << "\n";
        if (missing.empty()) out << "  ✅ OK - All required fields present\n";
        if (paper) out << "  📝 Paper trading: ON (simulated account, live market data; no Binance keys used)\n";
        const Json& limits = doc.is_object() && doc.contains("limits") && doc["limits"].is_object() ? doc["limits"] : empty;
        for (const char* name : {"max_order_usd", "max_daily_usd"}) {
          auto v = limits.find(name);
          // Both limits are optional: an absent or null one is passed over without a line.
          if (v == limits.end() || v->is_null()) continue;
          // 250 passes; 0, -5 and the string "250" all end in the INVALID line.
          if (v->is_number() && v->get<double>() > 0) {
            out << "  ✅ Spending limit limits." << name << ": $" << peer_json_text(*v) << "\n";
          } else {
            out << "  ❌ INVALID: limits." << name << " must be a number above 0\n";
            problem = true;
          }
        }
        problem = problem || !missing.empty();

        // Provider check.
        if (doc.is_object() && doc.contains("agent") && doc["agent"].is_object() &&
            doc["agent"].contains("provider") && doc["agent"]["provider"].is_string()) {
          // Reached only when agent.provider is a string; otherwise no provider line is printed
          // and the result stays as it was.
          std::string provider = doc["agent"]["provider"].get<std::string>();
          bool supported = false;
          for (const auto& p : kSupportedProviders) supported = supported || p == provider;
          if (supported) {
            out << "  ✅ Provider '" << provider << "' is supported\n";
          } else {
            out << "  ❌ UNSUPPORTED PROVIDER: '" << provider << "'\n";
            out << "     → Supported: anthropic, openai, openrouter\n";
            problem = true;
          }
        }
      }
    }
  }

  out << "\n📁 Checking directories...\n";
  if (exists(logs)) {
    out << "  ✅ logs/ exists (" << logs << ")\n";
  } else {
    // A missing logs directory is normal before the first run, so it does not set `problem`.
    out << "  ⚠️  logs/ not created yet (will be created on first run)\n";
  }
  out << "\n" << std::string(40, '=') << "\n";
  if (problem) {
    out << "❌ Found issues! Please fix above errors.\n";
  } else {
    out << "✅ All checks passed!\n";
    out << "\nIf TUI still fails to start, check:\n";
    out << "  • API keys are valid\n";
    out << "  • Network connection\n";
    out << "  • Logs in ~/.zarno/logs/\n";
  }
  out << std::flush;
  return problem;
}

}  // namespace zarno::tui
