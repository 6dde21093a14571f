// Cached updates: a client's delta applied in one transaction (ClientDeltaPacket), several providers'
// deltas in one transaction (ClientMultipleDeltaPackets), and several providers opened in one round trip
// (ExpressWayProviders).
#include <algorithm>
#include <optional>

#include "platform/number_text.h"
#include "platform/text_encoding.h"
#include "platform/text_utils.h"
#include "services/business_objects.h"
#include "services/change_broadcast.h"
#include "services/data_services.h"
#include "services/db_tools.h"
#include "services/delta_apply.h"
#include "services/method_requests.h"
#include "services/provider_open.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

// The provider a request names (none for an empty name). A name nobody registered fails the request
// instead of writing without a provider.
TVornProvider* LookupProvider(TVornServerSocket& s, TVornThread* thread, const std::string& name) {
  // An empty name is the only way to get no provider: the delta is then applied bare, and no
  // broadcast copy is asked for, because WantBroadcast needs a provider.
  if (name.empty()) return nullptr;
  TVornProvider& p = NamedProvider(s, thread, name);
  p.Server = &s;
  return &p;
}

// Each request gets a fresh generator. It copies the server's generator settings when one is set
// and keeps the defaults otherwise, so one request's changes to it never reach another.
TVornSQLGenerator NewGenerator(TVornServerSocket& s) {
  TVornSQLGenerator g;
  if (s.ServerSQLGenerator) g.CopySettings(*s.ServerSQLGenerator);
  return g;
}

// Only the presence of ~ProviderCommitAnySuccess in the client's parameters counts; its value is
// never read.
bool CollectMode(TUserRecord& client) {
  return client.ParamList.LookupParam("~ProviderCommitAnySuccess") != nullptr;
}

// The re-read rows are tagged with requestId. The single-delta request passes its own request id
// and the multiple-delta request passes each entry's dataset id, so the client can match the rows
// to its dataset.
void SendRefetched(TVornServerSocket& s, TUserRecord& to, int32_t requestId, const TVornParamList& rows) {
  to.Line.ResetCursor();
  to.Line.SetToken(ReFetchedFields);
  to.Line.SetRequestId(requestId);
  to.Line.AddField(rows.SaveToString());
  s.SendReply(&to);
}

// Tells the other clients of what a request applied through a provider: now, or, when the request
// worked inside its client's own transaction, once the client commits it.
void TellChanges(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                 const TBroadcastSource& source, std::unique_ptr<TVornDataSet> changes) {
  if (!thread || !thread->InsideClientTransaction) return BroadcastChanges(s, conn, source, *changes);
  // The copy moves into a shared_ptr because the held callback is stored and may be copied, which
  // a lambda owning a unique_ptr cannot be.
  std::shared_ptr<TVornDataSet> rows = std::move(changes);
  // Held per connection. RunPersistentTransaction takes these back with TakeHeld and runs them
  // only when the client commits; on a rollback they are dropped.
  s.BroadCastList().Hold(conn, [&s, conn, source, rows] { BroadcastChanges(s, conn, source, *rows); });
}

// ---- ClientDeltaPacket ----

struct DeltaRequest {
  std::string ProviderName, DeltaText, DataBaseStr;

