#pragma once

#include <string>
#include <vector>

namespace quillpost {

/// One recipient's outcome.
struct RecipientResult {
  std::string address{};  // as written
  bool accepted = false;
  bool retry = false;   // not refused for good: another try may serve it
  std::string reply{};  // "accepted", the server's last reply line, or why none came
};

/// What became of one message: a result for every recipient of its envelope, in order.
struct DeliveryReport {
  std::vector<RecipientResult> results;
  /// Why recipients were not tried (no connection, a refused greeting, ...); empty when all
  /// were.
  std::string failure;

  /// Whether every recipient's message was accepted (and there was one).
  bool AllAccepted() const;
};

}  // namespace quillpost
