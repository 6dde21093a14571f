#include "services/change_broadcast.h"

#include "platform/text_utils.h"
#include "services/business_objects.h"
#include "services/data_services.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

// The filter a registration's notice passes through: the provider's and the client's, joined.
std::string JoinedFilter(const std::string& server, const std::string& client) {
  if (!server.empty() && !client.empty()) return "(" + server + ") And (" + client + ")";
  return server.empty() ? client : server;
}

bool Matches(const TProviderBroadCastRecord& r, TClientConnection* origin, const TBroadcastSource& provider) {
  if (r.ClientSocket.get() == origin && !provider.ToOriginalClient) return false;
  if (SameText(ProviderShortName(r.ProviderName), ProviderShortName(provider.FullName))) return true;
  // Two providers of one table share their changes; a provider without a table shares nothing.
  return !r.UpdateTableName.empty() && !provider.UpdateTableName.empty() &&
         SameText(r.UpdateTableName, provider.UpdateTableName);
}

void SendNotice(TVornServerSocket& s, const TProviderBroadCastRecord& r, const std::string& rows) {
  std::unique_ptr<TUserRecord> to;
  {
    const auto pin = s.PinClients();
    TUserRecord* client = s.FindClient(r.ClientSocket.get());
    if (!client) return;
    to = client->Copy();
  }
  to->Line.ResetCursor();
  to->Line.SetToken(ProviderBroadCast);
  to->Line.SetRequestId(r.DataSetId);
  to->Line.AddField(rows);
  s.SendReply(to.get());
}

void HandleProviderBroadCast(TVornServerSocket& s, TUserRecord& client) {
  TVornStringLine& line = client.Line;
  const bool registering = line.ReadInteger() != 0;
  const int32_t value = line.ReadInteger();
  std::string provider = line.ReadString();
  const std::string filter = line.ReadString();
  TClientConnection* conn = client.Connection.get();
  if (!s.IsConnectionValid(conn)) return;
  if (!provider.empty() && provider[0] == '\x02') provider.erase(0, 1);  // a server method's name
  try {
    if (!registering) {
      s.BroadCastList().Unregister(conn, provider, line.RequestId());
      return;
    }
    TProviderBroadCastRecord r;
    r.ProviderName = provider;
    r.UpdateTableName = s.BusinessObjects ? s.BusinessObjects->UpdateTableOf(provider) : std::string();
    r.ClientSocket = s.Shared(conn);
    r.DataSetId = line.RequestId();
    r.Value = value;
    r.ClientFilter = filter;
    if (!r.ClientSocket) return;
    s.BroadCastList().Register(std::move(r));
  } catch (const std::exception& e) {
    s.SendErrorMessage(conn, e.what());
  }
}

}  // namespace

void BroadcastChanges(TVornServerSocket& s, TClientConnection* origin, const TBroadcastSource& provider,
                      TVornDataSet& changes) {
  try {
    if (changes.IsEmpty()) return;
    const std::vector<TProviderBroadCastRecord> registrations = s.BroadCastList().Snapshot();
    if (registrations.empty()) return;
    const std::string stream = changes.SaveToString();
    s.LogCategory(lcBroadcast, origin,
                  "Broadcasting Changes -> " + std::to_string(changes.RecordCount()) + " row(s).");
    int sent = 0;
    std::vector<const TClientConnection*> dead;
    for (const TProviderBroadCastRecord& r : registrations) {
      if (!s.IsConnectionValid(r.ClientSocket.get()) || r.ClientSocket->Closed()) {
        dead.push_back(r.ClientSocket.get());
        continue;
      }
      if (!Matches(r, origin, provider)) continue;
      const std::string filter = JoinedFilter(provider.ServerFilter, r.ClientFilter);
      std::string rows = stream;
      if (!filter.empty()) {
        try {
          TVornDataSet filtered;
          filtered.LoadFromStreamWithFields(stream);
          filtered.Filter = filter;
          filtered.Filtered = true;
          TVornDataSet passed;
          passed.CopyFromDataSet(filtered);
          if (passed.IsEmpty()) continue;  // nothing it wants: no notice, not counted as sent
          rows = passed.SaveToString();
        } catch (const std::exception& e) {  // a listener's filter that cannot be used: it asked nothing now
          s.LogMessage(r.ClientSocket.get(), std::string("Change broadcast filter: ") + e.what());
          continue;
        }
      }
      s.LogCategory(lcBroadcast, r.ClientSocket.get(), "Provider " + provider.FullName);
      SendNotice(s, r, rows);
      ++sent;
    }
    s.LogCategory(lcBroadcast, origin,
                  "Broadcasted Changes to " + std::to_string(sent) + " of " +
                      std::to_string(registrations.size()) + " registered clients.");
    for (const TClientConnection* c : dead) s.BroadCastList().RemoveSocket(c);
  } catch (const std::exception& e) {
    s.LogMessage(origin, std::string("Change broadcast failed: ") + e.what());
  }
}

void RegisterChangeBroadcast(TVornServerSocket& server) {
  OnToken(server, ProviderBroadCast, HandleProviderBroadCast);
}

}  // namespace qzt