  // Order matters: parse, find the provider, begin, apply, end the transaction, end the database
  // request, answer, send the re-read rows, and broadcast last.
  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* execQuery) const {
    TClientConnection* conn = to.Connection.get();
    TVornConflictList delta = TVornConflictList::Parse(DeltaText);
    TVornProvider* provider = LookupProvider(s, thread, ProviderName);
    TVornSQLGenerator generator = NewGenerator(s);
    bool supplied = false;
    TComponent* session =
        BeginTransaction(s, thread, conn, DataBaseStr,
                         provider ? Utf8ToCp949("트랜젝션이 시작됨. Provider-> ") + provider->Name
                                  : "Transaction Started with No Provider->",
                         supplied);
    TVornDeltaApply apply(s, to, thread, execQuery, generator);
    apply.Collect = CollectMode(to);
    // A broadcast copy is wanted only when there is a provider and the server asks for broadcasts.
    apply.WantBroadcast = provider && BroadcastWanted(s);
    TDeltaOutcome out;
    std::optional<TDbResult> failure;
    try {
      out = apply.Apply(delta, provider);
      // drFailed with no error text becomes "SQL Error", so the thrown failure never carries an
      // empty message.
      if (out.Result == drFailed) failure = TDbResult::Failure(out.ErrorText.empty() ? "SQL Error" : out.ErrorText);
    } catch (const EDbFailure& e) {
      failure = e.Result;
    } catch (const std::exception& e) {
      failure = TDbResult::Failure(e.what());
    }
    // A failure is rolled back and answered by the runner; a commit that fails is the answer too, and
    // nothing of the delta is then reported as applied or broadcast.
    if (failure) {
      // The rollback's own result is ignored; the failure from the apply is what gets thrown.
      s.OnTransactionEnd(conn, session, false);  // the request's end rolls back anyway
      throw EDbFailure(*failure);
    }
    Check(s.OnTransactionEnd(conn, session, true));
    std::optional<TBroadcastSource> source;
    if (out.BroadcastCopy) source.emplace(*provider);
    EndBeforeReply(s, to, thread);
    // Read before any reply is sent, since sending rewrites to.Line.
    const int32_t requestId = to.Line.RequestId();
    // drWhole answers SQLExec with empty text; any other result that did not fail is partial, and
    // its failed rows go back as an error message.
    if (out.Result == drWhole)
      SendText(s, to, SQLExec, "");
    else
      s.SendErrorMessage(conn, out.ErrorText);  // the rows that failed; the others are committed
    // What was committed comes back read again, also after a partial answer.
    if (out.Refetched.Count() > 0) SendRefetched(s, to, requestId, out.Refetched);
    // The origin has its answer first; the others hear of what was committed.
    if (source) TellChanges(s, thread, conn, *source, std::move(out.BroadcastCopy));
  }
};

// Reads the provider name, the delta and the database string in wire order. A missing begin, end
// or exec event is answered at once, before any database work.
void HandleClientDeltaPacket(TVornServerSocket& s, TUserRecord& client) {
  TVornStringLine& line = client.Line;
  DeltaRequest r;
  r.ProviderName = line.ReadString();
  r.DeltaText = line.ReadString();
  r.DataBaseStr = line.ReadString();
  TClientConnection* conn = client.Connection.get();
  if (!s.OnTransactionBegin)
    return s.SendErrorMessage(conn, Utf8ToCp949("Begin 이벤트가 생성된 서버 트랜젝션이 없습니다!"));
  if (!s.OnTransactionEnd)
    return s.SendErrorMessage(conn, Utf8ToCp949("End 이벤트가 생성된 서버 트랜젝션이 없습니다!"));
  if (!s.OnExecSQLParamList) return s.SendErrorMessage(conn, "");
  RunRequest(s, client, r, ttExec, r.DataBaseStr, 0, s.DataSet);
}

// ---- ClientMultipleDeltaPackets ----

