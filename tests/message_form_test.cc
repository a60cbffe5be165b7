#include "mime/message_form.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/run_fixture.h"

namespace quillpost {
namespace {

using testing::Joined;

struct FileHeaderCase {
  const char* name;
  std::vector<std::string> block;
  std::string sender = "ann@example.org";
  std::string subject = {};  // given; empty: none
  std::vector<std::string> header_file = {};
  std::vector<std::string> sent;  // entries; a folded one holds its CR LF
};

void PrintTo(const FileHeaderCase& c, std::ostream* os) { *os << c.name; }

class FileHeaderLinesTest : public ::testing::TestWithParam<FileHeaderCase> {};

TEST_P(FileHeaderLinesTest, EncodesRawTextAndKeepsTheRestAsWritten) {
  const FileHeaderCase& c = GetParam();
  HeaderAdditions add{c.sender, c.subject, "Wed, 16 Dec 2026 14:03:07 +0100", "<id.1@host>",
                      c.header_file};
  EXPECT_EQ(Joined(c.sent), Joined(FileHeaderLines(c.block, add)));
}

const std::string kDate = "Date: Wed, 16 Dec 2026 14:03:07 +0100";
const std::string kId = "Message-ID: <id.1@host>";
const std::string kAdded[] = {"From: ann@example.org", kDate, kId};

INSTANTIATE_TEST_SUITE_P(
    Fields, FileHeaderLinesTest,
    ::testing::Values(
        FileHeaderCase{.name = "AsciiFieldsAsWrittenFoldsAndAll",
                       .block = {"subject:   a", "\tb  ", "X-Long: " + std::string(120, 'x') + " y",
                                 "From: B <b@example.org>", "Date: d", "Message-ID: <m@x>"},
                       .sent = {"subject:   a", "\tb  ", "X-Long: " + std::string(120, 'x') + " y",
                                "From: B <b@example.org>", "Date: d", "Message-ID: <m@x>"}},
        FileHeaderCase{.name = "FoldedRawSubjectUnfoldedAndEncoded",
                       .block = {"Subject: Gr\xc3\xbc\xc3\x9f"
                                 "e",
                                 " aus K\xc3\xb6ln"},
                       .sent = {"Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", kAdded[0],
                                kAdded[1], kAdded[2]}},
        FileHeaderCase{
            .name = "RawDisplayNamesEncodedAddressesKept",
            .block = {"Cc: Zo\xc3\xab <zoe@example.org>, \"M\xc3\xbcller, J\xc3\xb6rg\"",
                      "  <jm@example.org>, plain@example.org"},
            .sent = {"Cc: =?utf-8?Q?Zo=C3=AB?= <zoe@example.org>, =?utf-8?B?TcO8bGxlciwgSsO2cmc=?="
                     "\r\n <jm@example.org>, plain@example.org",
                     kAdded[0], kAdded[1], kAdded[2]}},
        FileHeaderCase{.name = "AnAddressListWithAnUnreadableMemberStays",
                       .block = {"To: Zo\xc3\xab <zoe@example.org>, no address here"},
                       .sent = {"To: Zo\xc3\xab <zoe@example.org>, no address here", kAdded[0],
                                kAdded[1], kAdded[2]}},
        FileHeaderCase{.name = "AnEightBitAddressCannotBeEncoded",
                       .block = {"Reply-To: Zo\xc3\xab <zo\xc3\xab@example.org>"},
                       .sent = {"Reply-To: Zo\xc3\xab <zo\xc3\xab@example.org>", kAdded[0],
                                kAdded[1], kAdded[2]}},
        FileHeaderCase{.name = "StructuredFieldsKeepTheirText",
                       .block = {"Message-ID: <caf\xc3\xa9@example.org>",
                                 "Content-Type: text/plain; name=caf\xc3\xa9",
                                 "Content-Description: caf\xc3\xa9"},
                       .sent = {"Message-ID: <caf\xc3\xa9@example.org>",
                                "Content-Type: text/plain; name=caf\xc3\xa9",
                                "Content-Description: =?utf-8?B?Y2Fmw6k=?=", kAdded[0], kAdded[1]}},
        FileHeaderCase{
            .name = "OverlongAsciiLineFolded",
            .block = {"X-Long: " + std::string(500, 'x') + " " + std::string(500, 'y')},
            .sent = {"X-Long: " + std::string(500, 'x') + "\r\n " + std::string(500, 'y'),
                     kAdded[0], kAdded[1], kAdded[2]}},
        FileHeaderCase{
            .name = "AdditionsWrittenAsTheProgramsOwnHeader",
            .block = {"To: b@example.org"},
            .sender = "Zo\xc3\xab <zoe@example.org>",
            .subject = "Gr\xc3\xbc\xc3\x9f"
                       "e and a subject long enough to be folded once at least",
            .header_file = {"X-Team: K\xc3\xb6ln", "X-Plain: as it is"},
            .sent =
                {"To: b@example.org", "From: =?utf-8?Q?Zo=C3=AB?= <zoe@example.org>",
                 "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_and_a_subject_long_enough_to_be_folded_on?="
                 "\r\n =?utf-8?Q?ce_at_least?=",
                 kDate, kId, "X-Team: =?utf-8?B?S8O2bG4=?=", "X-Plain: as it is"}}),
    [](const ::testing::TestParamInfo<FileHeaderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillpost
