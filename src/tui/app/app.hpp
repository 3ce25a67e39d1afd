#pragma once
// The front end's application model: everything the interface shows and
// edits, owned by the interface loop and touched only on its thread. The
// drawing code reads it and writes back the layout results (visible rows,
// stored rectangles, rendered lines, click targets, the render cache) that the
// key and mouse handlers need on the next event.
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

#include "tui/app/chat_message.hpp"
#include "tui/app/render_cache.hpp"
#include "widgets/layout.hpp"
#include "wire/records.hpp"

namespace zarno::tui {

using Instant = std::chrono::steady_clock::time_point;

// Where the model reads time. Tests replace both functions to step time and
// to fix the local timestamps.
struct AppClock {
  std::function<Instant()> now;                // monotonic
  std::function<std::int64_t()> wall_ms;       // milliseconds since the Unix epoch
  static AppClock system();
};

// `scroll` at this value keeps the chat view on its last line.
inline constexpr std::size_t kScrollFollow = std::numeric_limits<std::size_t>::max();

inline constexpr std::size_t kMaxLogEntries = 12;
inline constexpr std::size_t kParticleCount = 25;
inline constexpr std::string_view kThinking = "Thinking...";
inline constexpr std::string_view kNoResponse = "(no response)";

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
  None,
};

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

// The transcript of a session that is not shown.
struct BackgroundTranscript {
  std::vector<ChatMessage> messages;
  std::string stream_buffer;
  std::optional<Instant> stream_started;
  std::optional<Instant> last_flush;
  std::size_t scroll = kScrollFollow;
  std::uint64_t save_counter = 0;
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
};

// A clickable row of the command palette in the last frame.
struct PaletteTarget {
  widgets::Rect rect;
  std::size_t action = 0;  // index into the palette's action table
};

// Preferences read from the settings file at start-up.
struct AppPreferences {
  std::optional<int> theme;                    // index 0..5; absent or out of range: 0
  std::vector<std::string> watchlist_symbols;  // already defaulted by the preference store
};

// The theme index for a stored theme name: exact, case-sensitive match
// against the theme names; absent or unknown gives 0.
int theme_index_from_name(const std::optional<std::string>& name);

// Tool name of a transcript entry: the trimmed label without a trailing
// " call" or " result"; none for a missing or blank label.
std::optional<std::string> tool_name_of(const ChatMessage& message);

// The answer placeholder: a pending assistant entry "Thinking...".
ChatMessage answer_placeholder(std::string timestamp);

// Conversions between transcript entries and the wire record. Loading formats
// the stored time in local time (a time outside the calendar gives `now_local`);
// saving stamps every entry with `now_ms` and leaves pending entries out.
ChatMessage from_wire(const wire::ChatMessageData& data, const std::string& now_local);
std::vector<wire::ChatMessageData> to_wire(const std::vector<ChatMessage>& messages, std::uint64_t now_ms);

// "%H:%M:%S" (or another strftime format) of a wall-clock time in the local
// time zone; nothing when the time cannot be represented.
std::optional<std::string> format_local_time(std::int64_t ms_since_epoch, const char* format);

struct App {
  explicit App(AppPreferences preferences, AppClock clock = AppClock::system(),
               std::optional<std::uint64_t> seed = std::nullopt);

  // --- Transcript of the shown session ---
  std::vector<ChatMessage> messages;
  std::string stream_buffer;
  bool streaming = false;
  bool stop_requested = false;
  std::optional<Instant> stream_started;
  std::optional<Instant> last_flush;
  std::uint64_t revision = 1;
  std::optional<RenderCache> render_cache;
  std::size_t scroll = 0;  // kScrollFollow keeps the view on the last line
  std::size_t total_lines = 0;
  std::size_t visible_lines = 0;
  std::vector<std::string> plain_lines;
  std::vector<ClickTarget> click_targets;
  Selection selection;

  // --- Input line ---
  std::string input;
  std::size_t input_cursor = 0;  // in characters
  bool input_focused = true;
  bool slash_popup_open = false;
  std::size_t slash_selection = 0;

  // --- Overlays and pickers ---
  Overlay overlay = Overlay::None;
  std::size_t overlay_scroll = 0;
  std::size_t overlay_rows = 0;
  std::size_t theme_cursor = 0;
  std::string palette_query;
  std::size_t palette_cursor = 0;
  std::size_t palette_selection = 0;
  std::size_t session_selection = 0;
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
  std::optional<wire::TradeApprovalRequest> trade_approval;
  std::size_t approval_button = 1;  // 0 = Execute, 1 = Cancel

