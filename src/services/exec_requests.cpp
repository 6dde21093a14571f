// Changes: a single statement with the re-read of its row, stored procedures, transactions of several
// statements (with collected failures and master-detail keys), parameterised transactions, and the
// transactions a persistent session keeps open across requests.
#include <algorithm>
#include <memory>
#include <optional>

#include "dataset/vorn_dataset.h"
#include "platform/number_text.h"
#include "platform/text_utils.h"
#include "server/session_list.h"
#include "services/data_services.h"
#include "services/db_tools.h"
#include "services/refetch.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

// ---- ExecSQLParam ----

// The rows-affected notice of a statement, to a desktop client that asked for one by its request id:
// only when the settings ask for it (RowsAffectedNotice) or the host counts the rows itself.
void SendRowsAffectedNotice(TVornServerSocket& s, TUserRecord& to, TComponent* query, const TDbResult& result) {
  if (!(s.RowsAffectedNotice || s.OnExecRowsAffected) || to.Line.RequestId() == 0) return;
  TVornParamList notice;
  notice.PutValue("RowsAffected", Variant(RowsAffected(s, to.Connection.get(), query, result)));
  notice.PutValue("DataSetid", Variant(to.Line.RequestId()));
  s.SendCodedParamList(&to, cmRowsAffected, notice, false);
}

struct ExecRequest {
  std::string SQL, ParamsText, DataBaseStr, RefetchText;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    TClientConnection* conn = to.Connection.get();
    TVornParamList params(ParamsText, 0);
    Refetch refetch(RefetchText);  // read before the statement runs: a malformed one fails with nothing done
    const TDbResult result = Check(s.OnExecSQLParamList(conn, query, DataBaseStr, SQL, params));
    s.LogCategory(lcExecSQL, conn, "Exec SQL " + (DataBaseStr.empty() ? SQL : DataBaseStr + "." + SQL));
    const bool reread = !refetch.Empty() && (StartsText(SQL, "insert") || StartsText(SQL, "update"));
    // Committed before the client hears of it; a re-read needs the session after the reply.
    if (reread)
      Check(s.EndDatabaseRequest(conn, thread ? thread->Session : MainDataModule(s), false,
                                 thread && thread->KeepsClientTransaction));
    else
      EndBeforeReply(s, to, thread);
    SendRowsAffectedNotice(s, to, query, result);
    SendText(s, to, SQLExec, result.Message.empty() ? "1" : result.Message);
    if (!reread) return;
    // The statement is stored and answered: a row that cannot be read again is only logged.
    try {
      const std::string text = refetch.ReRead(s, thread, conn, 0, StartsText(SQL, "update"));
      if (!text.empty()) {
        TVornParamList out;
        if (thread) out.AddValue(Variant(text));
        else out.AddTyped("DataSet", ftBlob, Variant(text));
        out.AddValue(Variant(refetch.Integer(8)));
        SendText(s, to, ReFetchedFields, out.SaveToString());
      }
    } catch (const std::exception& e) {
      s.LogMessage(conn, std::string("Reading the row again failed: ") + e.what());
    }
  }
};

void HandleExec(TVornServerSocket& s, TUserRecord& client) {
  TVornStringLine& line = client.Line;
  ExecRequest r;
  r.SQL = line.ReadString();
  r.ParamsText = line.ReadString();
  r.DataBaseStr = line.ReadString();
  r.RefetchText = line.ReadString();
  TClientConnection* conn = client.Connection.get();
  if (!s.OnExecSQLParamList) {
    s.SendErrorMessage(conn, "");
    return;
  }
  RunRequest(s, client, r, ttExec, r.DataBaseStr, 0, s.DataSet);
}

// ---- StoredProcedure ----

