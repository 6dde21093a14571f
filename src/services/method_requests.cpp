/*
 * Answers client calls of server methods and custom datasets, and the coded lists and custom
 * objects that database events answer. Each request's fields are parsed on the I/O thread into a
 * struct whose Run is handed to RunRequest, which calls it on a worker with that thread's session
 * or, without a thread, directly. Run builds the whole answer first, calls EndBeforeReply, and
 * only then sends it inside a TReplyBatch. Method calls strip the client's trailing items (rows,
 * options) from the parameter list before the method sees it. FindMethodFor binds a registry item
 * to the current server, connection, thread and database before it runs, and ReleaseKept drops
 * queries left from the item's previous run.
 */
#include "services/method_requests.h"

#include "platform/text_encoding.h"
#include "server/session_list.h"
#include "services/data_services.h"
#include "services/db_tools.h"
#include "services/provider_open.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

// Items a client appends to the parameter list of a method call: rows to return, then the options
// (the last item).
constexpr int kMethodTrailer = 2, kOptionsFromEnd = 1;
// ... and to the list of a custom dataset: the rows are the fourth from last, the options the third,
// the provider's name the second.
constexpr int kCustomTrailer = 5, kCustomRowsFromEnd = 4, kCustomOptionsFromEnd = 3,
              kCustomProviderFromEnd = 2;
// CustomObject kinds: the custom database object is the only one this server serves.
constexpr int32_t kCustomDatabaseObject = 3;

// How far a priority moves the thread's nice value (positive: a lower priority).
int NiceDelta(TThreadPriority p) {
  // One nice step per priority, in enum order from the lowest to the highest; the fourth priority
  // leaves the nice value unchanged.
  static const int deltas[] = {TThreadPriorityScope::kLowestNice, 10, 5, 0, -5, -10,
                               TThreadPriorityScope::kHighestNice};  // tpIdle .. tpTimeCritical
  // Values past tpTimeCritical fall back to 0, which leaves the thread's priority as it is.
  return p <= tpTimeCritical ? deltas[p] : 0;
}

// The client's kept queries of `item`'s dataset let go (closed) before the item runs again: a handle
// must never read the rows of a later call.
void ReleaseKept(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, const TVornActionItem& item) {
  // Kept queries exist only for a worker on a persistent session; calls without a thread or in
  // other modes have nothing to release.
  if (!thread || s.EffectiveMode(&to) != emPersistent) return;
  const auto pool = s.Pool();
  // Releases only the queries this item owns, so handles that other methods keep open for the same
  // client survive.
  if (const auto queries = pool ? pool->QueriesOf(to.Connection.get()) : nullptr)
    queries->ReleaseOwner(&item);
}

// The item `fromEnd` places from the end of `list` as an integer, or `fallback` without one.
int32_t IntFromEnd(TVornParamList& list, int fromEnd, int32_t fallback) {
  // Example: with 3 items and fromEnd 4 there is no such item and the fallback is returned; with 5
  // items and fromEnd 2 the item at index 3 is read.
  if (list.Count() < fromEnd) return fallback;
  const Variant v = list.Items(list.Count() - fromEnd).Value();
  // A null or empty item, or one that does not convert, counts as left out and gives the fallback;
  // a 64-bit value is narrowed to 32 bits.
  if (v.IsNullOrEmpty() || v.ToString().empty()) return fallback;
  try {
    return static_cast<int32_t>(v.ToInt64());
  } catch (const std::exception&) {
    return fallback;
  }
}

// What a method call answers, built while the session is held and sent after it went back.
struct TMethodAnswer {
  bool Properties = false;
  // Rows starts as kNoRowsText so that a method without a dataset still sends a rows answer.
  std::string PropertiesText, Defs, Rows = kNoRowsText;
  bool Compressed = false;
  // Nonzero only when the dataset stays open as a kept query; it is then the request id under
  // which the client fetches further packets.
  int32_t Handle = 0;
  bool HasOutputs = false;
  std::string Outputs;
};

