/*
 * Serves Java clients' token-43 messages. HandleJava reads the Java header, marks the connection
 * as a Java client and sends each message code to its handler under the message's request id.
 * Logins are decided by the server and answered at once. Database requests become small request
 * objects (tables, columns, select, execute, end of transaction) that RunRequest runs with a task
 * kind and, for select and execute, the server's DataSet as query component. Each answer is a Java
 * reply frame built from a parameter list in its Java text form, and errors reach the request id
 * through SendJavaError.
 */
#include "extras/java_client.h"

#include <algorithm>
#include <memory>

#include "platform/byte_cursor.h"
#include "platform/result_limit.h"
#include "services/data_services.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

// Also the limit used when a select request has no second item.
constexpr int32_t kSelectAllRows = 2500000;  // a row limit of -1
// Every descriptor's scale is 2; the table and column listings also give every column a precision
// of 20.
constexpr int32_t kDescriptorPrecision = 20, kDescriptorScale = 2;
// Coded list data shorter than this is rejected as corrupted before it is parsed.
constexpr size_t kShortestCodedList = 5;

// A column descriptor: DataType, IsNullAble, Precision, Scale, Name.
std::string Descriptor(int32_t jdbcType, bool nullable, int32_t precision, const std::string& name) {
  // Only SelectRequest passes a nullable value taken from a field (its Required flag); the table
  // and column listings always pass false.
  TVornParamList d;
  d.AddTyped("DataType", ftInteger, Variant(jdbcType));
  d.AddTyped("IsNullAble", ftBoolean, Variant(nullable));
  d.AddTyped("Precision", ftInteger, Variant(precision));
  d.AddTyped("Scale", ftInteger, Variant(kDescriptorScale));
  d.AddTyped("Name", ftString, Variant(name));
  return d.SaveToJavaString();
}

// A result list begins with its columns' descriptors.
void AddMetaData(TVornParamList& result, const TVornParamList& descriptors) {
  result.AddTyped("MetaData", ftBlob, Variant(descriptors.SaveToJavaString()));
}

// The first item's value, taken out of the list ("" when it is empty).
std::string TakeFirst(TVornParamList& list) {
  // Removing the item makes the next call return the following one, so Login reads user, password
  // and application in that order.
  if (list.Count() == 0) return {};
  std::string value = list.Items(0).AsString();
  list.RemoveParam(list.Items(0).Name);
  return value;
}

// Unlike TakeFirst, this leaves the item in the list.
std::string FirstValue(TVornParamList& list) {
  return list.Count() == 0 ? std::string() : list.Items(0).AsString();
}

void Login(TVornServerSocket& s, TUserRecord& client, int32_t requestId, TVornParamList& request) {
  // The first items are taken out so that only the remaining ones are copied into the client's
  // parameters below.
  const std::string user = TakeFirst(request);
  const std::string password = TakeFirst(request);
  // Without a third item the application is named JavaClient.
  const std::string app = request.Count() > 0 ? TakeFirst(request) : std::string("JavaClient");
  client.AppName = app;
  std::unique_ptr<TVornParamList> reply;
  const bool verified = s.DecideLogin(client, user, password, app, "", false, reply);
  // DecideLogin may leave no reply list; an empty one is answered then.
  if (!reply) reply = std::make_unique<TVornParamList>();
  if (verified) s.Users().Login(client.Connection, user, app);
  client.LoginVerified = verified;
  TServerMetrics::Add(verified ? s.Metrics.Logins : s.Metrics.FailedLogins);
  // The request's remaining items are kept in the client's parameter list whether or not the login
  // was verified.
  request.CopyTo(client.ParamList, false);
  if (verified) s.AddLoginReplyItems(&client, *reply);
  // Verified is the reply's last item, after any items that AddLoginReplyItems added for a
  // verified login.
  reply->AddTyped("Verified", ftBoolean, Variant(verified));
  s.SendJavaReply(client.Connection.get(), requestId, kJavaLogin, reply->SaveToJavaString());
}

// ---- database requests: run as the data services run theirs ----

