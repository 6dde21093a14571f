// TVornProvider: a data module's component that opens a select for clients and applies their deltas to
// its update table, with events around each step. A provider belongs to one module instance, and each
// database session has its own instances (business_objects.h), so a provider's state is only touched
// by the worker that holds its session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/param_list.h"
#include "dataset/sql_generator.h"
#include "dataset/sql_parser.h"
#include "dataset/vorn_dataset.h"
#include "platform/component.h"
#include "platform/connection.h"

namespace qzt {

class TVornServerSocket;

class TVornProvider : public TComponent {
 public:
  std::string ClassName() const override { return "TVornProvider"; }
  std::string ModuleName;  // the data module's name: the provider is known as ModuleName.Name

  // ---- the dataset it opens: a select with named parameters (their types and default values) ----
  std::string DataSetName;
  std::string SelectSQL;
  TVornParamList DataSetParams;

  // ---- how deltas are applied ----
  std::string UpdateTableName;
  std::vector<std::string> PrimeFields, RefetchOnInsert, NoSQLFields;
  std::string AutoIncrementField, OracleSequence;
  TVornUpdateMode UpdateMode = upWhereKeyOnly;
  bool RefetchOnUpdates = false;
  bool CompareCurrentServerValuesOnUpdates = false;
  bool RetainCurrentValuesDataset = false;
  bool SendFieldProperties = true;
  // ---- change broadcast ----
  bool BroadCastsToOriginalClient = false;
  std::string ServerSideBroadCastFilter;

  // ---- events (Sender first; ClientSocket is the connection of the client applying or opening) ----
  using TOpenEvent = std::function<void(TVornProvider&, TClientConnection*, TVornParamList& clientParams)>;
  using TCurrentEvent =
      std::function<void(TVornProvider&, TClientConnection*, TComponent* execQuery, TDataSet& current)>;
  TOpenEvent BeforeOpen, AfterOpen;
  std::function<void(TVornProvider&, TClientConnection*, TComponent* execQuery, TDataSet& current,
                     bool& handled)>
      BeforeInsert;
  TCurrentEvent AfterInsert;
  std::function<void(TVornProvider&, TClientConnection*, TComponent* execQuery, TDataSet& original,
                     TDataSet& current, TDataSet* serverValues, bool& handled)>
      BeforeUpdate;
  std::function<void(TVornProvider&, TClientConnection*, TComponent* execQuery, TDataSet& original,
                     TDataSet& current, TDataSet* serverValues)>
      AfterUpdate;
  std::function<void(TVornProvider&, TClientConnection*, TComponent* execQuery, TDataSet& original,
                     TDataSet* serverValues, bool& handled)>
      BeforeDelete;
  std::function<void(TVornProvider&, TClientConnection*, TComponent* execQuery, TDataSet& original,
                     TDataSet* serverValues)>
      AfterDelete;
  std::function<void(TVornProvider&, TClientConnection*, TComponent* execQuery, TDataSet& original,
                     TDataSet& current, bool& handled)>
      BeforeTransaction;
  std::function<void(TVornProvider&, TClientConnection*, TComponent* execQuery, TDataSet& current,
                     bool transactionFailed)>
      AfterTransaction;
  std::function<void(TVornProvider&, TClientConnection*, TDataSet& refetched, TDataSet& current)>
      AfterRefetch;
  // Customise a re-read: its select text (parsed in `parser`) before it runs, and the row's stream text.
  std::function<void(TVornProvider&, TClientConnection*, std::string& theSQL, TVornSQLParser& parser)> OnRefetchSQL;
  std::function<void(TVornProvider&, TClientConnection*, TDataSet& theDataSet, std::string& theDataSetAsString)>
      onRefetchDataSet;
  // Whether one applied row (the current row of `newValues`) goes into the change broadcast: asked
  // with true for a row that was written, with false for one a Before event handled.
  std::function<void(TVornProvider&, TDataSet& newValues, bool& broadCastOK)> OnBroadCastDecideEvent;

  // ---- state of the request that uses it ----
  TVornParamList ParamList;                             // the parameters it was last opened with
  TVornParamList MasterParams, DetailParams;            // of a multiple-delta apply
  std::unique_ptr<TVornDataSet> RetainedCurrentValues;  // RetainCurrentValuesDataset
  TVornServerSocket* Server = nullptr;                  // set by every lookup
  // The fields of its select, read (without rows) by the first delta applied through this instance: a
  // delta may name no other.
  std::optional<std::vector<std::string>> DataSetFields;

  std::string FullName() const { return ModuleName + "." + Name; }
  // Whether a delta applied through it may re-read rows: fields to re-read and keys to find them by.
  bool HasRefetch() const { return !RefetchOnInsert.empty() && !PrimeFields.empty(); }
  // Forgets what a multiple-delta apply gave it.
  void Reset();
  // The declared properties and events of `from` (not its state): a module factory copies a prototype.
  void AssignProperties(const TVornProvider& from);

  // The operations an apply calls; each calls its event when one is assigned.
  virtual void DoAfterRefetch(TClientConnection* c, TDataSet& refetched, TDataSet& current);
  virtual void DoAfterInsert(TClientConnection* c, TComponent* q, TDataSet& current);
  virtual void DoAfterOpen(TClientConnection* c, TVornParamList& params);
  virtual void DoBeforeOpen(TClientConnection* c, TVornParamList& params);
  virtual void DoBeforeUpdate(TClientConnection* c, TComponent* q, TDataSet& original, TDataSet& current,
                              TDataSet* server, bool& handled);
  virtual void DoAfterUpdate(TClientConnection* c, TComponent* q, TDataSet& original, TDataSet& current,
                             TDataSet* server);
  virtual void DoBeforeInsert(TClientConnection* c, TComponent* q, TDataSet& current, bool& handled);
  virtual void DoBeforeDelete(TClientConnection* c, TComponent* q, TDataSet& original, TDataSet* server,
                              bool& handled);
  virtual void DoBeforeTransaction(TClientConnection* c, TComponent* q, TDataSet& original, TDataSet& current,
                                   bool& handled);
  virtual void DoAfterTransaction(TClientConnection* c, TComponent* q, TDataSet& current, bool failed);
  virtual void DoAfterDelete(TClientConnection* c, TComponent* q, TDataSet& original, TDataSet* server);
};

}  // namespace qzt
