// TVornBusinessModule: a data module of business objects: its providers, its server methods (in
// business-object managers) and the datasets it offers by name. The registry makes one instance for
// itself and one per database session (business_objects.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/provider.h"
#include "services/server_method.h"

namespace qzt {

class TVornBusinessModule : public TComponent {
 public:
  explicit TVornBusinessModule(std::string name) { Name = std::move(name); }
  std::string ClassName() const override { return "TVornBusinessModule"; }
  std::vector<std::unique_ptr<TVornProvider>> Providers;
  std::vector<std::unique_ptr<TVornBusinessObjectManager>> Managers;
  std::vector<std::unique_ptr<TVornServerDataSet>> DataSets;

  // A new provider of this module (its module name set).
  TVornProvider& AddProvider(const std::string& name);
  // The module's manager of server methods (made with the first action).
  TVornBusinessObjectManager& Manager();
  // A new server method; "Error: Duplicate Action Name" when the module's manager has one of that name.
  TVornActionItem& AddAction(const std::string& method) { return Manager().AddAction(Name, method); }
  TVornServerDataSet& AddDataSet(const std::string& name);

  TVornProvider* ProviderNamed(const std::string& name) const;
  // Links every action to the provider it names (in this instance); raises for a name it lacks.
  void Link();
};

}  // namespace qzt
