// QZTServer: starts the server from the program folder's Environment.ini (client port, session count,
// database), opens the liveness listener on the client port + 1, retries every 2 seconds while the
// database cannot be reached, and runs until SIGINT or SIGTERM. One copy runs per service name; INSTALL
// and UNINSTALL write and remove its systemd unit.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "dbplugin/fb_access.h"
#include "host/program_start.h"
#include "host/server_dm.h"
#include "host/status_console.h"
#include "host/systemd_unit.h"
#include "host/vorn_registry.h"
#include "platform/date_time.h"
#include "platform/environment.h"
#include "platform/text_encoding.h"

namespace {

// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask of the one that starts them)
// and taken by the main thread with sigtimedwait: no handler runs on a thread of the database engine, whose
// library would otherwise shut the engine down from a signal thread of its own while the main thread is
// still detaching (the stop then waited for ever).
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
      "  --log        write the server log to standard output\n"
      "  --threading  how database work runs: on pooled sessions (the default), on the I/O thread with\n"
      "               one session, on a session per client, or pooled unless a client has its own\n"
      "  --service    started by the service manager (the unit INSTALL writes)\n"
      "  -install     writes the systemd unit of this program (its service name: the program's name up\n"
      "               to its first \".\"); -uninstall removes it. \"/\" or \"\\\" may lead instead of "
      "\"-\".\n"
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

// INSTALL and UNINSTALL write or remove the unit and end; the server does not start.
int InstallOrUninstall(const qzt::TCommandLine& cmd, const std::string& service, const std::string& program) {
  using namespace qzt;
  try {
    if (cmd.ClearReg) ResetSettings(service);
    if (cmd.Install) {
      const std::string folder = ProgramFolder();
      const bool databaseServer = !Environment(folder).DBSvrIP().empty();
      WriteOut("Service " + service +
               " installed: " + InstallService(service, program, folder, databaseServer));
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
    TServerDM dm(ProgramFolder());
    dm.SetLogSwitch(log);
    dm.ServerSocket.ThreadingModel = threading;
    dm.OnLogLine = WriteLine;
    const int port = Environment().ClientPort();  // an unreadable port ends the program here
    dm.OpenLiveness();
    if (!log)
      WriteOut("QZTServer: client port " + std::to_string(port) + ", liveness " + std::to_string(port + 1));
    // The window: the status console, always in a terminal or a desktop session, in service mode only when
    // ShowTrayIcon is on. A console that cannot listen is logged; the server runs on without it.
    const TVornRegistry settings(service, IniModeFile(ProgramFolder(), programFile));
    std::unique_ptr<TStatusConsole> console;
    if (!cmd.Service || settings.ReadBool("Server", "ShowTrayIcon", true)) {
      console = std::make_unique<TStatusConsole>(dm, TConsoleSettings::From(settings));
      console->ServiceMode = cmd.Service;
      console->OnExit = [] { ::kill(::getpid(), SIGTERM); };  // taken by the loop below like any stop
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
