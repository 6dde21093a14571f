// Client auto-update. The update list (the user keys' AutoUpdate section, platform/update_list.h) names
// per client application the newest version and its program file, a path inside the program folder. A
// verified login of an application whose version is older than its entry is answered
//
//   QuickUtilityInfo (48): 15, LoadPatcher's list      only when the login's items hold NeedPatcher
//   StageClientUpdate (39): the login line's fields    instead of the login answer
//   ClientUpdate (38): the program file as a stream
//   LoginReq (17): 1, twice                            the login accepted
//
// all under the login's request id, from the utility thread that reads the file (a file it cannot read
// then is answered with the plain acceptance: LoginReq 1 and an empty list). QuickUtilityInfo 7 reads the list and 8 replaces it, as the update
// table (Application Name, Version, New File Name) in its stream form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/vorn_dataset.h"
#include "platform/update_list.h"
#include "server/server_socket.h"

namespace qzt {

// A version text: up to four decimal numbers separated by "."; missing numbers are 0, further ones are
// ignored, and a part that is not a number (or too large for one) ends the reading, it and the later
// parts counting as 0.
using TClientVersion = std::array<uint32_t, 4>;
TClientVersion ParseClientVersion(std::string_view text);
// Whether the list's version is newer than the client's (numbers compared in order).
bool IsNewerVersion(std::string_view listVersion, std::string_view clientVersion);

// The update table of the list's entries, and the entries of a table ordered by application name.
std::unique_ptr<TVornDataSet> UpdateTableOf(const std::vector<TUpdateEntry>& entries);
std::vector<TUpdateEntry> UpdateEntriesOf(TDataSet& table);

// The auto-update of one server: its check at login and the update list's utility requests.
// Registered once, before the server starts; lives as long as the server's hooks (shared by them).
class TVornClientUpdate {
 public:
  explicit TVornClientUpdate(TVornServerSocket& server) : server_(server) {}

  // Asked first; clearing `allow` sends no update.
  std::function<void(TVornServerSocket&, TUserRecord& client, const std::string& appName,
                     const std::string& oldVersion, const std::string& userName, bool& allow)>
      OnVornClientUpgradeDecide;
  // Told after an update was announced (on the worker that sends it).
  std::function<void(TVornServerSocket&, const std::string& userName, const std::string& appName,
                     const std::string& oldVersion, const std::string& newVersion)>
      OnVornClientUpdate;

  // The server's CheckClientUpdate (I/O thread): true when an update was found and a worker answers the
  // login with it.
  bool CheckClientUpdate(TUserRecord& client, const std::string& appName, const std::string& version,
                         const std::string& userName, const TVornParamList& loginParams);
  // QuickUtilityInfo 7 and 8.
  std::string UpdateListText();
  std::optional<std::string> ReplaceUpdateList(TUserRecord& client, TVornParamList& request);

 private:
  TVornServerSocket& server_;
};

// Makes the server's auto-update and sets its hooks.
std::shared_ptr<TVornClientUpdate> RegisterClientUpdate(TVornServerSocket& server);

}  // namespace qzt
