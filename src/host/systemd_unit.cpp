#include "host/systemd_unit.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/exceptions.h"
#include "platform/whole_file.h"

extern char** environ;

namespace qzt {

namespace fs = std::filesystem;

const char* const kDatabaseServerUnit = "firebird3.0.service";
const char* const kServiceUser = "qzt";

namespace {

constexpr const char* kSystemUnitFolder = "/etc/systemd/system";
// Connections, sessions and held liveness probes are descriptors.
constexpr int kOpenFiles = 65536;

// Runs `program` with `arguments` (no shell) and waits: whether it exited 0.
bool Run(const char* program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  return ::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) == 0 &&
         ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Folders that belong to the system: never given to the service.
bool SystemFolder(const fs::path& folder) {
  static const char* const kSystem[] = {"/",        "/bin",       "/sbin",          "/lib",
                                        "/lib64",   "/usr",       "/usr/bin",       "/usr/sbin",
                                        "/usr/lib", "/usr/local", "/usr/local/bin", "/usr/local/sbin",
                                        "/etc",     "/var",       "/var/lib",       "/opt",
                                        "/home",    "/root",      "/tmp",           "/run"};
  std::error_code ec;
  const std::string f = fs::weakly_canonical(folder, ec).string();
  return std::any_of(std::begin(kSystem), std::end(kSystem), [&](const char* s) { return f == s; });
}

// The service user (a system user without a home or a login shell), made when missing, becomes the owner
// of `folders` and of the data files directly in them (the database, the settings, the files for
// clients). Links are not followed, and programs and libraries (`program`, executables, *.so) stay with
// their owner, so that the service cannot replace what root runs.
void GiveFoldersToServiceUser(const std::vector<std::string>& folders, const std::string& program) {
  if (!::getpwnam(kServiceUser) &&
      !Run("useradd", {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                       "--shell", "/usr/sbin/nologin", kServiceUser}))
    throw EInOutError(std::string("Cannot make the service user ") + kServiceUser);
  const passwd* user = ::getpwnam(kServiceUser);
  if (!user) throw EInOutError(std::string("No service user ") + kServiceUser);
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    if (SystemFolder(folder))
      throw EInOutError("The service's folder " + folder +
                        " is a system folder: give it a folder of its own");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (::lchown(folder.c_str(), user->pw_uid, user->pw_gid) != 0)
      throw EInOutError("Cannot give " + folder + " to the service user");
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::file_status st = it->symlink_status(ec);
      const std::string name = it->path().filename().string();
      const bool code = (st.permissions() & fs::perms::owner_exec) != fs::perms::none ||
                        name.find(".so") != std::string::npos || fs::equivalent(it->path(), program, ec);
      if (fs::is_regular_file(st) && !code) (void)::lchown(it->path().c_str(), user->pw_uid, user->pw_gid);
    }
  }
}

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

// Runs systemctl; its failure is not the install's (the unit is written or removed either way, and
// systemd picks the change up at its next reload).
void Systemctl(const std::vector<std::string>& arguments) {
  (void)Run("systemctl", arguments);
}

}  // namespace

std::string UnitFolder() {
  const char* dir = std::getenv("QZT_SYSTEMD_DIR");
  return dir && *dir ? dir : kSystemUnitFolder;
}

std::string UnitText(const TUnitOptions& o) {
  std::string after = "network-online.target";
  if (o.DatabaseServer) after += std::string(" ") + kDatabaseServerUnit;
  // A folder that is missing at a start is left out ("-") rather than failing it.
  std::string writable = "-" + Quoted(o.ProgramFolder);
  for (const std::string& f : {o.SettingsFolder, o.DatabaseFolder})
    if (!f.empty() && f != o.ProgramFolder && writable.find(Quoted(f)) == std::string::npos)
      writable += " -" + Quoted(f);
  const std::string lines[] = {
      "[Unit]",
      "Description=" + Literal(o.ServiceName) + " point-of-sale application server",
      "Wants=network-online.target",
      "After=" + after,
      "",
      "[Service]",
      "Type=simple",
      "ExecStart=" + Quoted(o.Program) + " --service",
      "Environment=" + Quoted("QZT_HOME=" + o.ProgramFolder),
      "Environment=" + Quoted("QZT_SETTINGS_DIR=" + o.SettingsFolder),
      "WorkingDirectory=" + Literal(o.ProgramFolder),
      std::string("User=") + kServiceUser,
      std::string("Group=") + kServiceUser,
      "UMask=0077",
      // The lock files: a folder of the service's own, mode 0700, gone when it stops.
      "RuntimeDirectory=" + Literal(o.ServiceName),
      "RuntimeDirectoryMode=0700",
      // The whole system read-only but for the program folder (database, files handed to clients) and
      // the settings; nothing it runs gains privileges.
      "ProtectSystem=strict",
      "ReadWritePaths=" + writable,
      "ProtectHome=read-only",
      "PrivateTmp=yes",
      "PrivateDevices=yes",
      "NoNewPrivileges=yes",
      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
      "AmbientCapabilities=CAP_NET_BIND_SERVICE",
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "ProtectClock=yes",
      "ProtectHostname=yes",
      "RestrictNamespaces=yes",
      "RestrictRealtime=yes",
      "RestrictSUIDSGID=yes",
      "LockPersonality=yes",
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
      "SystemCallArchitectures=native",
      "SystemCallFilter=@system-service",
      "SystemCallErrorNumber=EPERM",
      "ProtectProc=invisible",
      "KillSignal=SIGTERM",
      "KillMode=mixed",
      "TimeoutStopSec=" + std::to_string(std::max(0, o.StopDrainSeconds) + kEngineStopSeconds),
      "Restart=on-failure",
      "SyslogIdentifier=" + Literal(o.ServiceName),
      "LimitNOFILE=" + std::to_string(kOpenFiles),
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  };
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::string InstallService(const TUnitOptions& o) {
  if ((o.Program + o.ProgramFolder + o.SettingsFolder).find_first_of("\r\n") != std::string::npos)
    throw EInOutError("A service unit cannot name a path that holds a line break");
  const std::string path = UnitPath(o.ServiceName);
  std::error_code ec;
  fs::create_directories(UnitFolder(), ec);  // an error shows when the file is written
  WriteWholeFile(path, UnitText(o), 0644);
  if (UnitFolder() == kSystemUnitFolder)
    GiveFoldersToServiceUser({o.ProgramFolder, o.SettingsFolder}, o.Program);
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
