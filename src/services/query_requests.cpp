// Reads: the select (whole or in packets kept on a persistent session), the legacy reads of the server's
// DataSet, blob fetches and batch selects. Replies are built in the line of the record that answers: the
// client's own on the I/O thread, the worker thread's copy on a worker thread.
#include "dataset/vorn_dataset.h"
#include "platform/result_limit.h"
#include "platform/text_utils.h"
#include "server/session_list.h"
#include "services/data_services.h"
#include "services/db_tools.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

constexpr const char* kDataSetUnassigned = "Server Problem: VornServer.DataSet Property is unassigned.";

void SendFieldDefs(TVornServerSocket& s, TUserRecord& to, const std::string& defs) {
  SendText(s, to, FieldDefs, defs);
}

void SendResultSet(TVornServerSocket& s, TUserRecord& to, int32_t state, const std::string& rows, bool compressed) {
  SendRows(s, to, SQLResultSet, state, rows, compressed);
}

// The dataset to run a select on; a missing one or a missing plug-in event fails the request.
TDataSet& RequireQuery(TVornServerSocket& s, TComponent* query) {
  // A supplied query that is not a dataset counts as missing.
  auto* ds = dynamic_cast<TDataSet*>(query);
  if (!ds) throw EDatabaseError("No DataSet assigned for Server Param Query Event");
  if (!s.OnSubmitSQLParams) throw EDatabaseError("On Submit SQL Param not assigned");
  return *ds;
}

// The rows of the select: the query is run through the plug-in, the field definitions and the rows sent.
struct SelectRequest {
  std::string DataBaseStr, SQL, ParamsText;
  int32_t Rows = 0;
  TVornSelectSQLOptionSet Options = 0;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    TClientConnection* conn = to.Connection.get();
    TDataSet* ds = &RequireQuery(s, query);
    TVornParamList params(ParamsText, 0);
    TVornDBTools tools(conn, thread, ds);
    s.LogCategory(lcSelectSQL, conn, "Select SQL " + SQL);
    // tools.Result is what goes out as the field definitions below; when tools.Error is set, no
    // result set follows them.
    tools.RunQuery([&] { Check(s.OnSubmitSQLParams(conn, ds, DataBaseStr, SQL, params)); });
    // A worker stopped meanwhile sends nothing at all, not even the field definitions.
    if (thread && thread->Terminated) return;
    TReplyBatch batch(s, to);
    SendFieldDefs(s, to, tools.Result);
    const TRowsReply reply = BuildRowsReply(s, to, thread, tools, Rows, Options);
    EndBeforeReply(s, to, thread);
    if (!tools.Error) SendResultSet(s, to, reply.Handle, reply.Text, reply.Compressed);
  }
};

// Field 4 of a select: the database string, then optionally byte 5 and the query's parameters, then
// optionally byte 2 and the design-time credentials (split off first).
void SplitDatabaseField(TUserRecord& client, std::string field, SelectRequest& r) {
  // Credentials are cut off first because they follow the parameters: for "db\x05p\x02c" the cut
  // at byte 2 leaves "db\x05p", and the cut at byte 5 then gives DataBaseStr "db" and ParamsText
  // "p".
  if (const size_t at = field.find('\x02'); at != std::string::npos) {
    TVornParamList credentials(std::string_view(field).substr(at + 1), 0);
    field.resize(at);
    // Only the names present change the client record; the password is kept in the client's
    // parameter list under DTPassWord.
    if (TVornParamItem* user = credentials.LookupParam("DTUserName")) client.UserName = user->AsString();
    if (TVornParamItem* password = credentials.LookupParam("DTPassword"))
      client.ParamList.PutValue("DTPassWord", Variant(password->AsString()));
  }
  if (const size_t at = field.find('\x05'); at != std::string::npos) {
    r.ParamsText = field.substr(at + 1);
    field.resize(at);
  }
  r.DataBaseStr = std::move(field);
}

