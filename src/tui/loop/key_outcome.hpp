#pragma once
// What a key asks of the interface loop, as a closed set of typed commands.
//
// Text the user types or pastes on the input line only ever becomes a
// `SendMessage`; every other command is made by the key handlers of the
// dialogs that own it (sessions, providers, API key, trade approval), never
// parsed out of text.
#include <string>
#include <variant>

namespace zarno::tui::loop {

namespace command {

// The key changed nothing the loop has to act on.
struct None {
  bool operator==(const None&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
// A chat message for the shown session.
struct SendMessage {
  std::string text;
  bool operator==(const SendMessage&) const = default;
};
// Shows a session: its transcript from this run, else its stored history.
struct LoadSessionHistory {
  std::string thread;
  bool operator==(const LoadSessionHistory&) const = default;
};
struct DeleteSession {
  std::string thread;
  bool operator==(const DeleteSession&) const = default;
};
struct SwitchProvider {
  std::string provider;
  std::string model;
  bool operator==(const SwitchProvider&) const = default;
};
struct SetApiKey {
  std::string provider;
  std::string api_key;  // a secret: never logged
  bool operator==(const SetApiKey&) const = default;
};
struct SubmitTradeDecision {
  std::string approval_id;
  bool approved = false;
  bool operator==(const SubmitTradeDecision&) const = default;
};

// The theme chosen in the theme picker, to be stored in the settings file.
struct SaveTheme {
  int theme = 0;
  bool operator==(const SaveTheme&) const = default;
};
// Opens the data folder with the platform's folder opener.
struct OpenDataFolder {
  bool operator==(const OpenDataFolder&) const = default;
};

}  // namespace command

using KeyOutcome = std::variant<command::None, command::Quit, command::SendMessage, command::LoadSessionHistory,
                                command::DeleteSession, command::SwitchProvider, command::SetApiKey,
                                command::SubmitTradeDecision, command::SaveTheme, command::OpenDataFolder>;

// True for every outcome the loop acts on (everything but `None`).
inline bool is_command(const KeyOutcome& outcome) { return !std::holds_alternative<command::None>(outcome); }

}  // namespace zarno::tui::loop
