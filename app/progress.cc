/*
 * Draws a one-line transfer status that overwrites itself by way of carriage returns. Start
 * records the total and the start time. Update redraws the line once more than a second has
 * passed, and then no more than every 250 ms. Clear blanks the line. shown_width_ remembers the
 * width last drawn, so a shorter line gets padding and Clear knows how much to erase.
 */
#include "app/progress.h"

#include <cstdio>
#include <ostream>

namespace quillpost {

namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
// Rewriting the line more often than this only costs time.
constexpr auto kRefresh = std::chrono::milliseconds(250);

std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

Progress::Progress(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

void Progress::Start(std::uint64_t total) {
  total_ = total;
  start_ = Clock::now();
  shown_at_ = start_;
}

void Progress::Update(std::uint64_t sent) {
  if (!terminal_) return;
  const auto now = Clock::now();
  if (now - start_ <= kQuietStart || now - shown_at_ < kRefresh) return;
  shown_at_ = now;
  std::string line = Text(sent, total_, std::chrono::duration<double>(now - start_).count());
  // Blanks over what a longer line before left behind.
  std::string padding(shown_width_ > line.size() ? shown_width_ - line.size() : 0, ' ');
  out_ << '\r' << line << padding << std::flush;
  shown_width_ = line.size();
}

void Progress::Clear() {
  if (shown_width_ == 0) return;
  out_ << '\r' << std::string(shown_width_, ' ') << '\r' << std::flush;
  shown_width_ = 0;
}

std::string Progress::Text(std::uint64_t sent, std::uint64_t total, double seconds) {
  // The rate in bytes per second is truncated, and it is 0 at zero seconds; e.g. 12.5e6 bytes in 3
  // s gives 4166666, which shows as "4.2 MB/s".
  std::uint64_t rate = seconds > 0 ? static_cast<std::uint64_t>(sent / seconds) : 0;
  return "sent " + Megabytes(sent) + " of " + Megabytes(total) + ", " + Megabytes(rate) + "/s";
}

}  // namespace quillpost
