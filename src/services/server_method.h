// Server methods: named actions of a data module that a client calls with a parameter list. The action
// fills the item's dataset (which goes back like a query result) and sets output parameters. An action
// is declared (a select or a stored procedure, from BusinessObjects.json) or written in C++ (OnAction).
//
// A method item belongs to one module instance, and each database session has its own instances
// (business_objects.h): the call state below is only touched by the worker that holds the session, or
// without threads by the I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/param_list.h"
#include "dataset/vorn_dataset.h"
#include "platform/component.h"
#include "platform/connection.h"

namespace qzt {

class TVornServerSocket;
class TVornThread;
class TVornProvider;

enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };
const char* ThreadPriorityName(TThreadPriority p);

class TVornActionItem : public TComponent {
 public:
  // Sender, the item's dataset (none with UseNoDataSet), the client's parameter list.
  using TVornMethodActionEvent =
      std::function<void(TVornActionItem& sender, TVornDataSet* aDataSet, TVornParamList& clientParams)>;

  std::string ClassName() const override { return "TVornActionItem"; }
  std::string ModuleName;  // the item is known as ModuleName.Method

  // ---- published ----
  std::string Method;
  std::string Description;
  TVornParamList Params;     // declared parameters: inputs with defaults, outputs and results
  std::string ProviderName;  // VornProvider by name, resolved in the item's own module instance
  TVornProvider* VornProvider = nullptr;
  bool GetParamsFromProvider = false;
  bool SendFieldProperties = true;
  bool UseNoDataSet = false;
  bool DelayedProcess = false;
  TThreadPriority ThreadPriority = tpNormal;
  bool BroadCastChangesToConnectedClients = false;
  bool CompareCurrentServerValuesOnUpdates = false;
  bool SoapService = false;
  TVornMethodActionEvent OnAction;

  // ---- a declared action (used when OnAction is not assigned) ----
  std::string SelectSQL;  // a select with named parameters, its rows the answer
  std::string
      StoredProcName;  // or a stored procedure: its outputs into the list, its rows (if any) the answer

  // ---- the dataset the call fills: owned by the item; none with UseNoDataSet ----
  std::unique_ptr<TVornDataSet> DataSet;

  // ---- the current call (set by the caller before Run) ----
  TVornServerSocket* Server = nullptr;
  TClientConnection* ClientSocket = nullptr;
  TVornThread* Thread = nullptr;  // none without threads
  std::string DataBaseStr;

  std::string FullName() const { return ModuleName + "." + Method; }
  // The declared properties and events of `from` (not its state): a module factory copies a prototype.
  void AssignProperties(const TVornActionItem& from);

  // For actions: runs `sql` with `params` on a query of the call's session and copies its rows into
  // DataSet (made when the item has none); the query is closed again.
  void OpenSelect(const std::string& sql, TVornParamList& params);
  // Runs a stored procedure; its output parameters are set in `params`, and its rows (a selectable
  // procedure) are copied into DataSet when the item has one.
  void RunStoredProc(const std::string& name, TVornParamList& params);

  // Runs the method for `clientParams`: adds the outputs the client did not send, closes the dataset,
  // gives a provider the inputs, runs the action, opens the dataset, takes back the provider's outputs.
  // Raises "No DataSet Assigned" when there is no dataset and UseNoDataSet is off.
  void Run(TVornParamList& clientParams);
};

// The actions of a data module; names are unique within it.
class TVornBusinessObjectManager : public TComponent {
 public:
  std::string ClassName() const override { return "TVornBusinessObjectManager"; }
  std::string About;
  std::vector<std::unique_ptr<TVornActionItem>> Actions;
  // A new action of the module `moduleName`; "Error: Duplicate Action Name" when the manager has one.
  TVornActionItem& AddAction(const std::string& moduleName, const std::string& method);
};

// A dataset a data module offers clients to open by name (a custom dataset): a select with named
// parameters.
struct TVornServerDataSet {
  std::string Name, SQL;
  TVornParamList Params;
};

// Adds to `to` every parameter of `declared` that is an output or a result and that `to` lacks.
void AddMissingOutputs(const TVornParamList& declared, TVornParamList& to);
// The fields of `source` (with no rows) in the dataset stream: what a client needs to make the same
// fields for the rows that follow.
std::string FieldPropertiesStream(TDataSet& source);

}  // namespace qzt
