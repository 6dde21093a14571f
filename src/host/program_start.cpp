/*
 * Handles everything the process does before the server exists: the names it goes by, parsing its
 * arguments into TCommandLine, choosing and vetting the lock folder, holding flock-based lock
 * files and asking an operator yes/no questions. TLockFile resolves LockFolder, checks it with
 * CheckLockFolder, then opens its file. The locks themselves are taken later through TryExclusive
 * or TryShared. TakeInstanceMarker tries the marker exclusively and then falls back to shared, so
 * each copy can tell whether another copy is running. AskYesNo asks only when the process owns the
 * terminal's foreground and answers No otherwise, logging both the question and the answer.
 */
#include "host/program_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/exceptions.h"
#include "platform/text_utils.h"

namespace qzt {

namespace fs = std::filesystem;

const char* const kDuplicateCaption = "중복실행";
const char* const kAlreadyRunningText = "서버가 이미 실행 중입니다";
const char* const kConfirmCaption = "Confirm";

// Without connected clients the list is empty and the exit asks nothing; the second question is
// added only outside service mode.
std::vector<std::string> ExitQuestions(bool serviceMode, bool clientsConnected) {
  std::vector<std::string> questions;
  if (!clientsConnected) return questions;
  questions.push_back("접속되어 있는 사용자들이 있습니다. \r그래도 서버를 종료할까요?");
  if (!serviceMode)
    questions.push_back(
        "클라이언트들이 연결 중일 때는 종료할 수 없습니다. 연결을 중지하고 종료할까요?\r\n"
        "서버가 종료된 후 서버를 다시 실행하세요");
  return questions;
}

std::string ServiceNameOf(const std::string& programFile) {
  const std::string name = fs::path(programFile).filename().string();
  // When there is no dot, find returns npos and substr(0, npos) keeps the whole name:
  // "qztserver.bin" gives "qztserver", and "qztserver" stays "qztserver".
  return name.substr(0, name.find('.'));
}

std::string InstanceMarkerName() {
  return "QZTServer" + std::to_string(kInstanceIndex);
}

bool IsSwitch(const std::string& arg, const std::string& name) {
  // The length test comes first, so "--INSTALL" or "-INSTALLX" fail before the prefix is looked
  // at; only the remainder after the first character is compared, ignoring case.
  return arg.size() == name.size() + 1 && std::strchr("-/\\", arg[0]) != nullptr &&
         SameText(std::string_view(arg).substr(1), name);
}

TCommandLine ParseCommandLine(int argc, const char* const* argv) {
  TCommandLine c;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Tested before the switches, so any argument containing "ClearReg" sets only ClearReg, even
    // one that also looks like a switch.
    if (ContainsText(arg, "ClearReg")) {
      c.ClearReg = true;
    } else if (IsSwitch(arg, "INSTALL")) {
      c.Install = true;
    } else if (IsSwitch(arg, "UNINSTALL")) {
      c.Uninstall = true;
    } else if (arg == "--service") {
      c.Service = true;
    } else if (arg == "--log" || arg == "-l") {
      c.Log = true;
    } else if (arg == "--help" || arg == "-h") {
      c.Help = true;
    } else if ((arg == "--add-user" || arg == "--remove-user") && i + 1 < argc) {
      (arg == "--add-user" ? c.AddUser : c.RemoveUser) = argv[++i];
      // An empty value is recorded but parsing goes on; each later error overwrites c.Error, so
      // the last one found is reported.
      if (!argv[i][0]) c.Error = arg + " needs a user name";
    } else if (arg == "--role" && i + 1 < argc) {
      c.Roles.push_back(argv[++i]);
    } else if (arg == "--threading" && i + 1 < argc) {
      const std::string model = argv[++i];
      if (model == "pooled")
        c.Threading = tmPooledSessions;
      else if (model == "single")
        c.Threading = tmSingleSession;
      else if (model == "persistent")
        c.Threading = tmPersistentSessions;
      else if (model == "smart")
        c.Threading = tmSmartThreading;
      else
        c.Error = "unknown threading model: " + model;
    } else {
      c.Error = "unknown argument: " + arg;
    }
  }
  // Roles without --add-user are reported only when no earlier error was recorded.
  if (c.Error.empty() && !c.Roles.empty() && c.AddUser.empty()) c.Error = "--role goes with --add-user";
  return c;
}

