/*
 * Keeps the server's database sessions as a mutex-guarded vector of entries. Each entry is either
 * pooled, handed out by CheckOut and given back by CheckIn, or persistent, bound to one connection
 * by BindSession and found again by ClaimPersistent, SessionOf and QueriesOf. A map counts the
 * pooled sessions each connection holds. FinishThread and ReleaseConnection let entries go,
 * deferring any that a running thread still uses. Entries taken out under the lock are moved into
 * a local vector, so their sessions are destroyed only after the lock is released.
 */
#include "server/session_list.h"

#include <algorithm>
#include <thread>

#include "platform/field.h"
#include "server/server_socket.h"

namespace qzt {

TVornSessionList::~TVornSessionList() = default;

// Counts every non-persistent entry, whether free or checked out.
int TVornSessionList::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->Persistent; }));
}

// Counts both pooled and persistent entries that are marked in use.
int TVornSessionList::InUseCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->InUse; }));
}

void TVornSessionList::ForEachBusySession(const std::function<void(TComponent*)>& f,
                                          const TClientConnection* of) const {
  std::lock_guard<std::mutex> lock(lock_);
  // An entry counts as busy only while it has a thread that has not ended; free pooled entries and
  // idle persistent ones have no thread. A null `of` matches every owner.
  for (const auto& e : entries_)
    if (e->Thread && !e->Thread->Ended && (!of || e->Owner == of)) f(e->Component);
}

int TVornSessionList::HeldBy(const TClientConnection* connection) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = counters_.find(connection);
  // Zero for an unknown connection, because Count erases entries that reach zero.
  return it == counters_.end() ? 0 : it->second;
}

// Keeps the map holding only positive counts: for example, +1 then -1 erases the connection's
// entry. Callers already hold lock_.
void TVornSessionList::Count(const TClientConnection* connection, int change) {
  auto it = counters_.find(connection);
  if (it == counters_.end()) {
    if (change > 0) counters_[connection] = change;  // a negative change for an absent one does nothing
    return;
  }
  it->second += change;
  if (it->second <= 0) counters_.erase(it);
}

// The entry is built before locking, and the lock covers only the push. The returned reference
// stays valid while the entry is listed, since entries live behind unique_ptr even when the vector
// reallocates.
TSessionEntry& TVornSessionList::Add(std::unique_ptr<TComponent> session, const std::string& sessionName) {
  auto entry = std::make_unique<TSessionEntry>();
  entry->Component = session.get();
  if (ownsSessions_) entry->Session = std::move(session);
  else session.release();  // the supplier keeps ownership
  entry->SessionName = sessionName;
  std::lock_guard<std::mutex> lock(lock_);
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

TComponent* TVornSessionList::BindSession(const TClientConnection* connection, std::unique_ptr<TComponent> session,
                                          const std::shared_ptr<TVornThread>& thread) {
  // A null session throws before the lock is taken.
  if (!session) throw EDatabaseError("Unable to Add a Socket and Session");
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& e : entries_)
    if (e->Component == session.get()) {  // already listed: it keeps its owner
      e->Owner = connection;
      e->InUse = true;
      if (thread) e->Thread = thread;
      // The listed entry already decides ownership, so the incoming unique_ptr lets go without
      // destroying the session.
      return session.release();
    }
  auto entry = std::make_unique<TSessionEntry>();
  entry->Component = session.get();
  if (ownsSessions_) entry->Session = std::move(session);
  else session.release();
  entry->Owner = connection;
  entry->InUse = true;
  // A new binding is persistent, and counters_ is left untouched, so HeldBy counts only pooled
  // checkouts.
  entry->Persistent = true;
  entry->Thread = thread;
  entries_.push_back(std::move(entry));
  return entries_.back()->Component;
}

TComponent* TVornSessionList::ClaimPersistent(const TClientConnection* connection,
                                              const std::shared_ptr<TVornThread>& thread) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& e : entries_)
    if (e->Owner == connection && e->Persistent) {
      // Setting Thread under the same lock makes a concurrent ReleaseConnection see a running
      // thread and defer the entry instead of freeing it.
      e->Thread = thread;
      return e->Component;
    }
  return nullptr;
}

TComponent* TVornSessionList::SessionOf(const TClientConnection* connection) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& e : entries_)
    if (e->Owner == connection && e->Persistent) return e->Component;
  return nullptr;
}

std::shared_ptr<TQueryList> TVornSessionList::QueriesOf(const TClientConnection* connection) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& e : entries_) {
    if (e->Owner != connection || !e->Persistent) continue;
    // Made lazily under the lock, so concurrent callers get the same list.
    if (!e->Queries) e->Queries = std::make_shared<TQueryList>();
    return e->Queries;
  }
  return nullptr;
}

