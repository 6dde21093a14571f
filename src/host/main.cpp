// QZTServer: starts the server from the program folder's Environment.ini (client port, session count,
// database), opens the liveness listener on the client port + 1, retries every 2 seconds while the
// database cannot be reached, and runs until SIGINT, SIGTERM or SIGHUP. One copy runs per service name;
// INSTALL and UNINSTALL write and remove its systemd unit.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "dbplugin/fb_access.h"
#include "host/login_check.h"
#include "host/program_start.h"
#include "host/server_dm.h"
#include "host/status_console.h"
#include "host/systemd_unit.h"
#include "host/users_file.h"
#include "host/vorn_registry.h"
#include "platform/date_time.h"
#include "platform/environment.h"
#include "platform/text_encoding.h"
#include "platform/text_utils.h"

namespace {

// SIGINT, SIGTERM and SIGHUP are blocked in every thread (threads inherit the mask of the one that starts
// them) and taken by the main thread with sigtimedwait: no handler runs on a thread of the database
// engine, whose library would otherwise shut the engine down from a signal thread of its own while the
// main thread is still detaching (the stop then waited for ever). SIGHUP (a closed terminal, or a reload
// asked of the service) stops like SIGTERM, with the drain.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The stop signal that came within `ms` milliseconds, 0 when none did.
int StopSignal(int ms) {
  const sigset_t set = StopSignals();
  const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  const int sig = ::sigtimedwait(&set, nullptr, &wait);
  return sig > 0 ? sig : 0;
}

constexpr int kExitFailure = 1, kExitUsage = 2, kExitAlreadyRunning = 3;
constexpr int kRetryMs = 2000, kIdleWaitMs = 1000;

void Usage() {
  std::puts(
      "usage: QZTServer [--log] [--threading pooled|single|persistent|smart] [--service]\n"
      "       QZTServer -install | -uninstall\n"
      "       QZTServer --add-user NAME [--role admin] | --remove-user NAME\n"
      "  --log        write the server log to standard output\n"
      "  --threading  how database work runs: on pooled sessions (the default), on the I/O thread with\n"
      "               one session, on a session per client, or pooled unless a client has its own\n"
      "  --service    started by the service manager (the unit INSTALL writes)\n"
      "  -install     writes the systemd unit of this program (its service name: the program's name up\n"
      "               to its first \".\"); -uninstall removes it. \"/\" or \"\\\" may lead instead of "
      "\"-\".\n"
      "  --add-user   adds or replaces a login user of the users file beside the settings, with the "
      "password\n"
      "               read from standard input (one line); --remove-user removes one. The server need not "
      "run.\n"
      "  ClearReg     anywhere in an argument: the settings are reset to their defaults first\n"
      "Environment.ini in the program folder (QZT_HOME, or the folder of this program) gives the client\n"
      "port, the session count and the database; the liveness listener opens on the client port + 1.");
}

std::mutex outLock;  // lines come from the I/O thread and the workers too

// One line of the log on standard output (the journal, under systemd).
void WriteLine(const qzt::TLogLine& line) {
  static const bool journal = qzt::OutputToJournal();
  const std::string text = qzt::FormatLogLine(line, journal);
  std::lock_guard<std::mutex> lock(outLock);
  std::cout << text << std::endl;
}

// A line of the host's own (UTF-8).
void WriteOut(const std::string& utf8) {
  WriteLine(qzt::TLogLine{utf8});
}

// The program as it was started: the name it was called by decides the service name, so a unit must start
// it by the same path.
std::string ProgramPath(const char* argv0) {
  namespace fs = std::filesystem;
  if (std::strchr(argv0, '/')) return fs::absolute(argv0).lexically_normal().string();
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? argv0 : self.string();
}

// ClearReg: the settings' Server section back to its defaults, in the machine key (never the INI file).
void ResetSettings(const std::string& service) {
  qzt::TVornRegistry registry(service);
  registry.WriteDefaults();
  WriteOut("Settings reset to their defaults: " + registry.FileName());
}

// Connections, held liveness probes, sessions and files are descriptors: the soft limit goes up to the
// hard one (a terminal's 1024 is soon reached by a busy server).
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// SIGINT on a terminal: the exit's questions when clients are connected, each to be answered Yes. Without a
// terminal whose foreground is this process nobody can answer (a background job would even be stopped by
// reading it): the stop goes ahead.
bool ExitConfirmedOnTerminal(qzt::TServerDM& dm, bool serviceMode) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO) || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp())
    return true;
  for (const std::string& q : qzt::ExitQuestions(serviceMode, !dm.ServerSocket.Connections().empty()))
    if (!qzt::AskYesNo(qzt::kConfirmCaption, q, WriteOut)) return false;
  return true;
}

// The settings the server itself would use: the program's INI-mode file, else the machine key.
qzt::TVornRegistry SettingsOf(const std::string& service, const std::string& programFile) {
  return qzt::TVornRegistry(service, qzt::IniModeFile(qzt::ProgramFolder(), programFile));
}

