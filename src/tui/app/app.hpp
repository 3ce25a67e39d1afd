#pragma once
// The front end's application model: everything the interface shows and
// edits, owned by the interface loop and touched only on its thread. Every
// session of this run has one `Transcript` in `transcripts`; the shown one is
// only a key into that map. Drawing reads the model and keeps what it needs
// between frames (rectangles, rendered lines, click targets, its cache) in
// the view's own state, never here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tui/app/approval_queue.hpp"
#include "tui/app/chat_message.hpp"
#include "tui/app/transcript.hpp"
#include "wire/records.hpp"

namespace zarno::tui {

inline constexpr std::size_t kMaxLogEntries = 12;
inline constexpr std::size_t kParticleCount = 25;

// The example prompts of the tip line, shown in this order.
extern const std::vector<std::string> kTips;  // 24 entries

enum class Overlay {
  Theme,
  Status,
  Help,
  CommandCenter,
  WatchlistPicker,
  Sessions,
  Provider,
  Model,
  ApiKey,
  CustomModel,
  WatchlistInput,
  TradeApproval,
  Quitting,
  CoreFailed,
  None,
};

// The launched core as the interface knows it: starting beside the first
// frame, answering, or ended before it could answer.
enum class CoreLink { Connecting, Up, Failed };

enum class WatchlistPickerKind { Edit, Delete };
enum class SidebarTab { Spot, Perps, Predict };

enum class LogLevel : std::uint8_t { Ok = 0, Warn = 1, Error = 2 };

struct LogEntry {
  std::string text;
  std::string time;  // local "%H:%M" at the push
  LogLevel level = LogLevel::Ok;
  bool operator==(const LogEntry&) const = default;
};

enum class ToastLevel : std::uint8_t { Info = 0, Error = 1 };

struct StatusToast {
  std::string text;
  Instant expires{};
  ToastLevel level = ToastLevel::Info;
};

// A line and column of the rendered transcript.
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const TextPosition&) const = default;
};

// Mouse text selection in the chat area.
struct Selection {
  std::optional<TextPosition> anchor;
  std::optional<TextPosition> cursor;
  bool dragging = false;
};

enum class BackgroundStatus { Running, Done, Failed };

// A session whose answer goes on streaming after the user switched away.
struct BackgroundTask {
  std::string name;
  Instant started{};  // when it was moved to the background
  BackgroundStatus status = BackgroundStatus::Running;
  std::optional<std::string> label;  // "DONE 1.5s" / "FAILED 0.3s"
};

// One row of the market watchlist.
struct TickerRow {
  std::string symbol;
  double last = 0;
  double change_24h = 0;
  bool operator==(const TickerRow&) const = default;
};

// One row of the spot or perps list: spot rows hold the asset, its network,
// amount and USD value; perps rows "SYMBOL (side)", the exchange, size and
// PnL percent.
struct PortfolioRow {
  std::string label;
  std::string detail;
  double first = 0;
  double second = 0;
  bool operator==(const PortfolioRow&) const = default;
};

// One particle of the empty-screen animation.
struct Particle {
  double x = 0;      // [0, 80)
  double y = 0;      // [0, 30)
  double speed = 0;  // [0.05, 0.3)
  std::string_view glyph;  // "·", "o" or "●"
};

// Frames and loop ticks of the current one-second window and the results of
// the last complete one.
struct Metrics {
  Instant window_start{};
  std::uint64_t window_ticks = 0;
  std::uint64_t window_frames = 0;
  std::chrono::nanoseconds draw_time_sum{0};
  std::uint64_t draw_count = 0;
  std::chrono::nanoseconds loop_time_sum{0};
  std::uint64_t loop_count = 0;
  std::uint32_t fps = 0;
  std::uint32_t tps = 0;
  double avg_draw_ms = 0;  // of the last complete window
  double avg_loop_ms = 0;
  std::uint64_t dropped_frames = 0;
  // The front end's own process, sampled by the loop about once a second.
  double cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
};

// Preferences read from the settings file at start-up.
struct AppPreferences {
  std::optional<int> theme;                    // index 0..5; absent or out of range: 0
  std::vector<std::string> watchlist_symbols;  // already defaulted by the preference store
};

// The theme index for a stored theme name: exact, case-sensitive match
// against the theme names; absent or unknown gives 0.
int theme_index_from_name(const std::optional<std::string>& name);

// The key of the transcript of a session not created yet (no thread id is empty).
inline const std::string kUnsavedThread;

struct App {
  explicit App(AppPreferences preferences, AppClock clock = AppClock::system(),
               std::optional<std::uint64_t> seed = std::nullopt);

