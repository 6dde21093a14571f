// Dispatch by token, the pre-dispatch checks, the error lines, StreamSend and QuickUtilityInfo.
#include <filesystem>
#include <fstream>

#include "platform/byte_cursor.h"
#include "platform/whole_file.h"
#include "server/server_socket.h"
#include "server/session_list.h"

namespace qzt {

namespace fs = std::filesystem;

void TVornServerSocket::SetTokenHandler(uint8_t token, TTokenHandler handler) {
  // A token at or beyond TokenCount is ignored without an error; a second handler for the same
  // token replaces the first.
  if (token < TokenCount) tokenHandlers_[token] = std::move(handler);
}

bool TVornServerSocket::PreprocessToken(TUserRecord& client) {
  const uint8_t token = client.Line.Token();
  // A key exchange on a secure server bypasses the login gate, the OnBeforeProcessToken veto and
  // the plug-ins, and goes straight on to dispatch.
  if (SecureServer && token == VornKeysExchange) return false;
  // A client counts as logged in once it has a user name or sent an extended header, or when it is
  // trusted; anyone else is cut off for any token but a login.
  if (SecureServer && token != LoginReq && !IsTrustedClient(&client) && !client.ExtendedHeaderSeen &&
      client.UserName.empty()) {
    DisconnectClient(client.Connection.get());  // before login only a login is taken; no answer
    return true;
  }
  bool allow = true;
  // The hook vetoes by clearing allow; the refusal is answered with an error line and ends
  // dispatch.
  if (OnBeforeProcessToken) OnBeforeProcessToken(*this, client, token, allow);
  if (!allow) {
    SendErrorMessage(client.Connection.get(), "Command Not Allowed");
    return true;
  }
  // The first plug-in that takes the line ends dispatch, so the order of plugins_ decides which
  // one wins.
  for (const auto& plugin : plugins_)
    if (plugin->HandleMessage(client, client.Line)) return true;
  return false;
}

void TVornServerSocket::DispatchMessage(TUserRecord& client) {
  client.Line.ParseLine(client.ReceiveBuffer);
  const uint8_t token = client.Line.Token();
  // Counted before the checks, so refused and disconnected requests are counted too.
  TServerMetrics::Add(Metrics.Requests[token]);
  if (PreprocessToken(client)) return;
  switch (token) {
    case ChatLine:
    case ChatPopup: HandleChat(client); return;
    case TableResultSet: return;  // accepted, nothing answered
    case UserCoded: HandleUserCoded(client); return;
    case UserCodedStream: HandleUserCodedStream(client); return;
    case LoginReq: HandleLogin(client); return;
    case StreamSend: HandleStreamSend(client); return;
    case UserCodedParamList: HandleCodedParamList(client); return;
    case QuickUtilityInfo: HandleQuickUtilityInfo(client); return;
    default: break;
  }
  // Runs only for tokens the switch did not take, so a handler registered for one of those tokens
  // is never called.
  if (token < TokenCount && tokenHandlers_[token]) {
    // The handlers of the other tokens do database work (the Java clients' handler checks its requests).
    if (token != VORNJava && !MayDoDatabaseWork(client))
      return SendErrorMessage(client.Connection.get(), kLoginFirst);
    tokenHandlers_[token](client);
    return;
  }
  DefaultBranch(client);
}

void TVornServerSocket::DefaultBranch(TUserRecord& client) {
  ConnectionPtr conn = client.Connection;
  // The exception goes out before the disconnect; SendAsyncException works on a copy of the
  // record, so it still has something to send from.
  SendAsyncException(conn.get(), 1000, {"Server Error"});
  DisconnectClient(conn.get());
}

// ---- error lines ----

void TVornServerSocket::AddErrorReply(TErrorReply reply) {
  errorReplies_.push_back(std::move(reply));
}

void TVornServerSocket::SendErrorMessage(TClientConnection* connection, std::string text) {
  // A dead connection gets nothing, and the OnClientExceptionMessage hook is not called for it;
  // the hook may rewrite the text.
  if (!IsConnectionValid(connection)) return;
  if (OnClientExceptionMessage) OnClientExceptionMessage(*this, *connection, text);
  // An empty message goes out as a single space.
  if (text.empty()) text = " ";
  // The pin lasts until return, covering FindClient, the error replies and the packing of the
  // line.
  const auto pin = PinClients();  // held while the line is packed with the record's transforms
  TUserRecord* client = FindClient(connection);
  // A worker answers from its own copy of the record: the I/O thread may be changing the record itself.
  TVornThread* const worker = TVornThread::Current();
  TUserRecord* to = worker && worker->Client && worker->Client->Connection.get() == connection
                        ? worker->Client.get()
                        : client;
  // The first error reply that returns true has answered; otherwise a plain SQLError line is sent.
  // The error replies are skipped when no record is found.
  if (to)
    for (const TErrorReply& reply : errorReplies_)
      if (reply(*this, *to, text)) return;
  TVornStringLine line;
  line.SetToken(SQLError);
  line.AddField(text);
  SendText(line.FinishLine(), client);
}

void TVornServerSocket::AnswerFailure(TUserRecord& to, const TDbResult& failure, const TFailureAnswer& answer) {
  TClientConnection* conn = to.Connection.get();
  // Only an unknown outcome is logged, with the request id read from the client's line.
  if (failure.Outcome == dbOutcomeUnknown)
    LogMessage(conn, "Request for dataset id " + std::to_string(to.Line.RequestId()) + ": " + failure.Message);
  // A request's own answer replaces the generic error line.
  if (answer)
    answer(*this, to, failure);
  else
    SendErrorMessage(conn, failure.Message);
}

void TVornServerSocket::SendInlineError(TUserRecord* client, const std::string& text) {
  if (!client) return;
  // Reuses the client's line: the reset cursor lets the error overwrite the request in place.
  client->Line.ResetCursor();
  client->Line.SetToken(SQLError);
  client->Line.AddField(text);
  SendReply(client);
}

void TVornServerSocket::SendAsyncException(TClientConnection* connection, int32_t code,
                                           const std::vector<std::string>& messages) {
  if (!IsConnectionValid(connection)) return;
  std::unique_ptr<TUserRecord> copy;
  {
    const auto pin = PinClients();
    TUserRecord* client = FindClient(connection);
    // Only the I/O thread adds a record for a connection that has none; any other thread gives up
    // silently.
    if (!client && OnIoThread()) client = users_.Add(Shared(connection), 0);
    if (!client) return;
    // The copy is taken under the pin and sent after it is released, so the I/O thread's own
    // record is never written.
    copy = client->Copy();
  }
  TVornParamList list;
  for (const std::string& m : messages) list.AddValue(Variant(m));
  copy->Line.SetToken(AsyncException);
  copy->Line.AddField(list.SaveToString());
  copy->Line.AddField(code);
  SendReply(copy.get());
}

// ---- StreamSend ----

void TVornServerSocket::HandleStreamSend(TUserRecord& client) {
  // The five request fields are read and thrown away; the answer is a fixed text on the same
  // token.
  for (int i = 0; i < 5; ++i) client.Line.ReadString();
  client.Line.ResetCursor();
  client.Line.SetToken(StreamSend);
  client.Line.AddField("No Server OnBlobReceiveEvent implemented!");
  SendReply(&client);
}

// ---- QuickUtilityInfo ----

void TVornServerSocket::HandleQuickUtilityInfo(TUserRecord& client) {
  // The sub-code and request list are read before the reset, because every answer rewrites the
  // same line.
  const int32_t sub = client.Line.ReadInteger();
  TVornParamList request(client.Line.ReadString(), 0);
  client.Line.ResetCursor();
  TVornParamList values;
  auto answer = [&](const std::string& text) {
    client.Line.ResetCursor();
    client.Line.SetToken(QuickUtilityInfo);
    client.Line.AddField(sub);
    client.Line.AddField(text);
    SendReply(&client);
  };
  auto refuse = [&](const std::string& why) {
    LogMessage(client.Connection.get(), why);
    TVornParamList error;
    error.PutValue("Error", Variant(why));
    answer(error.SaveToString());
  };
  // Files in the program folder are read by clients whose login was verified (or that come from a
  // trusted address) and stored only by an administrator; the server's own files by nobody.
  const bool mayUseFiles = MayUseFiles(client);
  switch (sub) {
    case quClientCount:
      values.AddValue(Variant(int32_t{users_.Count()}));
      answer(values.SaveToString());
      break;
    case quServerSummary: {
      const int count = users_.Count(), pool = SessionPoolSize();
      std::string text = std::to_string(count) + " users connected using ";
      if (Pool()) text += std::to_string(pool);
      // Indexed by ThreadingModel. With 5 users, a pool of 4 and model 1, the text is "5 users
      // connected using 4 Pooled Sessions".
      static const char* kModels[] = {" Single Session", " Pooled Sessions", " Persistent Sessions", ""};
      text += kModels[ThreadingModel];
      values.AddValues({Variant(int32_t{count}), Variant(int32_t{pool}), Variant(int32_t{ThreadingModel}), Variant(text)});
      answer(values.SaveToString());
      break;
    }
    case quPublishedDirectoryInfo:
    case quPublishedDirectoryList:  // no directory publisher in this server: an empty text
      values.AddValue(Variant(std::string()));
      answer(values.SaveToString());
      break;
    case quStoreFile: {
      // Needs two items, the name and the contents; a refusal is logged and answered with an Error
      // item.
      if (request.Count() < 2) return refuse("Store file: no file name or contents");
      const std::string why =
          StoreClientFile(client, request.Items(0).AsString(), request.Items(1).AsString());
      // A successful store sends no reply at all.
      if (!why.empty()) return refuse(why);
      break;
    }
    case quRegisterSwitchBoard: RegisterSwitchBoard(client); break;
    case quServerObjects:
      values.AddValue(Variant(ServerObjectsText ? ServerObjectsText() : std::string()));
      answer(values.SaveToString());
      break;
    case quGeneratorSettings:
      // Without a server generator, a default-constructed one supplies the settings.
      answer(ServerSQLGenerator ? ServerSQLGenerator->SettingsText() : TVornSQLGenerator().SettingsText());
      break;
    case quUpdateProgram:
      answer(LoadPatcher(client.Connection.get()));
      break;
    case quReadFile: {
      if (request.Count() == 0) {
        request.PutValue("Error", Variant("No file"));
      } else {
        TVornParamItem& item = request.Items(0);
        std::string error;
        // A client that may not use files gets an empty path and kFilesNotLoggedIn, so nothing is
        // read.
        const std::string path = mayUseFiles ? SafeFilePath(item.AsString(), error) : std::string();
        if (!mayUseFiles) error = kFilesNotLoggedIn;
        const auto contents = path.empty()
                                  ? std::nullopt
                                  : ReadWholeFile(path, FileReplyLimit(request.SaveToString().size()), error);
        if (!error.empty()) LogMessage(client.Connection.get(), error);
        if (contents)
          item.SetAsBlob(*contents);
        else
          item.Name = "Error";
      }
      answer(request.SaveToString());
      break;
    }
    case quReleasePersistentSession:
      // The pool releases the connection only when the client holds a persistent session; the
      // record's fields are cleared in either case.
      if (const auto p = Pool(); p && client.HasPersistentSession())
        p->ReleaseConnection(client.Connection.get());
      request.CopyTo(client.ParamList, false);
      client.PersistentSession = nullptr;
      client.OwnSessionWanted = false;
      answer("");
      break;
    case quAssignPersistentSession: {
      if (!MayDoDatabaseWork(client)) return SendErrorMessage(client.Connection.get(), kLoginFirst);
      std::unique_ptr<TComponent> session;
      bool verified = false;
      try {
        if (OnAssignPersistentSession)
          OnAssignPersistentSession(*this, client, client.UserName, "", session, verified);
        // An unverified client, or one with no session that wanted none, gets no answer. A client
        // that wanted its own session is answered even when no session came back.
        if (!verified || (!session && !client.OwnSessionWanted)) break;
        if (session)
          client.PersistentSession = EnsurePool()->BindSession(client.Connection.get(), std::move(session));
      } catch (const std::exception&) {
        // A failure is reported only as an async exception with code 1000; the usual answer is
        // skipped.
        SendAsyncException(client.Connection.get(), 1000, {"Unable to create PersistentSession"});
        break;
      }
      answer(request.SaveToString());
      break;
    }
    case quServerTime:
      values.AddValue(Variant::Date(Now()));
      answer(values.SaveToString());
      break;
    default:
      // Sub-codes the switch does not know go to registered handlers; a handler that returns
      // nothing sends no reply.
      if (const auto it = utilityHandlers_.find(sub); it != utilityHandlers_.end()) {
        if (const auto text = it->second(client, request)) answer(*text);
      }
      break;  // nothing for the sub-codes of subjects this server does not carry
  }
}

void TVornServerSocket::SetUtilityHandler(int32_t subCode, TUtilityHandler handler) {
  utilityHandlers_[subCode] = std::move(handler);
}

// Records belong to the I/O thread: another thread's change goes there (before what it sends next).
void TVornServerSocket::SetClientItem(TClientConnection* connection, const std::string& name,
                                      const std::string& value) {
  // name and value are captured by copy because a posted call runs after this method has returned.
  const auto set = [this, name, value](const TClientConnection* c) {
    if (TUserRecord* client = FindClient(c)) client->ParamList.PutValue(name, Variant(value));
  };
  if (OnIoThread()) return set(connection);
  ConnectionPtr conn = Shared(connection);
  // The posted task holds its own ConnectionPtr; when Shared finds no connection, nothing is set.
  if (conn) asio::post(io_, [set, conn] { set(conn.get()); });
}

// ---- Java replies ----

void TVornServerSocket::SendJavaReply(TClientConnection* connection, int32_t requestId, int32_t replyCode,
                                      const std::string& payload) {
  constexpr size_t kJavaReplyHead = 8;
  std::string frame;
  frame.reserve(4 + kJavaReplyHead + payload.size());
  // The length counts the 8-byte head plus the payload, but not itself: a 20-byte payload gives a
  // length of 28 in a 32-byte frame.
  PutInt32(frame, static_cast<int32_t>(kJavaReplyHead + payload.size()));
  PutInt32(frame, requestId);
  PutInt32(frame, replyCode);
  frame += payload;
  SendRawData(connection, std::move(frame));
}

void TVornServerSocket::SendJavaError(TClientConnection* connection, int32_t requestId,
                                      const std::string& message) {
  // Goes through SetClientItem, so a worker's call reaches the record on the I/O thread rather
  // than writing it directly.
  SetClientItem(connection, "~JavaError", message);
  TVornParamList error;
  error.PutValue("Error", Variant(message));
  SendJavaReply(connection, requestId, kJavaErrorReply, error.SaveToJavaString());
}

}  // namespace qzt
