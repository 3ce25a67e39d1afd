/*
 * Asks on the console for the settings the program needs, saves them, and repeats until the launch
 * configuration loads. run_wizard tries the load first, so a complete setup asks nothing.
 * Otherwise the settings file is read into a flat WizardConfig, the questions change it, and it is
 * written back as a whole; the next turn of the loop checks the result. All answers pass through
 * one Console, whose buffer is shared by plain lines and secrets. Ended or cancelled input throws
 * out of the loop, which would otherwise repeat its questions without end.
 */
#include "tui/wizard.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/settings_file.hpp"
#include "common/text.hpp"
#include "platform/terminal.hpp"
#include "term/input.hpp"
#include "tui/settings.hpp"

namespace zarno::tui {

namespace fs = std::filesystem;

namespace {

// Stands in when the settings have no RPC address, so that question comes up only if the file
// holds a blank one.
constexpr const char* kDefaultSolanaRpc = "https://api.mainnet-beta.solana.com";

// What the wizard edits: the whole settings object with its defaults filled in.
struct WizardConfig {
  // The theme, the watchlist and the paper balances are not asked about. They are carried along
  // because write_config replaces the whole document and would drop them.
  std::optional<std::string> theme;
  std::vector<std::string> watchlist_symbols;
  std::string binance_api_key, binance_secret;
  bool binance_sandbox = false;
  std::optional<bool> binance_paper;  // written only once set, so an untouched file keeps its shape
  std::optional<std::map<std::string, double>> paper_balances;
  std::optional<double> max_order_usd, max_daily_usd;
  std::string solana_rpc_url = kDefaultSolanaRpc;
  std::string solana_private_key, jupiter_api_key;
  std::string provider = "anthropic";
  std::string model;
  std::uint32_t max_tokens = 2048;
  float temperature = 0.3f;
  float top_p = 0.9f;
  std::uint32_t message_tokens = 4000;
  std::uint32_t summary_threshold = 10;
  std::uint32_t summary_recent_messages = 6;
  std::string summary_provider, summary_model;
  std::uint32_t summary_max_tokens = 256;
  bool trade_approval = true;
  std::string anthropic_api_key, openai_api_key, openrouter_api_key;
};

// Flattens the nested optional sections: a value that is present replaces the default, and an
// absent one leaves it. Fields that stay optional, such as the limits, are copied with their unset
// state.
WizardConfig from_settings(const Settings& s) {
  WizardConfig c;
  c.theme = s.theme;
  if (s.watchlist_symbols) c.watchlist_symbols = *s.watchlist_symbols;
  // A present but empty string still replaces the default, which is how a blank RPC address can
  // reach the questions.
  auto take = [](std::string& dst, const std::optional<std::string>& v) {
    if (v) dst = *v;
  };
  if (s.binance) {
    take(c.binance_api_key, s.binance->api_key);
    take(c.binance_secret, s.binance->secret);
    if (s.binance->sandbox) c.binance_sandbox = *s.binance->sandbox;
    c.binance_paper = s.binance->paper;
    c.paper_balances = s.binance->paper_balances;
  }
  if (s.limits) {
    c.max_order_usd = s.limits->max_order_usd;
    c.max_daily_usd = s.limits->max_daily_usd;
  }
  if (s.solana) {
    take(c.solana_rpc_url, s.solana->rpc_url);
    take(c.solana_private_key, s.solana->private_key);
    take(c.jupiter_api_key, s.solana->jupiter_api_key);
  }
  if (s.agent) {
    const AgentSettings& a = *s.agent;
    take(c.provider, a.provider);
    take(c.model, a.model);
    if (a.max_tokens) c.max_tokens = *a.max_tokens;
    if (a.temperature) c.temperature = *a.temperature;
    if (a.top_p) c.top_p = *a.top_p;
    if (a.message_tokens) c.message_tokens = *a.message_tokens;
    if (a.summary_threshold) c.summary_threshold = *a.summary_threshold;
    if (a.summary_recent_messages) c.summary_recent_messages = *a.summary_recent_messages;
    take(c.summary_provider, a.summary_provider);
    take(c.summary_model, a.summary_model);
    if (a.summary_max_tokens) c.summary_max_tokens = *a.summary_max_tokens;
    if (a.trade_approval) c.trade_approval = *a.trade_approval;
    take(c.anthropic_api_key, a.anthropic_api_key);
    take(c.openai_api_key, a.openai_api_key);
    take(c.openrouter_api_key, a.openrouter_api_key);
  }
  return c;
}

// The reverse of from_settings, though not an exact one: defaults come out as set values, and an
// absent watchlist comes out as an empty list.
Settings to_settings(const WizardConfig& c) {
  Settings s;
  s.theme = c.theme;
  s.watchlist_symbols = c.watchlist_symbols;
  // The values are matched by position. The key and the secret are both strings, so swapping them
  // would still compile.
  s.binance = BinanceSettings{c.binance_api_key, c.binance_secret, c.binance_sandbox, c.binance_paper, c.paper_balances};
  // The section is created only when at least one limit is set, so a configuration without limits
  // does not gain an empty one.
  if (c.max_order_usd || c.max_daily_usd) s.limits = LimitsSettings{c.max_order_usd, c.max_daily_usd};
  s.solana = SolanaSettings{c.solana_rpc_url, c.solana_private_key, c.jupiter_api_key};
  AgentSettings a;
  a.provider = c.provider;
  a.model = c.model;
  a.max_tokens = c.max_tokens;
  a.temperature = c.temperature;
  a.top_p = c.top_p;
  a.message_tokens = c.message_tokens;
  a.summary_threshold = c.summary_threshold;
  a.summary_recent_messages = c.summary_recent_messages;
  a.summary_provider = c.summary_provider;
  a.summary_model = c.summary_model;
  a.summary_max_tokens = c.summary_max_tokens;
  a.trade_approval = c.trade_approval;
  a.anthropic_api_key = c.anthropic_api_key;
  a.openai_api_key = c.openai_api_key;
  a.openrouter_api_key = c.openrouter_api_key;
  s.agent = a;
  return s;
}

// Console input read straight from the file descriptor, so that bytes typed
// ahead are not lost when a secret prompt switches to raw mode.
class Console {
 public:
  Console(int fd, std::ostream& out, std::ostream& err) : fd_(fd), out_(out), err_(err) {}

