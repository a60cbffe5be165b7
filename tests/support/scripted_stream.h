#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tcp/byte_stream.h"

namespace quillpost::testing {

/// What a scripted peer sends and what it was sent. Shared between the test and the stream that
/// the client owns, so that it can be looked at after the client has dropped the stream.
struct StreamScript {
  /// Each Receive hands over (up to its size of) the front chunk; when none is left the peer
  /// has closed (0), or the read fails (-1) when `fail_at_end` is set.
  std::deque<std::string> chunks;
  bool fail_at_end = false;
  /// Every Send call's bytes, one entry per call.
  std::vector<std::string> sends;
  bool refuse_sends = false;
  int receives = 0;
  bool destroyed = false;
  /// The limits set, in order; and the error a failed Receive or Send reports.
  std::vector<int> timeouts;
  std::vector<int> deadlines;
  int error = 5;  // EIO

  std::string Sent() const {
    std::string all;
    for (const auto& s : sends) all += s;
    return all;
  }
};

class ScriptedStream : public ByteStream {
 public:
  explicit ScriptedStream(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}
  ~ScriptedStream() override { script_->destroyed = true; }

  long Receive(char* buffer, size_t size) override {
    ++script_->receives;
    if (script_->chunks.empty()) return script_->fail_at_end ? -1 : 0;
    std::string& front = script_->chunks.front();
    size_t n = std::min(size, front.size());
    std::memcpy(buffer, front.data(), n);
    front.erase(0, n);
    if (front.empty()) script_->chunks.pop_front();
    return static_cast<long>(n);
  }

  bool Send(const char* data, size_t size) override {
    if (script_->refuse_sends) return false;
    script_->sends.emplace_back(data, size);
    return true;
  }

  void SetTimeout(int seconds) override { script_->timeouts.push_back(seconds); }
  void SetDeadline(int seconds) override { script_->deadlines.push_back(seconds); }
  int LastError() const override { return script_->error; }

 private:
  std::shared_ptr<StreamScript> script_;
};

}  // namespace quillpost::testing
