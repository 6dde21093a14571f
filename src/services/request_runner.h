// How the data services run a request: its database work goes to a worker thread with a session in the
// threaded models, or runs here (on the I/O thread) with the query the plug-in supplies.
#pragma once

#include <algorithm>
#include <climits>
#include <exception>
#include <functional>
#include <memory>

#include "server/server_socket.h"
#include "services/db_tools.h"

namespace qzt {

// The session requests end on without threads: the server's first data module (none without one).
inline TComponent* MainDataModule(const TVornServerSocket& s) {
  return s.DataModules.empty() ? nullptr : s.DataModules.front();
}

// The query for an action: the plug-in's (one of the thread's session on a worker thread), or without
// threads `fallback` when it supplies none. The plug-in's failure is raised.
inline TComponent* SupplyQuery(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                               TThreadDbAction action, const std::string& db, TComponent* fallback) {
  TComponent* query = thread ? nullptr : fallback;
  if (s.ThreadedDBSupplyQuery)
    Check(s.ThreadedDBSupplyQuery(thread, conn, action, db, thread != nullptr, query, 0));
  return query ? query : (thread ? nullptr : fallback);
}

// Begins the transaction of a request when the plug-in handles it: on the session it supplies for the
// transaction start, or else on the worker thread's session. Returns that session; `supplied` says
// whether the plug-in supplied it. A begin that fails fails the request before anything ran.
inline TComponent* BeginTransaction(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                                    const std::string& db, const std::string& name, bool& supplied) {
  supplied = false;
  if (!s.OnTransactionBegin) return nullptr;
  TComponent* session = SupplyQuery(s, thread, conn, ttTransactionStart, db, nullptr);
  supplied = session != nullptr;
  if (!session && thread) session = thread->Session;
  Check(s.OnTransactionBegin(conn, session, name));
  return session;
}

// The rows a statement changed: the host's count when it counts them itself (OnExecRowsAffected), else
// the plug-in's.
inline int32_t RowsAffected(TVornServerSocket& s, TClientConnection* conn, TComponent* query,
                            const TDbResult& result) {
  if (s.OnExecRowsAffected) {
    int32_t rows = 0;
    s.OnExecRowsAffected(conn, query, rows);
    return rows;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(result.RowsAffected, 0, INT32_MAX));
}

// How a request answers its failure: its own form when it has an AnswerFailure member (a coded list,
// a Java or hand-held reply), else the client's error form (none).
template <typename Request>
TFailureAnswer FailureAnswerOf(const std::shared_ptr<const Request>& r) {
  if constexpr (requires(TVornServerSocket& s, TUserRecord& to, const TDbResult& f) { r->AnswerFailure(s, to, f); })
    return [r](TVornServerSocket& s, TUserRecord& to, const TDbResult& f) { r->AnswerFailure(s, to, f); };
  else
    return nullptr;
}

// Runs a request without threads, here on the I/O thread: `run` gets the query supplied for `action`
// (or `fallback`), and the request ends on the server's first data module as it would on a worker's
// session; a failure is answered by `answer` (none: the client's error form) once its work is rolled
// back.
void RunWithoutThreads(TVornServerSocket& s, TUserRecord& client, TThreadDbAction action, const std::string& db,
                       TComponent* fallback, const std::function<void(TComponent* query)>& run,
                       const TFailureAnswer& answer);

// Runs `r.Run(server, record, thread, query)`: on a worker thread (the thread's copy of the record, the
// query supplied for `db` and `options`), or here without threads (the client's record, the supplied
// query or `fallback`). `Run` answers the request when it succeeds and raises a failure it has not
// answered (EDbFailure, or any exception), which is answered once, after its work is rolled back.
template <typename Request>
void RunRequest(TVornServerSocket& s, TUserRecord& client, const Request& r, TThreadDbAction action,
                const std::string& db, TVornSelectSQLOptionSet options, TComponent* fallback) {
  // One copy of the request serves its work and the answer to its failure.
  const auto request = std::make_shared<const Request>(r);
  if (s.ThreadingModel != tmSingleSession) {
    TDatabaseWork work;
    work.Action = action;
    work.Work = [request](TVornServerSocket& server, TVornThread& t, TComponent*, TComponent* query) {
      request->Run(server, *t.Client, &t, query);
    };
    work.AnswerFailure = FailureAnswerOf(request);
    work.DataBaseStr = db;
    work.Options = options;
    s.RunDatabaseWork(client.Connection.get(), std::move(work));
    return;
  }
  RunWithoutThreads(
      s, client, action, db, fallback, [&](TComponent* query) { request->Run(s, client, nullptr, query); },
      FailureAnswerOf(request));
}

// The replies sent while it lives (field definitions and their rows, say) leave in one write when it
// ends; when it ends by an exception (the request failed), they are dropped: the failure is the answer.
class TReplyBatch {
 public:
  TReplyBatch(TVornServerSocket& s, TUserRecord& to) : s_(s), to_(to), unwinding_(std::uncaught_exceptions()) {
    s_.BeginReplyBuffering(&to_);
  }
  ~TReplyBatch() {
    if (std::uncaught_exceptions() > unwinding_)
      s_.DiscardReplies(&to_);
    else
      s_.FlushReplies(&to_);
  }
  TReplyBatch(const TReplyBatch&) = delete;
  TReplyBatch& operator=(const TReplyBatch&) = delete;

 private:
  TVornServerSocket& s_;
  TUserRecord& to_;
  const int unwinding_;
};

// Ends the request before its last reply, so that what it wrote is committed before the client hears of
// it: on the thread's session (a pooled one then goes back to the pool), or without threads on the
// server's first data module. An end that fails (a commit refused, or one whose outcome is unknown) is
// raised: the request is answered with it instead of its reply.
inline void EndBeforeReply(TVornServerSocket& s, TUserRecord& to, TVornThread* thread) {
  Check(thread ? s.ReleaseThreadSession(*thread)
               : s.EndDatabaseRequest(to.Connection.get(), MainDataModule(s), false, false));
}

// The rows of a select-like reply, from the dataset's current row: a run of `rows` (-1: all, and then
// no packets), the dataset closed unless it is kept, compressed as the options say. On a persistent
// session a request with packets keeps its dataset for later packets: the handle is its request id.
struct TRowsReply {
  std::string Text;
  bool Compressed = false;
  int32_t Handle = 0;
};
TRowsReply BuildRowsReply(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TVornDBTools& tools,
                          int32_t rows, TVornSelectSQLOptionSet options);
// A rows reply (SQLResultSet or TableResultSet): state or handle, row text, compressed flag.
void SendRows(TVornServerSocket& s, TUserRecord& to, uint8_t token, int32_t state, const std::string& rows,
              bool compressed);
// The rows of a metadata answer (TableResultSet): compressed flag, row text.
void SendTableResult(TVornServerSocket& s, TUserRecord& to, const std::string& rows, bool compressed);
// The output parameters of a call (StoredProcReturn): `first` (the request id, or 0), the list, 0.
void SendStoredProcReturn(TVornServerSocket& s, TUserRecord& to, int32_t first, const std::string& params);
// A reply of one text field.
void SendText(TVornServerSocket& s, TUserRecord& to, uint8_t token, const std::string& text);

// Registers a handler of a token.
inline void OnToken(TVornServerSocket& server, uint8_t token, void (*handler)(TVornServerSocket&, TUserRecord&)) {
  TVornServerSocket* s = &server;
  server.SetTokenHandler(token, [s, handler](TUserRecord& client) { handler(*s, client); });
}

}  // namespace qzt
