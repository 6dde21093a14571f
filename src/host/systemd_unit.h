// The service's systemd unit: INSTALL writes it, UNINSTALL removes it. The unit starts the program with
// --service in its program folder, after the database server's unit when the database is on a server,
// and stops it with SIGTERM (the server drains, rolls back what is unfinished and exits 0).
#pragma once

#include <string>

namespace qzt {

// $QZT_SYSTEMD_DIR, else /etc/systemd/system.
std::string UnitFolder();
// The unit of a database server on this machine, which the service starts after.
extern const char* const kDatabaseServerUnit;

// The unit's text. `databaseServer`: the database is reached through a server (DBSvrIP is set).
std::string UnitText(const std::string& serviceName, const std::string& program,
                     const std::string& programFolder, bool databaseServer);
// Writes <unit folder>/<service>.service whole (a temporary file and a rename) and has systemd read its
// units again when it runs and the folder is its own. The unit's path; EInOutError when it cannot be written.
std::string InstallService(const std::string& serviceName, const std::string& program,
                           const std::string& programFolder, bool databaseServer);
// Removes the unit; false when there was none.
bool UninstallService(const std::string& serviceName);

}  // namespace qzt
