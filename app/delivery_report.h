#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quillpost {

/// One recipient's outcome, known once its transaction has ended.
struct RecipientResult {
  std::string address;
  bool accepted = false;
  bool retry = false;  // refused for now (4xx) or cut off: another try may serve it
  std::string reply;   // the server's last reply line, or why none came
};

/// What a delivery tells beyond success: the message's identity (made once per message, or
/// given, so that a retry sends the same bytes) and what became of each recipient tried.
struct DeliveryReport {
  /// "Date: ..." and "Message-ID: <...>": used when given, else made by the delivery.
  std::string date_line;
  std::string message_id_line;
  /// The boundary of a multipart message: used when given, else made by the delivery.
  std::string boundary;
  /// The selected recipients tried, in the list's order; those after them were not tried.
  std::vector<RecipientResult> results;
  /// Why the recipients not tried were not (no connection, a refused greeting, ...).
  std::string failure;
  /// Told each result as soon as its reply has been read, in the list's order.
  std::function<void(const RecipientResult&)> on_result;
};

}  // namespace quillpost
