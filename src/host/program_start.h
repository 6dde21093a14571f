// The program's start: the names the process goes by, its command line, the single-instance rule (lock
// files in place of a named mutex and the instance marker) and the questions it asks an operator.
// Everything here runs on the main thread before the server exists.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/server_socket.h"

namespace qzt {

// Selects the port field of Environment.ini and names the instance marker.
constexpr int kInstanceIndex = 1;

// The service name: the program file's name (no folder) up to its first "."; the whole name when it has
// none (an empty name would share its lock and settings with every other dotless program).
std::string ServiceNameOf(const std::string& programFile);
// "QZTServer" followed by the instance index: the marker every copy of the server shares.
std::string InstanceMarkerName();

struct TCommandLine {
  bool Install = false, Uninstall = false;  // INSTALL / UNINSTALL with a leading "-", "/" or "\"
  bool ClearReg = false;                    // "ClearReg" anywhere in an argument, any case
  bool Service = false;                     // --service: started by the service manager
  bool Log = false;                         // --log: the server's log switch on at the first start
  TVornThreadModel Threading = tmPooledSessions;
  std::string AddUser, RemoveUser;  // --add-user NAME (password from standard input), --remove-user NAME
  std::vector<std::string> Roles;   // --role ROLE, for --add-user
  bool Help = false;
  std::string Error;  // an argument not understood
};
TCommandLine ParseCommandLine(int argc, const char* const* argv);
// `arg` is `name` after one leading "-", "/" or "\", in any case.
bool IsSwitch(const std::string& arg, const std::string& name);

// Lock files live in $QZT_LOCK_DIR, else the service's runtime folder ($RUNTIME_DIRECTORY), else /run/qzt
// for root, else $XDG_RUNTIME_DIR/qzt, else qzt-<uid> in the temporary folder: a folder only its owner
// can write (made with mode 0700; one that others can write is refused).
std::string LockFolder();

// A lock file held for as long as the object lives. The kernel lets go of it when the process ends in any
// way, so a crashed copy leaves nothing that blocks the next one.
class TLockFile {
 public:
  explicit TLockFile(const std::string& name);  // <lock folder>/qzt-<name>.lock; EInOutError
  ~TLockFile();
  TLockFile(const TLockFile&) = delete;
  TLockFile& operator=(const TLockFile&) = delete;
  // Held by this process alone; false when another holds it in any way.
  bool TryExclusive();
  // Held beside others that share it.
  bool TryShared();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The instance marker: every copy holds it shared. True when no other copy held it.
bool TakeInstanceMarker(TLockFile& marker);

// A yes/no question for an operator: asked on the terminal when standard input and output are one and
// this process is in its foreground, answered No otherwise. `log` is told what was asked and answered.
using TLogFn = std::function<void(const std::string& line)>;
bool AskYesNo(const std::string& caption, const std::string& question, const TLogFn& log);

// The questions an exit asks, in order, each to be answered Yes (UTF-8): with clients connected, the exit
// command's, then (not in service mode) the close confirmation's. None without clients.
std::vector<std::string> ExitQuestions(bool serviceMode, bool clientsConnected);
extern const char* const kConfirmCaption;  // "Confirm"

// The duplicate question's text for `programFile` (UTF-8).
std::string DuplicateQuestion(const std::string& programFile);
extern const char* const kDuplicateCaption;    // "중복실행"
extern const char* const kAlreadyRunningText;  // "서버가 이미 실행 중입니다"

}  // namespace qzt