struct TablesRequest {
  int32_t RequestId;
  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread*, TComponent*) const {
    TClientConnection* conn = to.Connection.get();
    std::vector<std::string> names;
    ReadDatabaseMetaData(s, conn, mdTables, "", "", "", [&](TDataSet& d) {
      for (d.First(); !d.Eof(); d.Next()) names.push_back(d.Fields(0).AsString());
    });
    // Table names are listed sorted, whatever order the metadata read delivers them in.
    std::sort(names.begin(), names.end());
    TVornParamList columns, result;
    int n = 0;
    // Three descriptors named 1 to 3, all with type code 12, describe the row items Type, Schema
    // and Name.
    for (const char* name : {"TABLE_TYPE", "TABLE_SCHEM", "TABLE_NAME"})
      columns.AddTyped(std::to_string(++n), ftBlob,
                       Variant(Descriptor(12, false, kDescriptorPrecision, name)));
    AddMetaData(result, columns);
    for (size_t i = 0; i < names.size(); ++i) {
      TVornParamList row;
      row.AddTyped("Type", ftString, Variant("TABLE"));
      row.AddTyped("Schema", ftString, Variant("Default_schema"));
      row.AddTyped("Name", ftString, Variant(names[i]));
      // Rows are named from Row0 upward.
      result.AddTyped("Row" + std::to_string(i), ftBlob, Variant(row.SaveToJavaString()));
    }
    s.SendJavaReply(conn, RequestId, kJavaResultReply, result.SaveToJavaString());
  }
};

struct ColumnsRequest {
  int32_t RequestId;
  std::string Table;
  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread*, TComponent*) const {
    TClientConnection* conn = to.Connection.get();
    TVornParamList columns, result;
    int n = 0;
    // These five descriptors, named 1 to 5, are fixed; each table column then follows as a
    // descriptor of its own rather than as a row.
    for (const auto& [name, type] : {std::pair{"JDBC_TYPE", 4},
                                     {"IS_NULLABLE", -7},
                                     {"COLUMN_SIZE", 4},
                                     {"COLUMN_SCALE", 4},
                                     {"COLUMN_NAME", 12}})
      columns.AddTyped(std::to_string(++n), ftBlob,
                       Variant(Descriptor(type, false, kDescriptorPrecision, name)));
    AddMetaData(result, columns);
    // The answer's columns: name, field type, size.
    ReadDatabaseMetaData(s, conn, mdFields, "", Table, "", [&](TDataSet& d) {
      constexpr int kNameColumn = 0, kTypeColumn = 1, kSizeColumn = 2;
      int number = 0;
      for (d.First(); !d.Eof(); d.Next()) {
        // The type column holds a TFieldType number, which JdbcTypeOf translates.
        const auto type = static_cast<TFieldType>(d.Fields(kTypeColumn).AsInteger());
        result.AddTyped("Field" + std::to_string(++number), ftBlob,
                        Variant(Descriptor(JdbcTypeOf(type), false, d.Fields(kSizeColumn).AsInteger(),
                                           d.Fields(kNameColumn).AsString())));
      }
    });
    s.SendJavaReply(conn, RequestId, kJavaResultReply, result.SaveToJavaString());
  }
};

struct SelectRequest {
  int32_t RequestId;
  std::string SQL;
  int32_t Limit;
  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread*, TComponent* query) const {
    TClientConnection* conn = to.Connection.get();
    // The query component is the server's DataSet passed by Database; without it, or without a
    // submit handler, nothing can run.
    auto* ds = dynamic_cast<TDataSet*>(query);
    if (!ds || !s.OnSubmitSQLParams)
      throw EDatabaseError("Server Problem: VornServer.DataSet Property is unassigned.");
    TVornParamList none;
    // OnSubmitSQLParams is expected to open the data set; a data set still inactive afterwards is
    // answered as SQL Error.
    Check(s.OnSubmitSQLParams(conn, ds, "", SQL, none));
    if (!ds->Active()) throw EDatabaseError("SQL Error");
    TVornParamList columns, result;
    for (int i = 0; i < ds->FieldCount(); ++i) {
      const TField& f = ds->Fields(i);
      columns.AddTyped("Column" + std::to_string(i + 1), ftBlob,
                       Variant(Descriptor(JdbcTypeOf(f.DataType), f.Required, f.Size, f.FieldName)));
    }
    AddMetaData(result, columns);
    size_t bytes = 0;
    // Stops after Limit rows or at the data set's end, whichever comes first.
    for (int32_t n = 0; !ds->Eof() && n < Limit; ++n, ds->Next()) {
      TVornParamList row;
      for (int i = 0; i < ds->FieldCount(); ++i) {
        const TField& f = ds->Fields(i);
        // Row values keep their field's type; item names count from FIELD0.
        row.AddTyped("FIELD" + std::to_string(i), f.DataType, f.AsVariant());
      }
      std::string text = row.SaveToJavaString();
      bytes += text.size() + sizeof(TVornParamItem);  // the row's text and the list item holding it
      CheckResultSize(bytes);
      result.AddTyped("Row" + std::to_string(n), ftBlob, Variant(std::move(text)));
    }
    // Closed before the reply is sent; rows past the limit are never read.
    ds->Close();
    s.SendJavaReply(conn, RequestId, kJavaResultReply, result.SaveToJavaString());
  }
};

