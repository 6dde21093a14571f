// The Firebird plug-in: the database module (one database connection with its transaction, query,
// executable query and stored-procedure components), the plug-in's handlers of the database events, and
// attaching it to the server at start and detaching it at stop.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataset/vorn_dataset.h"
#include "dbplugin/database_plugin.h"
#include "dbplugin/fb_access.h"
#include "dbplugin/metadata.h"

namespace qzt {

class TFIBDataModule : public TComponent {
 public:
  TFIBDataModule();
  ~TFIBDataModule() override;
  std::string ClassName() const override { return "TFIBDataModule"; }
  bool FreeComponent(TComponent* child) override;  // a dataset of NewDataSet
  // A database named by an alias, with its default transaction (transaction first: it goes first).
  struct TDBSet {
    std::unique_ptr<TpFIBDatabase> Database;
    std::unique_ptr<TpFIBTransaction> Transaction;
  };
  // Declared in this order so that statements go before their transaction and database, and every
  // statement before the alias databases it may have been given.
  std::map<std::string, TDBSet> AliasDatabases;
  TpFIBDatabase IBDatabase;
  TpFIBTransaction IBTransaction;
  // Selects outside a transaction of the request's or the client's: a standing read-committed read-only
  // transaction, open from one request to the next, in which each select sees what is committed when it
  // reads (no start or commit per select; the engine treats it as pre-committed, so it holds nothing back).
  TpFIBTransaction ReadTransaction;
  TpFIBDataSet Query;
  TpFIBQuery ExecQuery;
  TpFIBStoredProc StoredProc;
  TpFIBQuery StoredProcQuery;
  TVornDataSet VornStoredProcColumnDataSet;  // Name (string 40), InputType, DataType (small integers)
  TVornDataSet TableDataSet;                 // Name (string 40), empty
  // The dataset of a kept packet query on `db`. Without `within` it has a transaction of its own of
  // `kind`, so that the session's commits, selects and statements do not end its cursor; inside a
  // transaction of the request's or the client's (`within`, which must see that work), or in a writable
  // one of its own (a procedure's, committed once its rows are read), it fetches every row and blob
  // when it opens, so that the end of that transaction cannot cut them. It lives until it is freed (end
  // of rows, release) or the module goes.
  TpFIBDataSet& NewDataSet(TpFIBDatabase& db, TpFIBTransaction* within, TTransactionKind kind);
  // Rolls back what is still open (the standing read transaction, a client's unfinished one) and detaches.
  void Disconnect();
  // Closes the module's datasets (kept ones too) and lets its statements go on the engine, as a
  // deliberate detach must first.
  void ReleaseStatements();
  // Ends what the request left open on the module's transactions: a statement's transaction is
  // committed (rolled back when the request failed); one the request began and did not end is rolled
  // back, unless the request began the client's transaction (`keepsClientTransaction`): then it passes
  // to the client. A transaction the client began stays open.
  void EndRequest(bool failed, bool keepsClientTransaction);
  // The transaction a select on the module's database runs in: IBTransaction while a request or the
  // client has work open in it (the select must see that work), else ReadTransaction; a statement's
  // transaction left open is committed first.
  TpFIBTransaction& TransactionForSelect();
  // The database of `alias` at `path`, attached on first use and kept with the module.
  TDBSet& AliasDatabase(const std::string& alias, const std::string& path);
  // Gives every statement back to the module's own database and lets the alias databases go.
  void ReleaseAliasDatabases();

 private:
  static void EndOne(TpFIBTransaction& t, bool failed, bool keepsClientTransaction);
  static constexpr int kRequestsPerStanding = 1000;  // requests the standing read transaction serves
  int requestsOnStanding_ = 0;
  struct TKeptDataSet {  // the transaction first: it goes after its dataset
    std::unique_ptr<TpFIBTransaction> Transaction;  // none when the dataset reads in another's
    std::unique_ptr<TpFIBDataSet> DataSet;
  };
  std::vector<TKeptDataSet> owned_;
};

class TVornFIBPlusPlugin : public TVornDatabasePlugin {
 public:
  TVornFIBPlusPlugin();
  std::string Host;  // DBSvrIP
  int SessionCounter = 0;
  TFIBDataModule* MainModule = nullptr;  // set by AttachFirebirdPlugin
  TVornIBInfo IBInfo;
  TVorn2MetaData MetaData;

