// The service's systemd unit: INSTALL writes it, UNINSTALL removes it. The unit starts the program with
// --service in its program folder as the service's own user in systemd's sandbox, after the database
// server's unit when the database is on a server, and stops it with SIGTERM (the server drains, rolls
// back what is unfinished and exits 0).
#pragma once

#include <string>

namespace qzt {

// $QZT_SYSTEMD_DIR, else /etc/systemd/system.
std::string UnitFolder();
// The unit of a database server on this machine, which the service starts after.
extern const char* const kDatabaseServerUnit;

// The service's own system user (and group), made by INSTALL when missing.
extern const char* const kServiceUser;
// The database engine's own margin on top of the drain in the unit's stop time-out.
inline constexpr int kEngineStopSeconds = 30;

struct TUnitOptions {
  std::string ServiceName, Program, ProgramFolder;
  std::string SettingsFolder;   // the machine settings' folder, writable by the service
  std::string DatabaseFolder;   // an embedded database's folder, writable by the service ("" for a server)
  bool DatabaseServer = false;  // the database is reached through a server (DBSvrIP is set)
  int StopDrainSeconds = 0;     // the drain of requests in flight at a stop
};
// The unit's text: the service user, a read-only system but for the program and settings folders, its
// lock files in its runtime folder, no new privileges, a private /tmp, and a stop time-out of the drain
// plus kEngineStopSeconds.
std::string UnitText(const TUnitOptions& options);
// Writes <unit folder>/<service>.service whole and has systemd read its units again when it runs and the
// folder is its own; on such a real install the service user is made when missing and given the program
// and settings folders and their files. The unit's path; EInOutError when it cannot be written.
std::string InstallService(const TUnitOptions& options);
// Removes the unit; false when there was none.
bool UninstallService(const std::string& serviceName);

}  // namespace qzt
