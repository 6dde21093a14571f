/*
 * Keeps a registry of data modules and method aliases, guarded by one mutex. Registering a module
 * builds and links a server instance and keeps its factory beside it. Each session gets its own
 * instances, built from the stored factories and rebuilt whenever the registry's generation
 * counter has changed since they were made. Name lookups search either the server instances or the
 * session's instances. The catalogue datasets and the text listing read only the server instances
 * and the aliases.
 */
#include "services/business_objects.h"

#include "dataset/param_dataset.h"
#include "platform/text_utils.h"

namespace qzt {

// A session's own instances of every module, attached to the session.
struct TVornBusinessObjects::TSessionModules : TComponent {
  // The registry generation these modules were built at; any other value makes WithModules rebuild
  // them.
  uint64_t Generation = 0;
  std::vector<std::unique_ptr<TVornBusinessModule>> Modules;
};

namespace {

// Reported in the Class column of every row that ServerDataSets produces.
constexpr const char* kSelectClass = "TpFIBDataSet";  // the class the catalogue names for a select

// "module.name" exactly, then the name after its first "." so, then the first object of that own name.
// `each(module, visit)` calls visit(object, ownName) for every object of a module.
template <typename T, typename Modules, typename Each>
T* FindNamed(const Modules& modules, const std::string& name, Each each) {
  // Case-insensitive full-name test. For module "Sales" and own name "Orders", the wanted
  // "Sales.Orders" has length 12 = 5 + 1 + 6, starts with "Sales", has '.' at index 5, and its
  // tail matches "Orders". The !found guard keeps the first match in module order.
  const auto byFullName = [&](std::string_view wanted) -> T* {
    T* found = nullptr;
    for (const auto& m : modules)
      each(*m, [&](T* object, const std::string& own) {
        if (!found && wanted.size() == m->Name.size() + 1 + own.size() && StartsText(wanted, m->Name) &&
            wanted[m->Name.size()] == '.' && SameText(wanted.substr(m->Name.size() + 1), own))
          found = object;
      });
    return found;
  };
  if (T* found = byFullName(name)) return found;
  // Second pass: drops everything up to the first dot, so "App.Sales.Orders" is tried again as
  // "Sales.Orders".
  if (const size_t dot = name.find('.'); dot != std::string::npos)
    if (T* found = byFullName(std::string_view(name).substr(dot + 1))) return found;
  // Last pass compares the own name alone, taking the first match in module order; the result is
  // nullptr when no pass finds anything.
  T* found = nullptr;
  for (const auto& m : modules)
    each(*m, [&](T* object, const std::string& own) {
      if (!found && SameText(own, name)) found = object;
    });
  return found;
}

constexpr auto kEachProvider = [](const TVornBusinessModule& m, auto&& visit) {
  for (const auto& p : m.Providers) visit(p.get(), p->Name);
};
constexpr auto kEachMethod = [](const TVornBusinessModule& m, auto&& visit) {
  for (const auto& manager : m.Managers)
    for (const auto& a : manager->Actions) visit(a.get(), a->Method);
};
constexpr auto kEachDataSet = [](const TVornBusinessModule& m, auto&& visit) {
  for (const auto& d : m.DataSets) visit(d.get(), d->Name);
};

// Every instance is linked before use. A provider name the module lacks raises here, and the error
// propagates out of registration or a session's rebuild.
std::unique_ptr<TVornBusinessModule> MakeModule(const TVornBusinessObjects::TModuleFactory& factory) {
  std::unique_ptr<TVornBusinessModule> module = factory();
  module->Link();
  return module;
}

}  // namespace

// The module is built and linked before the lock is taken, so a throwing factory leaves the
// registry untouched. A duplicate name, compared case-insensitively, raises after building, and
// the new module is discarded.
void TVornBusinessObjects::RegisterModule(TModuleFactory factory, bool declared) {
  std::unique_ptr<TVornBusinessModule> module = MakeModule(factory);
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& m : serverModules_)
    if (SameText(m->Name, module->Name))
      throw EDatabaseError("Data module " + module->Name + " is registered twice");
  // The factories and the server modules are appended together, so index i in both vectors always
  // names the same module.
  factories_.push_back({std::move(factory), declared});
  serverModules_.push_back(std::move(module));
  // Each session sees the new generation on its next lookup and rebuilds its instances.
  ++generation_;
}

void TVornBusinessObjects::AddMethodAlias(const std::string& alias, const std::string& target,
                                          bool declared) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const TAlias& a : aliases_)
    if (SameText(a.Alias, alias)) throw EDatabaseError("The method alias " + alias + " is registered twice");
  aliases_.push_back({alias, target, declared});
}

// Case-insensitive match; returns an empty string when no alias has that name.
std::string TVornBusinessObjects::ResolveMethodAlias(const std::string& name) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const TAlias& a : aliases_)
    if (SameText(a.Alias, name)) return a.Target;
  return {};
}

