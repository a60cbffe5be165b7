#include "mime/address_list.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "console/ascii.h"
#include "mime/encoded_words.h"

namespace quillpost {
namespace {

enum class Kind { kAtom, kQuoted, kLiteral, kSpecial, kOther };

struct Token {
  Kind kind;
  std::string text;  // atom, unescaped quoted content, literal content, or the special
  size_t begin;      // where it stands in the input
  size_t end;
  bool blank_before;  // blanks or a comment stood between it and the previous token
  bool broken;        // a quoted string or literal the input ended in, or one with control bytes
};

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes 0x80 and above count too: addresses and names are often written in UTF-8.
bool IsAtext(uint8_t c) {
  return IsAlnum(static_cast<char>(c)) || c >= 0x80 ||
         (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool IsControl(uint8_t c) { return c < 0x20 || c == 0x7F; }

// Splits the input into tokens; blanks, line breaks and comments only mark the next token.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> tokens;
  bool blank = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      ++i;
      continue;
    }
    if (c == '(') {
      int depth = 0;
      do {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '(') {
          ++depth;
        } else if (s[i] == ')') {
          --depth;
        }
        ++i;
      } while (i < s.size() && depth > 0);
      if (i > s.size()) i = s.size();  // an escape as the last byte
      blank = true;
      continue;
    }
    Token token{Kind::kOther, "", i, i, blank, false};
    blank = false;
    if (c == '"' || c == '[') {
      const char close = c == '"' ? '"' : ']';
      token.kind = c == '"' ? Kind::kQuoted : Kind::kLiteral;
      token.broken = true;
      for (++i; i < s.size(); ++i) {
        auto d = static_cast<uint8_t>(s[i]);
        if (d == static_cast<uint8_t>(close)) {
          token.broken = false;
          ++i;
          break;
        }
        if (d == '\r' || d == '\n') continue;  // a folded line goes on
        if (token.kind == Kind::kQuoted) {
          if (d == '\\' && i + 1 < s.size()) d = static_cast<uint8_t>(s[++i]);
        } else {
          if (d == ' ' || d == '\t') continue;
          if (d == '[' || d == '\\') break;  // broken: no such byte in a literal
        }
        token.text.push_back(static_cast<char>(d));
      }
      for (char t : token.text) {
        if (IsControl(static_cast<uint8_t>(t)) && t != '\t') token.broken = true;
        // Address literals in use are IPv4, "IPv6:..." and "tag:..."; anything else would
        // only put '<', '>' and the like into the envelope.
        if (token.kind == Kind::kLiteral && !IsAlnum(t) && t != '.' && t != ':' && t != '-') {
          token.broken = true;
        }
      }
    } else if (std::strchr("<>@,;:.", c) != nullptr && c != 0) {
      token.kind = Kind::kSpecial;
      token.text.push_back(static_cast<char>(c));
      ++i;
    } else if (IsAtext(c)) {
      token.kind = Kind::kAtom;
      while (i < s.size() && IsAtext(static_cast<uint8_t>(s[i]))) token.text.push_back(s[i++]);
    } else {
      token.text.push_back(static_cast<char>(c));
      ++i;
    }
    token.end = i;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Reads the token list; each list member either adds a mailbox or is skipped as unreadable.
class Parser {
 public:
  Parser(std::vector<Token> tokens, bool local_names)
      : tokens_(std::move(tokens)), local_names_(local_names) {}

  void Run(std::string_view text, std::vector<Mailbox>& mailboxes,
           std::vector<std::string>* unreadable) {
    bool separated = false;     // a comma came
    bool member_since = false;  // a member came since the last comma
    while (pos_ < tokens_.size()) {
      if (Is(",")) {
        if (!member_since) form_.obsolete = true;  // an empty member
        separated = true;
        member_since = false;
        ++pos_;
        continue;
      }
      if (Is(";")) {
        in_group_ = false;
        member_since = true;
        ++pos_;
        continue;
      }
      const size_t first = pos_;
      Mailbox mailbox;
      bool added = false;
      member_since = true;
      if (ReadMember(mailbox, added)) {
        if (added) mailboxes.push_back(std::move(mailbox));
        if (!added) member_since = false;  // a group's start: its members follow
        continue;
      }
      // Skip to the end of the member; the comma or group end is left for the loop above.
      while (pos_ < tokens_.size() && !Is(",") && !(in_group_ && Is(";"))) ++pos_;
      if (unreadable != nullptr) {
        const size_t last = pos_ > first ? pos_ - 1 : first;
        const size_t end = last < tokens_.size() ? tokens_[last].end : text.size();
        const size_t begin = first < tokens_.size() ? tokens_[first].begin : end;
        unreadable->push_back(std::string(text.substr(begin, end - begin)));
      }
    }
    if (separated && !member_since) form_.obsolete = true;  // a comma at the end
  }

