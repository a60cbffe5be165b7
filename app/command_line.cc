/*
 * Turns the command-line words into run options and message fields, and asks for whatever is
 * missing. SplitWords builds the word list, and ParseCommandLine, AnswerInformationRequest and
 * FindQueueRequest each read it. ShowUsage, FinishProgram and the version banner end the run by
 * throwing ProgramEnd, so the code after them is never reached.
 */
#include "app/command_line.h"

#include <ostream>

#include "app/end_routines.h"
#include "console/find_file.h"
#include "console/visible_text.h"
#include "mime/line_list.h"

namespace quillpost {

namespace {

// This limit applies both to single words and to the joined subject, counted by CutToCharacters.
constexpr size_t kMaxText = 255;

// Waits for a typed line for as long as the settings' PromptSeconds allows. The newline afterwards
// keeps the next output off the prompt line.
std::string Ask(Run& run, const char* prompt, int seconds) {
  run.out << prompt << std::flush;
  std::string answer;
  run.keyboard.LineInput(answer, run.settings().PromptSeconds(seconds));
  run.out << "\n";
  return answer;
}

}  // namespace

// Skips argv[0]. Each argument may give several words, so "a  b" as one argument yields "a" and
// "b".
std::vector<std::string> SplitWords(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string word;
    for (const char* p = argv[i];; ++p) {
      // The cast keeps bytes of 128 and above, which are negative as signed char, from being taken
      // for separators.
      if (*p == '\0' || static_cast<unsigned char>(*p) <= 32) {
        // A word is a short text: 255 characters, never a cut inside one.
        if (!word.empty()) words.push_back(CutToCharacters(word, kMaxText));
        word.clear();
        if (*p == '\0') break;
      } else {
        word.push_back(*p);
      }
    }
  }
  return words;
}

void ParseCommandLine(Run& run) {
  // Clears the fields it fills, so the parse starts from nothing.
  Options& options = run.OptionsForStartUp();
  Message& message = run.message;
  message.MailTo.clear();
  message.RecipientsFromHeader = false;
  message.Subject.clear();
  const std::vector<std::string>& words = options.Words;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A short word holding "?", such as "-?" or "?", shows the usage text and ends the run.
    if (word.find('?') != std::string::npos && word.size() < 3) ShowUsage(run, "");
    if (word[0] != '-') {
      // A word not starting with "-" is the recipient, and the last such word wins.
      message.MailTo = word;
      continue;
    }
    // The option is the first two characters and the rest is its value, so "-fmail.txt" gives "-f"
    // and "mail.txt". An unknown option is ignored.
    const std::string option = word.substr(0, 2);
    const std::string rest = word.substr(option.size());
    if (option == "-d") {
      options.DebugMode = true;
    } else if (option == "-f") {
      options.InputFileName = rest;
      options.FromFile = true;
      if (rest.empty()) ShowUsage(run, "no file for option -f given.");
    } else if (option == "-a") {
      if (rest.empty()) ShowUsage(run, "no file for option -a given.");
      options.Attachments.push_back(rest);
    } else if (option == "-i") {
      options.FromStdIn = true;
    } else if (option == "-h") {
      options.HeaderFromFile = true;
    } else if (option == "-s") {
      // Takes the following words up to the next one starting with "-", joined by single blanks:
      // "-sHi", "there", "-d" gives "Hi there". Advancing i keeps those words from being read as
      // recipients.
      std::string subject = rest;
      while (i + 1 < words.size() && words[i + 1][0] != '-') subject += " " + words[++i];
      // Cut before trimming: a cut that ends on a joining blank must not leave it behind.
      subject = CutToCharacters(subject, kMaxText);
      subject = TrimControls(subject);
      message.Subject = subject;
    }
  }

  // With -h the recipient may come from the header file, so there is no prompt.
  if (message.MailTo.empty() && !options.HeaderFromFile) {
    std::string answer = Ask(run, "mailto : ", 60);
    if (answer.empty()) ShowUsage(run, "no mailto given.");
    message.MailTo = answer;
  }
  // The editor runs only when the text comes from neither a file nor standard input, and the
  // subject prompt appears only then.
  options.UseEditor = !options.FromFile && !options.FromStdIn;
  if (options.UseEditor && message.Subject.empty() && !options.HeaderFromFile) {
    std::string answer = Ask(run, "subject: ", 60);
    if (answer.empty()) {
      run.out << "no subject given, using default.\n";
    } else {
      message.Subject = answer;
    }
  }

  message.Recipients.clear();
  // "@name" reads recipients from the file "name". A file that is missing or cannot be loaded ends
  // the run with exit code 1.
  if (!message.MailTo.empty() && message.MailTo[0] == '@') {
    options.ListFileName = message.MailTo.substr(1);
    bool loaded = false;
    if (FindFile(options.ListFileName)) {
      run.out << "found recipient list: " << VisibleText(options.ListFileName) << "\n";
      loaded = LoadLineList(options.ListFileName, message.Recipients);
    }
    if (!loaded) {
      run.out << "error: cannot load recipients list from file '"
              << VisibleText(options.ListFileName) << "'.\n";
      FinishProgram(run, 1);
    }
  } else {
    message.Recipients.push_back(message.MailTo);
  }
}

void AnswerInformationRequest(Run& run) {
  // Each branch throws, so the first matching word in order decides.
  for (const std::string& word : run.options().Words) {
    if (word == "--help") ShowUsage(run, "", 0);
    if (word == "--version") {
      run.out << kProductName << " version " << kVersionText << "\n" << std::flush;
      throw ProgramEnd{0};
    }
  }
}

// Cleared first so that no stale value survives. "--drop" as the last word leaves `entry` empty.
QueueRequest FindQueueRequest(const Options& options, std::string& entry) {
  entry.clear();
  const std::vector<std::string>& words = options.Words;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--flush") return QueueRequest::kFlush;
    if (word == "--queue") return QueueRequest::kList;
    if (word == "--drop") {
      if (i + 1 < words.size()) entry = words[i + 1];
      return QueueRequest::kDrop;
    }
  }
  return QueueRequest::kNone;
}

// With an empty message the "error:" line is left out. The function always ends by throwing
// ProgramEnd.
void ShowUsage(Run& run, const std::string& message, int exit_code) {
  std::ostream& out = run.out;
  out << "\n";
  if (!message.empty()) out << "error: " << message << "\n";
  out << "usage: mail [<email address>|@<file>] [option]\n"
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
         "  and will start the specified editor which is: "
      << run.settings().EditorName << ".\n\n"
      << std::flush;
  throw ProgramEnd{exit_code};
}

}  // namespace quillpost
