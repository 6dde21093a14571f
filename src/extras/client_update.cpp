/*
 * Decides at login whether a client program gets a newer build, and serves and replaces the update
 * list through utility requests. CheckClientUpdate takes the first list entry for the application
 * and compares dotted versions as numbers. It then checks the file's path, presence and size, and
 * hands the sending to a worker that sends the patcher, the stage line, the file and the
 * acceptances. The list travels as a dataset: UpdateTableOf builds one for the list request, and
 * UpdateEntriesOf reads a client's table back. RegisterClientUpdate shares one TVornClientUpdate
 * among the server's hooks through captured shared pointers, so it lives as long as they do.
 */
#include "extras/client_update.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "platform/exceptions.h"
#include "platform/text_utils.h"
#include "platform/whole_file.h"

namespace qzt {

namespace fs = std::filesystem;

namespace {
constexpr int32_t kPatcherSubCode = quUpdateProgram;
constexpr int32_t kLoginAccepted = 1;
constexpr int kLoginAcceptances = 2;  // the client takes the second as the end of the update

// After an update: two acceptances of one field. Without one: the login's plain answer (accepted, no
// reply list).
void AcceptLogin(TVornServerSocket& server, TUserRecord& record, bool updated) {
  // Updated: two lines, each with only the accepted field. Otherwise one line with the accepted
  // field and an empty reply list.
  for (int i = 0; i < (updated ? kLoginAcceptances : 1); ++i) {
    // The same line is reused for every reply, so the cursor is reset before each one is rebuilt.
    record.Line.ResetCursor();
    record.Line.SetToken(LoginReq);
    record.Line.AddField(kLoginAccepted);
    if (!updated) record.Line.AddField(std::string_view());
    server.SendReply(&record);
  }
}
}  // namespace

// Reads up to v.size() dot-separated unsigned numbers and stops at the first part that is empty,
// not wholly numeric or out of range; the remaining elements stay zero. For example, "2.10.x"
// gives 2, 10, then zeros, and "1a" gives all zeros.
TClientVersion ParseClientVersion(std::string_view text) {
  TClientVersion v{};
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) break;
    v[i] = n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

// Missing parts count as zero, so "2" and "2.0" parse alike and neither is newer; "2.10" is newer
// than "2.9" because the parts compare as numbers, not text.
bool IsNewerVersion(std::string_view listVersion, std::string_view clientVersion) {
  return ParseClientVersion(listVersion) > ParseClientVersion(clientVersion);
}

std::unique_ptr<TVornDataSet> UpdateTableOf(const std::vector<TUpdateEntry>& entries) {
  auto table = NewDataSet(
      {{"Application Name", ftString, 30}, {"Version", ftString, 10}, {"New File Name", ftString, 254}});
  for (const TUpdateEntry& e : entries)
    table->AppendRecord({Variant(e.ApplicationName), Variant(e.Version), Variant(e.NewFileName)});
  return table;
}

std::vector<TUpdateEntry> UpdateEntriesOf(TDataSet& table) {
  std::vector<TUpdateEntry> entries;
  TField& app = table.FieldByName("Application Name");
  TField& version = table.FieldByName("Version");
  TField& file = table.FieldByName("New File Name");
  for (table.First(); !table.Eof(); table.Next())
    entries.push_back({app.AsString(), version.AsString(), file.AsString()});
  // The sort is stable, so entries of one application keep their file order; CheckClientUpdate
  // uses the first match, so that order decides which entry wins.
  std::stable_sort(entries.begin(), entries.end(), [](const TUpdateEntry& a, const TUpdateEntry& b) {
    return a.ApplicationName < b.ApplicationName;
  });
  return entries;
}

// Returns true only once this code has taken over the login's answer, either through the worker or
// the fallback acceptance below. A veto by the decide hook, an unreadable list, no newer entry or
// an unsendable file returns false without answering.
bool TVornClientUpdate::CheckClientUpdate(TUserRecord& client, const std::string& appName,
                                          const std::string& version, const std::string& userName,
                                          const TVornParamList& loginParams) {
  TClientConnection* conn = client.Connection.get();
  bool allow = true;
  if (OnVornClientUpgradeDecide)
    OnVornClientUpgradeDecide(server_, client, appName, version, userName, allow);
  if (!allow) return false;
  std::vector<TUpdateEntry> entries;
  try {
    // A list that cannot be read is logged and means no update, not a failed login.
    entries = ReadUpdateList();
  } catch (const std::exception& e) {
    server_.LogMessage(conn, std::string("Client update list not read: ") + e.what());
    return false;
  }
  // The first entry of the application decides.
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const TUpdateEntry& e) {
    return SameText(e.ApplicationName, appName);
  });
  if (entry == entries.end() || !IsNewerVersion(entry->Version, version)) return false;

  // A file that cannot be sent leaves the login to complete without the update; the log says why.
  const auto notSent = [&](const std::string& why) {
    server_.LogMessage(conn, "Client update of " + appName + " to " + entry->Version + " not sent: " + why);
    return false;
  };
  std::string error;
  // A rejected name comes back as an empty path, with the reason in `error`.
  const std::string path = server_.SafeFilePath(entry->NewFileName, error);
  if (path.empty()) return notSent(error);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return notSent("no file " + entry->NewFileName);
  const auto size = fs::file_size(path, ec);
  const size_t limit = server_.FileReplyLimit(0);
  // The error code is checked before the size is compared, because a failed file_size yields the
  // maximum value, which would otherwise be reported as a size.
  if (ec) return notSent(entry->NewFileName + ": " + ec.message());
  if (size > limit)
    return notSent(entry->NewFileName + " has " + std::to_string(size) + " bytes, over the limit of " +
                   std::to_string(limit));

  // The answers go out from the worker that reads the file, in this order: the patcher when the login
  // asks for it, the stage answer (the login line itself, its fields and request id), the file and two
  // acceptances. A file the worker cannot read leaves the login to complete with a plain acceptance.
  TVornStringLine stage = client.Line;
  stage.SetToken(StageClientUpdate);
  const auto stageText = std::make_shared<const std::string>(stage.FinishLine());
  const bool needPatcher = loginParams.LookupParam("NeedPatcher") != nullptr;
  // The hook, the entry, the path and the string arguments are captured by value. The worker runs
  // after this method returns, and the entries vector the iterator points into is gone by then.
  const auto told = OnVornClientUpdate;
  const TUpdateEntry update = *entry;
  const bool started = server_.RunUtility(
      conn, TVornParamList(),
      [=](TVornThread& thread, TVornServerSocket& server, TVornParamList&, TClientConnection* c) {
        TUserRecord& record = *thread.Client;
        bool staged = false;
        try {
          server.LogCategory(lcClientUpdate, c, "Loading " + update.NewFileName + " for client update.");
          std::string why;
          // Read once, into the reply it goes out in.
          auto file = ReadWholeFile(path, server.FileReplyLimit(0), why, TVornServerSocket::kStreamReplyRoom);
          if (!file) throw EInOutError(why.empty() ? "the file could not be read" : why);
          server.LogCategory(lcClientUpdate, c,
                             "Finished Loading " + update.NewFileName + " for client update.");
          if (needPatcher) {
            record.Line.ResetCursor();
            record.Line.SetToken(QuickUtilityInfo);
            record.Line.AddField(kPatcherSubCode);
            record.Line.AddField(server.LoadPatcher(c));
            server.SendReply(&record);
          }
          server.SendText(*stageText, &record);
          // Set only after the stage line goes out: an earlier failure gets the plain single
          // acceptance, and a later one still gets the two that end the update.
          staged = true;
          if (told) told(server, userName, appName, version, update.Version);
          server.SendStreamReply(&record, ClientUpdate, std::move(*file));
        } catch (const std::exception& e) {
          server.LogMessage(
              c, "Client update of " + appName + " to " + update.Version + " not sent: " + e.what());
        }
        // The client may disconnect while the file is read; then nothing more is sent.
        if (server.IsConnectionValid(c)) AcceptLogin(server, record, staged);
      });
  // Without a worker (logged by RunUtility) the login completes without the update.
  if (!started) AcceptLogin(server_, client, false);
  return true;
}