void HandleSelect(TVornServerSocket& s, TUserRecord& client) {
  TVornStringLine& line = client.Line;
  SelectRequest r;
  r.SQL = line.ReadString();
  r.Rows = line.ReadInteger();
  r.Options = static_cast<TVornSelectSQLOptionSet>(line.ReadInteger());
  // Kept whole, because a delayed select echoes the field as it arrived, credentials included.
  const std::string field4 = line.ReadString();
  SplitDatabaseField(client, field4, r);
  TClientConnection* conn = client.Connection.get();
  // A refused design-time select is answered with an empty error message.
  if (!s.DesignTimeSelectAllowed(&client)) {
    s.SendErrorMessage(conn, "");
    return;
  }
  // A delayed select on a pooled session first echoes its four fields back under DelayAction, then
  // falls through and still runs below.
  if (r.Options & soDelayed) {
    if (s.EffectiveMode(&client) != emPooled) {
      s.SendErrorMessage(conn, "Delays not supported in Servers Not running in Pooled Sessions");
      return;
    }
    // The cursor is reset so the line is rebuilt from its start instead of being appended to what
    // was read.
    line.ResetCursor();
    line.SetToken(DelayAction);
    line.AddField(r.SQL);
    line.AddField(r.Rows);
    line.AddField(static_cast<int32_t>(r.Options));
    line.AddField(field4);
    s.SendReply(&client);
  }
  // In the single-session model the select can only run on the server's DataSet, so none means no
  // select.
  if (s.ThreadingModel == tmSingleSession && !s.DataSet) {
    s.SendErrorMessage(conn, kDataSetUnassigned);
    return;
  }
  // soPackets survives only on persistent sessions, where a kept query can hold the remaining
  // rows; elsewhere the whole result is answered at once.
  const TVornSelectSQLOptionSet supplied = s.EffectiveMode(&client) == emPersistent ? r.Options : r.Options & ~soPackets;
  RunRequest(s, client, r, ttSelect, r.DataBaseStr, supplied, s.DataSet);
}

// Packets exist on persistent sessions only: in other modes the request is answered with the error.
bool RefusedWithoutPersistentSession(TVornServerSocket& s, TUserRecord& client) {
  if (s.EffectiveMode(&client) == emPersistent) return false;
  s.SendErrorMessage(client.Connection.get(), kDataSetUnassigned);
  return true;
}

// The kept queries of the client's persistent session, or none.
std::shared_ptr<TQueryList> KeptQueries(TVornServerSocket& s, TUserRecord& client) {
  const auto pool = s.Pool();
  // No pool, or no kept list for this connection, gives null, which FindKept reports as no open
  // query.
  return pool ? pool->QueriesOf(client.Connection.get()) : nullptr;
}

TKeptQuery FindKept(const std::shared_ptr<TQueryList>& queries, int32_t handle) {
  const auto kept = queries ? queries->Find(handle) : std::nullopt;
  // A handle found without a dataset is treated like one not found.
  if (!kept || !kept->DataSet) throw EDatabaseError("No open query " + std::to_string(handle) + " to read");
  return *kept;
}

// Runs `read` on a kept query. One whose rows pass MaxResultMB meanwhile is let go with the error: what
// it read is freed, and it is not read on.
template <class F>
auto ReadKept(const std::shared_ptr<TQueryList>& queries, int32_t handle, F read) {
  try {
    // Any other exception passes through with the query still kept.
    return read();
  } catch (const EResultTooLarge&) {
    // false means a full release rather than a close only, so a later packet request for this
    // handle fails in FindKept.
    queries->Release(handle, false);
    throw;
  }
}

// The kept queries are looked up on the worker, in the session's order: the select that keeps one may
// still be on its way when the next request arrives.
void HandleNextPacket(TVornServerSocket& s, TUserRecord& client) {
  if (RefusedWithoutPersistentSession(s, client)) return;
  TVornStringLine& line = client.Line;
  // The first integer is read and not used; the handle comes from the request id instead.
  line.ReadInteger();
  const int32_t rows = line.ReadInteger();
  const auto options = static_cast<TVornSelectSQLOptionSet>(line.ReadInteger());
  const int32_t handle = line.RequestId();
  TDatabaseWork work;
  work.Action = ttSelect;
  work.Needs = wnHeldBySession;
  // Everything is captured by value because the work runs later on the worker, after this handler
  // has returned.
  work.Work = [rows, options, handle](TVornServerSocket& server, TVornThread& t, TComponent*, TComponent*) {
        const auto queries = KeptQueries(server, *t.Client);
        const TKeptQuery kept = FindKept(queries, handle);
        TVornDBTools tools(t.Client->Connection.get(), &t, kept.DataSet);
        std::string text = ReadKept(queries, handle, [&] { return tools.Rows(false, rows, options); });
        // Without soPackets this read is the last one, so the dataset is closed and therefore
        // released just below.
        if (!(options & soPackets)) kept.DataSet->Close();
        const bool compressed = TVornDBTools::Compress(text, options);
        int32_t state = -1;
        // State -1 tells the client more rows remain; -2 tells it the query is finished and its
        // handle already released, whether it was closed above or reached its end.
        if (!kept.DataSet->Active() || kept.DataSet->Eof()) {
          queries->Release(handle, false);
          state = -2;
        }
        SendResultSet(server, *t.Client, state, text, compressed);
      };
  s.RunDatabaseWork(client.Connection.get(), std::move(work));
}

