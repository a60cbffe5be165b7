// The matching of replies to the commands they answer, against a server that answers out of
// step: replies refused, of the wrong kind, without a code, with unasked ones before or after
// them, or none from some point on (it closes). Whatever it does, no recipient is reported
// accepted unless the server's reply to that recipient's own end of data was positive. (A
// server that skips a reply and answers on, after one unasked, keeps the count right: no
// client can tell that from a server in step.)
//
// Input: a first byte for the server's extensions (lock-step, PIPELINING, PIPELINING with
// CHUNKING) and the number of recipients, then one byte per reply the server gives: which
// answer it is, and how its bytes are split. When the bytes run out, the server answers as it
// should.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "console/files.h"
#include "fuzz/fuzz_support.h"
#include "smtp/client.h"

namespace {

using quillpost::ByteStream;

// What the server knows: whose own end of data it answered positively.
struct Record {
  std::set<std::string> own_acceptance;
};

// An SMTP server driven by the input: it parses what the client sends and answers each
// command as the next input byte says.
class FuzzServer : public ByteStream {
 public:
  FuzzServer(const uint8_t* data, size_t size, int mode, Record& record)
      : data_(data), size_(size), mode_(mode), record_(record) {
    out_ = "220 fuzz ready\r\n";
  }

  long Receive(char* buffer, size_t size) override {
    if (out_.empty()) return 0;  // nothing more to say: as good as closed
    size_t n = std::min({size, out_.size(), piece_});
    std::copy(out_.begin(), out_.begin() + static_cast<long>(n), buffer);
    out_.erase(0, n);
    return static_cast<long>(n);
  }

  bool Send(const char* data, size_t size) override {
    in_.append(data, size);
    Parse();
    return true;
  }

  void SetTimeout(int) override {}
  void SetDeadline(int) override {}
  int LastError() const override { return 5; }
  bool Ready() const override { return !out_.empty(); }

 private:
  enum class Kind { kCommand, kData, kEndOfData };

  void Parse() {
    for (;;) {
      if (in_data_) {
        // The data ends at CR LF "." CR LF; the CR LF of DATA itself starts its first line.
        const size_t end = ("\r\n" + in_).find("\r\n.\r\n");
        if (end == std::string::npos) return;
        in_.erase(0, end + 3);
        in_data_ = false;
        Reply(Kind::kEndOfData, "250 queued");
        continue;
      }
      if (bdat_left_ > 0) {
        const size_t n = std::min(bdat_left_, in_.size());
        in_.erase(0, n);
        bdat_left_ -= n;
        if (bdat_left_ > 0) return;
        Reply(bdat_last_ ? Kind::kEndOfData : Kind::kCommand, "250 chunk");
        continue;
      }
      const size_t eol = in_.find("\r\n");
      if (eol == std::string::npos) return;
      const std::string line = in_.substr(0, eol);
      in_.erase(0, eol + 2);
      Command(line);
    }
  }

  void Command(const std::string& line) {
    if (line.starts_with("EHLO")) {
      out_ += mode_ == 0   ? "250 fuzz\r\n"
              : mode_ == 1 ? "250-fuzz\r\n250 PIPELINING\r\n"
                           : "250-fuzz\r\n250-PIPELINING\r\n250 CHUNKING\r\n";
      return;
    }
    if (line.starts_with("RCPT TO:<")) recipient_ = line.substr(9, line.find('>') - 9);
    if (line.starts_with("QUIT")) return Reply(Kind::kCommand, "221 bye");
    if (line.starts_with("DATA")) {
      Reply(Kind::kData, "354 go ahead");
      in_data_ = data_accepted_;
      return;
    }
    if (line.starts_with("BDAT ")) {
      bdat_left_ = std::strtoul(line.c_str() + 5, nullptr, 10);
      bdat_last_ = line.ends_with(" LAST");
      if (bdat_left_ == 0) Reply(bdat_last_ ? Kind::kEndOfData : Kind::kCommand, "250 chunk");
      return;
    }
    Reply(Kind::kCommand, "250 ok");
  }

