// The application model: construction, housekeeping, background sessions and
// overlay openers.
#include "tui/app/app.hpp"

namespace zarno::tui {

const std::vector<std::string> kTips = {};

AppClock AppClock::system() {
  return AppClock{[] { return std::chrono::steady_clock::now(); },
                  [] {
                    using namespace std::chrono;
                    return static_cast<std::int64_t>(
                        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
                  }};
}

int theme_index_from_name(const std::optional<std::string>&) { return 0; }
std::optional<std::string> format_local_time(std::int64_t, const char*) { return std::nullopt; }

App::App(AppPreferences preferences, AppClock clock_in, std::optional<std::uint64_t> seed)
    : watchlist_symbols(std::move(preferences.watchlist_symbols)), clock(std::move(clock_in)), rng(seed.value_or(0)) {}

std::string App::local_timestamp() const { return {}; }
void App::set_status(std::string, ToastLevel, std::uint64_t) {}
void App::push_log(LogLevel, std::string) {}
void App::tick() {}
void App::record_frame(std::chrono::nanoseconds) {}
void App::record_loop(std::chrono::nanoseconds) {}
void App::clear_transcript() {}
std::size_t App::queue_message(const std::string&, std::string) { return 0; }
std::optional<std::string> App::next_queued(const std::string&) { return std::nullopt; }
std::size_t App::queued_count() const { return 0; }
std::vector<ChatMessage> App::transcript_of(const std::string&) const { return messages; }
void App::snapshot_to_background() {}
void App::restore_from_background(const std::string&) {}
void App::register_background_task(const std::string&, std::string) {}
std::optional<std::string> App::finish_background_task(const std::string&, bool) { return std::nullopt; }
std::uint64_t App::bump_save_counter(const std::string&) { return 0; }
void App::drop_background(const std::string&) {}
void App::open_theme_picker() {}
void App::open_sessions() {}
void App::open_providers() {}
void App::open_models() {}
Particle App::random_particle() { return {}; }

}  // namespace zarno::tui
