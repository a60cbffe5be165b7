#pragma once

#include <string>

#include "mime/message_writer.h"
#include "tcp/tcp_base.h"

namespace quillpost {

// The data after DATA: into the connection as it comes, ended by the "." line. Lines go out
// with bWriteS, so the trace shows them as lines.
class DotDataSink : public DataSink {
 public:
  explicit DotDataSink(TtcpBase& connection) : connection_(connection) {}
  bool DotStuffed() const override { return true; }
  bool Line(const std::string& line) override { return connection_.bWriteS(line); }
  bool Block(const char* data, size_t size) override { return connection_.bWriteBlock(data, size); }
  bool End() override { return connection_.bWriteS(".\r\n"); }

 private:
  TtcpBase& connection_;
};

}  // namespace quillpost
