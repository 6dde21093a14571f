// Metadata requests: what the database holds (asked of the plug-in, which leaves its answer in the
// server's MetaDataSet), the user lists, the server's own catalogues of datasets, providers and server
// methods, and the calls of server methods and custom datasets (method_requests.h).
#include <functional>
#include <mutex>
#include <optional>

#include "dataset/vorn_dataset.h"
#include "services/data_services.h"
#include "services/db_tools.h"
#include "services/method_requests.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

constexpr int kMetaDataOffset = 99;  // field 4 carries the kind's ordinal plus 99

}  // namespace

// What database metadata answers share (the server's own catalogues are the registry's).
struct TServerCatalogues {
  // The field definitions of the last database answer, which TableFieldDefs repeats on the I/O thread
  // without waiting for a fetch in progress.
  std::mutex DefsLock;
  std::optional<std::string> LastDefs;  // under DefsLock
};

// The plug-in leaves its answer in MetaDataSet; none left is a failure too, so that no stale answer of an
// earlier request is read.
void ReadDatabaseMetaData(TVornServerSocket& s, TClientConnection* conn, int kind, const std::string& db,
                          const std::string& arg1, const std::string& arg2,
                          const std::function<void(TDataSet&)>& read) {
  std::lock_guard<std::mutex> lock(s.MetaDataLock);
  TDataSet* const standing = s.MetaDataSet;
  s.MetaDataSet = nullptr;
  TDbResult result;
  try {
    result = s.OnFetchMetaData(conn, kind, db, arg1, arg2);
  } catch (...) {
    s.MetaDataSet = standing;
    throw;
  }
  if (result.Ok() && !s.MetaDataSet) result = TDbResult::Failure("The metadata request has no answer");
  if (result.Failed()) {
    s.MetaDataSet = standing;
    throw EDbFailure(result);
  }
  if (!s.MetaDataSet->Active()) s.MetaDataSet->Open();
  read(*s.MetaDataSet);
}

namespace {

// Sends the answer; `remember` (when given) keeps its field definitions before anything is sent.
void SendMetaAnswer(TVornServerSocket& s, TUserRecord& client, TDataSet& answer,
                    TServerCatalogues* remember = nullptr) {
  if (!answer.Active()) answer.Open();
  TVornDBTools tools(client.Connection.get(), nullptr, &answer);
  const std::string defs = tools.FieldDefs();
  if (remember) {
    std::lock_guard<std::mutex> lock(remember->DefsLock);
    remember->LastDefs = defs;
  }
  TReplyBatch batch(s, client);
  SendText(s, client, TableFieldDefs, defs);
  // The options of these kinds never ask for compression.
  SendTableResult(s, client, tools.Rows(true, -1, soFetchMemos | soFetchBlobs), false);
}

struct MetaDataRequest {
  std::shared_ptr<TServerCatalogues> Catalogues;
  int Kind;
  std::string DataBaseStr, Arg1, Arg2;

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread*, TComponent*) const {
    ReadDatabaseMetaData(s, to.Connection.get(), Kind, DataBaseStr, Arg1, Arg2,
                         [&](TDataSet& answer) { SendMetaAnswer(s, to, answer, Catalogues.get()); });
  }
};