// ReadUpdateList failures are not caught here; they go to the caller of the utility handler.
std::string TVornClientUpdate::UpdateListText() {
  TVornParamList values;
  values.AddValue(Variant(UpdateTableOf(ReadUpdateList())->SaveToString()));
  return values.SaveToString();
}

// Returns nullopt on success; otherwise a serialized list with one "Error" value, which is also
// logged.
std::optional<std::string> TVornClientUpdate::ReplaceUpdateList(TUserRecord& client,
                                                                TVornParamList& request) {
  TClientConnection* conn = client.Connection.get();
  const auto refuse = [&](const std::string& why) {
    server_.LogMessage(conn, "Client update list not replaced: " + why);
    TVornParamList error;
    error.PutValue("Error", Variant(why));
    return std::optional<std::string>(error.SaveToString());
  };
  // The list names files sent to every client that logs in: only an administrator may change it.
  if (!server_.MayAdminister(client)) return refuse("replacing it needs an administrator");
  if (request.Count() == 0) return refuse("no update table");
  std::vector<TUpdateEntry> entries;
  try {
    // Only the first request item is read as the table.
    const auto table = DataSetFromString(request.Items(0).AsString());
    if (!table) return refuse("no update table");
    entries = UpdateEntriesOf(*table);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  // Every file name is checked before anything is written, so one bad name leaves the stored list
  // as it was.
  for (TUpdateEntry& e : entries) {
    std::string error;
    if (server_.SafeFilePath(e.NewFileName, error).empty()) return refuse(error);
  }
  try {
    WriteUpdateList(entries);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  server_.LogMessage(conn, "Client update list replaced: " + std::to_string(entries.size()) + " entries");
  return std::nullopt;
}

// Each hook holds the shared pointer, so the updater outlives this call for as long as the server
// keeps those hooks.
std::shared_ptr<TVornClientUpdate> RegisterClientUpdate(TVornServerSocket& server) {
  auto update = std::make_shared<TVornClientUpdate>(server);
  server.CheckClientUpdate = [update](TUserRecord& client, const std::string& appName,
                                      const std::string& version, const std::string& userName,
                                      const TVornParamList& loginParams) {
    return update->CheckClientUpdate(client, appName, version, userName, loginParams);
  };
  server.SetUtilityHandler(quUpdateList, [update](TUserRecord&, TVornParamList&) {
    return std::optional<std::string>(update->UpdateListText());
  });
  server.SetUtilityHandler(quReplaceUpdateList, [update](TUserRecord& client, TVornParamList& request) {
    return update->ReplaceUpdateList(client, request);
  });
  return update;
}

}  // namespace qzt