// One line of standard input, not echoed on a terminal.
std::string ReadPasswordLine() {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    std::cerr << "Password: " << std::flush;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << std::endl;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// --add-user and --remove-user change the users file and end; the server does not start.
int ChangeUsers(const qzt::TCommandLine& cmd, const std::string& service, const std::string& programFile) {
  using namespace qzt;
  try {
    const std::string file = UsersFileBeside(SettingsOf(service, programFile).FileName());
    TUsersFile users = TUsersFile::Load(file);
    if (!cmd.RemoveUser.empty()) {
      if (!users.Remove(cmd.RemoveUser)) {
        std::cerr << "QZTServer: no user " << cmd.RemoveUser << " in " << file << std::endl;
        return kExitFailure;
      }
      users.Save(file);
      WriteOut("User " + cmd.RemoveUser + " removed from " + file);
      return EXIT_SUCCESS;
    }
    if (const std::string why = TUsersFile::NameProblem(cmd.AddUser); !why.empty()) throw EConvertError(why);
    users.Put(TUserEntry{cmd.AddUser, TUsersFile::HashPassword(ReadPasswordLine()), cmd.Roles});
    users.Save(file);
    WriteOut("User " + cmd.AddUser + " saved in " + file);
    return EXIT_SUCCESS;
  } catch (const std::exception& e) {
    std::cerr << "QZTServer: " << e.what() << std::endl;
    return kExitFailure;
  }
}

// The login check the settings ask for, on the server; a new installation's first user is made here.
void SetUpLogins(qzt::TServerDM& dm, qzt::TVornRegistry& settings, bool serviceMode) {
  using namespace qzt;
  EnsureLoginSetUp(settings, serviceMode ? TSetUp::ServiceStart : TSetUp::Start, WriteOut);
  const TSecuritySettings security = TSecuritySettings::From(settings);
  const bool embedded = Environment().DBSvrIP().empty();
  if (security.Mode == TLoginCheckMode::Database && embedded)
    throw EConvertError(
        "LoginCheck=database needs a database server (DBSvrIP in Environment.ini): the "
        "embedded engine checks no password");
  if (security.Mode == TLoginCheckMode::None)
    WriteOut("Warning: LoginCheck=none in " + settings.FileName() +
             ": every login is verified, whatever its user name and password");
  auto check = std::make_shared<TLoginCheck>(security.Mode, security.UsersFile,
                                             [&dm](const std::string& user, const std::string& password) {
                                               return dm.OpensDatabase(user, password);
                                             });
  ApplyLoginCheck(dm.ServerSocket, check, security.AllowAnonymousPDAs);
}

// Files that are the server's own although their kind does not say so: no client reads or writes them.
void ProtectServerFiles(qzt::TVornServerSocket& s, const std::string& program,
                        const qzt::TVornRegistry& settings) {
  using namespace qzt;
  s.ServerFilePaths = {program, settings.FileName(), UsersFileBeside(settings.FileName()),
                       Environment().DBPathDB()};
  // The program's name too: where the program folder is not the program's own (QZT_HOME), a file of that
  // name there is still taken for it.
  s.ServerFileNames = {"environment.ini", "businessobjects.json",
                       LowerCase(std::filesystem::path(program).filename().string())};
}

// INSTALL and UNINSTALL write or remove the unit and end; the server does not start.
int InstallOrUninstall(const qzt::TCommandLine& cmd, const std::string& service, const std::string& program) {
  using namespace qzt;
  try {
    if (cmd.ClearReg) ResetSettings(service);
    if (cmd.Install) {
      TVornRegistry settings = SettingsOf(service, std::filesystem::path(program).filename().string());
      EnsureLoginSetUp(settings, TSetUp::Install, WriteOut);
      TUnitOptions unit;
      unit.ServiceName = service;
      unit.Program = program;
      unit.ProgramFolder = ProgramFolder();
      unit.SettingsFolder = std::filesystem::path(settings.FileName()).parent_path().string();
      const EnvironmentSettings env = Environment(unit.ProgramFolder);
      unit.DatabaseServer = !env.DBSvrIP().empty();
      if (!unit.DatabaseServer)
        unit.DatabaseFolder = std::filesystem::path(env.DBPathDB()).parent_path().string();
      unit.StopDrainSeconds = env.SystemInteger("StopDrainSeconds")
                                  .value_or(static_cast<int>(TVornServerSocket::kDefaultStopDrain.count()));
      WriteOut("Service " + service + " installed: " + InstallService(unit));
    } else if (UninstallService(service)) {
      WriteOut("Service " + service + " uninstalled");
    } else {
      WriteOut("Service " + service + " was not installed");
    }
    return EXIT_SUCCESS;
  } catch (const std::exception& e) {
    std::cerr << "QZTServer: " << e.what() << std::endl;
    return kExitFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qzt;
  const TCommandLine cmd = ParseCommandLine(argc, argv);
  if (cmd.Help || !cmd.Error.empty()) {
    if (!cmd.Error.empty()) std::cerr << "QZTServer: " << cmd.Error << std::endl;
    Usage();
    return cmd.Help ? EXIT_SUCCESS : kExitUsage;
  }
  const std::string program = ProgramPath(argv[0]);
  const std::string programFile = std::filesystem::path(program).filename().string();
  const std::string service = ServiceNameOf(programFile);
  RaiseDescriptorLimit();
  if (cmd.Install || cmd.Uninstall) return InstallOrUninstall(cmd, service, program);
  if (!cmd.AddUser.empty() || !cmd.RemoveUser.empty()) return ChangeUsers(cmd, service, programFile);

  // One copy per service name; a copy under another name asks first (every copy shares the marker).
  std::unique_ptr<TLockFile> marker, instance;
  try {
    marker = std::make_unique<TLockFile>(InstanceMarkerName());
    if (!TakeInstanceMarker(*marker) &&
        !AskYesNo(kDuplicateCaption, DuplicateQuestion(programFile), WriteOut))
      return kExitAlreadyRunning;
    instance = std::make_unique<TLockFile>(service);
    if (!instance->TryExclusive()) {
      WriteOut(std::string(kAlreadyRunningText) + " (" + service + ", " + instance->Path() + ")");
      return kExitAlreadyRunning;
    }
    if (cmd.ClearReg) ResetSettings(service);
  } catch (const std::exception& e) {
    std::cerr << "QZTServer: " << e.what() << std::endl;
    return kExitFailure;
  }
  const bool log = cmd.Log;
  const TVornThreadModel threading = cmd.Threading;
  const sigset_t stopSignals = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts
  std::signal(SIGPIPE, SIG_IGN);
  try {
    TVornRegistry settings = SettingsOf(service, programFile);
    const TConsoleSettings consoleSettings = TConsoleSettings::From(settings);
    // A console address that names no interface would otherwise listen elsewhere than meant.
    if (std::string why; !ListenAddress(consoleSettings.Address, why))
      throw EConvertError(why + " ([ServerAdmin] Address)");
    TServerDM dm(ProgramFolder());
    dm.SetLogSwitch(log);
    dm.ServerSocket.ThreadingModel = threading;
    dm.OnLogLine = WriteLine;
    SetUpLogins(dm, settings, cmd.Service);
    ProtectServerFiles(dm.ServerSocket, program, settings);
    const int port = Environment().ClientPort();  // an unreadable port ends the program here
    dm.OpenLiveness();
    if (!log)
      WriteOut("QZTServer: client port " + std::to_string(port) + ", liveness " + std::to_string(port + 1));
    // The window: the status console, always in a terminal or a desktop session, in service mode only when
    // ShowTrayIcon is on. A console that cannot listen is logged; the server runs on without it.
    std::unique_ptr<TStatusConsole> console;
    if (!cmd.Service || settings.ReadBool("Server", "ShowTrayIcon", true)) {
      console = std::make_unique<TStatusConsole>(dm, consoleSettings);
      console->ServiceMode = cmd.Service;
      console->OnExit = [] { ::kill(::getpid(), SIGTERM); };  // taken by the loop below like any stop
      console->StorePasswordHash = [&service, &programFile](const std::string& hash) {
        TVornRegistry store = SettingsOf(service, programFile);
        TConsoleSettings::StorePasswordHash(store, hash);
      };
      try {
        console->Start();
        WriteOut("QZTServer: console " + console->Address());
      } catch (const std::exception& e) {
        WriteOut(std::string("QZTServer: ") + e.what());
        console.reset();
      }
    }
    // The first start: a client port that cannot be listened on ends the program.
    if (!dm.StartIfNeverStarted() && dm.LastStartCouldNotListen()) {
      std::cerr << "QZTServer: the client port " << port << " cannot be listened on" << std::endl;
      return kExitFailure;
    }
    const TServerControls shown = dm.Controls();
    dm.SetCaption("QZTServer - " + shown.PortEdit + " (DBSession: " + shown.SessionsEdit + ")");
    // Until a stop signal: while the server has never started, a start every 2 seconds (not when an operator
    // started it meanwhile). SIGINT from a terminal asks first when clients are connected; SIGTERM (the
    // service manager, the console's exit) does not.
    for (;;) {
      const int sig = StopSignal(dm.NeverStarted() ? kRetryMs : kIdleWaitMs);
      if (sig == SIGINT && !ExitConfirmedOnTerminal(dm, cmd.Service)) continue;
      if (sig) break;
      dm.StartIfNeverStarted();
    }
    dm.SwitchServer(false);
  } catch (const std::exception& e) {
    std::cerr << "QZTServer: " << Cp949ToUtf8(e.what()) << std::endl;
    return kExitFailure;
  }
  try {
    ShutdownEngine();
  } catch (const std::exception& e) {
    std::cerr << "QZTServer: " << Cp949ToUtf8(e.what()) << std::endl;
  }
  return 0;
}