// Runs the item, turns its dataset into definition and row text, and afterwards reads back any
// parameters the method set as outputs.
TMethodAnswer CallMethod(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TVornActionItem& item,
                         TVornParamList& params, int32_t rows, TVornSelectSQLOptionSet options) {
  // The item reuses its dataset, so a handle still reading it from an earlier call must be
  // released before Run.
  ReleaseKept(s, to, thread, item);
  item.Run(params);
  TMethodAnswer a;
  if (TVornDataSet* ds = item.UseNoDataSet ? nullptr : item.DataSet.get()) {
    if (!ds->Active()) ds->Open();
    a.Properties = item.SendFieldProperties;
    if (a.Properties) a.PropertiesText = FieldPropertiesStream(*ds);
    TVornDBTools tools(to.Connection.get(), thread, ds);
    a.Defs = tools.FieldDefs();
    // Rows -1 fetches every row, so no packets remain and soPackets is dropped; e.g.
    // soPackets|soCompress with rows -1 runs as soCompress.
    const TVornSelectSQLOptionSet run = rows == -1 ? options & ~soPackets : options;
    a.Rows = tools.Rows(true, rows, run);
    a.Compressed = TVornDBTools::Compress(a.Rows, run);
    // On the client's own session the rest is read in packets: the method keeps owning its dataset.
    const auto pool =
        thread && (run & soPackets) && s.EffectiveMode(&to) == emPersistent ? s.Pool() : nullptr;
    // The query is kept only with a worker, packets still asked and a persistent session;
    // otherwise the dataset is closed here, since the answer is already text.
    if (const auto queries = pool ? pool->QueriesOf(to.Connection.get()) : nullptr) {
      queries->Release(to.Line.RequestId(), false);  // a handle the client used before is renewed
      // Registered under the request id and owned by the item, so ReleaseKept finds it on the
      // item's next call.
      queries->Add({ds, &item, to.Line.RequestId(), rows, true});
      a.Handle = to.Line.RequestId();
    } else {
      ds->Close();
    }
  }
  // The scan stops at the first output parameter; all outputs are then serialized together.
  for (int i = 0; i < params.Count() && !a.HasOutputs; ++i)
    a.HasOutputs = IsOutputParam(params.Items(i).ParamType);
  if (a.HasOutputs) a.Outputs = params.OutputsToString();
  return a;
}

void SendOutputs(TVornServerSocket& s, TUserRecord& to, const TMethodAnswer& a) {
  // Output values go in their own message tagged with the request id, after the rows.
  if (a.HasOutputs) SendStoredProcReturn(s, to, to.Line.RequestId(), a.Outputs);
}

struct MethodRequest {
  std::string Name, ParamsText, DataBaseStr;
  int32_t KindField = 0;  // the request's field 4, which DelayAction repeats

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent*) const {
    TClientConnection* conn = to.Connection.get();
    TVornParamList params(ParamsText, 0);
    // The client appends rows, then options: with items A, B, 50, 3 the method gets A and B, with
    // rows 50 and options 3; missing or unreadable values give -1 (all rows) and no options.
    const int32_t rows = IntFromEnd(params, kMethodTrailer, -1);
    const auto options = static_cast<TVornSelectSQLOptionSet>(IntFromEnd(params, kOptionsFromEnd, 0));
    // The trailer is removed before lookup and run so the method sees only its own parameters.
    params.RemoveLast(kMethodTrailer);
    // Throws when no method has this name, before any reply is sent.
    TVornActionItem& item = LookupMethod(s, thread, conn, Name, DataBaseStr);
    const std::string threadId = thread ? std::to_string(thread->Id) : std::string("0");
    const std::string requestId = std::to_string(to.Line.RequestId());
    // Design-time calls are only logged and are not delayed.
    if (thread && to.IsDesignTime()) {
      s.LogCategory(lcServerMethods, conn, "design time " + Name);
    } else if (thread && item.DelayedProcess) {
      // The DelayAction reply repeats the request's fields so the client knows which call was
      // delayed; the method still runs afterwards on this thread.
      to.Line.ResetCursor();
      to.Line.SetToken(DelayAction);
      to.Line.AddField(Name);
      to.Line.AddField(ParamsText);
      to.Line.AddField(DataBaseStr);
      to.Line.AddField(KindField);
      s.SendReply(&to);
      s.LogCategory(lcServerMethods, conn,
                    "Thread " + threadId + " delaying action " + requestId + " " + Name);
    }
    // The scope restores the thread's priority when it ends; without a thread the delta is 0.
    TThreadPriorityScope priority(thread ? NiceDelta(item.ThreadPriority) : 0);
    if (!priority.Granted())
      s.LogCategory(lcServerMethods, conn,
                    "Thread " + threadId + " runs " + Name + " at its own priority: " +
                        ThreadPriorityName(item.ThreadPriority) + " was not granted");
    // Without threads the answer is a metadata answer; options ask memos and blobs always.
    const TVornSelectSQLOptionSet rowOptions =
        thread ? options : (options & soCompress) | soFetchMemos | soFetchBlobs;
    // Without a thread only soCompress survives from the client's options, so soPackets is gone
    // and no kept query is made.
    const TMethodAnswer a = CallMethod(s, to, thread, item, params, rows, rowOptions);
    // The session goes back before anything is sent; the answer was built while it was held.
    EndBeforeReply(s, to, thread);
    TReplyBatch batch(s, to);
    if (thread) {  // a worker's answer: the field properties follow the rows
      SendText(s, to, FieldDefs, a.Defs);
      // a.Handle lets the client fetch later packets; it is 0 when nothing was kept.
      SendRows(s, to, SQLResultSet, a.Handle, a.Rows, a.Compressed);
      if (a.Properties) SendText(s, to, FieldDefsToClient, a.PropertiesText);
      s.LogCategory(lcServerMethods, conn,
                    "Thread " + threadId + " streaming back results " + requestId + " " +
                        std::to_string(a.Rows.size()));
    } else {  // a metadata answer: the field properties come first
      if (a.Properties) SendText(s, to, FieldDefsToClient, a.PropertiesText);
      SendText(s, to, TableFieldDefs, a.Defs);
      SendTableResult(s, to, a.Rows, a.Compressed);
    }
    // The outputs come last in both reply orders.
    SendOutputs(s, to, a);
  }
};

