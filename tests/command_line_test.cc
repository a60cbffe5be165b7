/*
 * Tests the command-line front end: the usage text, the --help and --version words, queue
 * requests, splitting argv into words, and ParseCommandLine. ParseCommandLine fills the Run's
 * options and message, prompts for missing parts and may end the run. RunFixture supplies a Run
 * whose output lands in f.out, and f.Call runs one step and returns its exit code: -1 means the
 * run goes on, 1 that it ended. CommandLineTest gives each test its own empty working directory
 * and ETC directory, so recipient lists are looked up in known places.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/pseudo_terminal.h"
#include "tests/support/run_fixture.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::Joined;
using testing::RunFixture;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::ScopedTempDir;

// Expected usage text: an empty line, an "error:" line only for a non-empty error, then the fixed
// text with the editor name near its end.
std::string UsageText(const std::string& error, const std::string& editor) {
  // Built up by appending: GCC 12 at -O2 mistakes `"\n" + std::string(...)` for an overlapping
  // copy (-Wrestrict).
  std::string text = "\n";
  if (!error.empty()) text += "error: " + error + "\n";
  return text +
         "usage: mail [<email address>|@<file>] [option]\n"
         "\n"
         "option is one of the following:\n"
         "  -f<file>    : get mail from file, f.g. '-fd:\\mail\\mymail.txt'\n"
         "  -a<file>    : attach a file, f.g. '-areport.pdf' (more than one: -a again)\n"
         "  -i          : get mail from StdIn\n"
         "  -s<subject> : give subject, f.g. '-sThis Is My Subject'\n"
         "  -h          : get header from file\n"
         "  -d          : debug mode, mail writes every debug message to\n"
         "                stderr, which can be redirected to a file with 2>file.\n"
         "\n"
         "examples:\n"
         "  mail kelvar -sHi, this is a testmail -fd:\\mail\\mymail.txt\n"
         "  mail kelvar\n"
         "  mail @mylistfile (file in current dir or /etc)\n"
         "\n"
         "if no option is given, mail will ask you after a recipient and subject\n"
         "  and will start the specified editor which is: " +
         editor + ".\n\n";
}

TEST(ShowUsageTest, WholeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "vi"}, {"no mailto given.", "tedit.exe"}, {"", ""}};
  // With an empty editor name, ".\n\n" directly follows "which is: ".
  for (const auto& [error_text, editor] : cases) {
    const std::string& error = error_text;  // a lambda may not capture a structured binding
    RunFixture f;
    f.run.SettingsForStartUp().EditorName = editor;
    // ShowUsage is wrapped in a lambda to pass the error; f.Call reports 1 once the usage has been
    // shown.
    EXPECT_EQ(1, f.Call([&](quillpost::Run& run) { ShowUsage(run, error); }));
    EXPECT_EQ(UsageText(error, editor), f.out.str());
  }
}

struct InformationCase {
  std::vector<std::string> words;
  int exit_code;  // -1: no request, the run goes on
  std::string output;
};

TEST(AnswerInformationRequestTest, LongWordsAnswerAnywhereBeforeAnythingElse) {
  const std::string usage = UsageText("", "tedit.exe");
  const std::string banner = "Quillpost program OS/2 version 0.7beta1\n";
  // The first long word in the list decides, wherever it stands among the other words: "--version
  // --help" prints only the banner.
  const InformationCase cases[] = {
      {{"--help"}, 0, usage},
      {{"--version"}, 0, banner},
      {{"kelvar", "-sHi", "--help"}, 0, usage},
      {{"-f", "--version", "?"}, 0, banner},
      {{"--version", "--help"}, 0, banner},
      {{"--help", "--version"}, 0, usage},
      // Only the whole word asks; single-dash options and near misses are left to the parser.
      {{"-h", "-d", "-i", "-s--help", "-f--version"}, -1, ""},
      {{"--HELP", "--help=1", "-help", "--versions", "help", "?"}, -1, ""},
      {{}, -1, ""},
  };
  for (const InformationCase& c : cases) {
    RunFixture f;
    f.run.OptionsForStartUp().Words = c.words;
    // AnswerInformationRequest takes the Run alone, so it is passed to f.Call directly.
    EXPECT_EQ(c.exit_code, f.Call(AnswerInformationRequest)) << Joined(c.words);
    EXPECT_EQ(c.output, f.out.str()) << Joined(c.words);
  }
}

TEST(FindQueueRequestTest, TheFirstQueueWordDecides) {
  struct Case {
    std::vector<std::string> words;
    QueueRequest request;
    std::string entry;
  };
  // Only the exact words "--flush", "--queue" and "--drop" count, and the first of them decides,
  // so "-d --queue --flush" is a list request. "--drop" takes the next word as the entry, and the
  // entry is empty when no word follows.
  const std::vector<Case> cases = {
      {{"kelvar", "-sHi"}, QueueRequest::kNone, ""},
      {{"--flush"}, QueueRequest::kFlush, ""},
      {{"-d", "--queue", "--flush"}, QueueRequest::kList, ""},
      {{"--drop", "20261216T130307Z-42-beef", "--flush"},
       QueueRequest::kDrop,
       "20261216T130307Z-42-beef"},
      {{"--drop"}, QueueRequest::kDrop, ""},
      {{"-flush", "flush", "--flush=now"}, QueueRequest::kNone, ""},
  };
  for (const Case& c : cases) {
    Options options;
    options.Words = c.words;
    // The entry starts non-empty to show it is overwritten in every case, kNone included.
    std::string entry = "left over";
    EXPECT_EQ(c.request, FindQueueRequest(options, entry)) << Joined(c.words);
    EXPECT_EQ(c.entry, entry) << Joined(c.words);
  }
}

TEST(SplitWordsTest, SplitsAtControlsAndBlanks) {
  // 300 ASCII letters are cut to 255; the three-byte case below shows that the limit counts
  // characters, not bytes.
  const std::string long_word(300, 'w');
  // Arguments split at blanks and control characters (tab, CR, LF, 0x01). Empty or blank-only
  // arguments give no word, and quotes group nothing.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"kelvar", "-sHi,"}, {"kelvar", "-sHi,"}},
      {{"-sHi, this is", "a"}, {"-sHi,", "this", "is", "a"}},
      {{"  a\tb\r\nc\x01"
        "d  "},
       {"a", "b", "c", "d"}},
      {{"", " ", "x"}, {"x"}},
      {{"\"quoted words\""}, {"\"quoted", "words\""}},
      {{"caf\xc3\xa9"}, {"caf\xc3\xa9"}},
      {{long_word}, {std::string(255, 'w')}},
      // 300 characters of three bytes each: 255 of them, none cut.
      {{[] {
         std::string jp;
         for (int i = 0; i < 300; ++i) jp += "\xe4\xbb\xb6";
         return jp;
       }()},
       {[] {
         std::string jp;
         for (int i = 0; i < 255; ++i) jp += "\xe4\xbb\xb6";
         return jp;
       }()}},
      {{}, {}},
  };
  for (const auto& [args, words] : cases) {
    // argv[0] holds a program name that the expected words leave out, so SplitWords skips it.
    std::vector<std::string> storage = {"quillpost"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv only points into storage, which must outlive the SplitWords call.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    // argc includes the program name, and argv ends with a null pointer, as main receives them.
    EXPECT_EQ(words, SplitWords(static_cast<int>(storage.size()), argv.data())) << Joined(args);
  }
}

// A current directory and an ETC directory of their own, both empty at first.
class CommandLineTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so both temporary directories exist before the working
  // directory and ETC point at them. They are removed only after those settings are restored.
  CommandLineTest() : cwd_(work_.path()), etc_env_("ETC", etc_.path().c_str()) {}

  int Parse(RunFixture& f, std::vector<std::string> words) {
    // Words must be set on the start-up options before ParseCommandLine reads them.
    f.run.OptionsForStartUp().Words = std::move(words);
    return f.Call(ParseCommandLine);
  }

  ScopedTempDir work_;
  ScopedTempDir etc_;
  ScopedCwd cwd_;
  ScopedEnv etc_env_;
};

// What the command line set: recipient, subject, file, flags (d, f, i, h, e for the editor)
// and the recipients list.
std::string Summary(const Run& run) {
  // The letters come in a fixed order, whatever the order of the words; "-dfoo -ixyz -hq" gives
  // "dih".
  std::string flags;
  if (run.options().DebugMode) flags += 'd';
  if (run.options().FromFile) flags += 'f';
  if (run.options().FromStdIn) flags += 'i';
  if (run.options().HeaderFromFile) flags += 'h';
  if (run.options().UseEditor) flags += 'e';
  return "to=" + run.message.MailTo + " subject=" + run.message.Subject +
         " file=" + run.options().InputFileName + " flags=" + flags +
         " recipients=" + Joined(run.message.Recipients);
}

struct ParseCase {
  std::vector<std::string> words;
  std::string summary;
  std::string output;
};

// Expected output with no subject: the subject prompt with an empty answer (the fixture has no
// terminal), then a notice.
const char kNoSubject[] = "subject: \nno subject given, using default.\n";

TEST_F(CommandLineTest, WordsGiveOptionsRecipientAndSubject) {
  const std::string long_subject = "-s" + std::string(200, 'x');
  // A later -s or -f replaces an earlier one, and the last plain word is the recipient. Unknown
  // options and letters after -d, -i and -h are ignored. Words after -s join the subject up to the
  // next option, "?" included. The subject holds at most 255 characters: 200 + blank + 54 = 255,
  // and after 254 x's no part of "y" fits. Without -i or -f the editor flag is set.
  const ParseCase cases[] = {
      {{"kelvar", "-sHi,", "this", "is", "a", "testmail", "-fd:\\mail\\mymail.txt"},
       "to=kelvar subject=Hi, this is a testmail file=d:\\mail\\mymail.txt flags=f "
       "recipients=[kelvar]",
       ""},
      {{"kelvar", "-sA", "-sB", "-i"}, "to=kelvar subject=B file= flags=i recipients=[kelvar]", ""},
      {{"alpha", "beta", "-i"}, "to=beta subject= file= flags=i recipients=[beta]", ""},
      {{"kelvar", "-x", "-D", "-i"}, "to=kelvar subject= file= flags=i recipients=[kelvar]", ""},
      {{"kelvar", "-dfoo", "-ixyz", "-hq"},
       "to=kelvar subject= file= flags=dih recipients=[kelvar]",
       ""},
      {{"-fa", "kelvar", "-fb"}, "to=kelvar subject= file=b flags=f recipients=[kelvar]", ""},
      {{"kelvar", "-s", "Hello", "world", "-i"},
       "to=kelvar subject=Hello world file= flags=i recipients=[kelvar]",
       ""},
      {{"kelvar", "-sWhy", "?", "-i"},
       "to=kelvar subject=Why ? file= flags=i recipients=[kelvar]",
       ""},
      {{"kelvar", "-s\"Hi", "there\"", "-i"},
       "to=kelvar subject=\"Hi there\" file= flags=i recipients=[kelvar]",
       ""},
      {{"kelvar", long_subject, std::string(100, 'y'), "-i"},
       "to=kelvar subject=" + std::string(200, 'x') + " " + std::string(54, 'y') +
           " file= flags=i recipients=[kelvar]",
       ""},
      {{"kelvar", "-s" + std::string(254, 'x'), "y", "-i"},
       "to=kelvar subject=" + std::string(254, 'x') + " file= flags=i recipients=[kelvar]",
       ""},
      {{"ab?", "-i"}, "to=ab? subject= file= flags=i recipients=[ab?]", ""},
      {{"kelvar", "-s"}, "to=kelvar subject= file= flags=e recipients=[kelvar]", kNoSubject},
      {{"kelvar"}, "to=kelvar subject= file= flags=e recipients=[kelvar]", kNoSubject},
      {{"kelvar", "-sHi"}, "to=kelvar subject=Hi file= flags=e recipients=[kelvar]", ""},
      {{"-h"}, "to= subject= file= flags=he recipients=[]", ""},
      {{"-h", "-i"}, "to= subject= file= flags=ih recipients=[]", ""},
  };
  for (const ParseCase& c : cases) {
    RunFixture f;
    // -1: parsing finished and the run goes on.
    EXPECT_EQ(-1, Parse(f, c.words)) << Joined(c.words);
    EXPECT_EQ(c.summary, Summary(f.run)) << Joined(c.words);
    EXPECT_EQ(c.output, f.out.str()) << Joined(c.words);
  }
}

TEST_F(CommandLineTest, HeaderOptionAloneGivesOneEmptyRecipient) {
  RunFixture f;
  // Summary prints this single empty string as "[]", the same as no recipients, so it is checked
  // directly here.
  EXPECT_EQ(-1, Parse(f, {"-h"}));
  EXPECT_EQ(std::vector<std::string>{""}, f.run.message.Recipients);
}

struct UsageCase {
  std::vector<std::string> words;
  std::string output;
};

TEST_F(CommandLineTest, UsageEndsTheRun) {
  // The file name must be joined to -f: "-f letter.txt" reports the same error as a bare -f.
  const std::string no_file = UsageText("no file for option -f given.", "tedit.exe");
  // Without a recipient the mailto prompt runs first, gets an empty answer, and then the usage
  // with the error follows.
  const std::string no_mailto = "mailto : \n" + UsageText("no mailto given.", "tedit.exe");
  // "?", "-?" and "/?" ask for usage, as does "a?" after "kelvar -i"; after a bare "-f", "?" gets
  // the missing-file error instead.
  const UsageCase cases[] = {
      {{"?"}, UsageText("", "tedit.exe")},
      {{"-?"}, UsageText("", "tedit.exe")},
      {{"/?"}, UsageText("", "tedit.exe")},
      {{"kelvar", "-i", "a?"}, UsageText("", "tedit.exe")},
      {{"-f"}, no_file},
      {{"-f", "letter.txt"}, no_file},
      {{"kelvar", "-sHello", "-f"}, no_file},
      {{"-f", "?"}, no_file},
      {{"-sHello", "kelvar"}, no_mailto},
      {{"-i"}, no_mailto},
      {{}, no_mailto},
  };
  for (const UsageCase& c : cases) {
    RunFixture f;
    EXPECT_EQ(1, Parse(f, c.words)) << Joined(c.words);
    EXPECT_EQ(c.output, f.out.str()) << Joined(c.words);
  }
}

TEST_F(CommandLineTest, SubjectWordsAreTakenBeforeTheRecipientPrompt) {
  RunFixture f;
  // "kelvar" joins the subject started by -s, so no recipient is left, the prompt gets nothing and
  // the run ends with usage.
  EXPECT_EQ(1, Parse(f, {"-sHello", "kelvar"}));
  EXPECT_EQ("Hello kelvar", f.run.message.Subject);
  EXPECT_EQ("", f.run.message.MailTo);
}

TEST_F(CommandLineTest, ListFoundInEtcDirectory) {
  // The list mixes LF, CR LF and lone CR line ends and lacks a final one. Each line, including the
  // empty, comment and blank ones, becomes one recipient as written.
  etc_.Write("list", "ann@x.org\n\r\nbob@y.org\r# friends\n  \ncid@z.org");
  RunFixture f;
  EXPECT_EQ(-1, Parse(f, {"@list", "-i"}));
  // A list found in ETC is reported and stored with its full path, while MailTo keeps the word as
  // typed.
  EXPECT_EQ("found recipient list: " + etc_.path() + "/list\n", f.out.str());
  EXPECT_EQ(etc_.path() + "/list", f.run.OptionsForStartUp().ListFileName);
  EXPECT_EQ(
      (std::vector<std::string>{"ann@x.org", "", "bob@y.org", "# friends", "  ", "cid@z.org"}),
      f.run.message.Recipients);
  EXPECT_EQ("@list", f.run.message.MailTo);
}

TEST_F(CommandLineTest, ListInCurrentDirectoryKeepsItsName) {
  work_.Write("list", "ann@x.org\n");
  // The current directory is searched before ETC, and a list found there keeps its name as given.
  etc_.Write("list", "not@this.one\n");
  RunFixture f;
  EXPECT_EQ(-1, Parse(f, {"@list"}));
  // Without -i the subject prompt and its notice come before the list is looked up.
  EXPECT_EQ(std::string(kNoSubject) + "found recipient list: list\n", f.out.str());
  EXPECT_EQ(std::vector<std::string>{"ann@x.org"}, f.run.message.Recipients);
}

TEST_F(CommandLineTest, ListThatCannotBeLoadedFinishesTheRun) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"@"}, std::string(kNoSubject) + "error: cannot load recipients list from file ''.\n"},
      {{"@missing", "-i"}, "error: cannot load recipients list from file 'missing'.\n"},
      {{"@dir", "-i"}, "error: cannot load recipients list from file 'dir'.\n"},
  };
  // A directory named "dir" in the working directory exists but cannot be loaded as a list.
  ASSERT_EQ(0, ::mkdir(work_.File("dir").c_str(), 0700));
  for (const auto& [words, error_line] : cases) {
    RunFixture f;
    EXPECT_EQ(1, Parse(f, words)) << Joined(words);
    // No message was prepared yet: nothing to keep, nothing to delete.
    EXPECT_EQ(error_line + "done.\n", f.out.str()) << Joined(words);
    EXPECT_EQ("", f.temp.Listing()) << "the lock is gone with the run";
  }
}

// A user at a terminal answers the prompts; the typed answer is echoed after the prompt.
TEST_F(CommandLineTest, PromptsReadTheKeyboard) {
  const ParseCase cases[] = {
      {{"-sHi", "-i"},
       "to=kelvar subject=Hi file= flags=i recipients=[kelvar]",
       "mailto : kelvar\n"},
      {{"kelvar"},
       "to=kelvar subject=Hi all file= flags=e recipients=[kelvar]",
       "subject: Hi all\n"},
  };
  for (const ParseCase& c : cases) {
    // Each case gets a fresh pseudo terminal, so keys typed for one case cannot reach the next.
    testing::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    std::ostringstream out;
    // This Run reads its keyboard from the terminal's slave side and writes prompts and echoes to
    // out.
    quillpost::Run run(out, Keyboard(pty.slave(), out));
    run.OptionsForStartUp().Words = c.words;
    run.SettingsForStartUp().PromptTimeout = 5;  // Enter comes long before
    // The one-word case lacks a subject and the other a recipient, so that answer is typed; Enter
    // is sent as CR, as a terminal sends it.
    pty.Type(c.words.size() == 1 ? "Hi all\r" : "kelvar\r");
    ParseCommandLine(run);
    EXPECT_EQ(c.summary, Summary(run));
    EXPECT_EQ(c.output, out.str());
  }
}

}  // namespace
}  // namespace quillpost
