// The database events of the server socket: every kind of database work the data services ask for.
// A database plug-in supplies handlers for them; the server core never includes a database header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/param_list.h"
#include "dataset/sql_parser.h"
#include "platform/component.h"
#include "platform/connection.h"
#include "platform/dataset.h"
#include "platform/exceptions.h"
#include "server/db_result.h"
#include "server/worker_thread.h"

namespace qzt {

class TUserRecord;

using TVornSelectSQLOptionSet = uint32_t;  // bit n for option n (soPackets, soDelayed, ...)
// Select options, bit n for the option of ordinal n.
inline constexpr TVornSelectSQLOptionSet soFetchMemos = 1, soFetchBlobs = 2, soPackets = 4, soFieldProperties = 8,
                                         soArgusSQL = 16, soCompress = 32, soIgnoreAutoIncrement = 64,
                                         soExecStoredProc = 128, soFetchBytes = 256, soDelayed = 512,
                                         soForceChange = 1024, soNoWait = 2048, soForceProviderBlobs = 4096;

// The kinds of metadata requests.
enum TVornMetaData : uint8_t {
  mdNormalQuery, mdTables, mdIndexes, mdFields, mdViews, mdStoredProcs, mdForeignKeys, mdSystemTables, mdDBMSName,
  mdPrimeKeys, mdStoredProcColumns, mdServerDataSets, mdCustomDataSets, mdBusinessObjects, mdProviders,
  mdBusObjectParams, mdProviderParams, mdVCLFields, mdOtherMetaData, mdBusinessObjectNames, mdUserList,
  mdAliasedBizObjectMethods, mdProviderPrimeFields, mdProviderUpdateTables, mdProviderPrimeFieldsFromBizObject,
  mdTriggers, mdTableFields, mdStatelessUserList,
};


// Every event of database work hands back what it came to (TDbResult) and never answers the client: the
// request that asked answers once. Only a fault of the caller (no event, a component of the wrong kind)
// may also fail the work, as a failed result.
struct TVornDatabaseEvents {
  // A query component for an action; `thread` is the worker thread asking, or none.
  std::function<TDbResult(TVornThread* thread, TClientConnection* client, TThreadDbAction action,
                          const std::string& dataBaseStr, bool createNew, TComponent*& query,
                          TVornSelectSQLOptionSet options)>
      ThreadedDBSupplyQuery;
  // A connected session (a data module holding one database connection), handed over to the caller.
  std::function<TDbResult(TClientConnection* client, const std::string& sessionName,
                          std::unique_ptr<TComponent>& session)>
      ThreadedDBSupplySession;
  // Leave `query` open on the select.
  std::function<TDbResult(TClientConnection*, TDataSet* query, const std::string& dataBaseStr,
                          const std::string& sql, TVornSelectSQLOptionSet options)>
      OnSubmitSQL;
  std::function<TDbResult(TClientConnection*, TDataSet* query, const std::string& dataBaseStr,
                          const std::string& sql, TVornParamList& params)>
      OnSubmitSQLParams;
  std::function<void(TClientConnection*, TComponent* query, TVornParamList& params)> OnServerQuerySetParams,
      OnServerQueryGetParams;
  // Runs the statements of `sql` (one a line) as one: all of them, or on a failure none. The result
  // counts the rows they changed; a message on success replaces the usual reply.
  std::function<TDbResult(TClientConnection*, TComponent* query, const std::string& dataBaseStr,
                          const std::string& sql, TVornParamList& params)>
      OnExecSQLParamList;
  // The rows the last statement changed, for a host that counts them itself (none: the result's count).
  std::function<void(TClientConnection*, TComponent* query, int32_t& rowsAffected)> OnExecRowsAffected;
  std::function<TDbResult(TClientConnection*, TComponent* query, const std::string& dataBaseStr,
                          const std::string& procName, TVornParamList& params, bool noResultSet)>
      OnStoredProcedure;
  std::function<TDbResult(TClientConnection*, TComponent* query, const std::string& database,
                          const std::string& table, const std::string& autoIncField, int32_t& value)>
      OnInsertAutoIncrementFetch;
  std::function<TDbResult(TClientConnection*, TComponent* query, const std::string& dataBaseStr,
                          const std::string& table, const std::string& field, const std::string& where,
                          std::string& blob)>
      OnFetchBlobEvent;
  // Leaves the answer in the server's MetaDataSet.
  std::function<TDbResult(TClientConnection*, int metaRequest, const std::string& dataBaseStr,
                          const std::string& arg1, const std::string& arg2)>
      OnFetchMetaData;
  std::function<TDbResult(TClientConnection*, TComponent* session, const std::string& transactionName)>
      OnTransactionBegin;
  // Commits (`success`) or rolls back; a commit whose outcome is not known says so.
  std::function<TDbResult(TClientConnection*, TComponent* session, bool success)> OnTransactionEnd;
  // Every database request ends with this on its session, before a pooled session goes back: what the
  // request left open is committed (rolled back when it failed), and only a transaction the client began
  // (or that this request began for the client) stays open.
  std::function<TDbResult(TClientConnection*, TComponent* session, bool failed, bool keepsClientTransaction)>
      OnRequestEnd;
  // Asks the statement running on a session to stop with an error; called from a thread other than the
  // one running it (a stopping server that has waited long enough).
  std::function<void(TComponent* session)> OnCancelDatabaseWork;
  std::function<void(TComponent* session, std::vector<TComponent*>& dataModules)> OnAddDataModule;
  std::function<void(TUserRecord& client, const std::string& methodName, bool& allow)> OnBeforeServerMethod;
  std::function<void(TDataSet* dataSet, TVornParamList& params, bool& converted)> OnProviderConvertParams;
  std::function<void(TDataSet* dataSet, TVornParamList& params)> OnProviderSetParams;
  // The trigger hook run before each statement of a transaction.
  std::function<void(const std::string& sql, TUserRecord& client, TVornSQLParser& parser, TVornParamList& params,
                     TComponent* query)>
      OnTrigger;
  std::function<void(TUserRecord& client, const std::string& sql, const std::string& table, const std::string& field,
                     TVornParamList& params, TComponent* query)>
      OnTriggerDefaultValue;
};

}  // namespace qzt