void HandleLocatePacket(TVornServerSocket& s, TUserRecord& client) {
  if (RefusedWithoutPersistentSession(s, client)) return;
  TVornStringLine& line = client.Line;
  // Unlike the next-packet request, the handle here is the first field, not the request id.
  const int32_t handle = line.ReadInteger();
  const int32_t rows = line.ReadInteger();
  const auto options = static_cast<TVornSelectSQLOptionSet>(line.ReadInteger());
  const std::string keys = line.ReadString();
  TDatabaseWork work;
  work.Action = ttSelect;
  work.Needs = wnHeldBySession;
  work.Work = [handle, rows, options, keys](TVornServerSocket& server, TVornThread& t, TComponent*,
                                            TComponent*) {
    const auto queries = KeptQueries(server, *t.Client);
    const TKeptQuery kept = FindKept(queries, handle);
    TVornParamList list(keys, 0);
    TLocateOptions locateOptions = 0;
    // ~LO is a bit set, not a key: bit 1 makes the locate case-insensitive and bit 2 allows a
    // partial key. For ~LO=3, CustNo=5, City="Ro", the locate runs on "CustNo;City" with both
    // options, because ~LO is removed first.
    if (TVornParamItem* lo = list.LookupParam("~LO")) {
      const int32_t bits = lo->AsInteger();
      if (bits & 1) locateOptions |= loCaseInsensitive;
      if (bits & 2) locateOptions |= loPartialKey;
      list.RemoveParam("~LO");
    }
    std::string fields;
    std::vector<Variant> values;
    for (int i = 0; i < list.Count(); ++i) {
      if (i) fields += ';';
      fields += list.Items(i).Name;
      values.push_back(list.Items(i).Value());
    }
    // A locate that fails is answered with its error alone.
    const bool found = list.Count() > 0 && ReadKept(queries, handle, [&] {
                         return kept.DataSet->Locate(fields, values, locateOptions);
                       });
    TVornDBTools tools(t.Client->Connection.get(), &t, kept.DataSet);
    std::string text =
        found ? ReadKept(queries, handle, [&] { return tools.Rows(false, rows, options); }) : kNoRowsText;
    const bool compressed = TVornDBTools::Compress(text, options);
    SendResultSet(server, *t.Client, -1, text, compressed);
  };
  s.RunDatabaseWork(client.Connection.get(), std::move(work));
}

void HandlePacketQueryFree(TVornServerSocket& s, TUserRecord& client) {
  if (s.EffectiveMode(&client) != emPersistent) return;  // ignored in other modes
  client.Line.ReadInteger();
  // Passed to Release as its second argument: nonzero only closes the kept query, zero releases it
  // fully.
  const bool closeOnly = client.Line.ReadInteger() != 0;
  const int32_t handle = client.Line.RequestId();
  // In the session's order: never while a worker reads the same dataset. No answer is sent.
  TDatabaseWork work;
  work.Action = ttSelect;
  work.Needs = wnHeldBySessionSilent;
  work.Work = [handle, closeOnly](TVornServerSocket& server, TVornThread& t, TComponent*, TComponent*) {
    // A session with no kept list has nothing to release.
    if (const auto queries = KeptQueries(server, *t.Client)) queries->Release(handle, closeOnly);
  };
  // It answers nothing: a failure is only logged.
  work.AnswerFailure = [](TVornServerSocket& server, TUserRecord& to, const TDbResult& failure) {
    server.LogMessage(to.Connection.get(), "Releasing a kept query: " + failure.Message);
  };
  s.RunDatabaseWork(client.Connection.get(), std::move(work));
}

// The server's DataSet, as the plug-in supplies it for a legacy read; none sends the error.
TDataSet* LegacyDataSet(TVornServerSocket& s, TUserRecord& client) {
  TClientConnection* conn = client.Connection.get();
  if (!s.DataSet) {
    s.SendErrorMessage(conn, kDataSetUnassigned);
    return nullptr;
  }
  try {
    // No thread is passed because the legacy reads run on the I/O thread; when the plug-in
    // supplies no dataset, the server's DataSet itself is read.
    auto* ds = dynamic_cast<TDataSet*>(SupplyQuery(s, nullptr, conn, ttSelect, "", s.DataSet));
    return ds ? ds : s.DataSet;
  } catch (const std::exception& e) {
    s.SendErrorMessage(conn, e.what());
    return nullptr;
  }
}

