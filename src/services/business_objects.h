// TVornBusinessObjects: the registry of the server's business objects. Data modules are registered as
// factories (from BusinessObjects.json or from C++); the registry keeps one instance of each for itself
// (the catalogues that metadata requests answer, and lookups without a session) and gives every database
// session instances of its own, made the first time the session looks something up and freed with the
// session, so that two workers never share a provider's state.
//
// Lookup by name, over the modules of the session (or the server's own without one): "module.name"
// exactly, then the requested name after its first "." as "module.name", then the first provider whose
// own name equals the requested one; all case-insensitive.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataset/vorn_dataset.h"
#include "services/provider.h"

namespace qzt {

class TVornBusinessObjects {
 public:
  using TModuleFactory = std::function<std::unique_ptr<TVornBusinessModule>()>;

  // Registers a data module: the factory is called now for the server's instance and later once per
  // session, from the session's worker thread, so it must be safe to call from any thread. Raises
  // "Data module <name> is registered twice" for a name already registered. `declared`: it comes from
  // BusinessObjects.json (and goes with ClearDeclared), not from code.
  void RegisterModule(TModuleFactory factory, bool declared = false);
  // Forgets the modules of the file (a new start reads it again); code modules stay.
  void ClearDeclared();
  int ModuleCount() const;

  // The provider named `name` among the modules of `session` (made for it when it has none yet), or
  // among the server's own instances without a session; none when there is no such provider.
  TVornProvider* FindProvider(TComponent* session, const std::string& name);

  // ---- catalogues (copies, for answers) ----
  // Data Module, DataSet, Class: one row per provider's dataset (only `of`'s when given).
  std::unique_ptr<TVornDataSet> ServerDataSets(const TVornProvider* of = nullptr);
  // Data Module, Provider, Fetch Server Values, UpdateTableName, BroadcastsToOrignalClient.
  std::unique_ptr<TVornDataSet> Providers();
  // The parameters (as a dataset) or the key fields (a dataset of PrimeField) of a provider;
  // found: false when no provider has that name; the parameters are empty when it has none.
  struct TProviderInfo {
    bool Found = false;
    std::string DataSetName;
    std::unique_ptr<TVornDataSet> Params, PrimeFields;
  };
  TProviderInfo ProviderInfo(const std::string& name);
  // The update table of the provider `module`.`provider` ("" when there is none).
  std::string UpdateTableOf(const std::string& fullName);

 private:
  struct TSessionModules;
  static TVornProvider* Find(const std::vector<std::unique_ptr<TVornBusinessModule>>& modules,
                             const std::string& name);

  mutable std::mutex lock_;
  // Under lock_: the factories, the server's instances (read on the I/O thread and by workers for
  // catalogues; a provider found among them is used by one thread at a time only without threads), and
  // the generation that tells a session its instances are stale after Clear.
  struct TRegistered {
    TModuleFactory Factory;
    bool Declared = false;
  };
  std::vector<TRegistered> factories_;  // in the order of serverModules_
  std::vector<std::unique_ptr<TVornBusinessModule>> serverModules_;
  uint64_t generation_ = 1;
};

}  // namespace qzt
