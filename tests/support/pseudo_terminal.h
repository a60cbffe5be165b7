#pragma once

#include <string>
#include <thread>

namespace quillpost::testing {

/// A pseudo-terminal pair standing in for the console keyboard. The slave starts in canonical
/// mode with echo, as a user's terminal is; input translation, flow control and signal keys are
/// off so that every typed byte reaches the reader unchanged.
class PseudoTerminal {
 public:
  PseudoTerminal();
  /// Joins the typist and closes both ends.
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int slave() const { return slave_; }
  bool ok() const { return slave_ >= 0; }
  /// Whether the slave is in canonical mode with echo (the mode a read must leave behind).
  bool CanonicalWithEcho() const;

  /// Types the keys, in a thread of its own, as soon as a reader has switched the terminal out
  /// of canonical mode: keys typed before would be taken by the terminal's own line editing.
  void Type(std::string keys);
  /// Waits until everything was typed.
  void WaitTyped();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread typist_;
};

}  // namespace quillpost::testing