  // --- Sessions and model choice ---
  std::vector<wire::SessionInfo> sessions;
  std::optional<std::string> current_thread;
  std::string current_session_name;
  std::vector<wire::ProviderInfo> providers;
  std::string current_provider;
  std::string current_model = "loading...";

  // --- Background sessions, keyed by thread id ---
  std::map<std::string, std::deque<std::string>> queued;
  std::map<std::string, BackgroundTask> background_tasks;
  std::map<std::string, BackgroundTranscript> background_transcripts;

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
  bool perps_loading = true;
  std::optional<std::string> spot_error;
  std::optional<std::string> perps_error;
  std::optional<Instant> portfolio_updated;
  bool rpc_connected = false;
  bool mcp_connected = true;
  std::uint32_t tools_count = 0;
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

  // --- Layout of the last frame (written by the main draw) ---
  widgets::Rect main_rect{};
  widgets::Rect chat_rect{};
  widgets::Rect scrollbar_rect{};
  widgets::Rect input_rect{};
  widgets::Rect sidebar_rect{};  // empty when hidden
  std::vector<widgets::Rect> sidebar_sections;
  widgets::Rect overlay_rect{};  // empty when no overlay was drawn
  std::vector<PaletteTarget> palette_targets;

  // --- Seams ---
  AppClock clock;
  std::mt19937_64 rng;

  Instant now() const { return clock.now(); }
  // Local wall-clock time, "%H:%M:%S".
  std::string local_timestamp() const;

  // --- Housekeeping ---
  void set_status(std::string text, ToastLevel level, std::uint64_t duration_ms);
  void push_log(LogLevel level, std::string text);
  void tick();
  // Metrics of the interface loop: one drawn frame, one loop iteration.
  void record_frame(std::chrono::nanoseconds draw_time);
  void record_loop(std::chrono::nanoseconds loop_time);

  // The transcript changed: revision + 1, cache cleared, scroll follows.
  void mark_changed();
  // A display flag changed: revision + 1, cache cleared, scroll kept.
  void mark_restyled();
  void clear_transcript();

  // --- Queued messages ---
  std::size_t queue_message(const std::string& thread, std::string text);
  std::optional<std::string> next_queued(const std::string& thread);
  std::size_t queued_count() const;

  // --- Background sessions ---
  // The transcript of a thread: the live one for the shown session, else the
  // stored background copy, else the shown one.
  std::vector<ChatMessage> transcript_of(const std::string& thread) const;
  void snapshot_to_background();
  void restore_from_background(const std::string& thread);
  void register_background_task(const std::string& thread, std::string name);
  std::optional<std::string> finish_background_task(const std::string& thread, bool ok);
  std::uint64_t bump_save_counter(const std::string& thread);
  void drop_background(const std::string& thread);

  // --- Overlay openers ---
  void open_theme_picker();
  void open_sessions();
  void open_providers();
  void open_models();

  // --- Transcript operations of the shown session ---
  void begin_turn(std::string text);
  // True when the transcript changed (tokens within 100 ms of the last copy
  // only wait in the buffer).
  bool apply_token(std::string_view text);
  void apply_tool_start(std::string_view name, std::string_view input);
  void apply_tool_end(std::string_view name, std::string_view output);
  void apply_done(std::string_view final_text, std::optional<wire::TokenUsage> usage);
  void apply_error(std::string_view message);
  void apply_stop(std::string_view text);
  // Applies a stream event of the shown session (message, title and
  // trade-approval events leave the transcript alone).
  void apply_event(const wire::StreamEvent& event);

  void load_history(const std::vector<wire::ChatMessageData>& history);
  std::vector<wire::ChatMessageData> history_for_save(const std::string& thread) const;

  void toggle_tool_group(std::size_t first, std::size_t last);
  // True when a click target was toggled.
  bool toggle_tool_details(std::size_t line);
  void toggle_last_tool_group();

  // --- The same for sessions running in the background ---
  void begin_background_turn(const std::string& thread, std::string text);
  void apply_background_event(const std::string& thread, const wire::StreamEvent& event);
  void apply_background_error(const std::string& thread, std::string_view message);

 private:
  Particle random_particle();
};

}  // namespace zarno::tui