struct CustomDataSetRequest {
  std::string Name, ParamsText, DataBaseStr;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent*) const {
    TClientConnection* conn = to.Connection.get();
    TVornBusinessObjects& registry = *s.BusinessObjects;
    TComponent* session = thread ? thread->Session : nullptr;
    TVornParamList list(ParamsText, 0);
    // The custom trailer has five items: with a list P, 50, 3, N, X the rows are 50, the options 3
    // and the provider name N.
    int32_t rows = IntFromEnd(list, kCustomRowsFromEnd, -1);
    auto options = static_cast<TVornSelectSQLOptionSet>(IntFromEnd(list, kCustomOptionsFromEnd, 0));
    // Named parameters VornPacketRecords and VORNSQLOptions override the positional values when
    // present.
    if (TVornParamItem* p = list.LookupParam("VornPacketRecords")) rows = p->AsInteger();
    if (TVornParamItem* p = list.LookupParam("VORNSQLOptions"))
      options = static_cast<TVornSelectSQLOptionSet>(p->AsInteger());
    const std::string providerName = list.Count() >= kCustomProviderFromEnd
                                         ? list.Items(list.Count() - kCustomProviderFromEnd).AsString()
                                         : "";
    TVornProvider* provider = providerName.empty() ? nullptr : registry.FindProvider(session, providerName);
    TDataSet* ds = nullptr;
    if (provider) {
      // Only the provider path strips the five trailer items; the named-dataset path merges the
      // whole list into the declared parameters.
      list.RemoveLast(kCustomTrailer);
      ds = &OpenProvider(s, thread, conn, *provider, list);
    } else {
      // Only datasets registered by name are served: never a query a session works with.
      TVornServerDataSet* declared = registry.FindDataSet(session, Name);
      // A name without a registered dataset is refused, so only the declared SQL runs here.
      if (!declared) throw EDatabaseError(Name + Utf8ToCp949(" 서버 데이타셋을 찾을 수 없습니다"));
      TVornParamList params;
      MergeParams(declared->Params, list, params);
      ds = &OpenSelect(s, thread, conn, DataBaseStr, declared->SQL, params);
    }
    const std::string properties = FieldPropertiesStream(*ds);
    TVornDBTools tools(conn, thread, ds);
    const std::string defs = tools.FieldDefs();
    // Packets are not kept here: the dataset is closed as soon as its rows are text, so the rows
    // limit bounds the whole answer.
    const TVornSelectSQLOptionSet run = options & ~soPackets;
    std::string text = tools.Rows(true, rows, run);
    const bool compressed = TVornDBTools::Compress(text, run);
    ds->Close();
    EndBeforeReply(s, to, thread);
    TReplyBatch batch(s, to);
    SendText(s, to, FieldDefsToClient, properties);
    SendText(s, to, TableFieldDefs, defs);
    SendTableResult(s, to, text, compressed);
  }
};

