// TVornProviderBroadCastList: the clients registered for the changes of a provider. Registrations come
// from the I/O thread, broadcasts from the worker that applied a delta, removals from both (a
// disconnect, a dead socket found by a broadcast). Each operation holds the list's lock only for its
// own step: a broadcast takes a copy of the registrations and builds and sends its notices outside the
// lock, so the I/O thread never waits for it. It also holds the broadcasts of changes made inside a
// client's own transaction until that client's commit (a worker) or its disconnect (the I/O thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "server/user_record.h"

namespace qzt {

struct TProviderBroadCastRecord {
  int32_t Kind = 0;          // always 0
  std::string ProviderName;  // the full name (module.provider) the registration resolved to
  std::string UpdateTableName;
  ConnectionPtr ClientSocket;
  int32_t DataSetId = 0;  // the request id of the registration: notices carry it
  int32_t Value = 0;      // field 2 of the registration, kept
  std::string ClientFilter;
};

class TVornProviderBroadCastList {
 public:
  // How long a step may wait for the list before it gives up with its error.
  static constexpr std::chrono::milliseconds kWaitLimit{8000};

  // Adds the registration unless one with the same provider name, dataset id and socket exists. Raises
  // "Provider Register Socket 8 second wait exceeded", and "A client may hold at most <limit> change
  // broadcast registrations" when the socket holds `limit` already.
  void Register(TProviderBroadCastRecord record, int limit);
  // Removes the socket's registrations of the provider (full names, case-insensitive) with this
  // dataset id, or all of them for the provider when the id is negative; the number removed. Raises
  // "Provider UnRegisterProvider 8 second wait exceeded".
  int Unregister(const TClientConnection* socket, const std::string& providerName, int32_t dataSetId);
  // Every registration of the socket, and the changes held for it (a disconnect).
  void RemoveSocket(const TClientConnection* socket);
  // A broadcast of changes the socket's client made inside its own transaction: told once the client
  // commits it, dropped when it rolls back or leaves.
  using TTelling = std::function<void()>;
  void Hold(const TClientConnection* socket, TTelling tell);
  // The socket's held broadcasts, taken out of the list in the order they were held.
  std::vector<TTelling> TakeHeld(const TClientConnection* socket);
  std::vector<TProviderBroadCastRecord> Snapshot() const;
  int Count() const;

 private:
  // Each step holds the lock for a few copies of its own: a wait this long means something is wrong.
  std::unique_lock<std::mutex> Take(const char* error) const;
  mutable std::mutex lock_;
  std::vector<TProviderBroadCastRecord> records_;  // under lock_
  std::vector<std::pair<const TClientConnection*, TTelling>> held_;  // under lock_
};

}  // namespace qzt