  // --- Transcripts, keyed by thread id ---
  // The shown session is `current_thread`; before the first message has
  // created a session its transcript is kept under kUnsavedThread.
  std::map<std::string, Transcript> transcripts;
  Selection selection;  // in the shown transcript

  // --- Input line ---
  std::string input;
  std::size_t input_cursor = 0;  // in characters
  bool input_focused = true;
  bool slash_popup_open = false;
  std::size_t slash_selection = 0;

  // --- Overlays and pickers ---
  Overlay overlay = Overlay::None;
  std::size_t overlay_scroll = 0;  // the draw shows it clamped; the keys clamp it with the view's largest offset
  std::size_t theme_cursor = 0;
  std::string palette_query;
  std::size_t palette_cursor = 0;
  std::size_t palette_selection = 0;
  std::size_t session_selection = 0;
  // The session whose row was asked once to be deleted: a second press of
  // the same key deletes it, any other key forgets it.
  std::optional<std::string> session_delete_armed;
  std::size_t provider_selection = 0;
  std::size_t model_selection = 0;  // into the filtered model list
  std::string model_query;
  std::string api_key_input;
  std::size_t api_key_cursor = 0;
  std::string custom_model_input;
  std::size_t custom_model_cursor = 0;
  std::string watchlist_input;
  std::size_t watchlist_input_cursor = 0;
  bool watchlist_editing = false;
  std::optional<WatchlistPickerKind> watchlist_picker_kind;
  std::size_t watchlist_picker_selection = 0;
  ApprovalQueue approvals;          // the dialog shows the oldest
  std::size_t approval_button = 1;  // 0 = Execute, 1 = Cancel

  // --- Sessions and model choice ---
  std::vector<wire::SessionInfo> sessions;
  std::optional<std::string> current_thread;
  std::string current_session_name;
  std::vector<wire::ProviderInfo> providers;
  std::string current_provider;
  std::string current_model = "loading...";

  // --- Queued messages and background sessions, keyed by thread id ---
  std::map<std::string, std::deque<std::string>> queued;
  std::map<std::string, BackgroundTask> background_tasks;

  // --- Activity log and toast ---
  std::vector<LogEntry> logs;  // at most kMaxLogEntries, oldest first
  std::optional<StatusToast> toast;

  // --- Appearance ---
  int theme = 0;
  bool sidebar_visible = true;
  SidebarTab sidebar_tab = SidebarTab::Spot;

  // --- Sidebar data ---
  std::vector<std::string> watchlist_symbols;
  std::size_t watchlist_selection = 0;
  std::uint16_t sidebar_scroll = 0;
  std::vector<TickerRow> watchlist_tickers;
  bool watchlist_loading = true;
  std::vector<PortfolioRow> spot_rows;
  std::vector<PortfolioRow> perps_rows;
  std::size_t portfolio_scroll = 0;
  std::size_t portfolio_selection = 0;
  double spot_total_usd = 0;
  double perps_total = 0;
  bool spot_loading = true;
  // The core's Binance account is simulated (from the spot portfolio's
  // "paperTrading"): the sidebar title says PAPER.
  bool paper_trading = false;
  bool perps_loading = true;
  std::optional<std::string> spot_error;
  std::optional<std::string> perps_error;
  std::optional<Instant> portfolio_updated;
  bool rpc_connected = false;
  CoreLink core_link = CoreLink::Up;  // start-up sets Connecting while the launched core starts
  std::string core_failure;           // why the core did not start (CoreLink::Failed)
  bool mcp_connected = true;
  std::uint32_t tools_count = 0;
  // The core cannot write its order audit log: no order is sent until it can.
  bool order_log_unavailable = false;
  std::vector<std::string> mcp_servers;

  // --- Run-time metrics and animation ---
  std::uint64_t tick_count = 0;
  Metrics metrics;
  std::uint8_t spinner_frame = 0;
  std::string tip;
  std::size_t tip_index = 0;
  std::vector<Particle> particles;
  bool quit_requested = false;
  bool running = true;
  bool chat_scrollbar_drag = false;
  bool sidebar_scrollbar_drag = false;
  std::uint16_t chat_drag_offset = 0;
  std::uint16_t sidebar_drag_offset = 0;

  // --- Seams ---
  AppClock clock;
  std::mt19937_64 rng;
  // Where an edited watchlist goes: the poller's copy and the settings file.
  // Throws when the list could not be saved (the edit stays in memory).
  std::function<void(const std::vector<std::string>&)> store_watchlist;

  Instant now() const { return clock.now(); }
  // Local wall-clock time, "%H:%M:%S".
  std::string local_timestamp() const { return tui::local_timestamp(clock); }