struct ExecuteRequest {
  int32_t RequestId;
  std::string SQL;
  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    TClientConnection* conn = to.Connection.get();
    if (!s.OnExecSQLParamList) throw EDatabaseError("SQL Error");
    TVornParamList none;
    const TDbResult result = Check(s.OnExecSQLParamList(conn, query, "", SQL, none));
    // The reply payload is only the affected row count, as an Int32.
    const int32_t rows = RowsAffected(s, conn, query, result);
    s.LogCategory(lcExecSQL, conn, "Exec SQL " + SQL);
    EndBeforeReply(s, to, thread);  // committed before the client hears of it
    std::string payload;
    PutInt32(payload, rows);
    s.SendJavaReply(conn, RequestId, kJavaExecReply, payload);
  }
};

// A commit that fails is answered with its error, not "OK".
struct EndTransactionRequest {
  int32_t RequestId;
  bool Commit;
  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    TClientConnection* conn = to.Connection.get();
    // The session is the query component when one is given, else the worker's session, else the
    // main data module.
    TComponent* session = query ? query : (thread ? thread->Session : MainDataModule(s));
    Check(s.OnTransactionEnd(conn, session, Commit));
    s.SendJavaReply(conn, RequestId, kJavaCommit, "OK");
  }
};

void Database(TVornServerSocket& s, TUserRecord& client, int32_t requestId, int32_t sub,
              TVornParamList& request) {
  TClientConnection* conn = client.Connection.get();
  // Errors of this request are answered to its request id.
  client.SpecialClientId = requestId;
  switch (sub) {
    case kJavaTables:
      return RunRequest(s, client, TablesRequest{requestId}, ttMetaData, "", 0, nullptr);
    case kJavaColumns:
      return RunRequest(s, client, ColumnsRequest{requestId, FirstValue(request)}, ttMetaData, "", 0,
                        nullptr);
    case kJavaSelect: {
      const std::string sql = FirstValue(request);
      // The row limit is the second item; when it is absent or -1, kSelectAllRows is used.
      int32_t limit = request.Count() > 1 ? request.Items(1).AsInteger() : -1;
      if (limit == -1) limit = kSelectAllRows;
      return RunRequest(s, client, SelectRequest{requestId, sql, limit}, ttSelect, "", 0, s.DataSet);
    }
    case kJavaExecute:
      return RunRequest(s, client, ExecuteRequest{requestId, FirstValue(request)}, ttExec, "", 0, s.DataSet);
    case kJavaCommit:
    case kJavaEndTransaction: {
      // Without a transaction handler, both codes are answered OK at once and nothing is run.
      if (!s.OnTransactionEnd) return s.SendJavaReply(conn, requestId, kJavaCommit, "OK");
      // A missing first item gives false.
      const bool commit = request.Count() > 0 && request.Items(0).AsBoolean();
      return RunRequest(s, client, EndTransactionRequest{requestId, commit}, ttTransaction, "", 0, nullptr);
    }
    case kJavaMoreResults:
      // Further results are never available, so this error is always sent.
      return s.SendJavaError(conn, requestId, "No more results.");
    case kJavaAutoCommit:
      // Only the exact text 1 turns the flag on; it is stored in the client's parameters and not
      // acted on here.
      client.ParamList.PutValue("JavaAutoCommit", Variant(FirstValue(request) == "1"));
      return s.SendJavaReply(conn, requestId, kJavaAutoCommitReply, "OK");
    default:
      // Unknown database sub-codes get a keep-alive answer instead of an error.
      return s.SendJavaReply(conn, requestId, kJavaKeepAlive, "OK");
  }
}