  const ListForm& form() const { return form_; }

 private:
  bool Is(const char* special) const {
    return pos_ < tokens_.size() && tokens_[pos_].kind == Kind::kSpecial &&
           tokens_[pos_].text == special;
  }
  bool IsWord(size_t at) const {
    return at < tokens_.size() && !tokens_[at].broken &&
           (tokens_[at].kind == Kind::kAtom || tokens_[at].kind == Kind::kQuoted);
  }
  bool IsDot(size_t at) const {
    return at < tokens_.size() && tokens_[at].kind == Kind::kSpecial && tokens_[at].text == ".";
  }
  bool AtMemberEnd() const { return pos_ == tokens_.size() || Is(",") || Is(";"); }

  // One list member: a mailbox (`added`), a group's start, or false when unreadable.
  bool ReadMember(Mailbox& mailbox, bool& added) {
    const size_t phrase_begin = pos_;
    while (IsWord(pos_) || IsDot(pos_)) ++pos_;
    const size_t phrase_end = pos_;
    if (Is(":")) {
      if (in_group_) return false;
      in_group_ = true;
      form_.group = true;
      ++pos_;
      return true;
    }
    if (Is("<")) {
      for (size_t i = phrase_begin; i < phrase_end; ++i) {
        if (IsDot(i)) form_.obsolete = true;  // "John Q. Public" unquoted
      }
      ++pos_;
      if (Is("@")) {  // an obsolete route: dropped up to its colon
        form_.obsolete = true;
        while (pos_ < tokens_.size() && !Is(":") && !Is(">")) ++pos_;
        if (!Is(":")) return false;
        ++pos_;
      }
      if (!ReadAddress(pos_, mailbox.address) || !Is(">")) return false;
      ++pos_;
      if (!AtMemberEnd()) return false;
      mailbox.display_name = PhraseText(phrase_begin, phrase_end);
      added = true;
      return true;
    }
    // A bare address: its local-part is the phrase just passed, the "@" must follow it.
    if (phrase_end == phrase_begin || !ReadAddress(phrase_begin, mailbox.address) ||
        !AtMemberEnd()) {
      return false;
    }
    added = true;
    return true;
  }

  // local-part "@" domain from `at`; leaves pos_ after the domain.
  bool ReadAddress(size_t at, std::string& address) {
    if (!ReadAddressTokens(at, address)) return false;
    // Blanks or comments between an address's own parts: readable, but an obsolete form.
    for (size_t i = at + 1; i < pos_; ++i) {
      if (tokens_[i].blank_before) form_.obsolete = true;
    }
    return true;
  }

  bool ReadAddressTokens(size_t at, std::string& address) {
    address.clear();
    pos_ = at;
    if (!ReadLocalPart(address)) return false;
    // A local name ends where its local-part does; whoever reads it decides its domain.
    if (!Is("@")) return local_names_;
    address.push_back('@');
    ++pos_;
    if (pos_ < tokens_.size() && tokens_[pos_].kind == Kind::kLiteral) {
      if (tokens_[pos_].broken) return false;
      address += "[" + tokens_[pos_].text + "]";
      ++pos_;
    } else {
      while (true) {
        if (pos_ >= tokens_.size() || tokens_[pos_].kind != Kind::kAtom) return false;
        address += tokens_[pos_++].text;
        if (!IsDot(pos_)) break;
        address.push_back('.');
        ++pos_;
      }
    }
    return true;
  }

