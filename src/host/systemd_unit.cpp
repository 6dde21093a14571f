#include "host/systemd_unit.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/exceptions.h"

extern char** environ;

namespace qzt {

namespace fs = std::filesystem;

const char* const kDatabaseServerUnit = "firebird3.0.service";

namespace {

constexpr const char* kSystemUnitFolder = "/etc/systemd/system";
// Connections, sessions and held liveness probes are descriptors.
constexpr int kOpenFiles = 65536;
// The drain of requests in flight plus the engine's own stop.
constexpr int kStopTimeoutSeconds = 60;

// A value with systemd's "%" specifiers kept literal.
std::string Literal(const std::string& s) {
  std::string out;
  for (const char c : s) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// A word of a command or environment line in double quotes, its quotes and backslashes escaped.
std::string Quoted(const std::string& s) {
  std::string q = "\"";
  for (const char c : Literal(s)) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string UnitPath(const std::string& serviceName) {
  return (fs::path(UnitFolder()) / (serviceName + ".service")).string();
}

// True when systemd runs and the units are in its own folder: then it is told of changes.
bool SystemdManagesUnits() {
  return UnitFolder() == kSystemUnitFolder && fs::exists("/run/systemd/system");
}

// Runs systemctl with `arguments` (no shell) and waits; its failure is not the install's (the unit is
// written or removed either way, and systemd picks the change up at its next reload).
void Systemctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "systemctl");
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) == 0)
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::string UnitFolder() {
  const char* dir = std::getenv("QZT_SYSTEMD_DIR");
  return dir && *dir ? dir : kSystemUnitFolder;
}

std::string UnitText(const std::string& serviceName, const std::string& program,
                     const std::string& programFolder, bool databaseServer) {
  std::string after = "network-online.target";
  if (databaseServer) after += std::string(" ") + kDatabaseServerUnit;
  return "[Unit]\n"
         "Description=" +
         Literal(serviceName) +
         " point-of-sale application server\n"
         "Wants=network-online.target\n"
         "After=" +
         after +
         "\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         Quoted(program) +
         " --service\n"
         "Environment=" +
         Quoted("QZT_HOME=" + programFolder) +
         "\n"
         "WorkingDirectory=" +
         Literal(programFolder) +
         "\n"
         "KillSignal=SIGTERM\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=" +
         std::to_string(kStopTimeoutSeconds) +
         "\n"
         "Restart=on-failure\n"
         "SyslogIdentifier=" +
         Literal(serviceName) +
         "\n"
         "LimitNOFILE=" +
         std::to_string(kOpenFiles) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string InstallService(const std::string& serviceName, const std::string& program,
                           const std::string& programFolder, bool databaseServer) {
  if ((program + programFolder).find_first_of("\r\n") != std::string::npos)
    throw EInOutError("A service unit cannot name a path that holds a line break");
  const std::string path = UnitPath(serviceName);
  const std::string temp = path + ".tmp";
  std::error_code ec;
  fs::create_directories(UnitFolder(), ec);  // an error shows when the file is written
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << UnitText(serviceName, program, programFolder, databaseServer);
    out.close();
    if (!out) throw EInOutError("Cannot write the service unit " + temp);
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw EInOutError("Cannot write the service unit " + path + ": " + ec.message());
  }
  if (SystemdManagesUnits()) Systemctl({"daemon-reload"});
  return path;
}

bool UninstallService(const std::string& serviceName) {
  // An enabled unit leaves links behind that would point at nothing.
  if (SystemdManagesUnits()) Systemctl({"disable", "--quiet", serviceName + ".service"});
  std::error_code ec;
  const bool removed = fs::remove(UnitPath(serviceName), ec);
  if (ec) throw EInOutError("Cannot remove the service unit " + UnitPath(serviceName) + ": " + ec.message());
  if (removed && SystemdManagesUnits()) Systemctl({"daemon-reload"});
  return removed;
}

}  // namespace qzt