  std::ostream& out() { return out_; }
  void complain(const std::string& text) { err_ << text << std::flush; }

  // One line without its line feed; fails when the input has ended.
  std::string read_line() {
    for (;;) {
      // One read can bring several lines. The first is taken and the rest stays in the buffer for
      // the next question.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // Removes the carriage return of a CRLF line ending.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!fill(-1)) {
        // A last line without a line feed still counts as an answer; the next call finds the
        // buffer empty and throws.
        if (!buffer_.empty()) {
          std::string line = std::move(buffer_);
          buffer_.clear();
          return line;
        }
        throw Error("input ended before the configuration was complete");
      }
    }
  }

  std::string ask(const std::string& prompt) {
    out_ << prompt << std::flush;
    return trim(read_line());
  }

  // A secret typed in raw mode with masked echo. Empty text when nothing
  // but white space was typed.
  std::string read_secret(const std::string& prompt) {
    if (!platform::is_terminal(fd_)) {
      // Not a terminal (input from a pipe or file): no echo to mask.
      out_ << prompt << std::flush;
      std::string line = read_line();
      out_ << "\n" << std::flush;
      return trim(line);
    }
    // Raw mode first, so that nothing typed after the prompt is echoed in clear.
    platform::RawMode raw(fd_);
    out_ << prompt << std::flush;
    std::u32string typed;
    // Characters are stored as code points, so that Backspace removes a whole character instead of
    // one byte of it. The decoder lives as long as the prompt, since a key's bytes may be split
    // over two reads.
    term::InputDecoder decoder;
    auto redraw = [&] {
      // Returns to the first column, erases the line and prints the prompt and the mask again.
      // This needs a prompt that fits on one line.
      out_ << "\r\x1b[2K" << prompt << mask_secret(to_utf8(typed)) << std::flush;
    };
    for (;;) {
      std::vector<term::InputEvent> events;
      // Bytes left over by read_line come first, otherwise keys typed ahead would be taken after
      // newer ones.
      if (!buffer_.empty()) {
        events = decoder.feed(buffer_);
        buffer_.clear();
      } else {
        auto bytes = platform::read_input(fd_, 50);
        if (!bytes) throw Error("input ended before the configuration was complete");
        // A read that brings nothing flushes the decoder, so that a key sequence begun but not
        // finished is settled instead of waiting for more bytes.
        events = bytes->empty() ? decoder.flush() : decoder.feed(*bytes);
      }
      for (const auto& e : events) {
        const auto* k = std::get_if<term::KeyEvent>(&e);
        if (!k) continue;
        // Ctrl+C is handled here as a key, because raw mode delivers it as input instead of
        // raising a signal.
        if (k->key == term::Key::Char && (k->modifiers & term::kCtrl) && k->ch == U'c') {
          raw.restore();
          out_ << "\n" << std::flush;
          throw Error("input cancelled by user");
        }
        if (k->key == term::Key::Enter) {
          // The terminal mode is restored before the line feed is written, so that the cursor goes
          // back to the first column as usual.
          raw.restore();
          out_ << "\n" << std::flush;
          return trim(to_utf8(typed));
        }
        if (k->key == term::Key::Backspace) {
          if (!typed.empty()) typed.pop_back();
        } else if (k->key == term::Key::Char && !(k->modifiers & (term::kCtrl | term::kAlt))) {
          typed.push_back(k->ch);
        } else {
          // Arrow keys, control combinations and the like change nothing, so the line is not drawn
          // again.
          continue;
        }
        redraw();
      }
    }
  }