std::string LockFolder() {
  // Sources are tried in order, and a variable that is set but empty is skipped like an unset one.
  if (const char* dir = std::getenv("QZT_LOCK_DIR"); dir && *dir) return dir;
  if (const char* dir = std::getenv("RUNTIME_DIRECTORY"); dir && *dir) return dir;  // the unit's own
  if (::getuid() == 0) return "/run/qzt";
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return (fs::path(dir) / "qzt").string();
  // For example, uid 1000 with no runtime variables gives <temporary folder>/qzt-1000.
  return (fs::temp_directory_path() / ("qzt-" + std::to_string(::getuid()))).string();
}

namespace {

// The lock folder, made when missing (mode 0700); one that another user could write is refused, since
// whoever can write it can hold the locks and keep the server from starting.
void CheckLockFolder(const std::string& folder) {
  // mkdir makes only the last folder level, so a missing parent fails here; EEXIST is accepted so
  // that an existing folder goes on to the checks below. The 0700 mode is further reduced by the
  // umask.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw EInOutError("Cannot make the lock folder " + folder + ": " + std::strerror(errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link standing where the folder should be is refused
  // as "not a folder".
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw EInOutError("The lock folder " + folder + " is not a folder");
  // The folder must belong to this user or to root, unless the process runs as root. Group and
  // other write bits must also be clear, so mode 0755 passes and 0775 is refused.
  const bool owner = st.st_uid == ::getuid() || st.st_uid == 0 || ::getuid() == 0;
  if (!owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw EInOutError("The lock folder " + folder + " can be written by other users; it must belong to " +
                      "this user and have mode 0700 (or 0755)");
}

}  // namespace

TLockFile::TLockFile(const std::string& name) {
  const std::string folder = LockFolder();
  CheckLockFolder(folder);
  path_ = (fs::path(folder) / ("qzt-" + name + ".lock")).string();
  // O_NOFOLLOW refuses a symbolic link at the lock path. O_CLOEXEC keeps the descriptor, and with
  // it the lock, out of child programs. A new file is made with mode 0600.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw EInOutError("Cannot open the lock file " + path_ + ": " + std::strerror(errno));
}

TLockFile::~TLockFile() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor; the file stays for the next copy
}

bool TLockFile::TryExclusive() {
  // LOCK_NB makes a held lock return false at once instead of waiting.
  return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

bool TLockFile::TryShared() {
  return ::flock(fd_, LOCK_SH | LOCK_NB) == 0;
}

bool TakeInstanceMarker(TLockFile& marker) {
  // Alone when it can be held exclusively; then it is shared like every other copy holds it.
  const bool alone = marker.TryExclusive();
  // flock on the same descriptor converts the lock. After a successful exclusive lock this
  // downgrades it, so later copies can share it; after a failure it joins the copies already
  // sharing. Its own result is not used.
  marker.TryShared();
  return alone;
}

std::string DuplicateQuestion(const std::string& programFile) {
  return fs::path(programFile).filename().string() + "가 이미 실행 중입니다\r\n중복 실행할까요?";
}

bool AskYesNo(const std::string& caption, const std::string& question, const TLogFn& log) {
  std::string text = question;
  // One line on the terminal: the message box's line breaks become spaces.
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " ");
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  // A background job reading its terminal would be stopped: only the terminal's foreground is asked.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO) || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) {
    log(caption + ": " + text + " - No (no terminal to ask)");
    return false;
  }
  std::cout << caption << ": " << text << " [y/N] " << std::flush;
  std::string answer;
  // At end of input getline leaves `answer` empty, which counts as No.
  std::getline(std::cin, answer);
  // Only the first character decides: "yes" and "Y" are Yes; an empty line or "n" is No.
  const bool yes = !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
  log(caption + ": " + text + (yes ? " - Yes" : " - No"));
  return yes;
}

}  // namespace qzt
