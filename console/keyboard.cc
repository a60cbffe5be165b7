#include "console/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "console/process.h"
#include "console/signals.h"

namespace quillpost {

namespace {

constexpr int kPollMillis = 100;
// A lone Escape is told from the start of a sequence by nothing following within this time.
constexpr int kSequenceMillis = 50;
constexpr size_t kMaxLine = 255;
constexpr char kSpecialKey = 0;

// Non-canonical, no echo, for the life of one read; Ctrl+C still raises SIGINT.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Registered before the change, so that no moment is left in which a signal would leave
    // the terminal raw.
    RestoreTerminalModeOnSignal(fd, saved_);
    active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
    if (!active_) ForgetTerminalMode();
  }
  ~RawMode() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    ForgetTerminalMode();
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

void SleepMillis(int millis) {
  struct timespec ts {
    millis / 1000, (millis % 1000) * 1000000L
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool ByteWaiting(int fd, int millis) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  int r;
  do {
    r = ::poll(&p, 1, millis);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool ReadByte(int fd, unsigned char& c) {
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Reads one keystroke; a whole escape sequence counts as one key, kSpecialKey.
bool ReadKey(int fd, char& key) {
  unsigned char c;
  if (!ReadByte(fd, c)) return false;
  key = static_cast<char>(c);
  if (c != 27 || !ByteWaiting(fd, kSequenceMillis)) return true;
  key = kSpecialKey;
  unsigned char intro;
  if (!ReadByte(fd, intro)) return true;
  if (intro == '[') {
    // Control sequence: parameter and intermediate bytes, then one final byte.
    unsigned char b;
    while (ByteWaiting(fd, kSequenceMillis) && ReadByte(fd, b)) {
      if (b >= 0x40 && b <= 0x7e) break;
    }
  } else if (intro == 'O') {
    unsigned char b;
    if (ByteWaiting(fd, kSequenceMillis)) ReadByte(fd, b);
  }
  return true;
}

// Whether the user's locale (LC_CTYPE from the environment) writes text in UTF-8; asked without
// changing the program's own locale.
bool LocaleIsUtf8() { return LocaleCharset() == "UTF-8"; }

// Removes the line's last character: in UTF-8, its continuation bytes with their lead byte.
template <typename Line>
void RubOutLastCharacter(Line& line, bool utf8) {
  if (utf8) {
    while (line.size() > 1 && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
      line.pop_back();
    }
  }
  line.pop_back();
}

bool IsEnter(char c) { return c == 13 || c == 10; }
bool IsBackspace(char c) { return c == 8 || c == 127; }

}  // namespace

Keyboard::Keyboard(int tty_fd, std::ostream& echo) : fd_(tty_fd), owned_(false), echo_(echo) {}

Keyboard Keyboard::ControllingTerminal(std::ostream& echo) {
  Keyboard keyboard(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC), echo);
  keyboard.owned_ = keyboard.fd_ >= 0;
  return keyboard;
}

Keyboard::Keyboard(Keyboard&& other) noexcept
    : fd_(other.fd_), owned_(other.owned_), echo_(other.echo_) {
  other.fd_ = -1;
  other.owned_ = false;
}

Keyboard::~Keyboard() {
  if (owned_) ::close(fd_);
}

char Keyboard::WaitKey(int seconds) {
  if (fd_ < 0) return ' ';
  RawMode raw(fd_);
  const int limit = 10 * seconds;
  for (int polls = 1; polls <= limit; ++polls) {
    SleepMillis(kPollMillis);
    char key;
    if (ByteWaiting(fd_, 0) && ReadKey(fd_, key)) return key;
  }
  return ' ';
}

namespace {

std::string_view ViewOf(const std::string& line) { return line; }
std::string_view ViewOf(const SecretString& line) { return line.view(); }

// The characters in a line: code points in a UTF-8 locale, else bytes.
size_t Characters(std::string_view line, bool utf8) {
  if (!utf8) return line.size();
  size_t count = 0;
  for (char c : line) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The line editing both line reads share; `echo` is null for a secret. True when Enter ended
// the line, false when the time ran out.
template <typename Line>
bool ReadLineKeys(int fd, int seconds, std::ostream* echo, size_t max_size, Line& line) {
  const bool utf8 = LocaleIsUtf8();
  RawMode raw(fd);
  const int limit = 10 * seconds;
  bool taking = true;
  for (int polls = 1; polls <= limit; ++polls) {
    char key;
    // Everything typed (or pasted) since the last poll is taken at once.
    while (ByteWaiting(fd, 0) && ReadKey(fd, key)) {
      if (IsEnter(key)) return true;
      if (IsBackspace(key)) {
        if (!line.empty()) {
          RubOutLastCharacter(line, utf8);
          if (echo != nullptr) *echo << "\b \b" << std::flush;
        }
      } else if (key != kSpecialKey && (static_cast<unsigned char>(key) >= 32 || key == '\t')) {
        // A line holds at most `max_size` characters: the bytes that continue a character go
        // with it, a character that would be one too many is dropped whole.
        const bool continues = utf8 && (static_cast<unsigned char>(key) & 0xC0) == 0x80;
        if (!continues) taking = Characters(ViewOf(line), utf8) < max_size;
        if (taking) line.push_back(key);
        if (echo != nullptr) *echo << key << std::flush;
      }
    }
    SleepMillis(kPollMillis);
  }
  return false;
}

}  // namespace

void Keyboard::LineInput(std::string& line, int seconds) {
  line.clear();
  if (fd_ < 0) return;
  ReadLineKeys(fd_, seconds, &echo_, kMaxLine, line);
}

bool Keyboard::SecretLineInput(SecretString& line, int seconds) {
  line.clear();
  if (fd_ < 0) return false;
  if (ReadLineKeys(fd_, seconds, nullptr, std::string::npos, line)) return true;
  line.clear();
  return false;
}

}  // namespace quillpost
