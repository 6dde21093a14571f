// Login (token 17), the design-time access check for selects.
#include "platform/text_utils.h"
#include "server/server_socket.h"
#include "server/session_list.h"

namespace qzt {

namespace {
constexpr const char* kBuiltInDesignUser = "Qpel@SketchHour418";
}

void TVornServerSocket::AddLoginReplyItems(TUserRecord* record, TVornParamList& replyList) {
  if (InstantMessaging & imBroadcastUserList)
    replyList.AddTyped("~UserList", ftBlob, Variant(UserListStream(record)));
  for (const auto& plugin : plugins_) plugin->HandleCodedParamList(record, cmLoginReplyList, &replyList);
}

void TVornServerSocket::SendLoginReply(TUserRecord& client, bool verified, TVornParamList* replyList) {
  TServerMetrics::Add(verified ? Metrics.Logins : Metrics.FailedLogins);
  TUserRecord* record = FindClient(client.Connection.get());
  if (!record) record = users_.Add(client.Connection, 0);
  if (verified && replyList) AddLoginReplyItems(record, *replyList);
  record->Line.SetToken(LoginReq);
  record->Line.ResetCursor();
  record->Line.AddField(verified ? 1 : 0);
  record->Line.AddField(replyList ? replyList->SaveToString() : std::string());
  SendReply(record);
}

bool TVornServerSocket::DecideLogin(TUserRecord& client, const std::string& userName,
                                    const std::string& password, const std::string& appName,
                                    const std::string& versionText, bool verdict,
                                    std::unique_ptr<TVornParamList>& replyList) {
  ConnectionPtr conn = client.Connection;
  bool verified = verdict;
  client.Admin = false;
  if (IsTrustedClient(&client)) return true;
  // Where credentials are checked, a client's word that it is a design-time tool admits nothing.
  if (DTAccess && client.IsDesignTime() && !CheckCredentials) return true;
  if (CheckCredentials) {
    // The user name and password first: a refused pair reaches no event and gets no session.
    const TLoginVerdict checked = CheckCredentials(userName, password);
    if (!checked.Verified) {
      LogMessage(conn.get(), "Login refused for \"" + userName + "\": " + checked.Why);
      return false;
    }
    client.Admin = checked.Admin;
    verified = true;
  }
  if (OnClientAuthenticate) {
    verified = false;
    replyList = std::make_unique<TVornParamList>();
    client.VersionText = versionText;
    client.AppName = appName;
    client.UserName = userName;
    // A session made for the client belongs to this step until the pool takes it; an unverified login
    // lets it go.
    std::unique_ptr<TComponent> session;
    if (OnAssignPersistentSession) {
      try {
        OnAssignPersistentSession(*this, client, userName, password, session, verified);
      } catch (const std::exception& e) {
        session.reset();
        verified = false;
        LogMessage(conn.get(), e.what());
      }
    }
    OnClientAuthenticate(*this, client, userName, password, appName, *replyList, verified, session);
    if (verified && session) client.PersistentSession = EnsurePool()->BindSession(conn.get(), std::move(session));
    if (!verified) client.OwnSessionWanted = false;
    if (client.UserName != userName) client.UserName = userName;
  } else if (OnClientDBLogin &&
             (ThreadingModel == tmPersistentSessions || ThreadingModel == tmSmartThreading)) {
    std::unique_ptr<TComponent> database;
    try {
      OnClientDBLogin(*conn, userName, password, appName, verified, database);
      LogCategory(lcDatabaseLogin, conn.get(), "Database Login " + userName);
    } catch (const std::exception& e) {
      database.reset();
      verified = false;
      LogMessage(conn.get(), e.what());
    }
    if (verified && database) client.PersistentSession = EnsurePool()->BindSession(conn.get(), std::move(database));
  } else if (OnClientLogin) {
    OnClientLogin(*conn, userName, password, appName, verified);
  }
  return verified;
}

void TVornServerSocket::HandleLogin(TUserRecord& client) {
  const int32_t mode = client.Line.ReadInteger();
  std::string userName = client.Line.ReadString();
  std::string password = client.Line.ReadString();
  const std::string appName = client.Line.ReadString();
  const std::string version = client.Line.ReadString();
  client.AppName = appName;
  ConnectionPtr conn = client.Connection;

  if (InstantMessaging & imUniqueNames) {
    if (users_.FindByUserName(userName)) {
      if (DisconnectClientOnFailedLogin) {
        SendLoginReply(client, false, nullptr);
        DisconnectClient(conn.get());
      }
      return;
    }
  }
  bool verified = !SecureServer && mode == 2;
  if (client.IsDesignTime()) client.SessionName = DefaultSessionName;
  const bool trusted = IsTrustedClient(&client);
  if (!trusted && !DTAccess && client.IsDesignTime()) {
    const bool allowed =
        userName == DTUserName && password == DTPassword && (!DTUserName.empty() || !DTPassword.empty());
    if (!allowed) {
      SendLoginReply(client, false, nullptr);
      return;
    }
  }
  std::string versionText = version;
  const size_t stx = version.find('\x02');
  TVornParamList extra;  // the items sent with the version
  if (stx != std::string::npos) {
    versionText = version.substr(0, stx);
    extra.LoadFromString(version.substr(stx + 1), 0);
    if (TVornParamItem* mac = extra.LookupParam("~MAC")) {
      client.MachineAddress = mac->AsString();
      extra.RemoveParam("~MAC");
    }
    extra.CopyTo(client.ParamList, false);
  }

  std::unique_ptr<TVornParamList> replyList;
  verified = DecideLogin(client, userName, password, appName, versionText, verified, replyList);
  client.VersionText = versionText;

  if (!verified && DisconnectClientOnFailedLogin) {
    SendLoginReply(client, false, replyList.get());
    DisconnectClient(conn.get());
    return;
  }
  if (verified && userName != kBuiltInDesignUser) {
    users_.Add(conn, 0);
    users_.Login(conn, userName, appName);
  } else {
    userName = "Design";
    password = "Time";
  }
  TUserRecord* record = FindClient(conn.get());
  if (!record) return;
  record->LoginVerified = verified;
  // The client auto-update check takes over the answer when it finds an update. Only a verified login is
  // checked: a refused one is never told that it was accepted.
  if (verified && CheckClientUpdate && !record->IsDesignTime() && !versionText.empty() &&
      CheckClientUpdate(*record, appName, versionText, userName, extra)) {
    TServerMetrics::Add(Metrics.Logins);
    return;
  }
  SendLoginReply(*record, verified, replyList.get());
}

const char* const TVornServerSocket::kLoginFirst =
    "Log in first: this server does no database work for a client that has not logged in";

bool TVornServerSocket::MayDoDatabaseWork(const TUserRecord& client) const {
  return AnonymousClients || client.LoginVerified || client.PdaAuthenticated || client.PdaAdmitted ||
         IsTrustedClient(&client);
}

bool TVornServerSocket::DesignTimeSelectAllowed(TUserRecord* client) const {
  if (!client) return false;
  if (DTAccess || (!OnClientLogin && !OnClientDBLogin)) return true;
  if (client->UserName.empty()) return false;
  TVornParamList& params = client->ParamList;
  TVornParamItem* password = params.LookupParam("DTPassword");
  const bool candidate = IsTrustedClient(client) || SameText(client->UserName, DTUserName) || !password;
  if (!candidate) return false;
  return !password || SameText(password->AsString(), DTPassword);
}

}  // namespace qzt