  // Environment.ini's ReconnectBeforeSelect=1: a select on a worker's session attaches anew first (no
  // transaction of the client's being open), for sites that want every select on a fresh connection.
  bool ReconnectBeforeSelect = false;
  // Environment.ini's LockTimeoutSeconds: how long a write waits for a row another transaction holds
  // before it fails with the engine's lock conflict (0: for ever).
  static constexpr int kDefaultLockTimeoutSeconds = 10;
  int LockTimeoutSeconds = kDefaultLockTimeoutSeconds;

  void LoadEnvironment(const std::string& programFolder);
  // Host ":" path for the log, an empty host reading "localhost" (the host itself stays empty).
  std::string ConnectionDescription() const;
  // The connection string of the main module: a blank host opens the file through the embedded engine.
  std::string ConnectionString() const;
  // Sets `db` up to attach as the configuration says: the main module's and every session's database.
  void SetUpDatabase(TpFIBDatabase& db) const;

 private:
  // A failure of a handler as the request receives it (the engine's text and codes, an unknown outcome
  // of a commit), written to the log with `context` before it.
  TDbResult Failed(TClientConnection* client, const std::exception& e, const std::string& context = "");
  // A session module connected like the main one; its failure is raised.
  std::unique_ptr<TFIBDataModule> NewSession(const std::string& sessionName);
  // The handlers' work; their failures are raised.
  void SupplyQuery(TVornThread* thread, TThreadDbAction action, const std::string& dataBaseStr,
                   TComponent*& query, TVornSelectSQLOptionSet options);
  void SetParams(TClientConnection* client, TComponent* query, TVornParamList& params);
  TDbResult ExecStatements(TClientConnection* client, TComponent* query, const std::string& sql,
                           TVornParamList& params);
  void StoredProcedure(TComponent* query, const std::string& procName, TVornParamList& params, bool noResultSet);
  TDbResult FetchMetaData(TClientConnection* client, int kind, const std::string& dataBaseStr,
                          const std::string& name);
  void BindMetaDataEvents();
  std::mutex counterLock_;
};

// The plug-in and the main data module of one server, made by its first attach and freed with the holder
// (detached first; Environment.ini is read again by the next holder's attach). The server data module
// holds one, declared after its server socket. The server's handlers point into the plug-in: its owner
// stops the server (or lets no request reach it) before the holder goes, and gives a server one holder
// for its life (a later plug-in's handlers do not replace those already set).
class TFirebirdPluginHolder {
 public:
  TFirebirdPluginHolder() = default;
  ~TFirebirdPluginHolder();
  TFirebirdPluginHolder(const TFirebirdPluginHolder&) = delete;
  TFirebirdPluginHolder& operator=(const TFirebirdPluginHolder&) = delete;
  TVornFIBPlusPlugin* Plugin() const { return plugin_.get(); }
  TFIBDataModule* Main() const { return main_.get(); }

 private:
  friend bool AttachFirebirdPlugin(TVornServerSocket&, const std::string&, TFirebirdPluginHolder&);
  friend void DetachFirebirdPlugin(TVornServerSocket&, TFirebirdPluginHolder&);
  std::unique_ptr<TVornFIBPlusPlugin> plugin_;
  std::unique_ptr<TFIBDataModule> main_;
  TVornServerSocket* server_ = nullptr;  // the server attached to
  bool attached_ = false;                // the database is connected and the pool made: a detach is due
};

// Prepares and connects the plug-in and the main module of `holder`; true when the database is connected.
bool AttachFirebirdPlugin(TVornServerSocket& server, const std::string& programFolder,
                          TFirebirdPluginHolder& holder);
// Disconnects the main module and drops the session pool.
void DetachFirebirdPlugin(TVornServerSocket& server, TFirebirdPluginHolder& holder);

}  // namespace qzt
