#pragma once

#include <string>

#include "mime/message_writer.h"
#include "smtp/delivery_report.h"
#include "smtp/envelope.h"

namespace quillpost {

/// What a delivery tells its front-end as it goes. The core prints nothing itself: a front-end
/// turns these into its own lines. Every method may be left as it is.
class DeliveryEvents {
 public:
  virtual ~DeliveryEvents() = default;
  /// The connection is up: `host` as named, `address` the one reached.
  virtual void OnConnected(const std::string& /*host*/, const std::string& /*address*/) {}
  /// A transaction for `recipient` of message `message` (counted from 0) begins, in order.
  virtual void OnRecipient(size_t /*message*/, const Address& /*recipient*/) {}
  /// Something went wrong, in words for the user, control bytes already shown visibly:
  /// "server refused: 550 ...", "invalid address: ...", "TLS: ...", "server offers no ...".
  virtual void OnProblem(const std::string& /*text*/) {}
  /// Recipient `recipient` of message `message` has its result, as soon as it is known. An
  /// acceptance may be told again as a failure when the server is found out of step before the
  /// session ends: the acceptance was read on a count alone.
  virtual void OnResult(size_t /*message*/, size_t /*recipient*/, const RecipientResult&) {}
  /// A line for the debug trace.
  virtual void OnDebug(const std::string& /*text*/) {}
  /// Whether to go on: false stops the session after the reply in hand (a signal to stop).
  virtual bool GoOn() { return true; }
  /// What is told how far a long text has come; none by default.
  virtual TransferObserver* Progress() { return nullptr; }
};

}  // namespace quillpost