void HandleFieldDefs(TVornServerSocket& s, TUserRecord& client) {
  TDataSet* ds = LegacyDataSet(s, client);
  if (!ds) return;
  // The request's field is read and ignored: the legacy read always uses the server's DataSet.
  client.Line.ReadString();
  TVornDBTools tools(client.Connection.get(), nullptr, ds);
  SendFieldDefs(s, client, tools.FieldDefs());
}

void HandleResultSet(TVornServerSocket& s, TUserRecord& client) {
  TDataSet* ds = LegacyDataSet(s, client);
  if (!ds) return;
  client.Line.ReadString();
  TVornDBTools tools(client.Connection.get(), nullptr, ds);
  // The legacy reply carries state 0 and is never compressed.
  SendResultSet(s, client, 0, tools.AllRows(0), false);
}

// One blob value, as the plug-in fetches it, back with the request's table, field and client value.
struct BlobRequest {
  std::string Table, Field, Where, DataBaseStr;
  int32_t ClientValue = 0;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    std::string blob;
    // The fetched value goes back with the request's table, field and client value under the same
    // StreamRequest token the request came in with.
    Check(s.OnFetchBlobEvent(to.Connection.get(), query, DataBaseStr, Table, Field, Where, blob));
    to.Line.ResetCursor();
    to.Line.SetToken(StreamRequest);
    to.Line.AddField(Table);
    to.Line.AddField(Field);
    to.Line.AddField(ClientValue);
    to.Line.AddField(blob);
    EndBeforeReply(s, to, thread);
    s.SendReply(&to);
  }
};

void HandleBlobFetch(TVornServerSocket& s, TUserRecord& client) {
  TVornStringLine& line = client.Line;
  BlobRequest r;
  r.Table = line.ReadString();
  r.Field = line.ReadString();
  r.Where = line.ReadString();
  r.ClientValue = line.ReadInteger();
  r.DataBaseStr = line.ReadString();
  // Checked before RunRequest, so a missing event fails before any query is supplied.
  if (!s.OnFetchBlobEvent) {
    s.SendErrorMessage(client.Connection.get(), "No Blob Fetch Event Assigned");
    return;
  }
  RunRequest(s, client, r, ttBlobFetch, r.DataBaseStr, 0, s.DataSet);
}

// One statement per line; blank lines are no statements.
std::vector<std::string> StatementLines(const std::string& text) {
  std::vector<std::string> out;
  // Lines that are empty after trimming are skipped, so statement numbering counts only real
  // statements.
  for (std::string& line : SplitLines(text))
    if (!Trim(line).empty()) out.push_back(std::move(line));
  return out;
}

struct BatchRequest {
  std::string DataBaseStr, ParamsText, SQL;
  int32_t Rows = 0;
  TVornSelectSQLOptionSet Options = 0;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    TClientConnection* conn = to.Connection.get();
    TDataSet* ds = &RequireQuery(s, query);
    // Item i of ParamsText holds the parameter text of statement i; statements beyond the list run
    // with no parameters.
    TVornParamList perStatement(ParamsText, 0);
    TVornDataSet batch;
    batch.AddFastField("ID", ftInteger, 0);
    batch.AddFastField("SQL", ftMemo, 0);
    batch.AddFastField("DataSet", ftBlob, 0);
    batch.Open();
    const std::vector<std::string> statements = StatementLines(SQL);
    for (size_t i = 0; i < statements.size(); ++i) {
      TVornParamList params;
      if (static_cast<int>(i) < perStatement.Count()) params.LoadFromString(perStatement.Items(i).AsString(), 0);
      Check(s.OnSubmitSQLParams(conn, ds, DataBaseStr, statements[i], params));
      batch.Append();
      // IDs count from 1 in statement order.
      batch.FieldByName("ID").SetAsInteger(static_cast<int32_t>(i + 1));
      batch.FieldByName("SQL").SetAsString(statements[i]);
      // A statement that opens no dataset still gets a row, with its DataSet left empty; the query
      // is closed so the next statement runs on it anew.
      if (ds->Active()) {
        TVornDataSet rows;
        rows.CopyFromDataSet(*ds);
        batch.FieldByName("DataSet").SetAsString(rows.SaveToString());
        ds->Close();
      }
      batch.Post();
    }
    // The whole batch is built before any reply, and its ID, SQL and DataSet rows are then sent
    // like a select's result.
    EndBeforeReply(s, to, thread);
    TVornDBTools tools(conn, thread, &batch);
    TReplyBatch replies(s, to);
    SendFieldDefs(s, to, tools.FieldDefs());
    std::string rows = tools.Rows(true, Rows, Options);
    const bool compressed = TVornDBTools::Compress(rows, Options);
    // State 0 means no kept query handle, even when soPackets was asked for.
    SendResultSet(s, to, 0, rows, compressed);
  }
};

