/*
 * Joins entries with commas inside brackets: {"a","b"} gives [a,b], an empty list [].
 */
#include "tests/support/run_fixture.h"

namespace quillpost::testing {

std::string Joined(const std::vector<std::string>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) text += (i > 0 ? "," : "") + list[i];
  return text + "]";
}

}  // namespace quillpost::testing
