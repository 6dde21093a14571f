// How the data services run a request: its database work goes to a worker thread with a session in the
// threaded models, or runs here (on the I/O thread) with the query the plug-in supplies.
#pragma once

#include <chrono>
#include <optional>

#include "server/server_socket.h"
#include "services/db_tools.h"

namespace qzt {

// The session requests end on without threads: the server's first data module (none without one).
inline TComponent* MainDataModule(const TVornServerSocket& s) {
  return s.DataModules.empty() ? nullptr : s.DataModules.front();
}

// The query for an action: the plug-in's (one of the thread's session on a worker thread), or without
// threads `fallback` when it supplies none.
inline TComponent* SupplyQuery(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                               TThreadDbAction action, const std::string& db, TComponent* fallback) {
  TComponent* query = thread ? nullptr : fallback;
  if (s.ThreadedDBSupplyQuery) s.ThreadedDBSupplyQuery(thread, conn, action, db, thread != nullptr, query, 0);
  return query ? query : (thread ? nullptr : fallback);
}

// Begins the transaction of a request when the plug-in handles it: on the session it supplies for the
// transaction start, or else on the worker thread's session. Returns that session; `supplied` says
// whether the plug-in supplied it.
inline TComponent* BeginTransaction(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                                    const std::string& db, const std::string& name, bool& supplied) {
  supplied = false;
  if (!s.OnTransactionBegin) return nullptr;
  TComponent* session = SupplyQuery(s, thread, conn, ttTransactionStart, db, nullptr);
  supplied = session != nullptr;
  if (!session && thread) session = thread->Session;
  s.OnTransactionBegin(conn, session, name);
  return session;
}

// Runs `r.Run(server, record, thread, query)`: on a worker thread (the thread's copy of the record, the
// query supplied for `db` and `options`), or here without threads (the client's record, the supplied
// query or `fallback`).
template <typename Request>
void RunRequest(TVornServerSocket& s, TUserRecord& client, const Request& r, TThreadDbAction action,
                const std::string& db, TVornSelectSQLOptionSet options, TComponent* fallback) {
  if (s.ThreadingModel != tmSingleSession) {
    s.RunDatabaseWork(
        client.Connection.get(), action, TVornParamList(),
        [r](TVornServerSocket& server, TVornThread& t, TComponent*, TComponent* query) {
          r.Run(server, *t.Client, &t, query);
        },
        db, options);
    return;
  }
  // Without threads the request ends on the server's first data module like on a worker's session.
  TClientConnection* conn = client.Connection.get();
  TComponent* session = MainDataModule(s);
  const uint8_t token = client.Line.Token();
  const auto arrived = std::chrono::steady_clock::now();
  const uint64_t errorsBefore = TVornServerSocket::ErrorsSentOnThisThread();
  // A failure is answered as on a worker thread.
  std::optional<std::string> error;  // to answer; none when the request answered its failure itself
  bool failed = true;
  try {
    r.Run(s, client, nullptr, SupplyQuery(s, nullptr, conn, action, db, fallback));
    failed = false;
  } catch (const EAlreadyAnswered&) {
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown error";
  }
  s.EndDatabaseRequest(conn, session, failed, false);
  if (error) s.SendErrorMessage(conn, *error);
  s.CountRequestEnd(action, token, arrived,
                    failed || TVornServerSocket::ErrorsSentOnThisThread() != errorsBefore);
}

// The replies sent while it lives (field definitions and their rows, say) leave in one write when it
// ends, also when the request fails. Errors a handler sends itself go out at once: open it after them.
class TReplyBatch {
 public:
  TReplyBatch(TVornServerSocket& s, TUserRecord& to) : s_(s), to_(to) { s_.BeginReplyBuffering(&to_); }
  ~TReplyBatch() { s_.FlushReplies(&to_); }
  TReplyBatch(const TReplyBatch&) = delete;
  TReplyBatch& operator=(const TReplyBatch&) = delete;

 private:
  TVornServerSocket& s_;
  TUserRecord& to_;
};

// Ends the request before its last reply, so that what it wrote is committed before the client hears of
// it: on the thread's session (a pooled one then goes back to the pool), or without threads on the
// server's first data module.
inline void EndBeforeReply(TVornServerSocket& s, TUserRecord& to, TVornThread* thread) {
  TClientConnection* conn = to.Connection.get();
  if (thread) s.ReleaseThreadSession(*thread);
  else
    s.EndDatabaseRequest(conn, MainDataModule(s), false, false);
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
