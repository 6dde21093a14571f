#include "dbplugin/fibplus_plugin.h"

#include <exception>
#include <filesystem>

#include "platform/environment.h"
#include "platform/ini_file.h"
#include "platform/text_encoding.h"
#include "platform/text_utils.h"
#include "server/session_list.h"

namespace qzt {

// ---- database module ----

TFIBDataModule::TFIBDataModule() {
  IBDatabase.SQLDialect = 3;
  IBDatabase.DefaultTransaction = &IBTransaction;
  IBTransaction.DefaultDatabase = &IBDatabase;
  IBTransaction.TimeoutAction = TACommitRetaining;
  ReadTransaction.DefaultDatabase = &IBDatabase;
  ReadTransaction.Kind = tkReadCommittedReadOnly;
  ReadTransaction.Standing = true;
  for (TFbStatement* s : std::initializer_list<TFbStatement*>{&Query, &ExecQuery, &StoredProc, &StoredProcQuery}) {
    s->Database = &IBDatabase;
    s->Transaction = &IBTransaction;
  }
  for (TComponent* c : std::initializer_list<TComponent*>{&IBDatabase, &IBTransaction, &ReadTransaction, &Query, &ExecQuery, &StoredProc,
                                                          &StoredProcQuery, &VornStoredProcColumnDataSet, &TableDataSet})
    c->Owner = this;
  for (TpFIBQuery* q : {&ExecQuery, static_cast<TpFIBQuery*>(&StoredProc), &StoredProcQuery})
    q->Options = qoStartTransaction | qoAutoCommit;
  VornStoredProcColumnDataSet.AddFastField("Name", ftString, 40);
  VornStoredProcColumnDataSet.AddFastField("InputType", ftSmallint, 0);
  VornStoredProcColumnDataSet.AddFastField("DataType", ftSmallint, 0);
  VornStoredProcColumnDataSet.Open();
  TableDataSet.AddFastField("Name", ftString, 40);
  TableDataSet.Open();
}

TFIBDataModule::~TFIBDataModule() {
  owned_.clear();
  Query.Close();
  // A session that goes with work still open (its client left) rolls it back: nothing unfinished is
  // committed by the disconnect.
  try {
    IBTransaction.Rollback();
    ReadTransaction.Rollback();
    for (auto& [name, set] : AliasDatabases) set.Transaction->Rollback();
  } catch (const std::exception&) {  // a destructor reports nothing; the detach ends it anyway
  }
}

TpFIBDataSet& TFIBDataModule::NewDataSet(TpFIBDatabase& db, TpFIBTransaction* within, TTransactionKind kind) {
  TKeptDataSet kept{within ? nullptr : std::make_unique<TpFIBTransaction>(),
                    std::make_unique<TpFIBDataSet>()};
  if (kept.Transaction) {
    kept.Transaction->DefaultDatabase = &db;
    kept.Transaction->Kind = kind;
    kept.Transaction->Owner = this;
  }
  kept.DataSet->Database = &db;
  kept.DataSet->Transaction = within ? within : kept.Transaction.get();
  // Rows read in another's transaction, or in a writable one of its own (a procedure's, which must not
  // stay open while the client reads its packets), are all read at once, and the transaction is let go.
  kept.DataSet->FetchAllOnOpen = within != nullptr || kind != tkReadCommittedReadOnly;
  kept.DataSet->Owner = this;
  owned_.push_back(std::move(kept));
  return *owned_.back().DataSet;
}

bool TFIBDataModule::FreeComponent(TComponent* child) {
  for (auto it = owned_.begin(); it != owned_.end(); ++it) {
    if (it->DataSet.get() != child) continue;
    owned_.erase(it);
    return true;
  }
  return false;
}

TpFIBTransaction& TFIBDataModule::TransactionForSelect() {
  switch (IBTransaction.Ownership()) {
    case toRequest:
    case toClient:
      return IBTransaction;
    case toStatement:
      IBTransaction.Commit();
      break;
    case toNone:
      break;
  }
  return ReadTransaction;
}

namespace {

// The savepoint of a request inside its client's transaction.
constexpr const char* kRequestSavepoint = "SAVEPOINT QZT_REQUEST";
constexpr const char* kReleaseRequestSavepoint = "RELEASE SAVEPOINT QZT_REQUEST";
constexpr const char* kRollbackToRequestSavepoint = "ROLLBACK TO SAVEPOINT QZT_REQUEST";

// Ends the request's part of the client's transaction: undone when the request failed, else kept.
void EndRequestSavepoint(TpFIBTransaction& t, bool failed) {
  t.RequestSavepoint = false;
  try {
    t.Execute(failed ? kRollbackToRequestSavepoint : kReleaseRequestSavepoint);
  } catch (const EFIBError&) {
    // The failed request's work cannot be told apart from the client's: all of it goes, and the
    // client's commit is refused.
    if (failed) t.AbandonWork();
    throw;
  }
}

}  // namespace

void TFIBDataModule::EndRequest(bool failed, bool keepsClientTransaction) {
  // A cancel meant for this request's statements must not reach the next request on the session.
  IBDatabase.ClearCancel();
  // Every transaction is ended even when one of them fails to; the first failure is raised after.
  std::exception_ptr firstFailure;
  const auto end = [&](TpFIBTransaction& t) noexcept {
    try {
      EndOne(t, failed, keepsClientTransaction);
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  };
  end(IBTransaction);  // a commit closes the cursors of its transaction; fetched rows stay readable
  for (auto& [name, set] : AliasDatabases) end(*set.Transaction);
  // The standing read transaction begins anew now and then, so that what it gathers (temporary blobs of
  // blob parameters, context variables of its own) stays small.
  if (ReadTransaction.Active() && ++requestsOnStanding_ >= kRequestsPerStanding) {
    requestsOnStanding_ = 0;
    try {
      ReadTransaction.Commit();
    } catch (const EFIBError&) {  // it held no request's work: the next select simply begins it again
    }
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
}

void TFIBDataModule::EndOne(TpFIBTransaction& t, bool failed, bool keepsClientTransaction) {
  t.BeginFailed = false;
  if (t.Standing) return;
  // A request that ended without ending its work inside the client's transaction: undone when it failed.
  if (t.RequestSavepoint && t.Active()) EndRequestSavepoint(t, failed);
  switch (t.Ownership()) {
    case toStatement:
      if (failed)
        t.Rollback();
      else
        t.Commit();
      break;
    case toRequest:
      if (keepsClientTransaction)
        t.SetOwnership(toClient);
      else
        t.Rollback();
      break;
    case toNone:
    case toClient:
      break;
  }
}

void TFIBDataModule::ReleaseStatements() {
  for (TpFIBDataSet* ds : {&Query}) ds->Close();
  for (auto& kept : owned_) kept.DataSet->Close();
  for (TFbStatement* st : std::initializer_list<TFbStatement*>{&Query, &ExecQuery, &StoredProc, &StoredProcQuery})
    st->Unprepare();
  for (auto& kept : owned_) kept.DataSet->Unprepare();
}

void TFIBDataModule::Disconnect() {
  ReleaseStatements();
  // What is still open is unfinished work (a client's transaction when the server stops): rolled back,
  // never committed by the detach.
  for (TpFIBTransaction* t : {&IBTransaction, &ReadTransaction}) {
    try {
      t->Rollback();
    } catch (const EFIBError&) {  // its attachment is gone: the detach below reports that
    }
  }
  IBDatabase.Disconnect();
}

TFIBDataModule::TDBSet& TFIBDataModule::AliasDatabase(const std::string& alias, const std::string& path) {
  auto found = AliasDatabases.find(alias);
  if (found != AliasDatabases.end()) return found->second;
  TDBSet set{std::make_unique<TpFIBDatabase>(), std::make_unique<TpFIBTransaction>()};
  const TDateTime now = Now();
  int y, mo, d, h, mi, sec, ms;
  DecodeDate(now, y, mo, d);
  DecodeTime(now, h, mi, sec, ms);
  set.Database->Name = "db_" + std::to_string(d) + std::to_string(h) + std::to_string(mi) + std::to_string(sec) +
                       std::to_string(ms);
  set.Database->Owner = set.Transaction->Owner = this;
  set.Database->DBName = path;
  set.Database->DefaultTransaction = set.Transaction.get();
  set.Transaction->DefaultDatabase = set.Database.get();
  set.Transaction->TimeoutAction = TACommitRetaining;
  set.Database->LoginPrompt = false;
  set.Database->SQLDialect = 3;
  set.Database->UserName = "sysdba";  // the fixed login of alias databases
  set.Database->Password = "dovelinks";
  set.Database->LockTimeoutSeconds = IBDatabase.LockTimeoutSeconds;
  set.Database->Connect();  // raised to the caller; nothing is listed for an alias that cannot attach
  return AliasDatabases.emplace(alias, std::move(set)).first->second;
}

void TFIBDataModule::ReleaseAliasDatabases() {
  for (TFbStatement* st : std::initializer_list<TFbStatement*>{&Query, &ExecQuery, &StoredProc, &StoredProcQuery}) {
    if (st == &Query) Query.Close();
    st->Use(&IBDatabase, &IBTransaction);
  }
  for (auto& kept : owned_) {
    kept.DataSet->Close();
    kept.DataSet->Use(&IBDatabase, kept.Transaction ? kept.Transaction.get() : &IBTransaction);
    if (kept.Transaction) kept.Transaction->DefaultDatabase = &IBDatabase;
  }
  IBTransaction.DefaultDatabase = &IBDatabase;
  AliasDatabases.clear();
}

// ---- the plug-in ----

namespace {

// The component a handler works on, as the kind it needs; a missing or different one is reported to the
// client like any other failure of the request.
template <typename T>
T& Supplied(TComponent* component, const char* what) {
  if (auto* c = dynamic_cast<T*>(component)) return *c;
  throw EFIBError(std::string("No ") + what + " was supplied for the request");
}

// Opens a select and reads its first row (which runs a selectable procedure up to its first row). One
// that writes (such a procedure changing data) fails in the read transaction: it runs again in the
// module's own, which the request's end commits.
void OpenSelect(TpFIBDataSet& ds) {
  try {
    ds.Open();
    ds.First();
  } catch (const EFIBError& e) {
    auto* module = dynamic_cast<TFIBDataModule*>(ds.Owner);
    if (!e.ReadOnlyViolation || !module || ds.Transaction != &module->ReadTransaction) throw;
    ds.Close();
    module->ReadTransaction.Rollback();
    ds.Transaction = &module->IBTransaction;
    ds.Open();
    ds.First();
  }
}

}  // namespace

TVornFIBPlusPlugin::TVornFIBPlusPlugin() {
  ThreadedDBSupplySession = [this](TClientConnection* c, const std::string& name, std::unique_ptr<TComponent>& s) {
    try {
      s = NewSession(name);
      return TDbResult::Done();
    } catch (const std::exception& e) {
      return Failed(c, e, "A database session could not be opened: ");
    }
  };
  ThreadedDBSupplyQuery = [this](TVornThread* t, TClientConnection* c, TThreadDbAction a, const std::string& db,
                                 bool, TComponent*& q, TVornSelectSQLOptionSet o) {
    try {
      SupplyQuery(t, a, db, q, o);
      return TDbResult::Done();
    } catch (const std::exception& e) {
      return Failed(c, e);
    }
  };
  OnServerQuerySetParams = [this](TClientConnection* c, TComponent* q, TVornParamList& p) { SetParams(c, q, p); };
  OnSubmitSQL = [this](TClientConnection* c, TDataSet* query, const std::string&, const std::string& sql,
                       TVornSelectSQLOptionSet) {
    try {
      auto& ds = Supplied<TpFIBDataSet>(query, "select query");
      ds.Close();
      ds.SetSelectSQL(sql);
      OpenSelect(ds);
      if (ServerSocket() && ServerSocket()->LogEnabled) ServerSocket()->LogMessage(c, sql + "  executed ");
      return TDbResult::Done();
    } catch (const std::exception& e) {
      return Failed(c, e);
    }
  };
  OnSubmitSQLParams = [this](TClientConnection* c, TDataSet* query, const std::string&, const std::string& sql,
                             TVornParamList& params) {
    try {
      auto& ds = Supplied<TpFIBDataSet>(query, "select query");
      ds.Close();
      ds.SetSelectSQL(sql);
      for (int i = 0; i < params.Count(); ++i) {
        TVornParamItem& item = params.Items(i);
        if (item.DataType == ftBlob || item.DataType == ftMemo || item.DataType == ftDataSet ||
            item.DataType == ftOraBlob || item.DataType == ftOraClob)
          continue;
        if (ServerSocket()) ServerSocket()->LogMessage(c, item.Name + ":" + item.AsString());
      }
      if (ServerSocket() && ServerSocket()->OnServerQuerySetParams) ServerSocket()->OnServerQuerySetParams(c, &ds, params);
      else SetParams(c, &ds, params);
      OpenSelect(ds);
      return TDbResult::Done();
    } catch (const std::exception& e) {
      return Failed(c, e);
    }
  };
  OnExecSQLParamList = [this](TClientConnection* c, TComponent* query, const std::string&, const std::string& sql,
                              TVornParamList& params) { return ExecStatements(c, query, sql, params); };
  OnStoredProcedure = [this](TClientConnection* c, TComponent* q, const std::string&, const std::string& name,
                             TVornParamList& p, bool noResultSet) {
    try {
      StoredProcedure(q, name, p, noResultSet);
      return TDbResult::Done();
    } catch (const std::exception& e) {
      return Failed(c, e);
    }
  };
  OnInsertAutoIncrementFetch = [this](TClientConnection* c, TComponent* query, const std::string&,
                                      const std::string& table, const std::string& field, int32_t& value) {
    try {
      auto& ds = Supplied<TpFIBDataSet>(query, "select query");
      ds.Close();
      ds.SetSelectSQL("Select max(" + field + ") from " + table);
      ds.Open();
      if (!ds.IsEmpty()) value = ds.Fields(0).AsInteger();  // a null maximum gives 0
      return TDbResult::Done();
    } catch (const std::exception& e) {
      return Failed(c, e);
    }
  };
  OnFetchBlobEvent = [this](TClientConnection* c, TComponent* query, const std::string&, const std::string& table,
                            const std::string& field, const std::string& where, std::string& blob) {
    try {
      auto& ds = Supplied<TpFIBDataSet>(query, "select query");
      ds.Close();
      std::string sql = "Select " + table + "." + field + " from " + table + " " + where;
      for (size_t p; (p = sql.find("\r\n")) != std::string::npos;) sql.erase(p, 2);
      ds.SetSelectSQL(sql);
      ds.Open();
      if (!ds.IsEmpty()) {
        TField& f = ds.FieldByName(field);
        if (f.IsBlob()) blob = f.AsString();
      }
      return TDbResult::Done();
    } catch (const std::exception& e) {
      return Failed(c, e);
    }
  };
  OnTransactionBegin = [this](TClientConnection* c, TComponent* session, const std::string&) {
    try {
      auto& t = Supplied<TpFIBTransaction>(session, "transaction");
      if (t.Ownership() == toStatement) t.Commit();  // a statement's work before it is its own
      // A client's transaction lost with the database: nothing runs as if it were open (nor commits alone).
      if (t.ClientWorkLost())
        throw EFIBError("The connection to the database was lost; the transaction ended");
      if (!t.Active()) {
        t.StartTransaction();
      } else if (t.Ownership() == toClient && !t.RequestSavepoint) {
        // The client's own transaction: the request works inside it and leaves its end to the client.
        t.Execute(kRequestSavepoint);
        t.RequestSavepoint = true;
        if (TVornThread* worker = TVornThread::Current()) worker->InsideClientTransaction = true;
      }
      return TDbResult::Done();
    } catch (const std::exception& e) {
      if (auto* t = dynamic_cast<TpFIBTransaction*>(session)) t->BeginFailed = true;
      return Failed(c, e);
    }
  };
  OnFetchMetaData = [this](TClientConnection* c, int kind, const std::string& db, const std::string& arg1,
                           const std::string&) { return FetchMetaData(c, kind, db, arg1); };
  BindMetaDataEvents();
  OnRequestEnd = [this](TClientConnection* c, TComponent* session, bool failed, bool keepsClientTransaction) {
    auto* module = dynamic_cast<TFIBDataModule*>(session);
    if (!module) return TDbResult::Done();
    try {
      module->EndRequest(failed, keepsClientTransaction);
      return TDbResult::Done();
    } catch (const std::exception& e) {
      return Failed(c, e, "Ending the request's transaction: ");
    }
  };
  OnCancelDatabaseWork = [](TComponent* session) {
    if (auto* module = dynamic_cast<TFIBDataModule*>(session)) module->IBDatabase.CancelOperation();
  };
  OnTransactionEnd = [this](TClientConnection* c, TComponent* session, bool success) {
    try {
      auto& t = Supplied<TpFIBTransaction>(session, "transaction");
      if (t.RequestSavepoint) {  // a request inside the client's transaction: only its own work ends
        EndRequestSavepoint(t, !success);
        return TDbResult::Done();
      }
      // A client's end with nothing open is told so, not answered as a commit.
      const TVornThread* worker = TVornThread::Current();
      const bool clientsEnd = worker && worker->EndsClientTransaction;
      if (clientsEnd && !t.Active() && !t.WorkLost())
        throw EFIBError("There is no open transaction to " + std::string(success ? "commit" : "roll back"));
      // A request's failure leaves the mark of a lost client transaction for the client's own end.
      if (!clientsEnd && t.ClientWorkLost()) return TDbResult::Done();
      // What is open is committed or rolled back; a commit of work lost with its connection fails.
      if (success)
        t.Commit();
      else
        t.Rollback();
      if (ServerSocket())
        ServerSocket()->LogMessage(c, success ? "End Transaction Success" : "End Transaction NOT a Success");
      return TDbResult::Done();
    } catch (const std::exception& e) {
      return Failed(c, e);
    }
  };
}

TDbResult TVornFIBPlusPlugin::Failed(TClientConnection* client, const std::exception& e,
                                     const std::string& context) {
  const auto* engine = dynamic_cast<const EFIBError*>(&e);
  TDbResult r = engine && engine->OutcomeUnknown ? TDbResult::Unknown() : TDbResult::Failure(e.what());
  if (engine) {
    r.StatusCodes = engine->StatusCodes;
    r.AttachmentLost = engine->AttachmentLost;
  }
  if (r.Message.empty()) r.Message = "SQL Error";
  ReportError(client, context + e.what());
  return r;
}

TDbResult TVornFIBPlusPlugin::ExecStatements(TClientConnection* c, TComponent* query, const std::string& sql,
                                             TVornParamList& params) {
  auto* q = dynamic_cast<TpFIBQuery*>(query);
  // Statements outside a transaction of the request's or the client's run in one of their own:
  // committed after the last (when the query commits what it runs), rolled back when one fails, so that
  // a failure never leaves half of them.
  // Inside a transaction of the request's or the client's, several statements are bracketed by a
  // savepoint, so that a failure undoes those that ran before it there too.
  bool own = false, savepoint = false;
  const uint8_t options = q ? q->Options : 0;
  const auto plain = [&](const char* text) {
    q->SetSQL(text);
    q->ExecQuery();
  };
  try {
    if (!q) throw EFIBError("No statement query was supplied for the request");
    own = !q->Transaction || q->Transaction->Ownership() == toNone || q->Transaction->StartedByStatement();
    q->Options = options & ~qoAutoCommit;
    std::vector<std::string> lines;
    for (std::string& line : SplitLines(sql))
      if (!Trim(line).empty()) lines.push_back(std::move(line));
    if (!own && lines.size() > 1) {
      plain("SAVEPOINT QZT_STATEMENTS");
      savepoint = true;
    }
    int64_t rows = 0;
    for (const std::string& line : lines) {
      q->SetSQL(line);
      q->TFbStatement::Prepare();
      if (ServerSocket() && ServerSocket()->OnServerQuerySetParams) ServerSocket()->OnServerQuerySetParams(c, q, params);
      else SetParams(c, q, params);
      q->ExecQuery();
      rows += q->RowsAffected();
    }
    if (savepoint) plain("RELEASE SAVEPOINT QZT_STATEMENTS");
    q->Options = options;
    if (own && (options & qoAutoCommit) && q->Transaction && q->Transaction->StartedByStatement())
      q->Transaction->Commit();
    return TDbResult::Done(rows);
  } catch (const std::exception& e) {
    if (q) {
      try {
        if (savepoint) plain("ROLLBACK TO SAVEPOINT QZT_STATEMENTS");
        if (own && q->Transaction && q->Transaction->StartedByStatement()) q->Transaction->Rollback();
      } catch (const std::exception&) {  // its attachment is gone: the engine has dropped its work
      }
      q->Options = options;
    }
    return Failed(c, e);
  }
}

void TVornFIBPlusPlugin::LoadEnvironment(const std::string& programFolder) {
  const EnvironmentSettings env{(std::filesystem::path(programFolder) / "Environment.ini").string()};
  Host = env.DBSvrIP();
  DatabaseConnectionString = env.DBPathDB();
  DBUserName = env.DBSvrID();
  DBPassword = env.DBSvrPW();
  ReconnectBeforeSelect = env.SystemInteger("ReconnectBeforeSelect").value_or(0) != 0;
  if (const auto n = env.SystemInteger("LockTimeoutSeconds"); n && *n >= 0) LockTimeoutSeconds = *n;
}

std::string TVornFIBPlusPlugin::ConnectionDescription() const {
  return (Host.empty() ? std::string("localhost") : Host) + ":" + DatabaseConnectionString;
}

void TVornFIBPlusPlugin::SetUpDatabase(TpFIBDatabase& db) const {
  db.DBName = ConnectionString();
  db.UserName = DBUserName;
  db.Password = DBPassword;
  db.LoginPrompt = false;
  db.LockTimeoutSeconds = LockTimeoutSeconds;
}

std::string TVornFIBPlusPlugin::ConnectionString() const {
  return Trim(Host).empty() ? DatabaseConnectionString : Host + ":" + DatabaseConnectionString;
}

std::unique_ptr<TFIBDataModule> TVornFIBPlusPlugin::NewSession(const std::string&) {
  auto module = std::make_unique<TFIBDataModule>();
  {
    std::lock_guard<std::mutex> lock(counterLock_);
    module->Name = "DataDataModule" + std::to_string(++SessionCounter);
  }
  SetUpDatabase(module->IBDatabase);
  module->IBDatabase.CharSet = MainModule->IBDatabase.CharSet;
  module->IBDatabase.Connect();  // its failure goes to the caller, which hands it to the request
  return module;
}

void TVornFIBPlusPlugin::SupplyQuery(TVornThread* thread, TThreadDbAction action, const std::string& dataBaseStr,
                                     TComponent*& query, TVornSelectSQLOptionSet options) {
  const bool threaded = ServerSocket() && ServerSocket()->ThreadingModel != tmSingleSession;
  TFIBDataModule* session = thread && threaded ? dynamic_cast<TFIBDataModule*>(thread->Session) : nullptr;
  TFIBDataModule& module = session ? *session : *MainModule;
  // The working pair: the module's own, or the database an alias names.
  TpFIBDatabase* db = &module.IBDatabase;
  TpFIBTransaction* tra = &module.IBTransaction;
  if (!dataBaseStr.empty()) {
    const std::string path = ResolveAlias(dataBaseStr);
    if (!path.empty()) {
      TFIBDataModule::TDBSet& set = module.AliasDatabase(dataBaseStr, path);
      db = set.Database.get();
      tra = set.Transaction.get();
    }
  }
  if (session) {
    const bool procedureRows = action == ttStoredProc && !(options & soExecStoredProc);
    if ((options & soPackets) && (action == ttSelect || procedureRows)) {
      // A dataset of its own, living as long as its rows are read: a select reads in a read
      // transaction of its own, a procedure (which may write) in a writable one; both read in the
      // transaction a request or the client has open, which must see that work.
      const TTransactionOwner owner = tra->Ownership();
      TpFIBTransaction* within = owner == toRequest || owner == toClient ? tra : nullptr;
      if (!within && tra == &session->IBTransaction && owner == toStatement) session->IBTransaction.Commit();
      query = &session->NewDataSet(*db, within, action == ttSelect ? tkReadCommittedReadOnly : tra->Kind);
    } else if (action == ttExec) {
      // Work a statement left open is committed first; a transaction the client began stays open.
      if (session->IBTransaction.Ownership() == toStatement) session->IBTransaction.Commit();
      query = &session->ExecQuery;
    } else if (action == ttStoredProc) {
      session->Query.Close();
      session->Query.Use(db, tra);
      session->StoredProc.Unprepare();
      session->StoredProc.Use(db, tra);
      query = &session->Query;
    } else if (action == ttTransaction || action == ttTransactionStart) {
      query = &session->IBTransaction;
    } else {
      // A select-like request runs in a transaction of its own on the open attachment, which sees
      // everything committed before it; inside a transaction the client began, it runs in that one.
      session->Query.Close();
      session->Query.Use(db, tra == &session->IBTransaction ? &session->TransactionForSelect() : tra);
      query = &session->Query;
      if (ReconnectBeforeSelect && tra->Ownership() == toNone) {  // the site asked for a fresh connection
        try {
          if (db == &session->IBDatabase) {  // detaching needs none open, and leaves nothing behind
            session->ReadTransaction.Rollback();
            session->ReleaseStatements();
          }
          db->Reconnect();  // nothing is open to commit; kept cursors of the session end here
        } catch (const std::exception&) {  // not raised here: the request reports it when it runs
        }
      }
    }
    return;
  }
  TFIBDataModule& main = *MainModule;
  if (action == ttExec) {
    main.ExecQuery.Unprepare();
    main.ExecQuery.Use(db, tra);
    query = &main.ExecQuery;
  } else if (action == ttStoredProc) {
    main.StoredProc.Unprepare();
    main.StoredProc.Use(db, tra);
    main.Query.Close();
    main.Query.Use(db, tra);
    query = &main.Query;
  } else if (action == ttTransaction || action == ttTransactionStart) {
    main.IBTransaction.DefaultDatabase = db;
    if (main.IBTransaction.Active()) main.IBTransaction.Rollback();
    query = &main.IBTransaction;
  } else {
    main.Query.Close();
    main.Query.Use(db, tra == &main.IBTransaction ? &main.TransactionForSelect() : tra);
    query = &main.Query;
  }
}

void TVornFIBPlusPlugin::SetParams(TClientConnection*, TComponent* query, TVornParamList& list) {
  auto* statement = dynamic_cast<TFbStatement*>(query);
  if (!statement) return;
  for (int i = 0; i < list.Count() && i < statement->MarkerCount(); ++i) {
    TVornParamItem& item = list.Items(i);
    if (item.IsNull()) continue;  // the query parameter keeps its state
    TParam& p = item.DataType == ftLargeint ? statement->Params.ParamByName(item.Name) : statement->ParamByPosition(i);
    switch (item.DataType) {
      case ftString: case ftBlob: case ftMemo: p.Value = Variant(item.AsString()); break;
      case ftSmallint: case ftInteger: case ftWord: p.Value = Variant(item.AsInteger()); break;
      case ftFloat: case ftCurrency: p.Value = Variant(item.AsFloat()); break;
      case ftDate: case ftTime: case ftDateTime: p.Value = Variant::Date(item.AsDateTime()); break;
      case ftLargeint: p.Value = Variant(item.AsLargeInt()); break;
      default: p.Value = item.Value(); break;
    }
  }
}

void TVornFIBPlusPlugin::StoredProcedure(TComponent* query, const std::string& name, TVornParamList& params,
                                         bool noResultSet) {
  auto isInput = [](const TVornParamItem& i) { return i.ParamType == ptInput || i.ParamType == ptInputOutput; };
  auto isOutput = [](const TVornParamItem& i) {
    return i.ParamType == ptOutput || i.ParamType == ptInputOutput || i.ParamType == ptResult;
  };
  auto* ds = dynamic_cast<TpFIBDataSet*>(query);
  auto* module = ds ? dynamic_cast<TFIBDataModule*>(ds->Owner) : nullptr;  // the module that owns AQuery
  TpFIBTransaction* tra = ds ? ds->Transaction : nullptr;
  bool started = false;
  try {
    if (!ds || !tra || !module) throw EFIBError("No stored procedure component for " + name);
    if (!tra->Active()) {
      tra->StartForStatement();  // the request's end commits it, or the failure below rolls it back
      started = true;
    }
    if (noResultSet) {
      TpFIBStoredProc& sp = module->StoredProc;
      sp.Unprepare();
      sp.StoredProcName = name;
      sp.Options = 0;  // the transaction is this handler's
      sp.Prepare();
      for (int i = 0; i < params.Count(); ++i) {
        TVornParamItem& item = params.Items(i);
        if (!isInput(item)) continue;
        TParam* p = sp.Params.FindParam(item.Name);
        if (!p) continue;
        switch (item.DataType) {
          case ftString: p->Value = Variant(item.AsString()); break;
          case ftInteger: p->Value = Variant(item.AsInteger()); break;
          case ftCurrency: p->Value = Variant::Currency(item.AsCurrency()); break;
          case ftDateTime: p->Value = Variant::Date(item.AsDateTime()); break;
          case ftLargeint: p->Value = Variant(static_cast<double>(item.AsLargeInt())); break;
          default: p->Value = item.Value(); break;
        }
      }
      sp.ExecQuery();
      if (started) tra->Commit();
      for (int i = 0; i < params.Count(); ++i) {
        TVornParamItem& item = params.Items(i);
        if (!isOutput(item)) continue;
        try {
          item.SetValue(sp.FieldByName(item.Name));
        } catch (const EFIBError&) {  // the procedure has no such output: the item keeps its value
        }
      }
      return;
    }
    std::string list;
    for (int i = 0; i < params.Count(); ++i)
      if (isInput(params.Items(i))) list += (list.empty() ? ":" : ",:") + std::string(Trim(params.Items(i).Name));
    ds->Close();
    ds->SetSelectSQL("SELECT * FROM " + name + (list.empty() ? "" : "\n( " + list + " )"));
    ds->TFbStatement::Prepare();
    for (int i = 0; i < params.Count(); ++i)
      if (isInput(params.Items(i)))
        if (TParam* p = ds->Params.FindParam(Trim(params.Items(i).Name))) p->Value = params.Items(i).Value();
    ds->Open();
    // A selectable procedure does its work as its rows are fetched: all of them are fetched, then
    // committed before the reply, keeping the transaction (so that blobs of the rows can still be read)
    // until the request's end commits it.
    ds->RecordCount();
    ds->First();
    // A dataset that holds its rows and blobs lets its transaction end at once (a kept one has nobody
    // else to end it).
    if (started && ds->FetchAllOnOpen)
      tra->Commit();
    else if (started)
      tra->CommitRetaining();
  } catch (const std::exception&) {
    if (started && tra && tra->Active()) {
      try {
        tra->Rollback();
      } catch (const std::exception&) {  // its attachment is gone: the engine has dropped its work
      }
    }
    throw;
  }
}

// ---- metadata ----

void TVornFIBPlusPlugin::BindMetaDataEvents() {
  IBInfo.OnSetSQL = [](TDataSet& query, const std::string& sql) {
    dynamic_cast<TpFIBDataSet&>(query).SetSelectSQL(sql);
  };
  // The client's persistent session when the server runs persistent sessions, else the main module's
  // query, as the server's query supplier hands it out.
  // On a worker thread, the query supplied for its request on its session; without threads the main
  // module's query, as the server's query supplier hands it out.
  IBInfo.QueryFor = [this](TClientConnection*) -> TDataSet* {
    if (TVornThread* worker = TVornThread::Current())
      if (auto* ds = dynamic_cast<TDataSet*>(worker->DataSet)) return ds;
    TVornServerSocket* server = ServerSocket();
    TComponent* query = nullptr;
    if (server && server->ThreadedDBSupplyQuery)
      Check(server->ThreadedDBSupplyQuery(nullptr, nullptr, ttSelect, "", false, query, 0));
    return dynamic_cast<TDataSet*>(query);
  };
  auto text = [](const TVornDataSet& r, int column) { return std::string(Trim(r.Fields(column).AsString())); };
  auto firstColumn = [this, text](TClientConnection* c, TVornMetaData kind, TVornDataSet& answer,
                                  const std::string& db, const std::string& table) {
    TVornDataSet* r = IBInfo.GetMetaData(c, kind, table, db);
    for (r->First(); !r->Eof(); r->Next()) answer.AppendRecord({Variant(text(*r, 0))});
  };
  for (TVornMetaData k : {mdTables, mdViews, mdStoredProcs, mdSystemTables, mdIndexes, mdPrimeKeys})
    MetaData.Events[k] = firstColumn;
  MetaData.Events[mdFields] = [this, text](TClientConnection* c, TVornMetaData kind, TVornDataSet& answer,
                                           const std::string& db, const std::string& table) {
    TVornDataSet* r = IBInfo.GetMetaData(c, kind, table, db);
    for (r->First(); !r->Eof(); r->Next())
      answer.AppendRecord({Variant(text(*r, 0)), Variant(int32_t{CatalogueFieldType(r->Fields(1).AsInteger())}),
                           Variant(r->Fields(2).AsInteger())});
  };
  MetaData.Events[mdForeignKeys] = [this, text](TClientConnection* c, TVornMetaData kind, TVornDataSet& answer,
                                                const std::string& db, const std::string& table) {
    TVornDataSet* r = IBInfo.GetMetaData(c, kind, table, db);
    for (r->First(); !r->Eof(); r->Next())
      answer.AppendRecord({Variant(text(*r, 0)), Variant(text(*r, 1)), Variant(text(*r, 2))});
  };
  MetaData.Events[mdTriggers] = [this, text](TClientConnection* c, TVornMetaData kind, TVornDataSet& answer,
                                             const std::string& db, const std::string& table) {
    TVornDataSet* r = IBInfo.GetMetaData(c, kind, table, db);
    for (r->First(); !r->Eof(); r->Next())
      answer.AppendRecord({Variant(text(*r, 0)), Variant(text(*r, 1)), Variant(r->Fields(2).AsInteger()),
                           Variant(text(*r, 3).substr(0, 80))});
  };
  MetaData.Events[mdDBMSName] = [this](TClientConnection*, TVornMetaData, TVornDataSet& answer, const std::string&,
                                       const std::string&) {
    if (!AliasDataSet || !AliasDataSet->Active()) return;  // no alias table here: no rows
    for (AliasDataSet->First(); !AliasDataSet->Eof(); AliasDataSet->Next()) {
      std::vector<Variant> row;
      for (int i = 0; i < 4; ++i)
        row.push_back(Variant(i < AliasDataSet->FieldCount() ? AliasDataSet->Fields(i).AsString() : std::string()));
      answer.AppendRecord(row);
    }
  };
}

TDbResult TVornFIBPlusPlugin::FetchMetaData(TClientConnection* client, int kind, const std::string& dataBaseStr,
                                            const std::string& name) {
  TVornServerSocket* server = ServerSocket();
  try {
    if (kind == mdStoredProcColumns) {
      TVornDataSet* r = IBInfo.GetMetaData(client, mdStoredProcColumns, name, dataBaseStr);
      TVornDataSet& answer = MainModule->VornStoredProcColumnDataSet;
      answer.EmptyDataSet();
      for (r->First(); !r->Eof(); r->Next())
        answer.AppendRecord({Variant(std::string(Trim(r->Fields(0).AsString()))),
                             Variant::Int16(r->Fields(5).AsInteger() == 1 ? 2 : 1),
                             Variant::Int16(CatalogueFieldType(r->Fields(1).AsInteger()))});
      answer.First();
      if (server) server->MetaDataSet = &answer;
      return TDbResult::Done();
    }
    TVornDataSet* answer = MetaData.GetMetaData(client, static_cast<TVornMetaData>(kind), name, dataBaseStr);
    if (server) server->MetaDataSet = answer;
    return TDbResult::Done();
  } catch (const std::exception& e) {
    TDbResult r = Failed(client, e, "Stored MetaData Error: ");
    r.Message = "Stored MetaData Error: " + r.Message;
    return r;
  }
}

// ---- attaching ----

TFirebirdPluginHolder::~TFirebirdPluginHolder() {
  if (!server_) return;
  TVornServerSocket& server = *server_;
  DetachFirebirdPlugin(server, *this);
  if (!server.DataModules.empty() && server.DataModules.front() == main_.get())
    server.DataModules.erase(server.DataModules.begin());
  server.DataSet = nullptr;
  server.MetaDataSet = nullptr;
}

bool AttachFirebirdPlugin(TVornServerSocket& server, const std::string& programFolder,
                          TFirebirdPluginHolder& holder) {
  if (!holder.plugin_) holder.plugin_ = std::make_unique<TVornFIBPlusPlugin>();
  TVornFIBPlusPlugin& plugin = *holder.plugin_;
  plugin.SetServerSocket(&server);
  holder.server_ = &server;
  if (!holder.main_) holder.main_ = std::make_unique<TFIBDataModule>();
  TFIBDataModule& main = *holder.main_;
  plugin.MainModule = &main;
  if (server.DataModules.empty()) server.DataModules.push_back(&main);
  server.DataSet = &main.Query;
  server.MetaDataSet = &main.TableDataSet;
  if (plugin.DatabaseConnectionString.empty()) plugin.LoadEnvironment(programFolder);
  if (plugin.DatabaseConnectionString.empty()) {
    server.LogMessage(nullptr, Utf8ToCp949("정의된 데이터베이스가 없습니다."));
    return false;
  }
  server.DataBaseName = plugin.DatabaseConnectionString;
  try {
    main.Disconnect();
    plugin.SetUpDatabase(main.IBDatabase);
    main.IBDatabase.Connect();
  } catch (const std::exception& e) {
    server.LogMessage(nullptr, e.what());
    return false;
  }
  try {
    server.CreateSessionPool(true);
  } catch (const std::exception& e) {  // a session that cannot be made fails the start like the main one
    server.LogMessage(nullptr, e.what());
    main.Disconnect();
    return false;
  }
  holder.attached_ = true;
  return true;
}

void DetachFirebirdPlugin(TVornServerSocket& server, TFirebirdPluginHolder& holder) {
  TFIBDataModule* main = holder.Main();
  TVornFIBPlusPlugin* plugin = holder.Plugin();
  if (!main || !plugin || plugin->DatabaseConnectionString.empty() || !holder.attached_) return;
  holder.attached_ = false;
  server.Threads().WaitIdle();  // no worker thread may still use a session the pool is about to free
  try {
    main->Query.Close();
    main->ReleaseAliasDatabases();
    main->Disconnect();
  } catch (const std::exception& e) {
    server.LogMessage(nullptr, e.what());
  }
  server.SetSessionPool(nullptr);
}

}  // namespace qzt
