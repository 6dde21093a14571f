/*
 * Builds the contents of a data module. Each Add call makes a new provider or dataset, keeps
 * ownership of it in the module's vectors and returns a reference to it; Manager creates the
 * server-method manager on first use. Link then matches each action's provider name against this
 * instance's providers, so it must run after all of them are added.
 */
#include "services/business_module.h"

#include "platform/text_utils.h"

namespace qzt {

TVornProvider& TVornBusinessModule::AddProvider(const std::string& name) {
  auto p = std::make_unique<TVornProvider>();
  p->Name = name;
  p->ModuleName = Name;
  p->Owner = this;
  Providers.push_back(std::move(p));
  return *Providers.back();
}

TVornBusinessObjectManager& TVornBusinessModule::Manager() {
  // The manager is created on the first call; every call returns the front one, so methods added
  // through AddAction all share a single manager.
  if (Managers.empty()) {
    Managers.push_back(std::make_unique<TVornBusinessObjectManager>());
    Managers.back()->Owner = this;
  }
  return *Managers.front();
}

TVornServerDataSet& TVornBusinessModule::AddDataSet(const std::string& name) {
  DataSets.push_back(std::make_unique<TVornServerDataSet>());
  DataSets.back()->Name = name;
  return *DataSets.back();
}

TVornProvider* TVornBusinessModule::ProviderNamed(const std::string& name) const {
  for (const auto& p : Providers)
    if (SameText(p->Name, name)) return p.get();
  return nullptr;
}

void TVornBusinessModule::Link() {
  for (const auto& manager : Managers)
    for (const auto& item : manager->Actions) {
      // An action that names no provider is left unlinked and raises nothing.
      if (item->ProviderName.empty()) continue;
      item->VornProvider = ProviderNamed(item->ProviderName);
      if (!item->VornProvider)
        throw EDatabaseError("Server method " + item->FullName() + " names the provider " +
                             item->ProviderName + ", which the data module " + Name + " lacks");
    }
}

}  // namespace qzt
