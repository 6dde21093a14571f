/*
 * Keeps the provider's broadcast registrations and the broadcasts held for each socket, all under
 * one mutex. Every step except Count takes lock_ through Take, which gives up with the caller's
 * own error text once kWaitLimit passes. Register and Unregister change registrations one request
 * at a time. Snapshot copies them out for a broadcast to walk. Hold and TakeHeld park and hand
 * back a socket's deferred notices. RemoveSocket clears a disconnected socket's registrations and
 * then its held notices, in two separate lock holds.
 */
#include "server/broadcast_list.h"

#include <algorithm>
#include <thread>

#include "platform/text_utils.h"

namespace qzt {

std::unique_lock<std::mutex> TVornProviderBroadCastList::Take(const char* error) const {
  // Tried rather than timed: the timed wait of this library is not seen by the thread sanitizer.
  std::unique_lock<std::mutex> lock(lock_, std::try_to_lock);
  // The deadline is fixed once; each failed try sleeps 100 microseconds, so the loop polls until
  // about 8 seconds have passed and then raises the text the step passed in.
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!lock.owns_lock()) {
    if (std::chrono::steady_clock::now() > until) throw EDatabaseError(error);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    lock.try_lock();
  }
  return lock;
}

void TVornProviderBroadCastList::Register(TProviderBroadCastRecord record, int limit) {
  const auto lock = Take("Provider Register Socket 8 second wait exceeded");
  int held = 0;
  // Only this socket's registrations are counted. An exact duplicate (same dataset id, provider
  // name equal ignoring case) returns at once, without an error, even when the socket is already
  // at its limit.
  for (const auto& r : records_) {
    if (r.ClientSocket != record.ClientSocket) continue;
    if (r.DataSetId == record.DataSetId && SameText(r.ProviderName, record.ProviderName)) return;
    ++held;
  }
  // Every registration costs each later change a filter run: one client may not hold without bound.
  if (held >= limit)
    throw EDatabaseError("A client may hold at most " + std::to_string(limit) +
                         " change broadcast registrations");
  records_.push_back(std::move(record));
}

int TVornProviderBroadCastList::Unregister(const TClientConnection* socket, const std::string& providerName,
                                           int32_t dataSetId) {
  const auto lock = Take("Provider UnRegisterProvider 8 second wait exceeded");
  const auto before = records_.size();
  // A negative dataSetId matches any id: -1 removes every registration of that provider held by
  // the socket.
  std::erase_if(records_, [&](const TProviderBroadCastRecord& r) {
    return r.ClientSocket.get() == socket && SameText(r.ProviderName, providerName) &&
           (dataSetId < 0 || r.DataSetId == dataSetId);
  });
  // The size before minus the size after is the number removed, 0 when nothing matched.
  return static_cast<int>(before - records_.size());
}

void TVornProviderBroadCastList::RemoveSocket(const TClientConnection* socket) {
  {
    const auto lock = Take("Provider UnRegisterProvider 8 second wait exceeded");
    std::erase_if(records_,
                  [&](const TProviderBroadCastRecord& r) { return r.ClientSocket.get() == socket; });
  }
  // The block ends first because TakeHeld takes lock_ again through Take; the returned vector is
  // destroyed here, dropping the held notices without running them.
  TakeHeld(socket);  // dropped, outside the lock
}

void TVornProviderBroadCastList::Hold(const TClientConnection* socket, TTelling tell) {
  const auto lock = Take("Provider Register Socket 8 second wait exceeded");
  held_.emplace_back(socket, std::move(tell));
}

std::vector<TVornProviderBroadCastList::TTelling> TVornProviderBroadCastList::TakeHeld(
    const TClientConnection* socket) {
  std::vector<TTelling> taken;
  const auto lock = Take("Provider UnRegisterProvider 8 second wait exceeded");
  // Moves the socket's notices out in the order they were held, then erases the moved-from entries
  // in a second pass.
  for (auto& [owner, tell] : held_)
    if (owner == socket) taken.push_back(std::move(tell));
  std::erase_if(held_, [&](const auto& h) { return h.first == socket; });
  return taken;
}

std::vector<TProviderBroadCastRecord> TVornProviderBroadCastList::Snapshot() const {
  const auto lock = Take("Provider Register Socket 8 second wait exceeded");
  // Returns a copy, so a broadcast walks the registrations and sends its notices with the lock
  // released.
  return records_;
}

int TVornProviderBroadCastList::Count() const {
  // Waits on the mutex without the 8 second limit or its error, unlike every other step.
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(records_.size());
}

}  // namespace qzt
