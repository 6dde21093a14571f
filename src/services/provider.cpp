/*
 * Copies a provider's settings and event handlers from another provider, and dispatches each
 * lifecycle hook to its handler. AssignProperties copies the configuration and every event, so a
 * copy answers opens, inserts, updates, deletes, transactions and refetches through the same
 * handlers as its source; the master and detail parameter lists are not copied, and Reset clears
 * only those. Each Do method calls its event only when one is assigned, passing the provider
 * itself first; with none assigned it does nothing, so a handled flag keeps whatever value the
 * caller set.
 */
#include "services/provider.h"

namespace qzt {

void TVornProvider::Reset() {
  // Only the per-request master and detail parameters are cleared; settings and events stay.
  MasterParams.Clear();
  DetailParams.Clear();
}

void TVornProvider::AssignProperties(const TVornProvider& from) {
  Name = from.Name;
  ModuleName = from.ModuleName;
  DataSetName = from.DataSetName;
  SelectSQL = from.SelectSQL;
  // DataSetParams is copied item by item through CopyTo rather than by assignment.
  from.DataSetParams.CopyTo(DataSetParams, true);
  UpdateTableName = from.UpdateTableName;
  PrimeFields = from.PrimeFields;
  RefetchOnInsert = from.RefetchOnInsert;
  NoSQLFields = from.NoSQLFields;
  AutoIncrementField = from.AutoIncrementField;
  OracleSequence = from.OracleSequence;
  UpdateMode = from.UpdateMode;
  RefetchOnUpdates = from.RefetchOnUpdates;
  CompareCurrentServerValuesOnUpdates = from.CompareCurrentServerValuesOnUpdates;
  RetainCurrentValuesDataset = from.RetainCurrentValuesDataset;
  SendFieldProperties = from.SendFieldProperties;
  BroadCastsToOriginalClient = from.BroadCastsToOriginalClient;
  ServerSideBroadCastFilter = from.ServerSideBroadCastFilter;
  // The event handlers are copied too, so the copy calls the same code as its source.
  BeforeOpen = from.BeforeOpen;
  AfterOpen = from.AfterOpen;
  BeforeInsert = from.BeforeInsert;
  AfterInsert = from.AfterInsert;
  BeforeUpdate = from.BeforeUpdate;
  AfterUpdate = from.AfterUpdate;
  BeforeDelete = from.BeforeDelete;
  AfterDelete = from.AfterDelete;
  BeforeTransaction = from.BeforeTransaction;
  AfterTransaction = from.AfterTransaction;
  AfterRefetch = from.AfterRefetch;
  OnRefetchSQL = from.OnRefetchSQL;
  onRefetchDataSet = from.onRefetchDataSet;
  OnBroadCastDecideEvent = from.OnBroadCastDecideEvent;
}

void TVornProvider::DoAfterRefetch(TClientConnection* c, TDataSet& refetched, TDataSet& current) {
  if (AfterRefetch) AfterRefetch(*this, c, refetched, current);
}
void TVornProvider::DoAfterInsert(TClientConnection* c, TComponent* q, TDataSet& current) {
  if (AfterInsert) AfterInsert(*this, c, q, current);
}
void TVornProvider::DoAfterOpen(TClientConnection* c, TVornParamList& params) {
  if (AfterOpen) AfterOpen(*this, c, params);
}
void TVornProvider::DoBeforeOpen(TClientConnection* c, TVornParamList& params) {
  if (BeforeOpen) BeforeOpen(*this, c, params);
}
void TVornProvider::DoBeforeUpdate(TClientConnection* c, TComponent* q, TDataSet& original, TDataSet& current,
                                   TDataSet* server, bool& handled) {
  // handled is passed by reference so the handler can set it; the caller reads it after this
  // returns.
  if (BeforeUpdate) BeforeUpdate(*this, c, q, original, current, server, handled);
}
void TVornProvider::DoAfterUpdate(TClientConnection* c, TComponent* q, TDataSet& original, TDataSet& current,
                                  TDataSet* server) {
  if (AfterUpdate) AfterUpdate(*this, c, q, original, current, server);
}
void TVornProvider::DoBeforeInsert(TClientConnection* c, TComponent* q, TDataSet& current, bool& handled) {
  if (BeforeInsert) BeforeInsert(*this, c, q, current, handled);
}
void TVornProvider::DoBeforeDelete(TClientConnection* c, TComponent* q, TDataSet& original, TDataSet* server,
                                   bool& handled) {
  if (BeforeDelete) BeforeDelete(*this, c, q, original, server, handled);
}
void TVornProvider::DoBeforeTransaction(TClientConnection* c, TComponent* q, TDataSet& original,
                                        TDataSet& current, bool& handled) {
  if (BeforeTransaction) BeforeTransaction(*this, c, q, original, current, handled);
}
void TVornProvider::DoAfterTransaction(TClientConnection* c, TComponent* q, TDataSet& current, bool failed) {
  if (AfterTransaction) AfterTransaction(*this, c, q, current, failed);
}
void TVornProvider::DoAfterDelete(TClientConnection* c, TComponent* q, TDataSet& original, TDataSet* server) {
  // The server dataset may be null; it is passed to the handler as given.
  if (AfterDelete) AfterDelete(*this, c, q, original, server);
}

}  // namespace qzt
