/*
 * Runs the server methods that clients call by name and copies their results back. The caller sets
 * the item's call state (Server, Thread, ClientSocket, DataBaseStr) before Run. Run then either
 * calls OnAction or runs the declared select or stored procedure on a query supplied for the
 * call's session. The dataset that results and the output parameters go back into the client's
 * list. While the call lasts, a provider's own parameter values are replaced by the merged values
 * and put back when Run leaves, even by an exception.
 */
#include "services/server_method.h"

#include <optional>

#include "platform/text_utils.h"
#include "services/provider.h"
#include "services/provider_open.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

// The output values of `from` into the items of the same names in `to`.
void CopyOutputs(const TVornParamList& from, TVornParamList& to) {
  // Matching is by name only; outputs that `to` lacks are dropped, so AddMissingOutputs must have
  // run first.
  for (int i = 0; i < from.Count(); ++i) {
    const TVornParamItem& p = from.Items(i);
    if (!IsOutputParam(p.ParamType)) continue;
    if (TVornParamItem* out = to.LookupParam(p.Name)) out->SetValue(p.Value());
  }
}

// Keeps a provider's declared parameter values and puts them back when it goes.
class TProviderValues {
 public:
  // The copy is taken in the constructor, before Run writes the client's values into the provider.
  explicit TProviderValues(TVornProvider& p) : provider_(p) { p.DataSetParams.CopyTo(kept_, true); }
  // This runs from the optional's destructor when Run returns or throws, so the provider never
  // keeps one client's inputs for the next call.
  ~TProviderValues() { kept_.CopyTo(provider_.DataSetParams, true); }
  TProviderValues(const TProviderValues&) = delete;
  TProviderValues& operator=(const TProviderValues&) = delete;

 private:
  TVornProvider& provider_;
  TVornParamList kept_;
};

// The rows of `query` become the item's dataset (an empty copy with the same fields when it has none).
void TakeRows(TVornActionItem& item, TDataSet& query) {
  // An item without a dataset gets one here, so OpenSelect and RunStoredProc work even when the
  // prototype had none.
  if (!item.DataSet) item.DataSet = std::make_unique<TVornDataSet>();
  item.DataSet->Close();
  // Rewinding first makes the copy start from the first row, whatever row the query was left on.
  query.First();
  item.DataSet->CopyFromDataSet(query);
  item.DataSet->First();
}

}  // namespace

const char* ThreadPriorityName(TThreadPriority p) {
  static const char* const names[] = {"tpIdle",   "tpLowest",  "tpLower",       "tpNormal",
                                      "tpHigher", "tpHighest", "tpTimeCritical"};
  // Any value past tpTimeCritical maps to "tpNormal"; the array has to stay in the enum's order.
  return p <= tpTimeCritical ? names[p] : "tpNormal";
}

void AddMissingOutputs(const TVornParamList& declared, TVornParamList& to) {
  for (int i = 0; i < declared.Count(); ++i) {
    const TVornParamItem& p = declared.Items(i);
    if (!IsOutputParam(p.ParamType) || to.LookupParam(p.Name)) continue;
    // The added output takes its declared value, so a client that omitted an output still gets its
    // default back.
    TVornParamItem& added = to.NewParam(p.DataType, p.Name, p.ParamType);
    added.SetValue(p.Value());
  }
}

std::string FieldPropertiesStream(TDataSet& source) {
  TVornDataSet fields;
  TVornCopyOptions options;
  // A limit of zero records copies only the field definitions.
  options.MaxRecords = 0;
  fields.CopyFromDataSet(source, options);
  return fields.SaveToString();
}

void TVornActionItem::AssignProperties(const TVornActionItem& from) {
  Name = from.Name;
  ModuleName = from.ModuleName;
  Method = from.Method;
  Description = from.Description;
  from.Params.CopyTo(Params, true);
  ProviderName = from.ProviderName;
  GetParamsFromProvider = from.GetParamsFromProvider;
  SendFieldProperties = from.SendFieldProperties;
  UseNoDataSet = from.UseNoDataSet;
  DelayedProcess = from.DelayedProcess;
  ThreadPriority = from.ThreadPriority;
  BroadCastChangesToConnectedClients = from.BroadCastChangesToConnectedClients;
  CompareCurrentServerValuesOnUpdates = from.CompareCurrentServerValuesOnUpdates;
  SoapService = from.SoapService;
  OnAction = from.OnAction;
  SelectSQL = from.SelectSQL;
  StoredProcName = from.StoredProcName;
  // Only a fresh empty dataset is made, never the prototype's rows, and none when UseNoDataSet is
  // set.
  if (from.DataSet && !UseNoDataSet) DataSet = std::make_unique<TVornDataSet>();
}