struct ProcedureRequest {
  std::string Name, ParamsText, DataBaseStr;
  int32_t Rows = 0;
  TVornSelectSQLOptionSet Options = 0;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    TClientConnection* conn = to.Connection.get();
    TVornParamList params(ParamsText, 0);
    if (s.OnStoredProcedure)
      Check(s.OnStoredProcedure(conn, query, DataBaseStr, Name, params, Options & soExecStoredProc));
    auto* ds = dynamic_cast<TDataSet*>(query);
    TVornDBTools tools(conn, thread, ds);
    TReplyBatch batch(s, to);
    SendText(s, to, thread ? FieldDefs : TableFieldDefs, tools.FieldDefs());
    const TRowsReply reply = BuildRowsReply(s, to, thread, tools, Rows, Options);
    EndBeforeReply(s, to, thread);
    SendRows(s, to, TableResultSet, reply.Handle, reply.Text, reply.Compressed);
    if (s.OnStoredProcedure && params.Count() > 0) SendStoredProcReturn(s, to, 0, params.SaveToString());
  }
};

void HandleStoredProcedure(TVornServerSocket& s, TUserRecord& client) {
  TVornStringLine& line = client.Line;
  ProcedureRequest r;
  r.Name = line.ReadString();
  r.ParamsText = line.ReadString();
  r.DataBaseStr = line.ReadString();
  r.Rows = line.ReadInteger();
  r.Options = static_cast<TVornSelectSQLOptionSet>(line.ReadInteger());
  if (s.ThreadingModel != tmSingleSession && s.OnStoredProcedure) {
    const TVornSelectSQLOptionSet supplied = s.EffectiveMode(&client) == emPersistent ? r.Options : r.Options & ~soPackets;
    RunRequest(s, client, r, ttStoredProc, r.DataBaseStr, supplied, nullptr);
    return;
  }
  // Without threads the query used is kept in StoredProcDataSet (without the event: its current state).
  RunWithoutThreads(
      s, client, ttStoredProc, r.DataBaseStr, s.StoredProcDataSet,
      [&](TComponent* query) {
        if (s.OnStoredProcedure) s.StoredProcDataSet = query;
        r.Run(s, client, nullptr, s.StoredProcDataSet);
      },
      nullptr);
}

// ---- Transaction ----

// Before each statement of a transaction: defaults for the fields the client's trigger list names, then
// the trigger event. Their failures are logged and do not stop the statement (the request's answer is
// its statements').
void RunTriggerHook(TVornServerSocket& s, TUserRecord& client, const std::string& sql, TVornParamList& params,
                    TComponent* query) {
  try {
    const std::string triggers = client.ParamList.ValueOf("~VornTrigger").ToString();
    if (!triggers.empty() && s.OnTriggerDefaultValue) {
      TVornParamList list(triggers, 0);
      for (int i = 0; i < list.Count(); ++i) {
        const std::string field = list.Items(i).AsString();
        if (field.empty() || !ContainsText(sql, ":" + field)) continue;
        const std::string& name = list.Items(i).Name;
        s.OnTriggerDefaultValue(client, sql, name.substr(0, name.find('.')), field, params, query);
      }
    }
    if (s.OnTrigger) {
      TVornSQLParser parser;
      parser.SQL = sql;
      parser.Parse();
      s.OnTrigger(sql, client, parser, params, query);
    }
  } catch (const std::exception& e) {
    s.LogMessage(client.Connection.get(), std::string("Trigger hook: ") + e.what());
  }
}