void HandleMetaData(TVornServerSocket& s, TUserRecord& client, const std::shared_ptr<TServerCatalogues>& catalogues) {
  TVornStringLine& line = client.Line;
  const std::string arg1 = line.ReadString(), arg2 = line.ReadString(), db = line.ReadString();
  const int kind = line.ReadInteger() - kMetaDataOffset;
  if (kind < mdNormalQuery || kind > mdStatelessUserList) return;
  TClientConnection* conn = client.Connection.get();
  TDataSet* answer = nullptr;
  std::unique_ptr<TVornDataSet> made;  // an answer made for this request
  TVornBusinessObjects& registry = *s.BusinessObjects;
  switch (kind) {
    case mdServerDataSets:
      made = registry.ServerDataSets();
      break;
    case mdCustomDataSets:
      return AnswerCustomDataSet(s, client, arg1, arg2, db);
    case mdBusinessObjects:
      if (!arg1.empty()) {
        bool allow = true;
        if (s.OnBeforeServerMethod) s.OnBeforeServerMethod(client, arg1, allow);
        if (!allow) return s.SendErrorMessage(conn, "Requested Server Method Not Allowed");
        return AnswerServerMethod(s, client, arg1, arg2, db, kind + kMetaDataOffset);
      }
      made = registry.ServerMethods();
      break;
    case mdProviders:
      if (arg2.empty()) {
        made = registry.Providers();
        break;
      }
      if (const TVornProvider* p = registry.FindProvider(nullptr, arg2)) made = registry.ServerDataSets(p);
      if (!made || made->IsEmpty()) {
        s.SendErrorMessage(conn, "No Server DataSet defined for " + arg2);
        return;
      }
      break;
    case mdProviderParams:
    case mdProviderPrimeFields: {
      TVornBusinessObjects::TProviderInfo info = registry.ProviderInfo(arg1);
      if (!info.Found)
        made = NewDataSet({{"Junk", ftString, 25}});
      else if (kind == mdProviderPrimeFields)
        made = std::move(info.PrimeFields);
      else
        made = info.Params ? std::move(info.Params) : NewDataSet({{"NoParams", ftString, 25}});
      break;
    }
    case mdBusObjectParams: {
      TVornBusinessObjects::TMethodInfo info = registry.MethodInfo(arg1);
      if (!info.Found)
        made = NewDataSet({{"Junk", ftString, 25}});
      else
        made = info.Params ? std::move(info.Params) : NewDataSet({{"NoParams", ftString, 25}});
      break;
    }
    case mdProviderPrimeFieldsFromBizObject: {
      // The method is found as a call finds it (alias, full name, after the ".", own name).
      const std::string alias = registry.ResolveMethodAlias(arg1);
      const TVornActionItem* method = registry.FindMethod(nullptr, alias.empty() ? arg1 : alias);
      TVornBusinessObjects::TProviderInfo info =
          registry.ProviderInfo(method && method->VornProvider ? method->VornProvider->FullName() : "");
      made = info.Found ? std::move(info.PrimeFields) : NewDataSet({{"Junk", ftString, 25}});
      break;
    }
    case mdProviderUpdateTables:
      made = registry.Providers();
      break;
    case mdUserList: case mdStatelessUserList:
      made = std::make_unique<TVornDataSet>();
      made->LoadFromStreamWithFields(s.UserListStream(&client));
      break;
    case mdAliasedBizObjectMethods:
      made = registry.MethodAliases();
      break;
    default:
      if (!s.MetaDataSet) {
        s.SendErrorMessage(conn, "Server Problem: VornServer.MetaData Property is unassigned.");
        return;
      }
      if (!s.OnFetchMetaData) {
        answer = s.MetaDataSet;
        break;
      }
      // The catalogue queries are database work: on a worker, with the request's session.
      RunRequest(s, client, MetaDataRequest{catalogues, kind, db, arg1, arg2}, ttMetaData, db, 0, nullptr);
      return;
  }
  if (made) answer = made.get();
  if (!answer) {
    s.SendErrorMessage(conn, "No DataSet defined!");
    return;
  }
  SendMetaAnswer(s, client, *answer);
}

// No database answer yet: the standing table's definitions, read while no fetch changes it.
void SendStandingDefs(TVornServerSocket& s, TUserRecord& to) {
  std::lock_guard<std::mutex> lock(s.MetaDataLock);
  if (!s.MetaDataSet) return;
  if (!s.MetaDataSet->Active()) s.MetaDataSet->Open();
  TVornDBTools tools(to.Connection.get(), nullptr, s.MetaDataSet);
  SendText(s, to, TableFieldDefs, tools.FieldDefs());
}

void HandleTableFieldDefs(TVornServerSocket& s, TUserRecord& client,
                          const std::shared_ptr<TServerCatalogues>& catalogues) {
  {
    std::lock_guard<std::mutex> lock(catalogues->DefsLock);
    if (catalogues->LastDefs) return SendText(s, client, TableFieldDefs, *catalogues->LastDefs);
  }
  if (s.ThreadingModel == tmSingleSession) return SendStandingDefs(s, client);
  // A fetch on a worker holds the table meanwhile: the I/O thread does not wait for it.
  const bool taken = s.RunUtility(client.Connection.get(), TVornParamList(),
                                  [](TVornThread& t, TVornServerSocket& server, TVornParamList&,
                                     TClientConnection*) { SendStandingDefs(server, *t.Client); });
  if (!taken) s.SendErrorMessage(client.Connection.get(), kServerBusyText);
}

}  // namespace

void RegisterMetaDataRequests(TVornServerSocket& server) {
  TVornServerSocket* s = &server;
  auto catalogues = std::make_shared<TServerCatalogues>();
  server.SetTokenHandler(MetaData, [s, catalogues](TUserRecord& client) { HandleMetaData(*s, client, catalogues); });
  server.SetTokenHandler(
      TableFieldDefs, [s, catalogues](TUserRecord& client) { HandleTableFieldDefs(*s, client, catalogues); });
}

}  // namespace qzt