// ---- UserCodedDBParamList ----

TVornParamList CodedError(const std::string& text) {
  TVornParamList error;
  error.PutValue("Error", Variant(text));
  return error;
}

struct CodedDBListRequest {
  int32_t MsgId = 0;
  std::string ListText;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent*) const {
    TVornParamList in(ListText, 0);
    // The message id is appended as the list's last item for the event to read.
    in.AddValue(Variant(MsgId));
    TVornParamList out;
    // Without a worker the server's main data module serves as the session.
    TComponent* session = thread ? thread->Session : MainDataModule(s);
    s.OnOutCodedDBParamList(s, *to.Connection, session, MsgId, in, out);
    EndBeforeReply(s, to, thread);
    s.SendCodedParamList(&to, MsgId, out, true);
  }

  // The client waits for its list: it gets the error in one.
  void AnswerFailure(TVornServerSocket& s, TUserRecord& to, const TDbResult& failure) const {
    // The error goes back as a coded list under the same MsgId, with a single item named Error.
    s.SendCodedParamList(&to, MsgId, CodedError(failure.Message), true);
  }
};

void HandleCodedDBParamList(TVornServerSocket& s, TUserRecord& client) {
  CodedDBListRequest r;
  r.MsgId = client.Line.ReadInteger();
  r.ListText = client.Line.ReadString();
  // Without the event the client is answered at once instead of a request being queued.
  if (!s.OnOutCodedDBParamList)
    return s.SendCodedParamList(&client, r.MsgId,
                                CodedError("No coded database list event is assigned on the server"), true);
  RunRequest(s, client, r, ttDataModule, "", 0, nullptr);
}

// ---- CustomObject ----

struct CustomObjectRequest {
  int32_t MsgId = 0, Kind = 0;
  std::string Name, ListText, Text;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent*) const {
    TVornParamList params(ListText, 0);
    std::string text = Text;
    TComponent* session = thread ? thread->Session : MainDataModule(s);
    // The event may change both params and text; the reply carries their values after it ran.
    s.OnCustomDatabaseObject(s, *to.Connection, session, MsgId, Name, params, text);
    EndBeforeReply(s, to, thread);
    // The reply keeps the request's field order: message id, name, list, kind, text.
    to.Line.ResetCursor();
    to.Line.SetToken(CustomObject);
    to.Line.AddField(MsgId);
    to.Line.AddField(Name);
    to.Line.AddField(params.SaveToString());
    to.Line.AddField(Kind);
    to.Line.AddField(text);
    s.SendReply(&to);
  }
};

void HandleCustomObject(TVornServerSocket& s, TUserRecord& client) {
  TVornStringLine& line = client.Line;
  CustomObjectRequest r;
  r.MsgId = line.ReadInteger();
  r.Name = line.ReadString();
  r.ListText = line.ReadString();
  r.Kind = line.ReadInteger();
  r.Text = line.ReadString();
  // All fields are read first; any other kind gets no answer at all.
  if (r.Kind != kCustomDatabaseObject) return;  // the other kinds have no handler here
  if (!s.OnCustomDatabaseObject)
    return s.SendErrorMessage(client.Connection.get(), "No Custom Database Object Event coded on the Server");
  RunRequest(s, client, r, ttCustom, "", 0, nullptr);
}

}  // namespace

TVornActionItem* FindMethodFor(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                               const std::string& name, const std::string& db) {
  TVornBusinessObjects& registry = *s.BusinessObjects;
  // An empty result means the name has no alias and is used as given.
  std::string target = registry.ResolveMethodAlias(name);
  if (!target.empty())
    s.LogCategory(lcServerMethods, conn, "Aliased BizObject Method -> " + name + " to " + target);
  else
    target = name;
  // Searched in the worker's session, or with no thread among the server's own items.
  TVornActionItem* item = registry.FindMethod(thread ? thread->Session : nullptr, target);
  if (!item) return nullptr;
  // The found item is returned again by later lookups, so these fields are overwritten on each
  // call and describe only the latest caller.
  item->Server = &s;
  item->ClientSocket = conn;
  item->Thread = thread;
  item->DataBaseStr = db;
  if (item->VornProvider) item->VornProvider->Server = &s;
  return item;
}

