#include "services/business_objects.h"

#include "dataset/param_dataset.h"
#include "platform/text_utils.h"

namespace qzt {

// A session's own instances of every module, attached to the session.
struct TVornBusinessObjects::TSessionModules : TComponent {
  uint64_t Generation = 0;
  std::vector<std::unique_ptr<TVornBusinessModule>> Modules;
};

void TVornBusinessObjects::RegisterModule(TModuleFactory factory, bool declared) {
  std::unique_ptr<TVornBusinessModule> module = factory();
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& m : serverModules_)
    if (SameText(m->Name, module->Name))
      throw EDatabaseError("Data module " + module->Name + " is registered twice");
  factories_.push_back({std::move(factory), declared});
  serverModules_.push_back(std::move(module));
  ++generation_;
}

void TVornBusinessObjects::ClearDeclared() {
  std::lock_guard<std::mutex> lock(lock_);
  for (size_t i = factories_.size(); i-- > 0;)
    if (factories_[i].Declared) {
      factories_.erase(factories_.begin() + static_cast<std::ptrdiff_t>(i));
      serverModules_.erase(serverModules_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  ++generation_;
}

int TVornBusinessObjects::ModuleCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(serverModules_.size());
}

TVornProvider* TVornBusinessObjects::Find(const std::vector<std::unique_ptr<TVornBusinessModule>>& modules,
                                          const std::string& name) {
  const auto byFullName = [&](std::string_view wanted) -> TVornProvider* {
    for (const auto& m : modules)
      for (const auto& p : m->Providers)
        if (SameText(p->FullName(), wanted)) return p.get();
    return nullptr;
  };
  if (TVornProvider* p = byFullName(name)) return p;
  if (const size_t dot = name.find('.'); dot != std::string::npos)
    if (TVornProvider* p = byFullName(std::string_view(name).substr(dot + 1))) return p;
  for (const auto& m : modules)
    for (const auto& p : m->Providers)
      if (SameText(p->Name, name)) return p.get();
  return nullptr;
}

TVornProvider* TVornBusinessObjects::FindProvider(TComponent* session, const std::string& name) {
  if (!session) {
    std::lock_guard<std::mutex> lock(lock_);
    return Find(serverModules_, name);
  }
  TSessionModules* own = nullptr;
  for (auto& c : session->Attached)
    if ((own = dynamic_cast<TSessionModules*>(c.get()))) break;
  std::vector<TModuleFactory> factories;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    generation = generation_;
    if (!own || own->Generation != generation)
      for (const TRegistered& r : factories_) factories.push_back(r.Factory);
  }
  if (!own) {
    session->Attached.push_back(std::make_unique<TSessionModules>());
    own = static_cast<TSessionModules*>(session->Attached.back().get());
  }
  if (own->Generation != generation) {
    own->Modules.clear();
    for (const TModuleFactory& make : factories) own->Modules.push_back(make());
    own->Generation = generation;
  }
  return Find(own->Modules, name);
}

std::unique_ptr<TVornDataSet> TVornBusinessObjects::ServerDataSets(const TVornProvider* of) {
  auto ds = NewDataSet({{"Data Module", ftString, 60}, {"DataSet", ftString, 60}, {"Class", ftString, 60}});
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& m : serverModules_)
    for (const auto& p : m->Providers)
      if (!p->DataSetName.empty() && (!of || p.get() == of))
        ds->AppendRecord({Variant(m->Name), Variant(p->DataSetName), Variant("TpFIBDataSet")});
  ds->First();
  return ds;
}

std::unique_ptr<TVornDataSet> TVornBusinessObjects::Providers() {
  auto ds = NewDataSet({{"Data Module", ftString, 60},
                        {"Provider", ftString, 60},
                        {"Fetch Server Values", ftBoolean, 0},
                        {"UpdateTableName", ftString, 60},
                        {"BroadcastsToOrignalClient", ftBoolean, 0}});
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& m : serverModules_)
    for (const auto& p : m->Providers)
      ds->AppendRecord({Variant(m->Name), Variant(p->Name), Variant(p->CompareCurrentServerValuesOnUpdates),
                        Variant(p->UpdateTableName), Variant(p->BroadCastsToOriginalClient)});
  ds->First();
  return ds;
}

TVornBusinessObjects::TProviderInfo TVornBusinessObjects::ProviderInfo(const std::string& name) {
  TProviderInfo info;
  std::lock_guard<std::mutex> lock(lock_);
  // The catalogue knows providers by their full name only.
  const TVornProvider* p = nullptr;
  for (const auto& m : serverModules_)
    for (const auto& candidate : m->Providers)
      if (SameText(candidate->FullName(), name)) p = candidate.get();
  if (!p) return info;
  info.Found = true;
  info.DataSetName = p->DataSetName;
  info.Params = ToDataSet(p->DataSetParams);
  info.PrimeFields = NewDataSet({{"PrimeField", ftString, 100}});
  for (const std::string& f : p->PrimeFields) info.PrimeFields->AppendRecord({Variant(f)});
  info.PrimeFields->First();
  return info;
}

std::string TVornBusinessObjects::UpdateTableOf(const std::string& fullName) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& m : serverModules_)
    for (const auto& p : m->Providers)
      if (SameText(p->FullName(), fullName)) return p->UpdateTableName;
  return {};
}

}  // namespace qzt