struct MultipleDeltaRequest {
  // NameText may carry a master-detail list after kServerMethodMark. DeltasText is a list of
  // entries; each entry is an inner list whose item 0 is named by the dataset id, item 1 holds the
  // provider name and item 2 the delta.
  std::string NameText, DeltasText;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* execQuery) const {
    TClientConnection* conn = to.Connection.get();
    // Everything is read and every provider found before the transaction begins.
    TVornParamList masterDetail;
    // Without the mark the list stays empty, and no provider receives master or detail params.
    if (const size_t mark = NameText.find(kServerMethodMark); mark != std::string::npos)
      masterDetail.LoadFromString(std::string_view(NameText).substr(mark + 1), 0);
    struct Entry {
      int32_t DataSetId = 0;
      TVornConflictList Delta;
      TVornProvider* Provider = nullptr;
      TDeltaOutcome Outcome;
    };
    std::vector<Entry> entries;
    TVornParamList list(DeltasText, 0);
    for (int i = 0; i < list.Count(); ++i) {
      TVornParamList inner(list.Items(i).AsString(), 0);
      // A short entry fails the whole request before any transaction is begun.
      if (inner.Count() < 3)
        throw EDatabaseError(MalformedDelta("entry " + std::to_string(i) + " of the delta list"));
      Entry e;
      // An item named "3" gives DataSetId 3; a name that is not a number gives 0.
      e.DataSetId = static_cast<int32_t>(StrToInt64Def(inner.Items(0).Name, 0));
      e.Delta = TVornConflictList::Parse(inner.Items(2).AsString());
      e.Provider = LookupProvider(s, thread, inner.Items(1).AsString());
      entries.push_back(std::move(e));
    }
    TVornSQLGenerator generator = NewGenerator(s);
    bool supplied = false;
    TComponent* session =
        BeginTransaction(s, thread, conn, "", "Transaction Started for provider.", supplied);
    const bool collect = CollectMode(to);
    const bool broadcast = BroadcastWanted(s);
    bool failed = false, partial = false;
    TDbResult failure;
    // Each provider is listed once, even if several entries use it, so it is reset and reported
    // only once.
    std::vector<TComponent*> providers;
    int index = 0;
    try {
      for (Entry& e : entries) {
        TVornDeltaApply apply(s, to, thread, execQuery, generator);
        apply.Collect = collect;
        apply.WantBroadcast = broadcast && e.Provider;
        if (e.Provider) {
          if (std::find(providers.begin(), providers.end(), e.Provider) == providers.end())
            providers.push_back(e.Provider);
          // Its own master and detail lists, given just before its delta (a provider may serve two).
          e.Provider->Reset();
          // Every provider takes item 0 as its master list. The entry at position index takes item
          // index+1 as its detail list: with three items, entries 0 and 1 get items 1 and 2, and
          // entry 2 gets none.
          if (masterDetail.Count() > 0)
            TVornParamList(masterDetail.Items(0).AsString(), 0).CopyTo(e.Provider->MasterParams, true);
          if (index + 1 < masterDetail.Count())
            TVornParamList(masterDetail.Items(index + 1).AsString(), 0).CopyTo(e.Provider->DetailParams, true);
        }
        // The index also counts entries without a provider, so positions in the master-detail list
        // stay aligned with the delta list.
        ++index;
        e.Outcome = apply.Apply(e.Delta, e.Provider);
        // The provider keeps a copy of the current values the client sent, replaced for each entry
        // it applies.
        if (e.Provider && e.Provider->RetainCurrentValuesDataset) {
          e.Provider->RetainedCurrentValues = std::make_unique<TVornDataSet>();
          TVornCopyOptions sent;  // what the client sent, not a result
          sent.CountsAsResult = false;
          e.Provider->RetainedCurrentValues->CopyFromDataSet(*e.Delta.Current, sent);
        }
        // Half a master-detail set is never committed: a failed delta rolls back them all.
        if (e.Outcome.Result == drFailed) {
          failed = true;
          failure = TDbResult::Failure(e.Outcome.ErrorText);
          break;
        }
        // One partial entry is enough to make the answer an error list instead of SQLExec.
        partial = partial || e.Outcome.Result == drPartial;
      }
    } catch (const EDbFailure& ex) {
      failed = true;
      failure = ex.Result;
    } catch (const std::exception& ex) {
      failed = true;
      failure = TDbResult::Failure(ex.what());
    }
    if (!failed) {
      failure = s.OnTransactionEnd(conn, session, true);  // a commit that fails is the answer
      failed = failure.Failed();
    } else {
      s.OnTransactionEnd(conn, session, false);  // the request's end rolls back anyway
    }
    // The hook hears the outcome and the providers used after commit or rollback and before they
    // are reset.
    if (s.OnProviderCompleteTransaction) s.OnProviderCompleteTransaction(to, !failed, providers);
    // Reset after either outcome, so no provider keeps this request's master or detail params.
    for (TComponent* p : providers) static_cast<TVornProvider*>(p)->Reset();
    if (failed) {
      // An empty failure message is replaced with a space before it is thrown.
      if (failure.Message.empty()) failure.Message = " ";
      throw EDbFailure(failure);
    }
    // One slot per entry, so sources[i] matches entries[i]. They are taken before EndBeforeReply
    // ends the database request.
    std::vector<std::optional<TBroadcastSource>> sources;
    for (Entry& e : entries) {
      sources.emplace_back();
      if (e.Outcome.BroadcastCopy) sources.back().emplace(*e.Provider);
    }
    EndBeforeReply(s, to, thread);
    if (partial) {
      TVornParamList errors;  // "<dataset id>.<row>.<error>" = bookmark
      for (Entry& e : entries)
        for (int i = 0; i < e.Outcome.Errors.Count(); ++i) {
          TVornParamItem& item = e.Outcome.Errors.Items(i);
          // With dataset id 5 and an error item named "3.msg", the entry becomes "5.3.msg" and
          // keeps the item's type and value.
          errors.AddTyped(std::to_string(e.DataSetId) + "." + item.Name, item.DataType, item.Value());
        }
      s.SendErrorMessage(conn, "\x04" + errors.SaveToString());
    } else {
      SendText(s, to, SQLExec, "");
    }
    // What was committed comes back read again, also after a partial answer.
    for (Entry& e : entries)
      if (e.Outcome.Refetched.Count() > 0) SendRefetched(s, to, e.DataSetId, e.Outcome.Refetched);
    // Broadcasts go out in entry order, only after every reply and re-read has been sent.
    for (size_t i = 0; i < entries.size(); ++i)
      if (sources[i]) TellChanges(s, thread, conn, *sources[i], std::move(entries[i].Outcome.BroadcastCopy));
  }
};

