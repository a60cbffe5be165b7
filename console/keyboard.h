#pragma once

#include <ostream>
#include <string>

namespace quillpost {

/// The console keyboard: timed single keys and timed, echoed lines, read from a terminal's file
/// descriptor (never from standard input). The terminal is in non-canonical mode without echo
/// only while a read runs, and its mode is restored on every way out, a fatal signal included.
/// Without a terminal no key can come, so both reads return at once.
class Keyboard {
 public:
  /// Reads from `tty_fd` (not owned; -1 for none) and echoes typed characters to `echo`.
  Keyboard(int tty_fd, std::ostream& echo);
  /// The controlling terminal (/dev/tty), or no terminal when it cannot be opened.
  static Keyboard ControllingTerminal(std::ostream& echo);
  ~Keyboard();
  Keyboard(Keyboard&& other) noexcept;
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  Keyboard& operator=(Keyboard&&) = delete;

  bool HasTerminal() const { return fd_ >= 0; }

  /// Waits up to `seconds` for one keystroke, polling every 100 ms. Returns its code, 0 for a
  /// special key (an escape sequence such as a cursor key), 27 for a lone Escape, or a space
  /// when no key came in time or there is no terminal. The key is not echoed.
  char WaitKey(int seconds);

  /// Reads one line, ended by Enter (13 or 10) or by the time limit, whichever comes first; the
  /// text typed so far is the line. Echoes what is stored; Backspace (8 or 127) rubs out the last
  /// character with 8, 32, 8. Special keys and control codes other than Tab are ignored. At most
  /// 255 characters are kept. Writes no line end. Empty at once without a terminal.
  void LineInput(std::string& line, int seconds);

 private:
  int fd_;
  bool owned_;
  std::ostream& echo_;
};

}  // namespace quillpost