  // word *("." word), quoted words kept quoted.
  bool ReadLocalPart(std::string& out) {
    while (true) {
      if (!IsWord(pos_)) return false;
      const Token& word = tokens_[pos_++];
      if (word.kind == Kind::kAtom) {
        out += word.text;
      } else {
        out.push_back('"');
        for (char c : word.text) {
          if (c == '\t') return false;  // SMTP takes no control byte in a quoted local-part
          if (c == '"' || c == '\\') out.push_back('\\');
          out.push_back(c);
        }
        out.push_back('"');
      }
      if (!IsDot(pos_)) return true;
      out.push_back('.');
      ++pos_;
    }
  }

  std::string PhraseText(size_t begin, size_t end) const {
    std::string text;
    for (size_t i = begin; i < end; ++i) {
      if (i > begin && tokens_[i].blank_before) text.push_back(' ');
      text += tokens_[i].text;
    }
    return text;
  }

  std::vector<Token> tokens_;
  bool local_names_;
  size_t pos_ = 0;
  bool in_group_ = false;
  ListForm form_;
};

}  // namespace

std::vector<Mailbox> ParseAddressList(std::string_view text, std::vector<std::string>* unreadable,
                                      bool local_names, ListForm* form) {
  std::vector<Mailbox> mailboxes;
  Parser parser(Tokenize(text), local_names);
  parser.Run(text, mailboxes, unreadable);
  if (form != nullptr) *form = parser.form();
  return mailboxes;
}

std::string FormatMailbox(std::string_view display_name, std::string_view address,
                          std::string_view charset, size_t lead) {
  if (display_name.empty()) return std::string(address);
  return EncodePhrase(display_name, charset, lead) + " <" + std::string(address) + ">";
}

std::string FormatAddressList(std::span<const Mailbox> mailboxes, size_t name_length) {
  std::string field;
  for (const Mailbox& mailbox : mailboxes) {
    const size_t lead = field.empty() ? name_length + 2 : 1;
    if (!field.empty()) field += ", ";
    field += FormatMailbox(mailbox.display_name, mailbox.address,
                           HeaderCharset(mailbox.display_name), lead);
  }
  return field;
}

namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The content of a text that is one whole quoted string, escapes undone; none otherwise.
std::optional<std::string> QuotedContent(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string content;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= text.size()) return std::nullopt;  // the escape takes the closing quote
      c = text[++i];
    }
    content.push_back(c);
  }
  return content;
}

// The "<" that opens the address: the one right after a name written as one quoted string
// (which may hold a "<" of its own), else the first.
size_t AddressOpening(std::string_view value) {
  if (value.starts_with('"')) {
    for (size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '\\') {
        ++i;
      } else if (value[i] == '"') {
        const size_t next = value.find_first_not_of(" \t", i + 1);
        if (next != std::string_view::npos && value[next] == '<') return next;
        break;
      }
    }
  }
  return value.find('<');
}

}  // namespace

std::string FormatWrittenMailbox(std::string_view value, size_t name_length) {
  value = Trimmed(value);
  const size_t open = AddressOpening(value);
  const size_t close = open == std::string_view::npos ? open : value.find('>', open + 1);
  if (close == std::string_view::npos) {
    std::vector<std::string> unreadable;
    if (IsAscii(value) || (!ParseAddressList(value, &unreadable).empty() && unreadable.empty())) {
      return std::string(value);
    }
    return EncodeHeaderText(value, HeaderCharset(value), name_length);
  }
  std::string address(Trimmed(value.substr(open + 1, close - open - 1)));
  std::vector<std::string> unreadable;
  const std::vector<Mailbox> read = ParseAddressList("<" + address + ">", &unreadable);
  if (read.size() == 1 && unreadable.empty()) address = read.front().address;
  const std::string_view name = Trimmed(value.substr(0, open));
  const size_t lead = name_length + 2;
  if (name.empty()) return "<" + address + ">";
  // As written when that is the phrase of atoms EncodePhrase would write, or one quoted
  // string that needs no encoding either (and that folding can fit on lines).
  const std::optional<std::string> quoted = QuotedContent(name);
  const bool keep = quoted ? EncodePhrase(*quoted, "us-ascii", lead).substr(0, 2) != "=?" &&
                                 PhraseFitsLines(name, lead)
                           : EncodePhrase(name, "us-ascii", lead) == name;
  if (keep) return std::string(name) + " <" + address + ">";
  const std::string text = quoted ? *quoted : std::string(name);
  return FormatMailbox(text, address, HeaderCharset(text), lead);
}

}  // namespace quillpost
