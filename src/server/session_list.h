// TVornSessionList: the pool of database sessions and the sessions bound to clients.
//
// Pooled entries cycle free -> in use (checked out by a worker thread) -> free (checked in); the pool
// grows past its initial size under load (sessions are made on the worker that needs one, so at most
// one per worker thread) and never shrinks while the server runs. Persistent entries live from a
// client's login or first threaded request to its disconnect. An entry a running worker thread uses
// when its client leaves is let go when that thread finishes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/component.h"
#include "platform/connection.h"
#include "server/query_list.h"
#include "server/worker_thread.h"

namespace qzt {

class TVornThread;
class TVornServerSocket;
class TUserRecord;

struct TSessionEntry {
  std::unique_ptr<TComponent> Session;  // owned when the list owns its sessions
  TComponent* Component = nullptr;
  bool InUse = false;
  const TClientConnection* Owner = nullptr;
  std::string SessionName;
  std::shared_ptr<TVornThread> Thread;  // the worker thread using it
  bool Persistent = false;              // bound to one client, not part of the pool
  bool ReleaseWhenDone = false;         // its client left while Thread used it
  std::vector<TComponent*> DataModules;  // extra data modules the host added for the session
  std::shared_ptr<TQueryList> Queries;   // kept queries of a persistent session (freed before it)
};

class TVornSessionList {
 public:
  explicit TVornSessionList(bool ownsSessions = true, TVornServerSocket* server = nullptr)
      : ownsSessions_(ownsSessions), server_(server) {}
  ~TVornSessionList();

  int Count() const;  // pooled sessions (persistent ones bound to clients do not count)
  int InUseCount() const;
  // Calls `f` with every session a worker thread still runs on now (only those held for `of`, when
  // given), under the lock (none is freed or handed on meanwhile).
  void ForEachBusySession(const std::function<void(TComponent*)>& f, const TClientConnection* of = nullptr) const;
  TSessionEntry& Add(std::unique_ptr<TComponent> session, const std::string& sessionName);
  // Registers a persistent session for a connection ("Unable to Add a Socket and Session" without one);
  // the list takes it, marked as used by `thread` when one is given. Returns the session.
  TComponent* BindSession(const TClientConnection* connection, std::unique_ptr<TComponent> session,
                          const std::shared_ptr<TVornThread>& thread = nullptr);
  // The connection's persistent session, marked as used by `thread` in the same step (so that a
  // disconnect meanwhile leaves it to the thread's end); none without one.
  TComponent* ClaimPersistent(const TClientConnection* connection, const std::shared_ptr<TVornThread>& thread);
  // Lets go of everything the connection holds: pooled sessions go back to the pool, persistent ones
  // are freed. Entries a running worker thread uses are let go when it finishes (their thread is asked
  // to stop); true when there was such an entry.
  bool ReleaseConnection(const TClientConnection* connection);
  TComponent* SessionOf(const TClientConnection* connection) const;
  // The kept queries of the connection's persistent session, made on first use; none without one.
  std::shared_ptr<TQueryList> QueriesOf(const TClientConnection* connection);

  // A free pooled session for the thread; none free: a new one is made (outside the lock) and joins
  // the pool. One that cannot be made raises the supplier's failure (no entry is left behind).
  TComponent* CheckOut(const TUserRecord& client, const std::shared_ptr<TVornThread>& thread);
  // Gives a pooled session back.
  void CheckIn(TComponent* session, const TClientConnection* connection);
  // The thread has finished its work on `session`: it is marked ended, and the session let go when its
  // client has left meanwhile (released while the thread ran, or the connection is closed).
  void FinishThread(TVornThread& thread, TComponent* session);
  // Sessions held per connection.
  int HeldBy(const TClientConnection* connection) const;

 protected:
  void Count(const TClientConnection* connection, int change);  // under lock_
  // Takes a persistent entry out (into `freed`, to be freed outside the lock) or marks a pooled one
  // free; under lock_. Returns the position after it.
  using Entries = std::vector<std::unique_ptr<TSessionEntry>>;
  Entries::iterator LetGo(Entries::iterator it, Entries& freed);
  static void MarkFree(TSessionEntry& e);  // no owner, no thread

  mutable std::mutex lock_;  // guards entries_ and counters_; sessions are made and freed outside it
  Entries entries_;
  std::map<const TClientConnection*, int> counters_;
  const bool ownsSessions_;
  TVornServerSocket* const server_;
};

}  // namespace qzt