  // Relies on term::describe giving the character itself for a plain key without modifiers.
  static std::string to_utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) out += term::describe(term::KeyEvent{term::Key::Char, c, 0, term::kNoModifier});
    return out;
  }

 private:
  // Reads more input into the buffer; false at end of input.
  bool fill(int timeout_ms) {
    // A read without a value means the input has ended; an empty one is not an end and leaves the
    // buffer as it is.
    auto bytes = platform::read_input(fd_, timeout_ms);
    if (!bytes) return false;
    buffer_ += *bytes;
    return true;
  }

  int fd_;
  std::ostream& out_;
  std::ostream& err_;
  std::string buffer_;
};

// A blank default gets no brackets: "Agent model: " instead of "Agent model []: ".
std::string label_with_default(const std::string& label, const std::string& def) {
  return is_blank(def) ? label + ": " : label + " [" + def + "]: ";
}

std::string ask_optional_text(Console& c, const std::string& label, const std::string& current) {
  std::string answer = c.ask(label_with_default(label, current));
  return answer.empty() ? current : answer;
}

// Repeats until something is typed. It ends on closed input too, because read_line throws then.
std::string ask_required_text(Console& c, const std::string& label) {
  for (;;) {
    std::string answer = c.ask(label + ": ");
    if (!answer.empty()) return answer;
    c.complain("This field is required.\n");
  }
}

std::uint32_t ask_number(Console& c, const std::string& label, std::uint32_t current) {
  for (;;) {
    std::string answer = c.ask(label + " [" + std::to_string(current) + "]: ");
    if (answer.empty()) return current;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), value);
    // The whole answer has to be a number: "12abc" stops early, "-5" does not parse as unsigned,
    // "4294967296" is out of range, and "0" fails the last test. Each of them asks again.
    if (ec == std::errc() && end == answer.data() + answer.size() && value > 0) return value;
    c.complain("Must be a number > 0.\n");
  }
}

