/*
 * Connects the plug-in to a server socket and provides two small helpers for its work.
 * SetServerSocket stores the socket and immediately runs HookServerSocket. HookServerSocket fills
 * each listed server event that is still empty with the plug-in's handler of the same name.
 * Changes made later on either side are not copied again. ResolveAlias looks an alias up in
 * AliasDataSet, and ReportError passes a message to the server's log.
 */
#include "dbplugin/database_plugin.h"

namespace qzt {

void TVornDatabasePlugin::SetServerSocket(TVornServerSocket* server) {
  server_ = server;
  // This is the only place handlers are copied, so they must be set on the plug-in before the
  // socket is attached.
  HookServerSocket();
}

namespace {

template <typename E>
void CopyIfUnassigned(E& target, const E& handler) {
  if (!target) target = handler;  // a handler the host assigned directly always wins
}

}  // namespace

void TVornDatabasePlugin::HookServerSocket() {
  if (!server_) return;
  TVornServerSocket& s = *server_;
  CopyIfUnassigned(s.OnInsertAutoIncrementFetch, OnInsertAutoIncrementFetch);
  CopyIfUnassigned(s.OnAddDataModule, OnAddDataModule);
  CopyIfUnassigned(s.OnProviderConvertParams, OnProviderConvertParams);
  CopyIfUnassigned(s.OnProviderSetParams, OnProviderSetParams);
  CopyIfUnassigned(s.OnBeforeServerMethod, OnBeforeServerMethod);
  CopyIfUnassigned(s.OnStoredProcedure, OnStoredProcedure);
  CopyIfUnassigned(s.OnSubmitSQL, OnSubmitSQL);
  CopyIfUnassigned(s.OnFetchMetaData, OnFetchMetaData);
  CopyIfUnassigned(s.OnExecRowsAffected, OnExecRowsAffected);
  CopyIfUnassigned(s.OnExecSQLParamList, OnExecSQLParamList);
  CopyIfUnassigned(s.OnFetchBlobEvent, OnFetchBlobEvent);
  CopyIfUnassigned(s.OnTransactionBegin, OnTransactionBegin);
  CopyIfUnassigned(s.OnTransactionEnd, OnTransactionEnd);
  CopyIfUnassigned(s.OnRequestEnd, OnRequestEnd);
  CopyIfUnassigned(s.OnCancelDatabaseWork, OnCancelDatabaseWork);
  CopyIfUnassigned(s.ThreadedDBSupplyQuery, ThreadedDBSupplyQuery);
  CopyIfUnassigned(s.ThreadedDBSupplySession, ThreadedDBSupplySession);
  CopyIfUnassigned(s.OnClientDBLogin, OnClientDBLogin);
  CopyIfUnassigned(s.OnClientAuthenticate, OnClientAuthenticate);
  CopyIfUnassigned(s.OnServerQueryGetParams, OnServerQueryGetParams);
  CopyIfUnassigned(s.OnServerQuerySetParams, OnServerQuerySetParams);
  CopyIfUnassigned(s.OnSubmitSQLParams, OnSubmitSQLParams);
  CopyIfUnassigned(s.OnOutCodedParamList, OnOutCodedParamList);
  CopyIfUnassigned(s.OnCodedMessage, OnCodedMessage);
  CopyIfUnassigned(s.OnCodedParamList, OnCodedParamList);
  CopyIfUnassigned(s.OnDecrypt, OnDecrypt);
  CopyIfUnassigned(s.OnEncrypt, OnEncrypt);
}

std::string TVornDatabasePlugin::ResolveAlias(const std::string& alias) {
  // A missing or inactive alias table gives an empty path rather than an error. So does an alias
  // whose Path comes back null from Lookup.
  if (!AliasDataSet || !AliasDataSet->Active()) return {};
  const Variant path = AliasDataSet->Lookup("Alias", {Variant(alias)}, "Path");
  return path.IsNull() ? std::string() : path.ToString();
}

void TVornDatabasePlugin::ReportError(TClientConnection* client, const std::string& msg) {
  // A client the server no longer considers valid is logged as nullptr, so the message is written
  // without that client.
  if (server_) server_->LogMessage(server_->IsConnectionValid(client) ? client : nullptr, msg);
}

}  // namespace qzt
