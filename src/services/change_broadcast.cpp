#include "services/change_broadcast.h"

#include "platform/text_utils.h"
#include "services/business_objects.h"
#include "services/data_services.h"
#include "services/method_requests.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

bool Matches(const TProviderBroadCastRecord& r, TClientConnection* origin, const TBroadcastSource& provider) {
  if (r.ClientSocket.get() == origin && !provider.ToOriginalClient) return false;
  if (SameText(r.ProviderName, provider.FullName)) return true;
  // Two providers of one table share their changes; a provider without a table shares nothing.
  return !r.UpdateTableName.empty() && !provider.UpdateTableName.empty() &&
         SameText(r.UpdateTableName, provider.UpdateTableName);
}

// The rows of `stream` that pass `filter`; raises when the filter cannot be used.
std::unique_ptr<TVornDataSet> Passing(const std::string& stream, const std::string& filter) {
  TVornDataSet filtered;
  filtered.LoadFromStreamWithFields(stream);
  filtered.Filter = filter;
  filtered.Filtered = true;
  auto passed = std::make_unique<TVornDataSet>();
  TVornCopyOptions sent;  // a change a client made, not a result
  sent.CountsAsResult = false;
  passed->CopyFromDataSet(filtered, sent);
  return passed;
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
  const std::string name = line.ReadString();
  const std::string filter = line.ReadString();
  TClientConnection* conn = client.Connection.get();
  if (!s.IsConnectionValid(conn)) return;
  try {
    // The provider as a delta request finds it (a server method's name: its provider), so that the
    // registration hears exactly the changes made through that provider and its table.
    std::string fullName, table;
    try {
      const TVornProvider& provider = NamedProvider(s, nullptr, name);
      fullName = provider.FullName();
      table = provider.UpdateTableName;
    } catch (const EDatabaseError&) {
      if (registering) throw;
      fullName = name;  // a provider gone since: its registrations still go by the name they hold
    }
    if (!registering) {
      s.BroadCastList().Unregister(conn, fullName, line.RequestId());
      return;
    }
    TProviderBroadCastRecord r;
    r.ProviderName = fullName;
    r.UpdateTableName = table;
    r.ClientSocket = s.Shared(conn);
    r.DataSetId = line.RequestId();
    r.Value = value;
    r.ClientFilter = filter;
    if (!r.ClientSocket) return;
    s.BroadCastList().Register(std::move(r), s.MaxBroadCastRegistrations);
  } catch (const std::exception& e) {  // a registration has no answer of its own: the client's error
    s.LogMessage(conn, std::string("Change broadcast registration refused: ") + e.what());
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
    // The provider's filter first, on its own: a listener's filter only narrows what passed it, and
    // neither can be read as part of the other.
    std::string stream = changes.SaveToString();
    if (!provider.ServerFilter.empty()) {
      try {
        const std::unique_ptr<TVornDataSet> passed = Passing(stream, provider.ServerFilter);
        if (passed->IsEmpty()) return;
        stream = passed->SaveToString();
      } catch (const std::exception& e) {  // a provider's filter that cannot be used lets nothing out
        s.LogMessage(origin, "Change broadcast filter of " + provider.FullName + ": " + e.what());
        return;
      }
    }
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
      std::string rows = stream;
      if (!r.ClientFilter.empty()) {
        try {
          const std::unique_ptr<TVornDataSet> passed = Passing(stream, r.ClientFilter);
          if (passed->IsEmpty()) continue;  // nothing it wants: no notice, not counted as sent
          rows = passed->SaveToString();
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
