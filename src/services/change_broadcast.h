// The change broadcast: clients register for a provider's changes (ProviderBroadCast, token 44) and,
// after a delta was applied through the provider, each matching registration is sent the applied rows
// its filters let through, as a dataset stream with the change kind in VornChange.
#pragma once

#include "dataset/vorn_dataset.h"
#include "server/server_socket.h"
#include "services/provider.h"

namespace qzt {

// Whether an apply should keep its rows for a broadcast: some client is registered.
inline bool BroadcastWanted(TVornServerSocket& s) {
  return s.BroadCastList().Count() > 0;
}

// What a broadcast needs of the provider that applied the changes, copied while the request still holds
// the provider's session (the broadcast runs after the reply, when the session may serve another).
struct TBroadcastSource {
  std::string FullName, UpdateTableName, ServerFilter;
  bool ToOriginalClient = false;
  explicit TBroadcastSource(const TVornProvider& p)
      : FullName(p.FullName()), UpdateTableName(p.UpdateTableName), ServerFilter(p.ServerSideBroadCastFilter),
        ToOriginalClient(p.BroadCastsToOriginalClient) {}
};

// Sends the rows of `changes` (the broadcast copy of an apply by `origin` through `provider`) to every
// matching registration; prunes the registrations of sockets that are gone. Never raises.
void BroadcastChanges(TVornServerSocket& s, TClientConnection* origin, const TBroadcastSource& provider,
                      TVornDataSet& changes);

}  // namespace qzt