struct TransactionRequest {
  std::string Name, StatementsText, DataBaseStr, RefetchText;
  bool Collect = false, MasterDetail = false;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* execQuery) const {
    TClientConnection* conn = to.Connection.get();
    TVornParamList statements(StatementsText, 0);
    Refetch refetch;
    int refetchCount = 0;
    if (!RefetchText.empty()) {
      TVornParamList list(RefetchText, 0);
      if (list.Count() > 0) {
        refetch = Refetch(list.Items(0).AsString());
        const std::string& n = list.Items(0).Name;
        if (const size_t dot = n.find('.'); dot != std::string::npos)
          refetchCount = static_cast<int>(StrToInt64Def(n.substr(dot + 1), 0));
      }
    }
    bool supplied = false;
    TComponent* session = BeginTransaction(s, thread, conn, DataBaseStr, Name, supplied);
    TComponent* query = execQuery;
    bool failed = false, raised = false;
    TDbResult failure;
    std::string message;
    TVornParamList errors, refetched;
    Variant master;
    try {
      for (int i = 0; i < statements.Count(); ++i) {
        const std::string sql = statements.Items(i).Name;
        TVornParamList params(statements.Items(i).AsString(), 0);
        RunTriggerHook(s, to, sql, params, query);
        if (!master.IsNullOrEmpty() && master.ToInt64() > 0 && ContainsText(sql, ":MasterAutoInc"))
          params.PutValue("MasterAutoInc", master);
        const TDbResult result = s.OnExecSQLParamList(conn, query, DataBaseStr, sql, params);
        if (result.Failed()) {
          failed = true;
          failure = result;
          // A lost connection took the whole transaction with it: nothing more can run or be kept.
          if (!Collect || result.AttachmentLost) break;
          errors.AddTyped(std::to_string(i) + "." + result.Message, ftInteger,
                          Variant(refetch.Integer(8 + 2 * i)));
          continue;
        }
        if (!result.Message.empty()) message = result.Message;
        const bool insert = StartsText(sql, "INSERT");
        if ((refetchCount == 0 || i < refetchCount) && (insert || StartsText(sql, "UPDATE")) &&
            !refetch.Empty()) {
          Variant autoInc;
          const bool masterRow = MasterDetail && i == 0;
          std::string text;
          try {
            text = refetch.ReRead(s, thread, conn, i, !insert, masterRow ? &autoInc : nullptr);
          } catch (const std::exception& e) {
            // The row is written and the client keeps the values it sent; only the master row's key,
            // which later statements take, cannot be done without.
            if (masterRow) throw;
            s.LogMessage(conn, std::string("Reading the row again failed: ") + e.what());
          }
          if (!text.empty()) {
            refetched.AddValue(Variant(text));
            refetched.AddValue(Variant(refetch.Integer(8 + 2 * i)));
          }
          if (masterRow && insert) master = autoInc;
        }
      }
    } catch (const EDbFailure& e) {
      failed = raised = true;
      failure = e.Result;
    } catch (const std::exception& e) {
      failed = raised = true;
      failure = TDbResult::Failure(e.what());
    }
    // Collect mode commits what succeeded; an exception or a lost connection fails the whole request.
    const bool collected = errors.Count() > 0 && !raised && !failure.AttachmentLost;
    if (collected) failed = false;
    // A failure rolls the transaction back and is answered by the runner; what the client is told to
    // have been stored is committed first (in collect mode, the statements that succeeded).
    if (failed) {
      if (s.OnTransactionEnd) s.OnTransactionEnd(conn, session, false);  // the request's end rolls back anyway
      if (failure.Message.empty()) failure.Message = "Transaction Failed ";
      throw EDbFailure(failure);
    }
    if (s.OnTransactionEnd) Check(s.OnTransactionEnd(conn, session, true));
    EndBeforeReply(s, to, thread);
    if (collected) {
      s.SendErrorMessage(conn, (thread ? "\x04" : "\x02") + errors.SaveToString());
    } else {
      SendText(s, to, SQLExec, message.empty() ? "1" : message);
      if (refetched.Count() > 0) SendText(s, to, ReFetchedFields, refetched.SaveToString());
    }
  }
};

void HandleTransaction(TVornServerSocket& s, TUserRecord& client) {
  TVornStringLine& line = client.Line;
  TransactionRequest r;
  r.Name = line.ReadString();
  r.StatementsText = line.ReadString();
  r.DataBaseStr = line.ReadString();
  r.RefetchText = line.ReadString();
  if (const size_t at = r.Name.find('\x02'); at != std::string::npos) {
    r.Collect = true;
    r.Name.resize(at);
  }
  r.MasterDetail = r.Name == "~MD";
  TClientConnection* conn = client.Connection.get();
  if (!s.OnExecSQLParamList) {
    s.SendErrorMessage(conn, "");
    return;
  }
  RunRequest(s, client, r, ttExec, r.DataBaseStr, 0, s.DataSet);
}


