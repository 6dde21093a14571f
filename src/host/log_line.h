// The host's log output: one line per event, UTF-8, with the line's category as a field. On a terminal
// each line starts with the date and time; under systemd (the journal reads standard output) the journal
// keeps the time itself, and the line starts with its syslog priority instead ("<3>" errors, "<6>" the
// rest), which the journal takes as the entry's priority.
#pragma once

#include <cstdint>
#include <string>

namespace qzt {

struct TLogLine {
  std::string Text;       // UTF-8
  uint32_t Category = 0;  // one of the server's lc* bits, 0: none
  bool Error = false;
};

// "select-sql", "server-methods", ...: the name of a category; "general" for 0 and unknown bits.
const char* LogCategoryName(uint32_t category);
// The line as it is written out (UTF-8, no line break).
std::string FormatLogLine(const TLogLine& line, bool toJournal);
// True when standard output goes to the journal (systemd sets JOURNAL_STREAM for its services).
bool OutputToJournal();

}  // namespace qzt
