/*
 * Picks the settings roots from environment variables and falls back to fixed folders; a variable
 * that is set but empty counts as unset.
 */
#include "platform/settings_roots.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qzt {

namespace fs = std::filesystem;

namespace {

std::string Environment(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : "";
}

// The home folder of the user, "" when it has none (or it does not exist).
std::string HomeFolder() {
  std::string home = Environment("HOME");
  if (home.empty())
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  std::error_code ec;
  return !home.empty() && fs::is_directory(home, ec) ? home : "";
}

}  // namespace

std::string MachineSettingsRoot() {
  const std::string root = Environment("QZT_SETTINGS_DIR");
  return root.empty() ? "/etc/qzt" : root;
}

std::string UserSettingsRoot() {
  if (std::string root = Environment("QZT_USER_SETTINGS_DIR"); !root.empty()) return root;
  if (std::string config = Environment("XDG_CONFIG_HOME"); !config.empty())
    return (fs::path(config) / "qzt").string();
  if (std::string home = HomeFolder(); !home.empty()) return (fs::path(home) / ".config" / "qzt").string();
  // A user without a home gets a folder under the machine root, one per numeric user id.
  return (fs::path(MachineSettingsRoot()) / "users" / std::to_string(::getuid())).string();
}

}  // namespace qzt
