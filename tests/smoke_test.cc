/*
 * Checks that the body encoder doubles a leading dot and ends every line with CR LF.
 */
#include <gtest/gtest.h>

#include "app/body_encoder.h"

namespace quillpost {
namespace {

TEST(BodyEncoderTest, Placeholder) {
  BodyEncoder encoder;
  std::string out;
  encoder.Encode(".a\nb", out);
  encoder.Finish(out);
  EXPECT_EQ("..a\r\nb\r\n", out);
}

}  // namespace
}  // namespace quillpost