  // Answers with `right`, or as the next input byte says.
  void Reply(Kind kind, const std::string& right) {
    if (closed_) return;
    const bool chosen = pos_ < size_;
    const uint8_t pick = chosen ? data_[pos_++] : 0;
    piece_ = chosen ? 1 + (pick >> 4) * 7 : 4096;
    std::string reply = right;
    switch (pick % 10) {
      case 4:
        reply = "451 later";
        break;
      case 5:
        reply = "554 no";
        break;
      case 6:
        out_ += "250 extra\r\n";
        break;
      case 7:
        reply += "\r\n250 extra";
        break;
      case 8:
        reply = kind == Kind::kData ? "250 wrong kind" : "zz no code";
        break;
      case 9:
        closed_ = true;
        break;
      default:
        break;
    }
    data_accepted_ = !closed_ && kind == Kind::kData && reply.starts_with("354");
    if (!closed_ && kind == Kind::kEndOfData && reply.starts_with("250 ") &&
        !recipient_.empty()) {
      record_.own_acceptance.insert(recipient_);
    }
    if (!closed_) out_ += reply + "\r\n";
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int mode_;
  Record& record_;
  std::string in_;
  std::string out_;
  size_t piece_ = 64;
  bool in_data_ = false;
  bool data_accepted_ = false;
  bool closed_ = false;  // answers nothing more
  size_t bdat_left_ = 0;
  bool bdat_last_ = false;
  std::string recipient_;
};

class FuzzConnector : public quillpost::Connector {
 public:
  FuzzConnector(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {
    settings_.MyHost = "client.example";
  }
  const quillpost::ServerSettings& settings() const override { return settings_; }
  const std::string& host() const override { return host_; }
  std::unique_ptr<quillpost::TtcpBase> Open(quillpost::DeliveryEvents&, std::string& address,
                                            std::string&) override {
    auto connection = std::make_unique<quillpost::TtcpBase>();
    connection->term = false;
    connection->Attach(std::move(stream_));
    address = "192.0.2.1";
    return connection;
  }
  quillpost::StreamLayer TlsLayer(quillpost::DeliveryEvents&) override { return {}; }
  std::string ChannelBinding() const override { return ""; }
  bool Secret(quillpost::SecretString&, std::string&) override { return false; }

 private:
  quillpost::ServerSettings settings_;
  std::string host_ = "mx.example.test";
  std::unique_ptr<ByteStream> stream_;
};

// The text of every message: a few lines, one starting with a dot.
int MessageFile() {
  static const std::string path = [] {
    const std::string file = quillpost::fuzz::WorkDir() + "/message";
    const std::string text = "Dear all,\n.a dot\nbye\n";
    quillpost::fuzz::WriteFile(file, reinterpret_cast<const uint8_t*>(text.data()),
                               text.size());
    return file;
  }();
  static quillpost::FileHandle file = [] {
    std::string reason;
    return quillpost::OpenOwnRegularFile(path, quillpost::OwnFileOpen::kRead, reason);
  }();
  return file.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  const size_t recipients = 1 + (data[0] >> 2) % 20;
  Record record;
  FuzzConnector connector(std::make_unique<FuzzServer>(data + 1, size - 1, mode, record));
  quillpost::Envelope envelope{.sender = "ann@example.org",
                               .subject = "Hi",
                               .date_line = "Date: Wed, 16 Dec 2026 14:03:07 +0100",
                               .message_id_line = "Message-ID: <1@client.example>"};
  for (size_t i = 0; i < recipients; ++i) {
    envelope.recipients.push_back(quillpost::Address::Of("r" + std::to_string(i) + "@x.test"));
  }
  quillpost::MessageContent content{.fd = MessageFile()};
  quillpost::DeliveryEvents events;
  const quillpost::DeliveryReport report =
      quillpost::Deliver(envelope, content, connector, events);
  FUZZ_CHECK(report.results.size() == recipients);
  for (const quillpost::RecipientResult& result : report.results) {
    if (result.accepted) FUZZ_CHECK(record.own_acceptance.count(result.address) == 1);
    // Only a refusal for good is not retried: whatever else happened may pass next time.
    if (!result.accepted && !result.retry) {
      FUZZ_CHECK(result.reply.starts_with("5") || result.reply == "invalid address");
    }
  }
  return 0;
}
