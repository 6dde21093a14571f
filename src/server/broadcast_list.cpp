#include "server/broadcast_list.h"

#include <algorithm>

#include "platform/text_utils.h"

namespace qzt {

std::string ProviderShortName(const std::string& name) {
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

std::unique_lock<std::timed_mutex> TVornProviderBroadCastList::Take(const char* error) const {
  std::unique_lock<std::timed_mutex> lock(lock_, kWaitLimit);
  if (!lock.owns_lock()) throw EDatabaseError(error);
  return lock;
}

void TVornProviderBroadCastList::Register(TProviderBroadCastRecord record) {
  const auto lock = Take("Provider Register Socket 8 second wait exceeded");
  for (const auto& r : records_)
    if (r.ClientSocket == record.ClientSocket && r.DataSetId == record.DataSetId &&
        r.ProviderName == record.ProviderName)
      return;
  records_.push_back(std::move(record));
}

int TVornProviderBroadCastList::Unregister(const TClientConnection* socket, const std::string& providerName,
                                           int32_t dataSetId) {
  const auto lock = Take("Provider UnRegisterProvider 8 second wait exceeded");
  const std::string wanted = ProviderShortName(providerName);
  const auto before = records_.size();
  std::erase_if(records_, [&](const TProviderBroadCastRecord& r) {
    return r.ClientSocket.get() == socket && SameText(ProviderShortName(r.ProviderName), wanted) &&
           (dataSetId < 0 || r.DataSetId == dataSetId);
  });
  return static_cast<int>(before - records_.size());
}

void TVornProviderBroadCastList::RemoveSocket(const TClientConnection* socket) {
  const auto lock = Take("Provider UnRegisterProvider 8 second wait exceeded");
  std::erase_if(records_, [&](const TProviderBroadCastRecord& r) { return r.ClientSocket.get() == socket; });
}

std::vector<TProviderBroadCastRecord> TVornProviderBroadCastList::Snapshot() const {
  const auto lock = Take("Provider Register Socket 8 second wait exceeded");
  return records_;
}

int TVornProviderBroadCastList::Count() const {
  std::lock_guard<std::timed_mutex> lock(lock_);
  return static_cast<int>(records_.size());
}

}  // namespace qzt
