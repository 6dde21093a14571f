// Where settings files live: machine keys under one root, each user's keys under another.
#pragma once

#include <string>

namespace qzt {

// The root of machine keys: $QZT_SETTINGS_DIR, else /etc/qzt.
std::string MachineSettingsRoot();
// The root of user keys: $QZT_USER_SETTINGS_DIR, else $XDG_CONFIG_HOME/qzt, else ~/.config/qzt; a user
// without a home (a service account) gets <machine root>/users/<uid>.
std::string UserSettingsRoot();

}  // namespace qzt