TVornActionItem& LookupMethod(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                              const std::string& name, const std::string& db) {
  TVornActionItem* item = FindMethodFor(s, thread, conn, name, db);
  if (!item) throw EDatabaseError("Server Method " + name + " not found");
  return *item;
}

void CheckMethodAllowed(TVornServerSocket& s, TUserRecord& to, const std::string& name) {
  bool allow = true;
  if (s.OnBeforeServerMethod) s.OnBeforeServerMethod(to, name, allow);
  if (!allow) throw EDatabaseError("Requested Server Method Not Allowed");
}

void CallServerMethod(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TVornActionItem& item,
                      TVornParamList& params, const std::function<void(TDataSet* dataSet)>& use) {
  ReleaseKept(s, to, thread, item);
  item.Run(params);
  // Null when the method uses no dataset or has none.
  TDataSet* ds = item.UseNoDataSet || !item.DataSet ? nullptr : item.DataSet.get();
  if (ds && !ds->Active()) ds->Open();
  // The dataset is closed whether use returns or throws, so no open dataset outlives the call.
  try {
    use(ds);
  } catch (...) {
    if (ds) ds->Close();
    throw;
  }
  if (ds) ds->Close();
}

std::string MethodDataText(TVornServerSocket& s, TUserRecord& to, TVornThread* thread,
                           const std::string& name, TVornParamList& params, int32_t rows) {
  CheckMethodAllowed(s, to, name);
  TVornActionItem& item = LookupMethod(s, thread, to.Connection.get(), name, "");
  std::string text;
  CallServerMethod(s, to, thread, item, params, [&](TDataSet* ds) {
    // A method without a dataset gets an empty, open one so DataText always has a dataset; field
    // properties are asked only for a real one.
    TVornDataSet empty;
    if (!ds) empty.Open();
    text = DataText(params, ds ? *ds : empty, rows, item.SendFieldProperties && ds);
  });
  return text;
}

TVornProvider& NamedProvider(TVornServerSocket& s, TVornThread* thread, const std::string& name) {
  // Without a registry no name can resolve, so this gives the same error as an unknown provider.
  if (!s.BusinessObjects) throw EDatabaseError("No provider is registered under the name " + name);
  TVornBusinessObjects& registry = *s.BusinessObjects;
  TComponent* session = thread ? thread->Session : nullptr;
  // Found without being set up for a call: the I/O thread looks up the server's own instances too.
  if (!name.empty() && name[0] == kServerMethodMark) {
    const std::string method = name.substr(1), target = registry.ResolveMethodAlias(method);
    TVornActionItem* item = registry.FindMethod(session, target.empty() ? method : target);
    if (!item) throw EDatabaseError("Server Method " + method + " not found");
    if (!item->VornProvider) throw EDatabaseError("Server method " + item->FullName() + " has no provider");
    return *item->VornProvider;
  }
  TVornProvider* p = registry.FindProvider(session, name);
  if (!p) throw EDatabaseError("No provider is registered under the name " + name);
  return *p;
}

void AnswerServerMethod(TVornServerSocket& s, TUserRecord& client, const std::string& name,
                        const std::string& paramsText, const std::string& db, int32_t kindField) {
  MethodRequest r{name, paramsText, db, kindField};
  // Logged only when the server runs with threads.
  if (s.ThreadingModel != tmSingleSession)
    s.LogCategory(lcServerMethods, client.Connection.get(), "Server method :" + name);
  RunRequest(s, client, r, ttServerMethod, db, 0, nullptr);
}

void AnswerCustomDataSet(TVornServerSocket& s, TUserRecord& client, const std::string& name,
                         const std::string& paramsText, const std::string& db) {
  RunRequest(s, client, CustomDataSetRequest{name, paramsText, db}, ttSelect, db, 0, s.DataSet);
}

void RegisterMethodRequests(TVornServerSocket& server) {
  OnToken(server, UserCodedDBParamList, HandleCodedDBParamList);
  OnToken(server, CustomObject, HandleCustomObject);
}

}  // namespace qzt