void TVornActionItem::OpenSelect(const std::string& sql, TVornParamList& params) {
  // Server stays null until the caller sets the call state, so a direct call is refused here.
  if (!Server) throw EDatabaseError("Server method " + FullName() + " runs outside a call");
  TDataSet& query = qzt::OpenSelect(*Server, Thread, ClientSocket, DataBaseStr, sql, params);
  TakeRows(*this, query);
  query.Close();
}

void TVornActionItem::RunStoredProc(const std::string& name, TVornParamList& params) {
  if (!Server) throw EDatabaseError("Server method " + FullName() + " runs outside a call");
  TVornServerSocket& s = *Server;
  if (!s.OnStoredProcedure) throw EDatabaseError("No stored procedure event is assigned on the server");
  const bool rows = DataSet != nullptr;
  // StoredProcDataSet is the fallback, and SupplyQuery only falls back to it when there is no
  // worker thread.
  TComponent* query = SupplyQuery(s, Thread, ClientSocket, ttStoredProc, DataBaseStr, s.StoredProcDataSet);
  Check(s.OnStoredProcedure(ClientSocket, query, DataBaseStr, name, params, !rows));
  // The query may not be a dataset, or it may be closed when the procedure returned no rows; in
  // either case the item's dataset is left as it was.
  auto* ds = dynamic_cast<TDataSet*>(query);
  if (rows && ds && ds->Active()) {
    TakeRows(*this, *ds);
    ds->Close();
  }
}

void TVornActionItem::Run(TVornParamList& clientParams) {
  // This runs before the provider merge, so that every declared output exists in the client's list
  // for the CopyOutputs calls at the end.
  AddMissingOutputs(Params, clientParams);
  if (DataSet) DataSet->Close();
  const bool fromProvider = GetParamsFromProvider && VornProvider;
  // The client's values go to the provider for this call only: its declared values come back after it.
  std::optional<TProviderValues> providerValues;
  if (fromProvider) {
    providerValues.emplace(*VornProvider);
    TVornParamList given;
    // The provider's parameters and the client's are merged, the client's winning per the comment
    // below, and the result becomes the provider's list for this call.
    MergeParams(VornProvider->DataSetParams, clientParams, given);
    given.CopyTo(VornProvider->DataSetParams, true);
    VornProvider->DoBeforeOpen(ClientSocket, clientParams);
  }
  if (OnAction) {
    OnAction(*this, UseNoDataSet ? nullptr : DataSet.get(), clientParams);
  } else {
    // The declared action: the declared values (the provider's first), the client's over them.
    TVornParamList declared;
    if (fromProvider) VornProvider->DataSetParams.CopyTo(declared, true);
    for (int i = 0; i < Params.Count(); ++i) {
      const TVornParamItem& p = Params.Items(i);
      if (!declared.LookupParam(p.Name))
        declared.NewParam(p.DataType, p.Name, p.ParamType).SetValue(p.Value());
    }
    TVornParamList params;
    MergeParams(declared, clientParams, params);
    // The item's own SelectSQL wins; the provider's is used only when the item's is empty.
    // Example: item "" and provider "select * from T" gives the provider's text.
    const std::string sql = !SelectSQL.empty() || !VornProvider ? SelectSQL : VornProvider->SelectSQL;
    if (!StoredProcName.empty()) {
      // A stored procedure name takes precedence over any select text.
      RunStoredProc(StoredProcName, params);
      CopyOutputs(params, clientParams);
    } else if (!sql.empty()) {
      OpenSelect(sql, params);
    }
  }
  // This opens a dataset that the action or copy left closed, so the reply always has an active
  // dataset.
  if (DataSet && !UseNoDataSet && !DataSet->Active()) DataSet->Open();
  // This reads the provider's outputs before TProviderValues restores its declared values at scope
  // end.
  if (fromProvider) CopyOutputs(VornProvider->DataSetParams, clientParams);
  // The check comes after the action ran, so any work the action did has already happened when
  // this raises.
  if (!DataSet && !UseNoDataSet) throw EDatabaseError("No DataSet Assigned");
}

TVornActionItem& TVornBusinessObjectManager::AddAction(const std::string& moduleName,
                                                       const std::string& method) {
  for (const auto& a : Actions)
    if (SameText(a->Method, method)) throw EDatabaseError("Error: Duplicate Action Name");
  auto item = std::make_unique<TVornActionItem>();
  item->Name = method;
  item->Method = method;
  item->ModuleName = moduleName;
  item->Owner = this;
  Actions.push_back(std::move(item));
  return *Actions.back();
}

}  // namespace qzt
