/*
 * Splits incoming frames and copies their marker and extended-header flags into the connection's
 * record, then keeps per-connection records in a client list. TUsers holds the records in a vector
 * under a shared_mutex and ties each connection to its record through the connection's atomic Data
 * pointer, which FindClient reads without the lock. Add creates a record and reports a connect,
 * and Login fills in the names. Remove reports the disconnect, has the pool release any persistent
 * session, and then drops the record.
 */
#include "server/user_record.h"

#include <algorithm>
#include <chrono>

#include "platform/byte_cursor.h"
#include "platform/text_utils.h"
#include "server/server_socket.h"
#include "server/session_list.h"

namespace qzt {

// Example for marker -2 with x = 10: the extension text is the 6 bytes from offset 20, and cut
// becomes 8 + 10 + 4 + 4 = 26, removing bytes 0 to 25. A marker of -1 removes 8 bytes, and any
// other first value removes 4.
bool TVornServerMessageStack::PopMessage(TUserRecord* client, std::string& out) {
  if (!client) return TVornMessageStack::PopMessage(out);
  if (!PopFrame(out)) return false;
  // Frames shorter than 4 bytes read as marker 0.
  const int32_t m = out.size() >= 4 ? PeekInt32(out, 0) : 0;
  size_t cut = 0;
  // ClientKind 2 is what IsStateless tests for.
  if (m == -1) client->ClientKind = 2;
  client->ExtendedFrame = m == -2 && out.size() >= 20;
  // Reset on every frame, so it describes only the current message.
  client->PdaAuthenticated = false;
  if (client->ExtendedFrame) {
    client->ExtendedHeaderSeen = true;
    // The low bit of each of bytes 8 to 11 becomes one flag.
    client->ExtFlag8 = out[8] & 1;
    if (out[9] & 1) client->ClientKind = 2;
    client->PayloadCompressed = out[10] & 1;
    client->PayloadEncrypted = out[11] & 1;
    const int32_t x = PeekInt32(out, 16);
    // The extension text lies inside the block that starts at offset 16 and holds x bytes.
    client->ExtensionText = x > 4 ? out.substr(20, std::min<size_t>(x - 4, out.size() - 20)) : std::string();
    // A negative x counts as zero.
    cut = 8 + static_cast<size_t>(std::max(x, 0));  // offsets 8 .. x + 15
  }
  if (m == -1 || m == -2) cut += 4;
  cut += 4;
  // Clamped, so a short frame ends up empty instead of throwing.
  out.erase(0, std::min(cut, out.size()));
  return true;
}

TUserRecord::TUserRecord(TVornServerSocket* server, TUsers* owner, ConnectionPtr connection, bool notifyCreate)
    : Server(server),
      Owner(owner),
      ConnectTime(Now()),
      Connection(std::move(connection)),
      MessageStack(std::make_unique<TVornServerMessageStack>(1)) {
  // Copy passes false, so a copy reports its own notice instead of tuCreate.
  if (notifyCreate) Notify(tuCreate);
}

// Copies notify too when they are destroyed.
TUserRecord::~TUserRecord() { Notify(tuDestroy); }

bool TUserRecord::IsJavaClient() const {
  return (ClientFlags & cfJavaClient) || ParamList.LookupParam("JavaClient") != nullptr;
}

std::unique_ptr<TUserRecord> TUserRecord::Copy(TUserRecordState notice) const {
  // The copy shares the same connection. Fields not assigned below keep their defaults, among them
  // LoginVerified, Closing, Removing, the buffers, the attached object and the work order.
  auto c = std::make_unique<TUserRecord>(Server, Owner, Connection, false);
  c->UserName = UserName;
  c->AppName = AppName;
  c->VersionText = VersionText;
  c->ConnectTime = ConnectTime;
  c->LastActivity = LastActivity;
  // Only the request id is carried over into the copy's line.
  c->Line.SetRequestId(Line.RequestId());
  c->ClientKind = ClientKind;
  c->StatelessId = StatelessId;
  c->ClientFlags = ClientFlags;
  c->WorkerThread = WorkerThread;
  c->PersistentSession = PersistentSession;
  c->OwnSessionWanted = OwnSessionWanted;
  c->ReplySizeLimit = ReplySizeLimit;
  c->AlwaysAllowed = AlwaysAllowed;
  c->SpecialClientId = SpecialClientId;
  c->SpecialClientCode = SpecialClientCode;
  c->SessionName = SessionName;
  c->MachineAddress = MachineAddress;
  c->OwnDesKey = OwnDesKey;  // the key schedule is duplicated, not shared
  c->UserEncryption = UserEncryption;
  c->ExtendedHeaderSeen = ExtendedHeaderSeen;
  c->ExtendedFrame = ExtendedFrame;
  c->PdaAuthenticated = PdaAuthenticated;
  c->Admin = Admin;
  c->PdaAdmitted = PdaAdmitted;
  c->PayloadCompressed = PayloadCompressed;
  c->PayloadEncrypted = PayloadEncrypted;
  c->OnStateChange = OnStateChange;
  // Sent after every field is set, so the handler sees a complete copy.
  c->Notify(notice);
  return c;
}

// ---- the client list ----

void TUsers::Clear() {
  // Connections are detached first, so FindClient returns null once their records are gone.
  std::unique_lock<std::shared_mutex> lock(lock_);
  for (auto& r : items_)
    if (r->Connection) r->Connection->Data = nullptr;
  items_.clear();
}

TUserRecord* TUsers::FindClient(const TClientConnection* connection) {
  // Reads the atomic Data pointer without taking lock_; the record stays valid only while it is
  // listed.
  return connection ? static_cast<TUserRecord*>(connection->Data.load()) : nullptr;
}

TUserRecord* TUsers::Add(const ConnectionPtr& connection, uint8_t clientKind) {
  TUserRecord* record = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    // A duplicate Add returns the existing record and reports no second connect.
    if (FindClient(connection.get())) return FindClient(connection.get());
    items_.push_back(std::make_unique<TUserRecord>(&server_, this, connection));
    record = items_.back().get();
    connection->Data = record;
    record->ClientKind = clientKind;
    record->MessageStack->TransportMode = clientKind;
  }
  // Reported after the lock is released.
  server_.DoUserListChange(*connection, TuConnect);
  return record;
}

