#pragma once

#include <optional>
#include <ostream>

#include "app/progress.h"
#include "console/std_err.h"
#include "smtp/events.h"

namespace quillpost {

/// The quillpost command's lines for what a delivery tells: "connected to: ...", "sending to
/// ...", each problem on a line of its own, the progress line of a long text on a terminal,
/// and with -d the debug trace.
class Printer : public DeliveryEvents {
 public:
  /// `logger` is written to only when `debug` is set.
  Printer(std::ostream& out, TStdErr& logger, bool debug);

  void OnConnected(const std::string& host, const std::string& address) override;
  void OnRecipient(size_t message, const Address& recipient) override;
  void OnProblem(const std::string& text) override;
  void OnDebug(const std::string& text) override;
  bool GoOn() override;
  TransferObserver* Progress() override { return &progress_; }

 protected:
  std::ostream& out_;

 private:
  TStdErr& logger_;
  bool debug_;
  quillpost::Progress progress_;
};

}  // namespace quillpost