// ---- ParameterizedTransactions ----

struct ParameterizedRequest {
  std::string StatementsText, DataBaseStr;
  // The result list of a statement that failed (its entry holds the error), as Run leaves it for the
  // answer; shared by the copies the runner makes of the request.
  std::shared_ptr<std::optional<std::string>> FailedList = std::make_shared<std::optional<std::string>>();

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* execQuery) const {
    TClientConnection* conn = to.Connection.get();
    TVornParamList statements(StatementsText, 0);
    bool supplied = false;
    TComponent* session = BeginTransaction(s, thread, conn, DataBaseStr, DataBaseStr, supplied);
    TComponent* query = execQuery ? execQuery : SupplyQuery(s, thread, conn, ttExec, DataBaseStr, s.DataSet);
    TVornParamList results;
    for (int i = 0; i < statements.Count(); ++i) {
      const std::string sql = statements.Items(i).Name;
      TVornParamList params(statements.Items(i).AsString(), 0);
      const TDbResult result = s.OnExecSQLParamList(conn, query, DataBaseStr, sql, params);
      const std::string name = std::to_string(i) + "." + sql;
      if (result.Failed()) {  // answered with the list, its entry holding the error; nothing is kept
        results.AddTyped(name, ftString, Variant(result.Message));
        if (s.OnTransactionEnd) s.OnTransactionEnd(conn, session, false);  // the request's end rolls back anyway
        *FailedList = results.SaveToString();
        throw EDbFailure(result);
      }
      results.AddTyped(name, ftInteger, Variant(RowsAffected(s, conn, query, result)));
    }
    if (s.OnTransactionEnd) Check(s.OnTransactionEnd(conn, session, true));
    EndBeforeReply(s, to, thread);
    SendText(s, to, ParameterizedTransactions, results.SaveToString());
  }

  // A statement's failure is answered with the list; any other (no session, the begin, the commit) as
  // the client's error.
  void AnswerFailure(TVornServerSocket& s, TUserRecord& to, const TDbResult& failure) const {
    if (*FailedList)
      SendText(s, to, ParameterizedTransactions, **FailedList);
    else
      s.SendErrorMessage(to.Connection.get(), failure.Message);
  }
};

void HandleParameterizedTransactions(TVornServerSocket& s, TUserRecord& client) {
  ParameterizedRequest r;
  r.StatementsText = client.Line.ReadString();
  r.DataBaseStr = client.Line.ReadString();
  TClientConnection* conn = client.Connection.get();
  if (!s.OnExecSQLParamList) {
    s.SendErrorMessage(conn, "");
    return;
  }
  RunRequest(s, client, r, ttExec, r.DataBaseStr, 0, s.DataSet);
}

// ---- transactions kept open on a persistent session ----

// Begins (`begin`) or ends (committing when `commit`) the transaction of the client's persistent session
// on a worker thread; `done` answers its success, `failed` (none: the client's error form) its failure.
void RunPersistentTransaction(TVornServerSocket& s, TUserRecord& client, const std::string& db, bool begin,
                              bool commit, std::function<void(TVornServerSocket&, TUserRecord&)> done,
                              TFailureAnswer failed) {
  TDatabaseWork work;
  work.Action = ttTransactionStart;
  work.DataBaseStr = db;
  work.AnswerFailure = std::move(failed);
  work.Work = [begin, commit, done](TVornServerSocket& server, TVornThread& t, TComponent* session,
                                    TComponent* query) {
    TClientConnection* conn = t.Client->Connection.get();
    TComponent* target = query ? query : session;
    if (begin) {
      if (server.OnTransactionBegin) Check(server.OnTransactionBegin(conn, target, ""));
      t.KeepsClientTransaction = true;  // it stays open for the client's later requests
    } else if (server.OnTransactionEnd) {
      t.EndsClientTransaction = true;
      const TDbResult ended = server.OnTransactionEnd(conn, target, commit);
      // The changes made inside it are told to the others only once they are committed.
      std::vector<TVornProviderBroadCastList::TTelling> held = server.BroadCastList().TakeHeld(conn);
      Check(ended);
      done(server, *t.Client);
      if (commit)
        for (const auto& tell : held) tell();
      return;
    }
    done(server, *t.Client);
  };
  s.RunDatabaseWork(client.Connection.get(), std::move(work));
}