void TVornBusinessObjects::ClearDeclared() {
  std::lock_guard<std::mutex> lock(lock_);
  // Walks backwards so that erasing at i leaves the lower indexes valid. Erasing both vectors at
  // the same index keeps them aligned.
  for (size_t i = factories_.size(); i-- > 0;)
    if (factories_[i].Declared) {
      factories_.erase(factories_.begin() + static_cast<std::ptrdiff_t>(i));
      serverModules_.erase(serverModules_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  std::erase_if(aliases_, [](const TAlias& a) { return a.Declared; });
  ++generation_;
}

int TVornBusinessObjects::ModuleCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(serverModules_.size());
}

// Without a session, f runs on the server instances while holding the lock. With one, the
// session's module set is found among its attached components. Factories are copied under the lock
// only when the set is missing or stale, and the modules are then built outside the lock.
template <typename F>
auto TVornBusinessObjects::WithModules(TComponent* session, F f) {
  if (!session) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(serverModules_);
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
  // A rebuild destroys every instance the session held, so pointers returned by earlier lookups
  // for this session stop pointing at live objects.
  if (own->Generation != generation) {
    own->Modules.clear();
    for (const TModuleFactory& make : factories) own->Modules.push_back(MakeModule(make));
    own->Generation = generation;
  }
  return f(own->Modules);
}

TVornProvider* TVornBusinessObjects::FindProvider(TComponent* session, const std::string& name) {
  return WithModules(session,
                     [&](const TModules& m) { return FindNamed<TVornProvider>(m, name, kEachProvider); });
}

TVornActionItem* TVornBusinessObjects::FindMethod(TComponent* session, const std::string& name) {
  return WithModules(session,
                     [&](const TModules& m) { return FindNamed<TVornActionItem>(m, name, kEachMethod); });
}

TVornServerDataSet* TVornBusinessObjects::FindDataSet(TComponent* session, const std::string& name) {
  return WithModules(session,
                     [&](const TModules& m) { return FindNamed<TVornServerDataSet>(m, name, kEachDataSet); });
}

// Lists provider dataset names first, limited to `of` when it is given. The modules' own datasets
// are added only when `of` is null.
std::unique_ptr<TVornDataSet> TVornBusinessObjects::ServerDataSets(const TVornProvider* of) {
  auto ds = NewDataSet({{"Data Module", ftString, 60}, {"DataSet", ftString, 60}, {"Class", ftString, 60}});
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& m : serverModules_)
    for (const auto& p : m->Providers)
      if (!p->DataSetName.empty() && (!of || p.get() == of))
        ds->AppendRecord({Variant(m->Name), Variant(p->DataSetName), Variant(kSelectClass)});
  if (!of)
    for (const auto& m : serverModules_)
      for (const auto& d : m->DataSets)
        ds->AppendRecord({Variant(m->Name), Variant(d->Name), Variant(kSelectClass)});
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

// There is no break, so when two providers share a full name the last one found wins; Found stays
// false when none matches.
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

// Returns an empty string both when no provider has that full name and when its update table is
// unnamed.
std::string TVornBusinessObjects::UpdateTableOf(const std::string& fullName) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& m : serverModules_)
    for (const auto& p : m->Providers)
      if (SameText(p->FullName(), fullName)) return p->UpdateTableName;
  return {};
}

std::unique_ptr<TVornDataSet> TVornBusinessObjects::ServerMethods() {
  auto ds = NewDataSet({{"Data Module", ftString, 60},
                        {"Method", ftString, 60},
                        {"Params", ftInteger, 0},
                        {"Description", ftMemo, 0},
                        {"SoapService", ftBoolean, 0},
                        {"ParamList", ftBlob, 0}});
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& m : serverModules_)
    kEachMethod(*m, [&](const TVornActionItem* a, const std::string&) {
      ds->AppendRecord({Variant(m->Name), Variant(a->Method), Variant(int32_t{a->Params.Count()}),
                        Variant(a->Description), Variant(a->SoapService), Variant(a->Params.SaveToString())});
    });
  // Alias rows use as their module the part of the target before its first dot, so "Sales.Post"
  // gives "Sales" and a target with no dot is used whole. The row has zero params and an empty
  // list.
  for (const TAlias& a : aliases_)
    ds->AppendRecord({Variant(a.Target.substr(0, a.Target.find('.'))), Variant(a.Alias), Variant(int32_t{0}),
                      Variant("Alias of " + a.Target), Variant(false), Variant("")});
  ds->First();
  return ds;
}

// Params stays unset when the method takes no parameters.
TVornBusinessObjects::TMethodInfo TVornBusinessObjects::MethodInfo(const std::string& name) {
  TMethodInfo info;
  std::lock_guard<std::mutex> lock(lock_);
  // The catalogue knows methods by their full name only.
  const TVornActionItem* found = nullptr;
  for (const auto& m : serverModules_)
    kEachMethod(*m, [&](const TVornActionItem* a, const std::string&) {
      if (!found && SameText(a->FullName(), name)) found = a;
    });
  if (!found) return info;
  info.Found = true;
  if (found->Params.Count() > 0) info.Params = ToDataSet(found->Params);
  return info;
}

std::unique_ptr<TVornDataSet> TVornBusinessObjects::MethodAliases() {
  auto ds = NewDataSet({{"Alias", ftString, 75}, {"ServerMethod", ftString, 100}});
  std::lock_guard<std::mutex> lock(lock_);
  for (const TAlias& a : aliases_) ds->AppendRecord({Variant(a.Alias), Variant(a.Target)});
  ds->First();
  return ds;
}

// Writes one line per module, then its providers, methods and datasets in that order, and the
// aliases last.
std::string TVornBusinessObjects::ServerObjectsText() {
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& m : serverModules_) {
    lines.push_back("DataModule " + m->Name);
    for (const auto& p : m->Providers) lines.push_back("Provider " + p->FullName());
    kEachMethod(*m, [&](const TVornActionItem* a, const std::string&) {
      lines.push_back("Method " + a->FullName());
    });
    for (const auto& d : m->DataSets) lines.push_back("DataSet " + m->Name + "." + d->Name);
  }
  for (const TAlias& a : aliases_) lines.push_back("Alias " + a.Alias + " = " + a.Target);
  return JoinLines(lines);
}

}  // namespace qzt
