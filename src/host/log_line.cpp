/*
 * Turns a log line into the text that is written out, and decides whether standard output is the
 * systemd journal. FormatLogLine puts a prefix first: the syslog priority tag for the journal, or
 * the local date and time otherwise. Then comes a bracketed field, "error" or the category name,
 * and then the text.
 */
#include "host/log_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/date_time.h"
#include "server/server_socket.h"

namespace qzt {

namespace {
constexpr const char *kJournalError = "<3>", *kJournalInfo = "<6>";
}  // namespace

const char* LogCategoryName(uint32_t category) {
  // A value with more than one lc* bit set matches no case and is named "general".
  switch (category) {
    case lcWorkerThreads:
      return "worker-threads";
    case lcServerMethods:
      return "server-methods";
    case lcBroadcast:
      return "broadcast";
    case lcAutoIncrement:
      return "auto-increment";
    case lcDatabaseLogin:
      return "database-login";
    case lcClientUpdate:
      return "client-update";
    case lcUtilityThreads:
      return "utility-threads";
    case lcUtilityErrors:
      return "utility-errors";
    case lcSelectSQL:
      return "select-sql";
    case lcExecSQL:
      return "exec-sql";
    default:
      return "general";
  }
}

std::string FormatLogLine(const TLogLine& line, bool toJournal) {
  // An error line shows "error" in place of its category, so the category name does not appear on
  // it.
  const std::string field = std::string("[") + (line.Error ? "error" : LogCategoryName(line.Category)) + "] ";
  const std::string prefix = toJournal ? std::string(line.Error ? kJournalError : kJournalInfo)
                                       : FormatDateTime("yyyy-mm-dd hh:nn:ss ", Now());
  return prefix + field + line.Text;
}

bool OutputToJournal() {
  // JOURNAL_STREAM is "device:inode" of the journal's stream; it counts only when standard output is it.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!stream || ::fstat(STDOUT_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  // A malformed JOURNAL_STREAM that does not yield two numbers counts as not the journal.
  return std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && dev == st.st_dev && ino == st.st_ino;
}

}  // namespace qzt
