/*
 * Keeps the laid-out transcript as a run of blocks whose lines and click targets lie back to back
 * in one output. A call finds the first block that no longer matches the messages, cuts the output
 * there and lays out the rest, while a pending answer at the end is extended in place. The helpers
 * read the stored width, theme and spinner, so these are set before any of them runs.
 */
#include "tui/view/layout_cache.hpp"

#include <string_view>

#include "tui/view/transcript.hpp"

namespace zarno::tui::view {

std::vector<std::string> RenderedTranscript::plain_lines(std::size_t first, std::size_t end) const {
  std::vector<std::string> out;
  // A `first` at or past the end gives an empty list.
  for (std::size_t i = first; i < end && i < lines.size(); ++i) out.push_back(lines[i].plain());
  return out;
}

namespace {

// An answer still streaming: laid out as its text's rows and the spinner.
bool is_pending_answer(const ChatMessage& m) {
  return m.pending && m.role != ChatRole::user && m.role != ChatRole::tool;
}

}  // namespace

const RenderedTranscript& LayoutCache::layout(const std::string& thread, std::uint64_t revision,
                                              const std::vector<ChatMessage>& messages, int content_width,
                                              int theme, std::uint8_t spinner_frame) {
  blocks_laid_out_ = 0;
  if (!valid_ || thread != thread_ || content_width != width_ || theme != theme_) {
    // Resetting clears the valid flag, so the flag and the new key values are set after it.
    reset();
    valid_ = true;
    thread_ = thread;
    width_ = content_width;
    theme_ = theme;
    revision_ = revision;
    spinner_ = spinner_frame;
    lay_out_from(messages, 0);
    return out_;
  }

  const std::size_t covered = blocks_.empty() ? 0 : blocks_.back().first + blocks_.back().source.size();
  std::size_t k = 0;   // the first block to lay out again
  std::size_t at = 0;  // its first entry
  // The same revision with a different number of messages still goes through the full comparison.
  if (revision == revision_ && covered == messages.size()) {
    // Nothing changed but perhaps the spinner of a pending answer.
    k = blocks_.size();
    if (spinner_frame != spinner_)
      for (std::size_t i = 0; i < blocks_.size(); ++i)
        if (blocks_[i].source.size() == 1 && is_pending_answer(blocks_[i].source[0])) {
          k = i;
          break;
        }
    // With nothing to redo, k and `at` both stand at the end, which the check further down takes
    // as unchanged.
    at = k < blocks_.size() ? blocks_[k].first : covered;
    spinner_ = spinner_frame;
  } else {
    // Must come before the loop, since same_block compares a pending block's frame with this
    // value.
    spinner_ = spinner_frame;
    // Stops at the first block that differs. With blocks over entries 0, 1 to 2 and 3, a change in
    // entry 2 leaves k = 1 and at = 1, so one block is kept.
    while (k < blocks_.size() && at < messages.size()) {
      const std::size_t end = transcript_block_end(messages, at);
      if (!same_block(blocks_[k], messages, at, end)) break;
      at = end;
      ++k;
    }
  }
  revision_ = revision;

  // Both tests are needed: new entries at the end leave every block matching but `at` short of the
  // size, and removed entries leave blocks over.
  if (k == blocks_.size() && at == messages.size()) return out_;
  // Extending in place works for the last block alone, because its lines end the output.
  if (k + 1 == blocks_.size() && extend_pending(messages, k)) return out_;
  truncate(k);
  lay_out_from(messages, at);
  return out_;
}

void LayoutCache::reset() {
  valid_ = false;
  blocks_.clear();
  out_ = RenderedTranscript{};
}

bool LayoutCache::same_block(const Block& block, const std::vector<ChatMessage>& messages, std::size_t first,
                             std::size_t end) const {
  if (block.first != first || block.source.size() != end - first) return false;
  for (std::size_t i = 0; i < block.source.size(); ++i)
    if (!(block.source[i] == messages[first + i])) return false;
  // An equal pending answer is still stale when its spinner frame is old, since that frame is part
  // of its lines.
  return !(block.source.size() == 1 && is_pending_answer(block.source[0]) && block.spinner != spinner_);
}

void LayoutCache::truncate(std::size_t block_index) {
  if (block_index >= blocks_.size()) return;
  const Block& b = blocks_[block_index];
  // `b` refers into blocks_, so the output is cut before the block list is.
  out_.lines.resize(b.line_begin);
  out_.click_targets.resize(b.target_begin);
  blocks_.resize(block_index);
}

void LayoutCache::lay_out_from(const std::vector<ChatMessage>& messages, std::size_t first) {
  std::size_t i = first;
  while (i < messages.size()) {
    const std::size_t end = transcript_block_end(messages, i);
    Block block;
    block.first = i;
    block.source.assign(messages.begin() + static_cast<std::ptrdiff_t>(i),
                        messages.begin() + static_cast<std::ptrdiff_t>(end));
    block.spinner = spinner_;
    // Noted before the separator line is added, so that cutting at this point removes the
    // separator too.
    block.line_begin = out_.lines.size();
    block.target_begin = out_.click_targets.size();
    if (end == i + 1 && is_pending_answer(messages[i])) {
      if (i > 0) out_.lines.emplace_back();
      if (shows_streamed_text(messages[i])) lay_out_pending_rows(block, messages[i], 0);
      out_.lines.push_back(spinner_line(spinner_, theme_));
    } else {
      append_transcript(messages, i, end, width_, theme_, spinner_, out_);
    }
    blocks_.push_back(std::move(block));
    ++blocks_laid_out_;
    i = end;
  }
}

// The last block was a pending answer and still is one (same place, new text
// or spinner): the rows of its text up to the last newline laid out before
// stay, the rest is wrapped again.
bool LayoutCache::extend_pending(const std::vector<ChatMessage>& messages, std::size_t block_index) {
  Block& block = blocks_[block_index];
  if (block.source.size() != 1 || !is_pending_answer(block.source[0])) return false;
  // The answer must be the transcript's last entry; the size test also keeps the index in range.
  if (block.first + 1 != messages.size() || !is_pending_answer(messages[block.first])) return false;
  const ChatMessage& now = messages[block.first];
  const ChatMessage& before = block.source[0];

  // The spinner is the last line of a pending block, so replacing the output's last line is
  // enough.
  if (now.content == before.content) {
    // Only the spinner moved.
    out_.lines.back() = spinner_line(spinner_, theme_);
    block.source[0] = now;
    block.spinner = spinner_;
    ++blocks_laid_out_;
    return true;
  }
  // Resumes after the last complete line if the text up to there is unchanged, else starts again
  // at 0. When "ab\ncd" grows to "ab\ncdef", the stable part is 3 bytes and just "cdef" is
  // wrapped.
  std::size_t from = 0;
  if (block.stable_bytes > 0 && shows_streamed_text(before) && shows_streamed_text(now) &&
      std::string_view(now.content).substr(0, block.stable_bytes) ==
          std::string_view(before.content).substr(0, block.stable_bytes))
    from = block.stable_bytes;
  // lay_out_pending_rows adds to the row count, so a fresh start has to clear it.
  if (from == 0) {
    block.stable_bytes = 0;
    block.stable_rows = 0;
  }
  // With line_begin 10, a separator and 4 stable rows, 15 lines stay; the rows of the unfinished
  // line and the old spinner go.
  const std::size_t kept = block.line_begin + (block.first > 0 ? 1 : 0) + (from > 0 ? block.stable_rows : 0);
  out_.lines.resize(kept);
  out_.click_targets.resize(block.target_begin);

  if (shows_streamed_text(now)) lay_out_pending_rows(block, now, from);
  out_.lines.push_back(spinner_line(spinner_, theme_));
  // `before` refers to this entry, so it is overwritten after its last use.
  block.source[0] = now;
  block.spinner = spinner_;
  ++blocks_laid_out_;
  return true;
}

// Appends the rows of the message's text from `from_byte` (0, or just after
// a newline) and moves the block's stable point to the text's last newline.
void LayoutCache::lay_out_pending_rows(Block& block, const ChatMessage& message, std::size_t from_byte) {
  const std::string_view text = message.content;
  const int wrap = streamed_wrap_width(width_);
  const std::size_t newline = text.rfind('\n');
  // A last newline before from_byte means no line was completed since, and the stable point stays.
  if (newline != std::string_view::npos && newline >= from_byte) {
    const std::size_t before = out_.lines.size();
    append_streamed_rows(text.substr(from_byte, newline - from_byte), wrap, out_.lines);
    block.stable_rows += out_.lines.size() - before;
    block.stable_bytes = newline + 1;
    from_byte = newline + 1;
  }
  // These rows are not counted as stable, because more text on the same line can change how it
  // wraps.
  append_streamed_rows(text.substr(from_byte), wrap, out_.lines);
}

}  // namespace zarno::tui::view