float ask_fraction(Console& c, const std::string& label, float current, float max) {
  for (;;) {
    std::string answer = c.ask(label + " [" + shortest_float_text(current) + "]: ");
    if (answer.empty()) return current;
    float value = 0;
    auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), value);
    // Both ends are allowed. Because the value has to pass two comparisons, "nan" is refused as
    // well, and "inf" exceeds the maximum.
    if (ec == std::errc() && end == answer.data() + answer.size() && value >= 0 && value <= max) return value;
    c.complain("Must be a number between 0 and " + shortest_float_text(max) + ".\n");
  }
}

bool ask_yes_no(Console& c, const std::string& label, bool current) {
  for (;;) {
    // Lowered first, so "Y", "Yes" and "TRUE" are accepted; the capital letter in the prompt marks
    // what Enter chooses.
    std::string answer = to_lower_ascii(c.ask(label + " [" + (current ? "Y/n" : "y/N") + "]: "));
    if (answer.empty()) return current;
    if (answer == "y" || answer == "yes" || answer == "true" || answer == "1") return true;
    if (answer == "n" || answer == "no" || answer == "false" || answer == "0") return false;
    c.complain("Invalid input. Use y/n.\n");
  }
}

// A dollar amount that may be left unset: Enter keeps the current value,
// "none" clears it.
std::optional<double> ask_optional_usd(Console& c, const std::string& label, std::optional<double> current) {
  for (;;) {
    // An unset amount becomes empty text, and the prompt then shows no brackets.
    const std::string shown = current ? peer_json_text(Json(*current)) : "";
    std::string answer = c.ask(label_with_default(label, shown));
    if (answer.empty()) return current;
    // Tested before the number is parsed, since the word is an answer and not a mistake.
    if (to_lower_ascii(answer) == "none") return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), value);
    if (ec == std::errc() && end == answer.data() + answer.size() && value > 0) return value;
    c.complain("Must be a number > 0, or none.\n");
  }
}

std::string secret_prompt(const std::string& label, const std::string& current) {
  if (!current.empty()) return label + " [" + mask_secret(current) + ", press Enter to keep]: ";
  return label + ": ";
}

// Enter keeps the current secret. Callers that pass an empty one get empty text back, which makes
// the field optional.
std::string ask_secret(Console& c, const std::string& label, const std::string& current) {
  std::string typed = c.read_secret(secret_prompt(label, current));
  return typed.empty() ? current : typed;
}

std::string ask_required_secret(Console& c, const std::string& label, const std::string& current) {
  for (;;) {
    std::string value = ask_secret(c, label, current);
    // The result is tested rather than the typed text, so Enter is enough when a usable secret is
    // already stored.
    if (!is_blank(value)) return value;
    c.complain("This field is required.\n");
  }
}

WizardConfig read_existing(const std::string& path) {
  std::error_code ec;
  // A path that does not exist, or whose status cannot be read, starts from the defaults. A file
  // that exists but cannot be read or parsed throws instead, so that it is not overwritten with
  // defaults.
  if (!fs::exists(fs::status(path, ec)) || ec) return WizardConfig{};
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  } catch (const std::exception& e) {
    throw Error("failed to read existing config " + path, e);
  }
  // Kept apart from the reading, so that the message tells an unreadable file from one with
  // invalid content.
  try {
    return from_settings(parse_settings(Json::parse(text)));
  } catch (const std::exception& e) {
    throw Error("invalid existing JSON " + path, e);
  }
}