// PersistentTransactionStart and End answer 69 with 0 when the step was taken; a step that failed is
// answered with its error alone.
void HandlePersistentTransaction(TVornServerSocket& s, TUserRecord& client) {
  const bool begin = client.Line.Token() == PersistentTransactionStart;
  const std::string db = client.Line.ReadString();
  const bool commit = !begin && client.Line.ReadInteger() == 1;
  if (s.EffectiveMode(&client) != emPersistent) {
    s.SendErrorMessage(client.Connection.get(), "Only supported with a Persistent Session!");
    return;
  }
  RunPersistentTransaction(
      s, client, db, begin, commit,
      [](TVornServerSocket& server, TUserRecord& to) {
        to.Line.ResetCursor();
        to.Line.SetToken(PersistentTransactionStart);
        to.Line.AddField(0);
        server.SendReply(&to);
      },
      nullptr);
}

// The coded transaction control: Transaction = True begins, False ends with Commit.
bool HandleTransactionControl(TVornServerSocket& s, TUserRecord& client, TVornParamList& list) {
  if (s.EffectiveMode(&client) != emPersistent) {
    list.Clear();
    list.PutValue("Error", Variant("Server is not running in Persistent Sessions Threading Model"));
    return false;  // answered with the list
  }
  TVornParamItem* transaction = list.LookupParam("Transaction");
  TVornParamItem* commit = list.LookupParam("Commit");
  const bool begin = transaction && transaction->AsBoolean();
  const bool hasCommit = commit != nullptr;
  const bool commitValue = commit && commit->AsBoolean();
  const auto answer = [](TVornServerSocket& server, TUserRecord& to, const std::string* error) {
    TVornParamList out;
    if (error) out.PutValue("Error", Variant(*error));
    out.PutValue("Transaction", Variant(error == nullptr));
    server.SendCodedParamList(&to, cmTransactionControl, out, true);
  };
  if (!begin && !hasCommit && s.OnTransactionEnd) {
    const std::string error = "No Commit Param sent from client";
    auto copy = client.Copy();
    answer(s, *copy, &error);
    return true;
  }
  RunPersistentTransaction(
      s, client, "", begin, commitValue,
      [answer](TVornServerSocket& server, TUserRecord& to) { answer(server, to, nullptr); },
      [answer](TVornServerSocket& server, TUserRecord& to, const TDbResult& failure) {
        answer(server, to, &failure.Message);
      });
  return true;
}

}  // namespace

void RegisterExecRequests(TVornServerSocket& server) {
  TVornServerSocket* s = &server;
  OnToken(server, ExecSQLParam, HandleExec);
  OnToken(server, StoredProcedure, HandleStoredProcedure);
  OnToken(server, Transaction, HandleTransaction);
  OnToken(server, ParameterizedTransactions, HandleParameterizedTransactions);
  OnToken(server, PersistentTransactionStart, HandlePersistentTransaction);
  OnToken(server, PersistentTransactionEnd, HandlePersistentTransaction);
  server.SetSystemCodedHandler(cmTransactionControl, [s](TUserRecord& client, TVornParamList& list) {
    return HandleTransactionControl(*s, client, list);
  });
}

}  // namespace qzt
