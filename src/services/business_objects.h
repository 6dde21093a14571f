// TVornBusinessObjects: the registry of the server's business objects (providers, server methods and
// datasets offered by name, in data modules). Data modules are registered as factories (from
// BusinessObjects.json or from C++); the registry keeps one instance of each for itself (the catalogues that
// metadata requests answer, and lookups without a session) and gives every database session instances of its
// own, made the first time the session looks something up and freed with the session, so that two workers
// never share a provider's state.
//
// Lookup by name, over the modules of the session (or the server's own without one): "module.name"
// exactly, then the requested name after its first "." as "module.name", then the first object whose
// own name equals the requested one; all case-insensitive. A method's name goes through the aliases
// first (ResolveMethodAlias).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataset/vorn_dataset.h"
#include "services/business_module.h"

namespace qzt {

class TVornBusinessObjects {
 public:
  using TModuleFactory = std::function<std::unique_ptr<TVornBusinessModule>()>;

  // Registers a data module: the factory is called now for the server's instance and later once per
  // session, from the session's worker thread, so it must be safe to call from any thread. Raises
  // "Data module <name> is registered twice" for a name already registered, and the module's own
  // errors (an action naming a provider it lacks). `declared`: it comes from BusinessObjects.json (and
  // goes with ClearDeclared), not from code.
  void RegisterModule(TModuleFactory factory, bool declared = false);
  // An alias of the method `target` ("module.method"); raises for an alias already registered.
  void AddMethodAlias(const std::string& alias, const std::string& target, bool declared = false);
  // Forgets the modules and aliases of the file (a new start reads it again); code modules stay.
  void ClearDeclared();
  int ModuleCount() const;

  // The provider, method or dataset named `name` among the modules of `session` (made for it when it
  // has none yet), or among the server's own instances without a session; none when there is none.
  TVornProvider* FindProvider(TComponent* session, const std::string& name);
  TVornActionItem* FindMethod(TComponent* session, const std::string& name);
  TVornServerDataSet* FindDataSet(TComponent* session, const std::string& name);
  // The target of an alias ("" when `name` is none).
  std::string ResolveMethodAlias(const std::string& name) const;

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
  // Data Module, Method, Params, Description, SoapService, ParamList: one row per method, then one per
  // alias (its target's module, the alias).
  std::unique_ptr<TVornDataSet> ServerMethods();
  // The parameters of the method `module`.`method` as a dataset (empty when it has none); none when
  // there is no such method.
  struct TMethodInfo {
    bool Found = false;
    std::unique_ptr<TVornDataSet> Params;
  };
  TMethodInfo MethodInfo(const std::string& name);
  // Alias, ServerMethod: one row per alias.
  std::unique_ptr<TVornDataSet> MethodAliases();
  // What the server offers, one line each: "DataModule M", "Provider M.P", "Method M.X", "DataSet M.D",
  // "Alias A = M.X".
  std::string ServerObjectsText();

 private:
  struct TSessionModules;
  using TModules = std::vector<std::unique_ptr<TVornBusinessModule>>;
  // Runs `f` on the modules of `session` (made or remade for it first) or on the server's own.
  template <typename F>
  auto WithModules(TComponent* session, F f);

  mutable std::mutex lock_;
  // Under lock_: the factories, the server's instances (read on the I/O thread and by workers for
  // catalogues; a provider found among them is used by one thread at a time only without threads), and
  // the generation that tells a session its instances are stale after Clear.
  struct TRegistered {
    TModuleFactory Factory;
    bool Declared = false;
  };
  std::vector<TRegistered> factories_;  // in the order of serverModules_
  TModules serverModules_;
  struct TAlias {
    std::string Alias, Target;
    bool Declared = false;
  };
  std::vector<TAlias> aliases_;
  uint64_t generation_ = 1;
};

}  // namespace qzt
