// Reading an address list back, for the fuzz targets of the parser and of the writers.

#pragma once

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mime/address_list.h"
#include "mime/encoded_words.h"
#include "tests/support/mime_decoders.h"

namespace quillpost::fuzz {

// `list` reads back as `mailboxes`: the same addresses, and the same display names, decoded
// where they were encoded (by the tests' own decoder).
inline void CheckReadsBack(const std::string& list, const std::vector<Mailbox>& mailboxes,
                           bool local_names = false) {
  std::vector<std::string> unreadable;
  const std::vector<Mailbox> again = ParseAddressList(list, &unreadable, local_names);
  FUZZ_CHECK(unreadable.empty());
  FUZZ_CHECK(again.size() == mailboxes.size());
  for (size_t i = 0; i < again.size(); ++i) {
    FUZZ_CHECK(again[i].address == mailboxes[i].address);
    const std::string& name = mailboxes[i].display_name;
    if (EncodePhrase(name, "utf-8").substr(0, 2) == "=?") {
      FUZZ_CHECK(testing::DecodeHeaderText(again[i].display_name, nullptr) == name);
    } else {
      FUZZ_CHECK(again[i].display_name == name);
    }
  }
}

}  // namespace quillpost::fuzz
