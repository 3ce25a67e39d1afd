// The trade approval dialog: every field and every risk shown whole
// (wrapped inside the dialog, never cut), the queue of waiting requests, the
// two buttons kept in sight while the details scroll.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text.hpp"
#include "tui/view/overlays/overlays.hpp"
#include "widgets/theme.hpp"

namespace zarno::tui::view {

using widgets::Line;
using widgets::Role;
using widgets::Style;
using widgets::theme_color;
namespace colors = widgets::colors;

namespace {

constexpr int kLabelWidth = 14;
// Values and risks leave the inner area's last column free: the scrollbar
// is drawn there when the dialog scrolls, and it must not cover a character.
constexpr int kScrollbarColumn = 1;

// A label and its value; a value wider than the room left continues on the
// next lines under the value's first column.
void push_field(std::vector<Line>& out, std::string_view label, std::string_view value, Style style, int inner) {
  const int room = std::max(2, inner - kLabelWidth - kScrollbarColumn);
  auto parts = widgets::wrap_text(value, room);
  if (parts.empty()) parts.emplace_back();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Line line(i == 0 ? std::string(label) : std::string(kLabelWidth, ' '), Style{colors::kMuted, std::nullopt, 0});
    line.push(parts[i], style);
    out.push_back(std::move(line));
  }
}

}  // namespace

std::string format_number(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return "?";
  return std::string(buf, end);
}

std::string format_usd(double value) {
  if (!std::isfinite(value)) return "$" + format_number(value);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::fabs(value));
  std::string digits(buf);
  const std::size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  const bool negative = value < 0 && digits != "0.00";
  return std::string(negative ? "-$" : "$") + grouped + digits.substr(dot);
}

std::string approval_summary(const wire::TradeApprovalRequest& r) {
  std::string out;
  if (!r.side.empty()) {
    for (char ch : r.side) out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  } else {
    out = r.order_type;
  }
  if (r.amount != 0) out += " " + format_number(r.amount);
  if (!r.symbol.empty()) out += " " + r.symbol;
  if (r.estimated_usd) out += " \xC2\xB7 " + format_usd(*r.estimated_usd);
  return out;
}

bool is_paper_exchange(std::string_view exchange) {
  constexpr std::string_view suffix = "-paper";
  return exchange.size() > suffix.size() && exchange.substr(exchange.size() - suffix.size()) == suffix;
}