// The coded list goes to the application's handler: OnOutCodedParamList on a utility thread, else
// OnCodedParamList here; 1201 gets the list back as the handler left it.
void CodedList(TVornServerSocket& s, TUserRecord& client, const JavaHeader& h) {
  TClientConnection* conn = client.Connection.get();
  if (h.Data.size() < kShortestCodedList) throw EConvertError("Corrupted java message");
  // Parsed before a handler is chosen; shared so that the utility task keeps the list alive after
  // this call returns.
  auto list = std::make_shared<TVornParamList>(h.Data, 2);
  const bool answer = h.MessageCode == kJavaCodedListAnswer;
  const int32_t requestId = h.RequestId, msgId = h.UserMessage;
  if (s.OnOutCodedParamList) {
    const bool taken =
        s.RunUtility(conn, TVornParamList(),
                     [list, answer, requestId, msgId](TVornThread&, TVornServerSocket& server,
                                                      TVornParamList&, TClientConnection* c) {
                       // Exceptions on the utility thread are answered here, since HandleJava's
                       // catch does not reach them.
                       try {
                         TVornParamList out;
                         server.OnOutCodedParamList(server, *c, msgId, *list, out);
                         // The utility path answers with the handler's out list, not with the
                         // request list.
                         if (answer)
                           server.SendJavaReply(c, requestId, kJavaCodedList, out.SaveToJavaString());
                       } catch (const std::exception& e) {
                         server.SendJavaError(c, requestId, e.what());
                       }
                     });
    // When RunUtility refuses the task, the client gets kServerBusyText for its request.
    if (!taken) s.SendJavaError(conn, requestId, kServerBusyText);
    return;
  }
  // Here the handler works on the request list itself, and that same list is the answer.
  if (s.OnCodedParamList) s.OnCodedParamList(s, *conn, msgId, *list);
  if (answer) s.SendJavaReply(conn, requestId, kJavaCodedList, list->SaveToJavaString());
}

void HandleJava(TVornServerSocket& s, TUserRecord& client) {
  TClientConnection* conn = client.Connection.get();
  const JavaHeader h = client.Line.ReadJavaHeader();
  // The client is marked as a Java client, and JavaClient holds the latest message code, even when
  // the message is then ignored as too short.
  client.ClientFlags |= cfJavaClient;
  if (TVornParamItem* item = client.ParamList.LookupParam("JavaClient"))
    item->SetAsInteger(h.MessageCode);
  else
    client.ParamList.AddTyped("JavaClient", ftInteger, Variant(h.MessageCode));
  // Checked only after ReadJavaHeader; a shorter line is logged and gets no reply.
  if (static_cast<size_t>(client.Line.TextLength()) < kJavaHeaderSize) {
    s.LogMessage(conn, "Java message of " + std::to_string(client.Line.TextLength()) +
                           " bytes, shorter than its header: ignored");
    return;
  }
  try {
    switch (h.MessageCode) {
      case kJavaLogin: {
        // Java lists are read in form 2.
        TVornParamList request(h.Data, 2);
        return Login(s, client, h.RequestId, request);
      }
      case kJavaKeepAlive:
        return s.SendJavaReply(conn, h.RequestId, kJavaKeepAlive, "OK");
      case kJavaDatabase: {
        // Database requests and coded lists require a connection that may do database work;
        // otherwise kLoginFirst is answered.
        if (!s.MayDoDatabaseWork(client))
          return s.SendJavaError(conn, h.RequestId, TVornServerSocket::kLoginFirst);
        TVornParamList request(h.Data, 2);
        return Database(s, client, h.RequestId, h.UserMessage, request);
      }
      case kJavaCodedList:
      case kJavaCodedListAnswer:
        if (!s.MayDoDatabaseWork(client))
          return s.SendJavaError(conn, h.RequestId, TVornServerSocket::kLoginFirst);
        return CodedList(s, client, h);
      default:
        return;  // other message codes are ignored
    }
  } catch (const std::exception& e) {
    // Any exception thrown while handling, on this thread, becomes an error reply to the message's
    // request id.
    s.SendJavaError(conn, h.RequestId, e.what());
  }
}

}  // namespace

void RegisterJavaClients(TVornServerSocket& server) {
  // Every token-43 message goes to HandleJava.
  OnToken(server, VORNJava, HandleJava);
  // A Java client's errors: its error reply to the request it is waiting on.
  server.AddErrorReply([](TVornServerSocket& s, TUserRecord& to, const std::string& text) {
    // Returns false for clients that are not Java clients; the request id used is the one that
    // Database stored.
    if (!to.IsJavaClient()) return false;
    s.SendJavaError(to.Connection.get(), to.SpecialClientId, text);
    return true;
  });
}

}  // namespace qzt