void TUsers::Login(const ConnectionPtr& connection, const std::string& userName, const std::string& appName) {
  TUserRecord* record = FindClient(connection.get());
  // An unknown connection is ignored.
  if (!record) return;
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    record->UserName = userName;
    record->AppName = appName;
    record->ConnectTime = Now();
  }
  // Notices run outside the lock.
  record->Notify(tuLogin);
  server_.DoUserListChange(*connection, tuLogin);
}

void TUsers::Remove(const ConnectionPtr& connection) {
  TUserRecord* record = FindClient(connection.get());
  if (!record) {
    // Cleared even without a record.
    connection->Data = nullptr;
    return;
  }
  // A second Remove, such as one made from a notice handler, returns here.
  if (record->Removing) return;
  record->Removing = true;
  // Reported before anything is freed, so handlers still see the record.
  server_.DoUserListChange(*connection, tuDisconnect);
  if (record->HasPersistentSession())
    if (const auto pool = server_.Pool()) pool->ReleaseConnection(connection.get());
  // Declared outside the locked block, so the record's destructor and its tuDestroy notice run
  // after the lock is released.
  std::unique_ptr<TUserRecord> gone;
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& r) { return r.get() == record; });
    if (it != items_.end()) {
      gone = std::move(*it);
      items_.erase(it);
      items_.shrink_to_fit();
    }
    connection->Data = nullptr;
  }
}

std::unique_ptr<TUserRecord> TUsers::GetClient(const TClientConnection* connection) {
  TUserRecord* r = FindClient(connection);
  // The copy carries the tuCopy notice.
  return r ? r->Copy() : nullptr;
}

int TUsers::Count() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return static_cast<int>(items_.size());
}

TUserRecord* TUsers::Items(int index) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  // Null when the index is out of range.
  return index >= 0 && static_cast<size_t>(index) < items_.size() ? items_[index].get() : nullptr;
}

int TUsers::IndexOfConnection(const TClientConnection* connection) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->Connection.get() == connection) return static_cast<int>(i);
  return -1;
}

TUserRecord* TUsers::FindByUserName(std::string_view name) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (const auto& r : items_)
    if (SameText(r->UserName, name)) return r.get();
  return nullptr;
}

ConnectionPtr TUsers::ConnectionOfUser(std::string_view name) const {
  // An empty name returns null before locking.
  if (name.empty()) return nullptr;
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (const auto& r : items_)
    if (SameText(r->UserName, name)) return r->Connection;
  return nullptr;
}

std::string TUsers::ListText(const TUserRecord* record) {
  // Otherwise the text is the remote address, a colon, the port, then the user and app names
  // separated by spaces.
  if (!record || !record->Connection) return "Bad socket";
  return record->Connection->RemoteAddress() + ":" + std::to_string(record->Connection->RemotePort()) + " " +
         record->UserName + " " + record->AppName;
}

void TUsers::ForEach(const std::function<void(TUserRecord&)>& f) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  // `f` runs under the shared lock, so calling Add, Login, Remove or Clear from it would block on
  // the same mutex.
  for (const auto& r : items_) f(*r);
}

}  // namespace qzt
