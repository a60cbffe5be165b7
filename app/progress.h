#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "mime/message_writer.h"

namespace quillpost {

/// One line, rewritten in place, that shows how far a long transfer has come: bytes sent of
/// the total and the rate. It appears only once the transfer has run for more than a second,
/// and only on a terminal, so scripts and the texts they read see nothing of it.
class Progress : public TransferObserver {
 public:
  using Clock = std::chrono::steady_clock;

  /// Shows nothing unless `terminal` is true.
  Progress(std::ostream& out, bool terminal);

  /// A transfer of `total` bytes begins.
  void Start(std::uint64_t total) override;
  /// `sent` bytes of it have gone out.
  void Update(std::uint64_t sent) override;
  /// Removes the line, if one is shown, so the next regular line starts clean.
  void Clear() override;

  /// The text of the line: "sent 12.5 MB of 50.0 MB, 4.2 MB/s".
  static std::string Text(std::uint64_t sent, std::uint64_t total, double seconds);

 private:
  std::ostream& out_;
  bool terminal_;
  std::uint64_t total_ = 0;
  Clock::time_point start_;
  Clock::time_point shown_at_;
  size_t shown_width_ = 0;
};

}  // namespace quillpost