  // --- Housekeeping ---
  void set_status(std::string text, ToastLevel level, std::uint64_t duration_ms);
  void push_log(LogLevel level, std::string text);
  // One tick of the animations, the tip, the toast and the metrics window.
  // True when the screen shows a change: the spinner moved while something
  // shows it (spinner_shown), the particles moved while the start screen shows them (the
  // shown transcript is empty), the tip changed or the toast expired. The
  // sidebar's title dots follow the spinner but move only with other redraws.
  bool tick();
  // Something on screen moves with the ticks or waits for one: the spinner
  // where it shows, the start screen's particles, a toast that will expire.
  // While nothing does, the loop's ticks may come in batches.
  bool animates() const;
  // The spinner shows: the shown answer streams, or the visible sidebar
  // waits for the rows of its portfolio tab or of its watchlist.
  bool spinner_shown() const;
  // The start screen shows its particles: the shown transcript is empty.
  bool particles_shown() const;
  // Metrics of the interface loop: one drawn frame, one loop iteration.
  void record_frame(std::chrono::nanoseconds draw_time);
  void record_loop(std::chrono::nanoseconds loop_time);

  // --- Transcripts ---
  // The key of the shown transcript.
  const std::string& shown_key() const;
  // The shown transcript (made empty on first use).
  Transcript& shown();
  // The shown transcript; an empty one while it has none.
  const Transcript& shown() const;
  // The transcript of a thread (made empty on first use).
  Transcript& transcript(const std::string& thread);
  bool is_shown(const std::string& thread) const { return current_thread && *current_thread == thread; }
  // Shows a thread's transcript: the selection and the toast go, stopping
  // is no longer asked, the view follows its end.
  void show_thread(const std::string& thread);
  // The session created for the first message: the transcript kept under
  // kUnsavedThread moves under `thread`, which is then shown.
  void adopt_unsaved(const std::string& thread);
  void drop_transcript(const std::string& thread);

  // The shown transcript changed: revision + 1, the view follows its end.
  void mark_changed();
  // A display flag changed: revision + 1, scroll kept.
  void mark_restyled();
  // Empties the shown transcript; the selection and the toast go too.
  void clear_transcript();

  // --- Queued messages ---
  std::size_t queue_message(const std::string& thread, std::string text);
  std::optional<std::string> next_queued(const std::string& thread);
  std::size_t queued_count() const;

  // --- Background sessions ---
  void register_background_task(const std::string& thread, std::string name);
  std::optional<std::string> finish_background_task(const std::string& thread, bool ok);

  // --- Overlays ---
  // The trade approval dialog and the quitting notice are never covered by
  // another overlay: openers leave them in place.
  bool overlay_held() const {
    return overlay == Overlay::TradeApproval || overlay == Overlay::Quitting || overlay == Overlay::CoreFailed;
  }
  // The core could not start: the reason stays on screen, over everything,
  // until the user leaves.
  void show_core_failure(std::string why);
  // Shows `which` unless a held overlay is up; false when it stayed.
  bool open_overlay(Overlay which);
  // Closes the overlay (scroll back to 0).
  void close_overlay();
  // The request the dialog shows; null when none waits.
  const wire::TradeApprovalRequest* trade_approval() const {
    return approvals.front() ? &approvals.front()->request : nullptr;
  }
  // After the queue changed: the dialog shows the oldest request with
  // " Cancel " chosen, or closes when none is left.
  void show_next_approval();

  void open_theme_picker();
  void open_sessions();
  void open_providers();
  void open_models();

  // --- Turns of any session, by thread (the transcript rules with this
  // model's clock and model name; tool entries are also logged) ---
  void begin_turn(const std::string& thread, std::string text);
  // True when the transcript changed.
  bool apply_event(const std::string& thread, const wire::StreamEvent& event);
  void apply_error(const std::string& thread, std::string_view message);
  void finish_turn(const std::string& thread);
  std::vector<wire::ChatMessageData> history_for_save(const std::string& thread) const;
  std::vector<wire::ChatMessageData> history_for_request(const std::string& thread) const;

  // --- The same for the shown session ---
  void begin_turn(std::string text);
  // True when the transcript changed (tokens within 100 ms of the last copy
  // only wait in the buffer).
  bool apply_token(std::string_view text);
  void apply_tool_start(std::string_view name, std::string_view input);
  void apply_tool_end(std::string_view name, std::string_view output);
  void apply_done(std::string_view final_text, std::optional<wire::TokenUsage> usage);
  void apply_error(std::string_view message);
  void apply_stop(std::string_view text);
  bool apply_event(const wire::StreamEvent& event);
  void load_history(const std::vector<wire::ChatMessageData>& history);

 private:
  Particle random_particle();
};

}  // namespace zarno::tui