void HandleBatchSelect(TVornServerSocket& s, TUserRecord& client) {
  TVornStringLine& line = client.Line;
  BatchRequest r;
  const std::string field1 = line.ReadString();
  r.SQL = line.ReadString();
  r.Rows = line.ReadInteger();
  r.Options = static_cast<TVornSelectSQLOptionSet>(line.ReadInteger());
  // Field 1 is the database string and parameters split at a tilde: "main~xyz" gives DataBaseStr
  // "main" and ParamsText "xyz"; with no tilde, substr(0, npos) keeps the whole field as the
  // database string.
  const size_t tilde = field1.find('~');
  r.DataBaseStr = field1.substr(0, tilde);
  if (tilde != std::string::npos) r.ParamsText = field1.substr(tilde + 1);
  RunRequest(s, client, r, ttSelect, r.DataBaseStr, 0, s.DataSet);
}

}  // namespace

// Each Send function rebuilds the client's line from its start under the given token and sends it
// at once.
void SendText(TVornServerSocket& s, TUserRecord& to, uint8_t token, const std::string& text) {
  to.Line.ResetCursor();
  to.Line.SetToken(token);
  to.Line.AddField(text);
  s.SendReply(&to);
}

void SendRows(TVornServerSocket& s, TUserRecord& to, uint8_t token, int32_t state, const std::string& rows,
              bool compressed) {
  to.Line.ResetCursor();
  to.Line.SetToken(token);
  to.Line.AddField(state);
  to.Line.AddField(rows);
  // The compression flag goes as integer 1 or 0 after the rows.
  to.Line.AddField(compressed ? 1 : 0);
  s.SendReply(&to);
}

void SendStoredProcReturn(TVornServerSocket& s, TUserRecord& to, int32_t first, const std::string& params) {
  to.Line.ResetCursor();
  to.Line.SetToken(StoredProcReturn);
  to.Line.AddField(first);
  to.Line.AddField(params);
  to.Line.AddField(0);
  s.SendReply(&to);
}

void SendTableResult(TVornServerSocket& s, TUserRecord& to, const std::string& rows, bool compressed) {
  to.Line.ResetCursor();
  to.Line.SetToken(TableResultSet);
  // Here the compression flag comes before the rows, the reverse of the SendRows order.
  to.Line.AddField(compressed ? 1 : 0);
  to.Line.AddField(rows);
  s.SendReply(&to);
}

TRowsReply BuildRowsReply(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TVornDBTools& tools,
                          int32_t rows, TVornSelectSQLOptionSet options) {
  TVornSelectSQLOptionSet runOptions = options;
  // -1 asks for every row, so no packet remains to be read later and soPackets is dropped for this
  // read.
  if (rows == -1) runOptions &= ~soPackets;
  TRowsReply reply;
  reply.Text = tools.Rows(false, rows, runOptions);
  // With packets the dataset stays open for the later packet reads.
  if (tools.DataSet && !(runOptions & soPackets)) tools.DataSet->Close();
  reply.Compressed = TVornDBTools::Compress(reply.Text, runOptions);
  // Checked against the caller's options rather than runOptions, and only on a worker thread of a
  // persistent session.
  if (thread && tools.DataSet && (options & soPackets) && s.EffectiveMode(&to) == emPersistent) {
    const auto pool = s.Pool();
    if (const auto queries = pool ? pool->QueriesOf(to.Connection.get()) : nullptr) {
      // The handle is the select's request id, the same id that later next-packet requests carry.
      queries->Add({tools.DataSet, nullptr, to.Line.RequestId(), rows, false});
      // Ownership passes to the kept list, so the worker must not free this dataset when the
      // request ends.
      thread->OwnsDataSet = false;  // the kept query owns it now
      reply.Handle = to.Line.RequestId();
    }
  }
  return reply;
}

void RegisterQueryRequests(TVornServerSocket& server) {
  // Each wire token is bound to the handler that reads its fields.
  OnToken(server, FieldDefs, HandleFieldDefs);
  OnToken(server, SQLSelect2, HandleSelect);
  OnToken(server, SQLResultSet, HandleResultSet);
  OnToken(server, StreamRequest, HandleBlobFetch);
  OnToken(server, SQLGetNextPacket, HandleNextPacket);
  OnToken(server, SQLPacketQueryFree, HandlePacketQueryFree);
  OnToken(server, ArgusSQL, HandleBatchSelect);
  OnToken(server, SQLGetNextPacketLocate, HandleLocatePacket);
}

}  // namespace qzt