void write_config(const std::string& path, const WizardConfig& config) {
  fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent, and there is then no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw Error("failed to create " + parent.string(), Error(ec.message()));
  }
  try {
    // The document is replaced, not merged: what WizardConfig does not carry is gone after saving.
    // A setting added elsewhere therefore needs a field there and a line in both conversions.
    update_settings_file(path, [&](Json& doc) { doc = settings_to_json(to_settings(config)); });
  } catch (const std::exception& e) {
    throw Error("failed to write " + path, e);
  }
}

}  // namespace

// Shows the first six characters and one star for each further one: "abcdefgh12" becomes
// "abcdef****". White space at the ends is dropped first, so it is not counted.
std::string mask_secret(const std::string& value) {
  std::string t = trim(value);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size();) {
    auto b = static_cast<unsigned char>(t[i]);
    // The top bits of the first byte give the length of a UTF-8 character: 0xC3 >> 5 is 6, so 2
    // bytes; 0xE2 >> 4 is 14, so 3. A byte that fits no pattern counts as one character, so the
    // loop moves on even in malformed text.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A character cut off at the end of the text must not carry the index past it.
    len = std::min(len, t.size() - i);
    out += chars < 6 ? t.substr(i, len) : "*";
    ++chars;
    i += len;
  }
  return out;
}