void HandleClientMultipleDeltaPackets(TVornServerSocket& s, TUserRecord& client) {
  MultipleDeltaRequest r;
  r.NameText = client.Line.ReadString();
  r.DeltasText = client.Line.ReadString();
  TClientConnection* conn = client.Connection.get();
  if (!s.OnTransactionBegin) return s.SendErrorMessage(conn, "No Server Transaction Begin Event assigned!");
  if (!s.OnTransactionEnd) return s.SendErrorMessage(conn, "No Server Transaction End Event assigned!");
  if (!s.OnExecSQLParamList) return s.SendErrorMessage(conn, "");
  RunRequest(s, client, r, ttExec, "", 0, s.DataSet);
}

// ---- ExpressWayProviders ----

struct ExpressWayRequest {
  std::string EntriesText;

  // Opens each entry's provider, or runs a server method, in turn and gathers the texts under
  // their DataSetId. Nothing is sent until all entries are done, so one failing entry loses the
  // whole answer.
  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent*) const {
    TClientConnection* conn = to.Connection.get();
    TVornParamList entries(EntriesText, 0);
    TVornParamList results;
    for (int i = 0; i < entries.Count(); ++i) {
      TVornParamList entry(entries.Items(i).AsString(), 0);
      const std::string name = entry.ValueOf("Provider").ToString();
      const std::string id = entry.ValueOf("DataSetId").ToString();
      const Variant rows = entry.ValueOf("RowsToReturn");
      TVornParamList params(entry.ValueOf("Params").ToString(), 0);
      // A null or empty RowsToReturn gives -1; "50" gives 50.
      const int32_t limit =
          rows.IsNullOrEmpty() || rows.ToString().empty() ? -1 : static_cast<int32_t>(rows.ToInt64());
      // With ServerMethod true, the name is run as a server method and no provider is looked up.
      if (TVornParamItem* method = entry.LookupParam("ServerMethod"); method && method->AsBoolean()) {
        results.AddTyped(id, ftBlob, Variant(MethodDataText(s, to, thread, name, params, limit)));
        continue;
      }
      TVornProvider* provider = LookupProvider(s, thread, name);
      // LookupProvider returns null only for an empty name, which fails the request here.
      if (!provider) throw EDatabaseError("No provider is registered under the name " + name);
      TDataSet& ds = OpenProvider(s, thread, conn, *provider, params);
      results.AddTyped(id, ftBlob,
                       Variant(DataText(provider->ParamList, ds, limit, provider->SendFieldProperties)));
      // Closed once its data is turned into text, before the next entry may open the same
      // provider.
      ds.Close();
    }
    EndBeforeReply(s, to, thread);
    SendText(s, to, ExpressWayProviders, results.SaveToString());
  }
};

void HandleExpressWayProviders(TVornServerSocket& s, TUserRecord& client) {
  ExpressWayRequest r;
  r.EntriesText = client.Line.ReadString();
  // Single-session servers refuse this request before it is queued.
  if (s.ThreadingModel == tmSingleSession)
    return s.SendErrorMessage(client.Connection.get(),
                              "Provider expressway call only supported on threaded servers");
  // Runs as a select, with no query passed in.
  RunRequest(s, client, r, ttSelect, "", 0, nullptr);
}

}  // namespace

// Binds each of the three tokens to its handler on this server.
void RegisterDeltaRequests(TVornServerSocket& server) {
  OnToken(server, ClientDeltaPacket, HandleClientDeltaPacket);
  OnToken(server, ClientMultipleDeltaPackets, HandleClientMultipleDeltaPackets);
  OnToken(server, ExpressWayProviders, HandleExpressWayProviders);
}

}  // namespace qzt