OverlayContent trade_approval_content(const App& app, int area_width) {
  const int inner = std::max(0, std::min(52, area_width - 2));
  const term::Rgb warn = theme_color(Role::Warn, app.theme);
  const term::Rgb accent = theme_color(Role::Accent, app.theme);
  const Style normal{colors::kText, std::nullopt, 0};
  OverlayContent c;
  c.lines.push_back(overlay_header("⚠", warn, "Trade Approval"));
  if (app.approvals.size() > 1) {
    const std::size_t more = app.approvals.size() - 1;
    c.lines.emplace_back("  " + std::to_string(more) + (more == 1 ? " more request waits" : " more requests wait"),
                         Style{colors::kProgress, std::nullopt, term::kBold});
  }
  const wire::TradeApprovalRequest* r = app.trade_approval();
  if (r) {
    // What is being approved, in the fixed head: in sight however small the
    // window and however far the details scroll.
    // Wrapped, never cut, as every value of the dialog.
    auto parts = widgets::wrap_text(approval_summary(*r), std::max(2, inner - 2 - kScrollbarColumn));
    for (auto& part : parts) {
      Line summary("  ");
      summary.push(std::move(part), Style{colors::kText, std::nullopt, term::kBold});
      c.lines.push_back(std::move(summary));
    }
  }
  if (r && is_paper_exchange(r->exchange)) {
    // Kept in the fixed head, so the mark stays in sight while the details scroll.
    Line paper("  ");
    paper.push(" PAPER ", Style{colors::kBlack, warn, term::kBold});
    paper.push(" simulated, no real order is sent", Style{colors::kMuted, std::nullopt, 0});
    c.lines.push_back(std::move(paper));
  }
  c.lines.push_back(separator(inner));
  c.head = c.lines.size();

  if (!r) {
    c.lines.emplace_back("  No trade data available", Style{colors::kMuted, std::nullopt, 0});
  } else {
    push_field(c.lines, "  exchange    ", r->exchange, normal, inner);
    push_field(c.lines, "  action      ", r->tool_name, Style{colors::kKey, std::nullopt, 0}, inner);
    push_field(c.lines, "  symbol      ", r->symbol, Style{colors::kText, std::nullopt, term::kBold}, inner);
    if (r->order_id) push_field(c.lines, "  order id    ", *r->order_id, Style{colors::kText, std::nullopt, term::kBold}, inner);
    if (!r->side.empty()) {
      const bool buy = to_lower_ascii(r->side) == "buy";
      std::string side = r->side;
      for (auto& ch : side) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      push_field(c.lines, "  side        ", side,
                 Style{buy ? colors::kPositive : colors::kNegative, std::nullopt, term::kBold}, inner);
    }
    if (r->position_side) push_field(c.lines, "  position    ", *r->position_side, normal, inner);
    if (r->amount != 0) push_field(c.lines, "  amount      ", format_number(r->amount), normal, inner);
    push_field(c.lines, "  order type  ", r->order_type, normal, inner);
    if (r->price) push_field(c.lines, "  price       ", format_number(*r->price), normal, inner);
    if (r->trigger_price) push_field(c.lines, "  trigger     ", format_number(*r->trigger_price), normal, inner);
    if (r->arguments) push_field(c.lines, "  arguments   ", *r->arguments, normal, inner);
    if (r->contract_type) push_field(c.lines, "  contract    ", *r->contract_type, normal, inner);
    if (r->leverage)
      push_field(c.lines, "  leverage    ", format_number(*r->leverage) + "x", Style{warn, std::nullopt, term::kBold}, inner);
    if (r->estimated_usd)
      push_field(c.lines, "  est. USD    ", format_usd(*r->estimated_usd), Style{colors::kText, std::nullopt, term::kBold},
                 inner);
    if (!r->risks.empty()) {
      c.lines.push_back(separator(inner));
      for (const auto& risk : r->risks) {
        auto parts = widgets::wrap_text(risk, std::max(2, inner - 4 - kScrollbarColumn));
        if (parts.empty()) parts.emplace_back();
        for (std::size_t i = 0; i < parts.size(); ++i) {
          Line line(i == 0 ? "  ⚠ " : "    ", Style{warn, std::nullopt, i == 0 ? std::uint16_t{term::kBold} : std::uint16_t{0}});
          line.push(parts[i], Style{warn, std::nullopt, 0});
          c.lines.push_back(std::move(line));
        }
      }
    }
  }

  c.lines.push_back(separator(inner));
  Line buttons("  ");
  const Style execute_on{colors::kBlack, colors::kPositive, term::kBold};
  const Style cancel_on{colors::kBlack, colors::kNegative, term::kBold};
  // Only a press on a button chooses it (the mouse handler reads the drawn
  // spans): a click elsewhere in the dialog changes nothing.
  c.buttons.push_back({c.lines.size(), 2, 9, 0});
  buttons.push(" Execute ", app.approval_button == 0 ? execute_on : Style{colors::kPositive, std::nullopt, 0});
  buttons.push("    ");
  c.buttons.push_back({c.lines.size(), 15, 8, 1});
  buttons.push(" Cancel ", app.approval_button == 1 ? cancel_on : Style{colors::kNegative, std::nullopt, 0});
  c.lines.push_back(std::move(buttons));
  c.lines.emplace_back();
  c.lines.push_back(hint_line({{"←→", "select", {}}, {"↵", "confirm", {}}, {"esc", "cancel", {}}}, accent));
  // The buttons and the keys stay in sight while the details scroll.
  c.tail = 4;
  return c;
}

}  // namespace zarno::tui::view