TComponent* TVornSessionList::CheckOut(const TUserRecord& client, const std::shared_ptr<TVornThread>& thread) {
  const TClientConnection* conn = client.Connection.get();
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& e : entries_) {
      // Entries without a component are never handed out.
      if (e->InUse || e->Persistent || !e->Component) continue;
      e->InUse = true;
      e->Owner = conn;
      e->Thread = thread;
      Count(conn, 1);
      return e->Component;
    }
  }
  // None free: the pool grows (no maximum is set). The session is made outside the lock.
  if (!server_ || !server_->ThreadedDBSupplySession) return nullptr;
  std::unique_ptr<TComponent> session;
  // Check raises the supplier's failure before any entry exists.
  Check(server_->ThreadedDBSupplySession(nullptr, client.SessionName, session));  // raised to the request
  if (!session) return nullptr;  // nothing is listed
  std::vector<TComponent*> modules;
  // Data modules are gathered before the lock is taken again.
  if (server_->OnAddDataModule) server_->OnAddDataModule(session.get(), modules);
  std::lock_guard<std::mutex> lock(lock_);
  auto entry = std::make_unique<TSessionEntry>();
  entry->Component = session.get();
  // A session made here is always owned, whatever ownsSessions_ says.
  entry->Session = std::move(session);
  entry->SessionName = client.SessionName;
  entry->DataModules = std::move(modules);
  entry->InUse = true;
  entry->Owner = conn;
  entry->Thread = thread;
  Count(conn, 1);
  entries_.push_back(std::move(entry));
  TComponent* made = entries_.back()->Component;
  // The suffix is the list size after the push; for example, the fourth listed entry gets its
  // class name followed by "4".
  made->Name = made->ClassName() + std::to_string(entries_.size());
  return made;
}

void TVornSessionList::CheckIn(TComponent* session, const TClientConnection* connection) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->Component == session; });
  // An unknown or already-free session is ignored, so checking it in twice changes nothing.
  if (it == entries_.end() || !(*it)->InUse) return;
  TSessionEntry& e = **it;
  if (server_ && server_->OnCheckInSession) {
    // When another still-valid connection checks it in, the callback gets a null owner instead of
    // the entry's owner.
    const bool foreign = connection && connection != e.Owner && server_->IsConnectionValid(connection);
    server_->OnCheckInSession(e.Thread.get(), foreign ? nullptr : const_cast<TClientConnection*>(e.Owner), session);
  }
  Count(e.Owner, -1);
  // The thread stops pointing at a session that may be handed to someone else.
  if (e.Thread) e.Thread->Session = nullptr;
  MarkFree(e);
}

// Only the ties to a client and thread are cleared; the session, its name, data modules and
// queries stay with the entry.
void TVornSessionList::MarkFree(TSessionEntry& e) {
  e.InUse = false;
  e.Owner = nullptr;
  e.Thread.reset();
  e.ReleaseWhenDone = false;
}

TVornSessionList::Entries::iterator TVornSessionList::LetGo(Entries::iterator it, Entries& freed) {
  TSessionEntry& e = **it;
  // A persistent entry leaves the list, so callers must continue from the returned iterator, not
  // from `it`.
  if (e.Persistent) {
    freed.push_back(std::move(*it));
    return entries_.erase(it);
  }
  MarkFree(e);
  return it + 1;
}

void TVornSessionList::FinishThread(TVornThread& thread, TComponent* session) {
  Entries freed;  // freed after the lock is let go: freeing a session ends its database work
  std::lock_guard<std::mutex> lock(lock_);
  // Once Ended is set under the lock, a later ReleaseConnection lets the entry go itself rather
  // than deferring it.
  thread.Ended = true;
  const TClientConnection* conn = thread.Client ? thread.Client->Connection.get() : nullptr;
  for (auto it = entries_.begin(); it != entries_.end();) {
    TSessionEntry& e = **it;
    // Both the session and this exact thread must match.
    if (e.Component != session || e.Thread.get() != &thread) {
      ++it;
      continue;
    }
    // Cleared in every case, so the entry no longer counts as busy.
    e.Thread.reset();
    // The client left: released while the thread ran, or closed before the release could see the
    // session (made by this thread after the disconnect was handled).
    if (e.ReleaseWhenDone || (conn && conn->Closed() && e.Owner == conn)) {
      // The whole counter is dropped, not decremented.
      if (e.Owner) counters_.erase(e.Owner);
      it = LetGo(it, freed);
    } else {
      ++it;
    }
  }
}

bool TVornSessionList::ReleaseConnection(const TClientConnection* connection) {
  Entries freed;
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      TSessionEntry& e = **it;
      if (e.Owner != connection) {
        ++it;
        continue;
      }
      // A running thread keeps its entry; FinishThread lets it go later because of
      // ReleaseWhenDone.
      if (e.Thread && !e.Thread->Ended) {
        e.Thread->Terminated = true;  // its work is skipped if it has not begun; its end lets go
        e.ReleaseWhenDone = true;
        held = true;
        ++it;
        continue;
      }
      it = LetGo(it, freed);
    }
    // Erased even when entries are deferred.
    counters_.erase(connection);
  }
  // Freeing a session is database work (its open work rolled back, the detach): on the I/O thread, where
  // disconnects are handled, it is handed to a worker.
  if (!freed.empty() && server_ && server_->OnIoThread()) {
    // Post takes a std::function, which must be copyable, so the move-only vector is wrapped in a
    // shared_ptr. Off the I/O thread, `freed` is destroyed on the caller's thread at return.
    auto batch = std::make_shared<Entries>(std::move(freed));
    server_->Threads().Post([batch] { batch->clear(); });
  }
  return held;
}

}  // namespace qzt