LaunchConfig run_wizard(int in_fd, std::ostream& out, std::ostream& err) {
  Console c(in_fd, out, err);
  for (;;) {
    try {
      // The only normal way out. After a save the loop comes back here, so the new file is checked
      // by the same load that a start without the wizard uses.
      return load_launch_config();
    } catch (const std::exception& e) {
      err << "\nConfiguration is not ready: " << error_message(e) << "\n";
      err << "Complete setup before starting the TUI.\n\n" << std::flush;
    }
    std::string path = configured_settings_path();
    // Read again on each round, so if the saved settings are refused, the answers just given are
    // the new defaults. An error here leaves the wizard.
    WizardConfig cfg = read_existing(path);
    out << "=== ZARNO Config Wizard ===\n";
    out << "Config path: " << path << "\n";
    out << "Fill in missing fields only. Press Enter to keep existing values.\n\n";

    out << "[1/4] Exchange configuration\n\n";
    const bool paper = ask_yes_no(c, "Paper trading (no keys needed)", cfg.binance_paper.value_or(false));
    // A "no" is stored only if the setting existed before; a first "no" leaves it unset, which the
    // question already treats as off.
    if (paper || cfg.binance_paper) cfg.binance_paper = paper;
    // A value that is already there is not asked for again. A blank one is required for live
    // trading and optional for paper trading, as with the secret below.
    if (!is_blank(cfg.binance_api_key)) out << "[SKIP] BINANCE API key already set\n";
    else if (paper) cfg.binance_api_key = ask_secret(c, "BINANCE API key (optional)", "");
    else cfg.binance_api_key = ask_required_secret(c, "BINANCE API key", cfg.binance_api_key);
    if (!is_blank(cfg.binance_secret)) out << "[SKIP] BINANCE secret already set\n";
    else if (paper) cfg.binance_secret = ask_secret(c, "BINANCE secret (optional)", "");
    else cfg.binance_secret = ask_required_secret(c, "BINANCE secret", cfg.binance_secret);
    cfg.binance_sandbox = ask_yes_no(c, "BINANCE sandbox", cfg.binance_sandbox);
    if (!is_blank(cfg.solana_rpc_url)) out << "[SKIP] Solana RPC URL already set\n";
    else cfg.solana_rpc_url = ask_required_text(c, "Solana RPC URL");
    if (is_blank(cfg.solana_private_key)) cfg.solana_private_key = ask_secret(c, "Solana private key (optional)", "");
    if (is_blank(cfg.jupiter_api_key)) cfg.jupiter_api_key = ask_secret(c, "Jupiter API key (optional)", "");

    out << "\n[2/4] Agent provider\n\n";
    out << "\nLLM provider:\n  1. Anthropic\n  2. OpenAI\n  3. OpenRouter\n";
    // A known provider name decides the default. With an unknown one the stored keys do:
    // OpenRouter before OpenAI, and Anthropic when neither is set. An absent provider has already
    // become "anthropic" in WizardConfig.
    int def = cfg.provider == "anthropic" ? 1 : cfg.provider == "openai" ? 2 : cfg.provider == "openrouter" ? 3
              : !is_blank(cfg.openrouter_api_key) ? 3 : !is_blank(cfg.openai_api_key) ? 2 : 1;
    int choice = 0;
    while (choice == 0) {
      std::string a = c.ask("Choose provider [" + std::to_string(def) + "]: ");
      if (a.empty()) choice = def;
      else if (a == "1" || a == "anthropic" || a == "Anthropic") choice = 1;
      else if (a == "2" || a == "openai" || a == "OpenAI") choice = 2;
      else if (a == "3" || a == "openrouter" || a == "OpenRouter") choice = 3;
      else c.complain("Invalid input. Choose 1, 2, or 3.\n");
    }
    static const char* names[] = {"", "anthropic", "openai", "openrouter"};
    static const char* labels[] = {"", "ANTHROPIC API key", "OPENAI API key", "OPENROUTER API key"};
    // Index 0 is a filler in all three tables, so that the choices 1 to 3 index them directly.
    std::string* keys[] = {nullptr, &cfg.anthropic_api_key, &cfg.openai_api_key, &cfg.openrouter_api_key};
    cfg.provider = names[choice];
    // Copied out before the loop below writes to the fields. Enter keeps the stored key of the
    // chosen provider, if it has one.
    std::string key = ask_required_secret(c, labels[choice], *keys[choice]);
    // Only the chosen provider's key is kept; changing from 1 to 2 empties the Anthropic key in
    // the saved settings.
    for (int k = 1; k <= 3; ++k) *keys[k] = k == choice ? key : "";

    out << "\n[3/4] Agent model and generation settings\n\n";
    cfg.model = ask_optional_text(c, "Agent model (optional)", cfg.model);
    cfg.max_tokens = ask_number(c, "Agent max tokens", cfg.max_tokens);
    cfg.temperature = ask_fraction(c, "Agent temperature", cfg.temperature, 2.0f);
    cfg.top_p = ask_fraction(c, "Agent top_p", cfg.top_p, 1.0f);

    out << "\n[4/4] Token optimization and safety (press Enter to keep defaults)\n\n";
    cfg.message_tokens = ask_number(c, "Conversation history token budget", cfg.message_tokens);
    cfg.summary_threshold = ask_number(c, "Summarize after message count", cfg.summary_threshold);
    cfg.summary_recent_messages = ask_number(c, "Recent messages to keep with summary", cfg.summary_recent_messages);
    cfg.summary_provider =
        ask_optional_text(c, "Summary provider override (optional, empty = current provider)", cfg.summary_provider);
    cfg.summary_model =
        ask_optional_text(c, "Summary model override (optional, empty = current model)", cfg.summary_model);
    cfg.summary_max_tokens = ask_number(c, "Summary max tokens", cfg.summary_max_tokens);
    cfg.trade_approval = ask_yes_no(c, "Require approval before executing trades", cfg.trade_approval);
    cfg.max_order_usd = ask_optional_usd(c, "Spending limit per order in USD (optional)", cfg.max_order_usd);
    cfg.max_daily_usd = ask_optional_usd(c, "Spending limit per day in USD (optional)", cfg.max_daily_usd);

    if (is_blank(cfg.anthropic_api_key) && is_blank(cfg.openai_api_key) && is_blank(cfg.openrouter_api_key)) {
      err << "\nAt least one LLM API key is required (anthropic/openai/openrouter). Please run setup again.\n\n"
          << std::flush;
      continue;
    }
    write_config(path, cfg);
    out << "\nConfiguration saved to " << path << "\n";
    out << "Validating configuration...\n\n" << std::flush;
  }
}

}  // namespace zarno::tui
