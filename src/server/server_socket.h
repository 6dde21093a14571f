// TVornServerSocket: the listening socket, the client records, the read path and the send path, the
// dispatch of messages by token, login, messaging, the log and the transforms of every payload.
//
// One I/O thread runs the event loop: it accepts, reads, cuts frames, undoes transforms and dispatches;
// it is the "main thread" of every rule that speaks of one. The send path may be called from any thread:
// packing happens on the calling thread and the bytes are queued on the connection, which the I/O thread
// writes in chunks of at most 1,000,000 bytes.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "codec/param_list.h"
#include "codec/tokens.h"
#include "codec/transforms.h"
#include "dataset/sql_generator.h"
#include "server/broadcast_list.h"
#include "server/database_events.h"
#include "server/server_metrics.h"
#include "server/user_record.h"
#include "server/worker_thread.h"

namespace qzt {

QZT_EXCEPTION(ESocketError);

// An accept failed for want of descriptors or memory: trying again at once would only fail again.
inline bool IsResourceShortage(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error_code(ENFILE, asio::system_category());
}

enum TVornThreadModel : uint8_t { tmSingleSession, tmPooledSessions, tmPersistentSessions, tmSmartThreading };
// How a client's database work runs: on the I/O thread with the main session, on a pooled session of a
// worker thread, or on the client's own session (its work in the order asked for).
enum TEffectiveMode : uint8_t { emNone, emPooled, emPersistent };

// The answer to a request that finds every worker thread busy and the queue of waiting requests full.
inline constexpr const char* kServerBusyText = "Server busy: too many requests are waiting; try again later";

using TVornServerIMOptions = uint8_t;
inline constexpr TVornServerIMOptions imUniqueNames = 1, imBroadcastUserList = 2, imDeleteOnDisconnect = 4;

// Log categories.
// The log's categories: LogCategory writes a line of one; the host names them in its output.
inline constexpr uint32_t lcAll = 1, lcWorkerThreads = 2, lcServerMethods = 16, lcBroadcast = 32,
                          lcAutoIncrement = 64, lcDatabaseLogin = 128, lcClientUpdate = 256,
                          lcUtilityThreads = 16384, lcUtilityErrors = 262144, lcSelectSQL = 524288,
                          lcExecSQL = 1048576;

// The reply code of a Java client's error answer.
inline constexpr int32_t kJavaErrorReply = 1102;
// The reply code of a coded parameter list sent to a Java client.
inline constexpr int32_t kJavaCodedListReply = 1200;

// QuickUtilityInfo sub-codes.
enum TQuickUtilityCode : int32_t {
  quClientCount = 0, quServerSummary = 5, quPublishedDirectoryInfo = 6, quUpdateList = 7, quReplaceUpdateList = 8,
  quStoreFile = 9, quPublishedDirectoryList = 10, quReplacePublishedDirectory = 11, quRegisterSwitchBoard = 12,
  quServerObjects = 13, quGeneratorSettings = 14, quUpdateProgram = 15, quReadFile = 16,
  quReleasePersistentSession = 17, quAssignPersistentSession = 18, quServerTime = 20,
};
// Bit of the log suppression set that hides the worker and utility thread lines.
inline constexpr uint32_t lsThreadLines = 2;

// Message ids of coded parameter lists that belong to the system.
inline constexpr int32_t cmSwitchBoardMessage = -75004, cmSwitchBoardRelay = -75005, cmTransactionControl = -75006,
                         cmRowsAffected = -75007, cmInstantMessage = -75009, cmPluginOnly = -75010,
                         cmLoginReplyList = -75011, cmUserList = -75013, cmDeliveredMessage = -75014,
                         cmUndeliverable = -75015, cmUserInfo = -75017;
// Message ids the switchboard is sent: a client's message, every user when it registers, every user when
// the server goes; a change of a client's state is 1000 + the state.
inline constexpr int32_t sbClientMessage = 1, sbServerGoing = 4, sbEveryUser = 5, sbStateChange = 1000;

class TVornSessionList;
class TVornServerSocket;

// What a login check says of a user name and password.
struct TLoginVerdict {
  bool Verified = false;
  bool Admin = false;  // the user has the admin role
  std::string Why;     // for the log when refused
};
class TVornBusinessObjects;

// A message-level extension, offered every message before the dispatch.
class TCustomVornServerSocketPlugin {
 public:
  virtual ~TCustomVornServerSocketPlugin() = default;
  TVornServerSocket* ServerSocket = nullptr;
  // Client notices (state changes: state - 800000) and system coded lists; true when handled.
  virtual bool HandleCodedParamList(TUserRecord* client, int32_t msgId, TVornParamList* params) {
    (void)client, (void)msgId, (void)params;
    return false;
  }
  // Kind 27 with arg 0 asks for the user-list dataset; none means the server builds its own.
  virtual std::shared_ptr<void> SupplyObject(TUserRecord* client, int32_t kind, int32_t arg) {
    (void)client, (void)kind, (void)arg;
    return nullptr;
  }
  virtual bool HandleMessage(TUserRecord& client, TVornStringLine& line) = 0;
};

class TVornServerSocket : public TVornDatabaseEvents {
 public:
  TVornServerSocket();
  virtual ~TVornServerSocket();
  TVornServerSocket(const TVornServerSocket&) = delete;
  TVornServerSocket& operator=(const TVornServerSocket&) = delete;

  // ---- published settings ----
  uint16_t Port = 9000;
  std::string BindAddress;  // one interface; empty: all
  int ThreadCacheSize = 10;
  // Worker threads that may run at once, and requests that may wait for one (then they are refused).
  int MaxWorkerThreads = TThreadCache::kDefaultMaxThreads;
  int MaxWaitingRequests = TThreadCache::kDefaultMaxQueued;
  TVornThreadModel ThreadingModel = tmSingleSession;
  int DataBaseSessions = 0;
  bool DisposeofQueriesForThreads = false;
  // Read at every message, so they may change while clients are served.
  std::atomic<TVornCompression> Compression{acNoCompression};
  std::atomic<TVornEncryption> Encryption{etNoEncryption};
  bool SecureServer = false;
  bool DisconnectClientOnFailedLogin = false;
  bool DTAccess = true;
  std::string DTUserName, DTPassword;
  std::vector<std::string> TrustedAddresses;
  TVornServerIMOptions InstantMessaging = 0;
  bool ThreadedCodedParamList = false;
  std::string VornServerName, DataBaseName;
  std::string DefaultSessionName;  // of the session definitions (none are defined here)
  std::string ProgramFolder;       // files stored for clients and patcher.exe are found here
  TDataSet* DataSet = nullptr;      // the dataset of FieldDefs and SQLResultSet requests
  TComponent* StoredProcDataSet = nullptr;  // the stored-procedure query without threads (the last one used)
  TDataSet* MetaDataSet = nullptr;  // the answer of metadata requests
  // One database metadata request at a time, from the fetch to the last read of its answer: the plug-in
  // answers in tables it keeps, and MetaDataSet points at the answer.
  std::mutex MetaDataLock;
  std::vector<TComponent*> DataModules;  // the server's data-module list
  // The template of the update statement generator each delta apply copies (owned by the host); none:
  // a generator with its defaults.
  const TVornSQLGenerator* ServerSQLGenerator = nullptr;
  // The providers (and the other business objects) of the data modules, registered by the host before
  // the server starts; the data services make an empty registry when none is set.
  std::shared_ptr<TVornBusinessObjects> BusinessObjects;
  // The text QuickUtilityInfo 13 answers: the data modules and what they offer (set by the data services).
  std::function<std::string()> ServerObjectsText;
  // The client auto-update check of a verified login (set by the auto-update): true when it found an
  // update and took over the login's answer. `loginParams` are the items the client sent with its version.
  std::function<bool(TUserRecord& client, const std::string& appName, const std::string& version,
                     const std::string& userName, const TVornParamList& loginParams)>
      CheckClientUpdate;
  // A client that does not read: unsent bytes above SendQueueLimit that make no progress for
  // SendStallTimeout close its connection (any single reply is delivered whole).
  size_t SendQueueLimit = 256u << 20;
  std::chrono::milliseconds SendStallTimeout{60000};
  // Bytes that partial frames of all connections may hold at once (a quarter of the memory, at most
  // 1 GiB, by default); the connection that passes it is closed.
  size_t FrameBudget = DefaultFrameBudget();
  static size_t DefaultFrameBudget();
  // Bytes that unsent replies of all connections may hold at once (as much as FrameBudget by default);
  // past it the connection with the largest backlog is closed. Read when a connection is accepted.
  size_t SendBudget = DefaultFrameBudget();
  // The largest file QuickUtilityInfo 15 and 16 hand to a client (its reply is one frame).
  size_t FileSizeLimit = MaxFrameLength;
  // Send desktop clients the rows-affected notice (-75007) after each statement (Environment.ini's
  // RowsAffectedNotice); off, they never received it from this server.
  bool RowsAffectedNotice = false;
  // The change broadcast registrations one client may hold (Environment.ini's
  // MaxBroadCastRegistrations); past it a registration is refused.
  static constexpr int kDefaultMaxBroadCastRegistrations = 64;
  int MaxBroadCastRegistrations = kDefaultMaxBroadCastRegistrations;
  // Clients that have not logged in may do database work (the host: only with LoginCheck=none). Off, a
  // connection that has not logged in (or, hand-held, been admitted) within LoginTimeout is closed, and
  // its database requests are refused until it has.
  bool AnonymousClients = true;
  static constexpr std::chrono::seconds kDefaultLoginTimeout{60};
  std::chrono::seconds LoginTimeout{kDefaultLoginTimeout};

  // ---- log ----
  std::atomic<bool> LogEnabled{true};
  std::atomic<uint32_t> LogCategories{lcAll};
  std::atomic<uint32_t> LogSuppression{0};
  std::function<void(uint32_t bits, bool& write, const std::string& text, TClientConnection* conn)> LogFilter;

  // ---- events ----
  // The check of a login's user name and password, before the login events (unset: the events alone
  // decide). Desktop, Java and hand-held logins all pass it; a trusted address skips it. Called on the
  // thread that reads the login, so it must be quick and safe to call from several threads.
  std::function<TLoginVerdict(const std::string& user, const std::string& password)> CheckCredentials;
  std::function<void(TVornServerSocket&, TClientConnection&, bool& isValid)> OnClientValidate;
  std::function<void(TVornServerSocket&, TClientConnection&)> OnClientConnect, OnClientDisconnect;
  std::function<void(TVornServerSocket&, const std::string&)> OnShowServerMessage;
  std::function<void(TVornServerSocket&, TClientConnection&, std::string& errorMsg)> OnClientExceptionMessage;
  std::function<void(TVornServerSocket&, TClientConnection&, TUserRecordState)> OnUserListchange;
  std::function<void(TClientConnection& sender, const std::string& user, const std::string& password,
                     const std::string& app, bool& verified)>
      OnClientLogin;
  std::function<void(TClientConnection& sender, const std::string& user, const std::string& password,
                     const std::string& app, bool& verified, std::unique_ptr<TComponent>& database)>
      OnClientDBLogin;
  std::function<void(TVornServerSocket&, TUserRecord& client, const std::string& user, const std::string& password,
                     const std::string& app, TVornParamList& clientParams, bool& verified,
                     std::unique_ptr<TComponent>& session)>
      OnClientAuthenticate;
  std::function<void(TVornServerSocket&, TUserRecord& client, const std::string& user, const std::string& password,
                     std::unique_ptr<TComponent>& session, bool& verified)>
      OnAssignPersistentSession;
  std::function<void(TVornServerSocket&, TUserRecord& client, uint8_t token, bool& allow)> OnBeforeProcessToken;
  std::function<void(TVornServerSocket&, TUserRecord* client, std::string& s)> OnCompress, OnDecompress, OnEncrypt,
      OnDecrypt;
  std::function<void(TVornServerSocket&, TUserRecord* client, bool encryptIt, std::string& data)> OnUserEncryption;
  std::function<void(TClientConnection& sender, const std::string& s)> OnChatLine;
  std::function<void(TVornServerSocket&, TClientConnection&, int32_t msgId, const std::string& msg)> OnCodedMessage;
  std::function<void(TVornServerSocket&, TClientConnection&, int32_t msgId, const std::string& stream)> OnCodedStream;
  std::function<void(TVornServerSocket&, TClientConnection&, int32_t msgId, TVornParamList& params)> OnCodedParamList;
  std::function<void(TVornServerSocket&, TClientConnection&, int32_t msgId, TVornParamList& in, TVornParamList& out)>
      OnOutCodedParamList;
  std::function<void(TVornServerSocket&, TUserRecord& from, TUserRecord& to, int32_t msgId, TVornParamList&, bool& ok)>
      OnInstantMessage;
  // A coded list that needs the database (UserCodedDBParamList): run on a database worker with the
  // request's session (`dbDataModule`); `out` is what the client gets back.
  std::function<void(TVornServerSocket&, TClientConnection&, TComponent* dbDataModule, int32_t msgId,
                     TVornParamList& in, TVornParamList& out)>
      OnOutCodedDBParamList;
  // A custom database object (CustomObject of kind 3): run on a database worker with the request's
  // session; `params` and `text` go back to the client as the handler leaves them.
  std::function<void(TVornServerSocket&, TClientConnection&, TComponent* session, int32_t msgId,
                     const std::string& name, TVornParamList& params, std::string& text)>
      OnCustomDatabaseObject;
  // After the deltas of several providers were applied in one transaction: whether it was committed, and
  // the providers that took part.
  std::function<void(TUserRecord& client, bool committed, const std::vector<TComponent*>& providers)>
      OnProviderCompleteTransaction;

  // ---- state ----
  // A stop lets the requests in flight finish for up to this long (their replies still go out); then
  // what still runs is cancelled and rolled back.
  static constexpr std::chrono::seconds kDefaultStopDrain{10};
  std::chrono::milliseconds StopDrainTime{kDefaultStopDrain};

  // Stopping closes the listener, runs no request that arrives from then on, waits StopDrainTime for
  // the requests in flight, tells the switchboard, and closes every connection.
  void SetActive(bool active);  // ESocketError when listening fails
  bool Active() const { return acceptor_.has_value(); }
  uint16_t BoundPort() const { return boundPort_; }  // the port actually listened on
  void SetDESKey(std::string_view keyText);
  TUsers& Users() { return users_; }
  std::vector<std::unique_ptr<TCustomVornServerSocketPlugin>>& Plugins() { return plugins_; }
  void AddPlugin(std::unique_ptr<TCustomVornServerSocketPlugin> plugin);
  asio::io_context& IoContext() { return io_; }
  // Starts the I/O thread (listening does it too); other listeners share the event loop.
  void StartIoThread();
  bool OnIoThread() const { return std::this_thread::get_id() == ioThreadId_; }
  // Runs `f` on the I/O thread and waits for it (runs it at once when already there).
  void RunOnIoThread(const std::function<void()>& f);
  TVornSessionList* SessionPool() const { return Pool().get(); }
  // The pool as it is now; holding the pointer keeps it alive while another thread replaces it.
  std::shared_ptr<TVornSessionList> Pool() const;
  // The pool, made (empty, owning its sessions) when there is none: persistent sessions need one.
  std::shared_ptr<TVornSessionList> EnsurePool();
  void SetSessionPool(std::unique_ptr<TVornSessionList> pool);
  // Builds the pool for the threading model (called by the database plug-in once it is connected);
  // raises the pool's errors. FreeSessionPool drops it with every session it owns.
  void CreateSessionPool(bool ownsSessions = true);
  void FreeSessionPool();
  int SessionPoolSize() const;
  TEffectiveMode EffectiveMode(const TUserRecord* client) const;
  TThreadCache& Threads() { return threads_; }
  std::atomic<int> ActiveThreads{-1};
  // Counts for operators; any thread (atomic counters).
  TServerMetrics Metrics;

  // ---- send path (any thread) ----
  void SendReply(TUserRecord* client);
  // The payload is taken by value and moved through packing: a large one is copied once, by the framing.
  void SendText(std::string text, TUserRecord* client);
  // A reply of one stream field built around the stream's bytes: `framed` holds kStreamReplyRoom bytes
  // of room and then the stream. Without compression and encryption the bytes go out where they are;
  // otherwise they are packed as any reply. The reply carries the client's request id.
  static constexpr size_t kStreamReplyRoom = 4 + LineHeaderSize;
  void SendStreamReply(TUserRecord* client, uint8_t token, std::string framed);
  int64_t SendRawData(TClientConnection* connection, std::string bytes);
  bool PackMessage(std::string text, TUserRecord* client, std::string& framed);
  void BeginReplyBuffering(TUserRecord* client);
  void FlushReplies(TUserRecord* client);
  void DiscardReplies(TUserRecord* client);  // a request that failed: its failure is the answer
  void SendToAll(const std::string& text, bool perClient);
  // One packing (with the client's transforms) written to every connection, with a record or not.
  void SendToAllConnections(const std::string& text, TUserRecord* client);
  std::atomic<bool> SendToAllFlag{false};

  // ---- connections ----
  void DisconnectClient(TClientConnection* connection);
  void PurgeDeadConnections();
  bool IsConnectionValid(const TClientConnection* connection) const;
  // A connection's record, or none. Records are removed on the I/O thread only: another thread that uses
  // one holds PinClients() from before the lookup until it is done with the record.
  TUserRecord* FindClient(const TClientConnection* connection) const { return TUsers::FindClient(connection); }
  std::shared_lock<std::shared_mutex> PinClients() const;
  ConnectionPtr Shared(const TClientConnection* connection) const;
  bool IsTrustedClient(const TUserRecord* client) const;
  std::vector<ConnectionPtr> Connections() const;

  // ---- log ----
  void LogMessage(const TClientConnection* connection, const std::string& text);
  void LogCategory(uint32_t bits, const TClientConnection* connection, const std::string& text);
  // The category of the line being written on this thread (inside LogCategory), 0 for other lines.
  static uint32_t CurrentLogCategory();

  // ---- error replies (part of the dispatch) ----
  // A kind of client that answers errors in its own form (Java and hand-held clients) registers how:
  // true when the hook answered `to`. Hooks are added before the server starts and tried in order; when
  // none answers, the error is the SQLError line.
  using TErrorReply = std::function<bool(TVornServerSocket&, TUserRecord& to, const std::string& text)>;
  void AddErrorReply(TErrorReply reply);
  // The error answer to the client (the record a worker answers from, on a worker thread).
  void SendErrorMessage(TClientConnection* connection, std::string text);
  // Answers a request that failed, once: by the request's own form when it has one, else as
  // SendErrorMessage does.
  void AnswerFailure(TUserRecord& to, const TDbResult& failure, const TFailureAnswer& answer);
  void SendInlineError(TUserRecord* client, const std::string& text);
  void SendAsyncException(TClientConnection* connection, int32_t code, const std::vector<std::string>& messages);

  // ---- transforms ----
  virtual bool CompressMessage(std::string& data, TUserRecord* client);
  virtual void EncryptMessage(std::string& data, TUserRecord* client);
  virtual bool DecryptMessage(std::string& data, TUserRecord* client);
  virtual bool DecompressMessage(std::string& data, TUserRecord* client);

  // ---- messaging ----
  void SendCodedParamList(TUserRecord* client, int32_t msgId, const TVornParamList& list, bool answer);
  void SendCodedParamListTo(TClientConnection* connection, int32_t msgId, const TVornParamList& list);
  void SendCodedParamListToOthers(TClientConnection* connection, int32_t msgId, const TVornParamList& list);
  void BroadcastText(const std::string& text);
  // The user-list dataset stream (purges dead connections first).
  std::string UserListStream(TUserRecord* client);

  // ---- change broadcast ----
  TVornProviderBroadCastList& BroadCastList() { return broadCastList_; }

  // ---- login ----
  bool DesignTimeSelectAllowed(TUserRecord* client) const;
  // The login decision of every kind of client (I/O thread): a trusted address, a design-time client
  // with DTAccess, else CheckCredentials (a refusal ends it; a pass verifies and sets the client's admin
  // role), then the first login event assigned, else `verdict`. OnClientAuthenticate answers
  // into a new `replyList`; a session an event made for a verified login becomes the client's own.
  bool DecideLogin(TUserRecord& client, const std::string& userName, const std::string& password,
                   const std::string& appName, const std::string& versionText, bool verdict,
                   std::unique_ptr<TVornParamList>& replyList);
  // What a verified login's reply list carries besides the application's items: the instant-messaging
  // user list (imBroadcastUserList) and what the plug-ins add.
  void AddLoginReplyItems(TUserRecord* record, TVornParamList& replyList);

  // ---- worker threads ----
  // A utility thread for a valid connection with a record: the list's text is slot 0. False (logged)
  // when every worker is busy and the queue is full.
  bool RunUtility(TClientConnection* connection, const TVornParamList& params, TUtilityCallback callback);
  std::function<void(TVornThread* thread, TClientConnection* client, TComponent* session)> OnCheckOutSession,
      OnCheckInSession;
  // A database worker thread for the client, not started yet (its copy of the record, the launch line).
  std::shared_ptr<TVornThread> NewWorkerThread(TUserRecord& client);
  // The session a worker thread uses, by threading model (fires OnCheckOutSession); run on the worker,
  // since it may make a session (not when `make` is false: work on what a session already holds).
  TComponent* SessionFor(TUserRecord& client, const std::string& dataBaseStr, const std::shared_ptr<TVornThread>& thread,
                         bool make = true);
  // Database work on a worker thread; "Server not running Database threaded" in the single-session
  // model. On the worker the work gets its session and then its query for the database string and
  // options (none for work on what the session already holds, such as kept queries). Work for a
  // persistent session runs in the order it was asked for. A request that cannot run now (every worker
  // busy and MaxWaitingRequests waiting) is answered kServerBusyText, logged and dropped: none is
  // returned and it never runs later (a release is never refused).
  std::shared_ptr<TVornThread> RunDatabaseWork(TClientConnection* connection, TDatabaseWork work);
  // Ends the request on the thread's session (OnRequestEnd) and gives a pooled session back; a client's
  // own session stays with the thread. What the end came to (a commit that failed) is handed back.
  TDbResult ReleaseThreadSession(TVornThread& thread, bool failed = false);
  // Ends a request on a session: the plug-in commits or rolls back what the request left open.
  TDbResult EndDatabaseRequest(TClientConnection* connection, TComponent* session, bool failed,
                               bool keepsClientTransaction);
  // Counts a database request that ended: a failure by token, an unknown outcome of a commit (also
  // logged), its time by kind (select, exec).
  void CountRequestEnd(TThreadDbAction action, uint8_t token, std::chrono::steady_clock::time_point arrived,
                       const TDbResult& result);

  // Handlers of the data tokens, registered by the data services; a token without one takes the
  // default branch.
  using TTokenHandler = std::function<void(TUserRecord& client)>;
  void SetTokenHandler(uint8_t token, TTokenHandler handler);
  // Handlers of system coded lists (negative ids), registered by the subsystems that own them; the list
  // is answered after the handler ran, unless the handler returns true: then it answers itself (later,
  // from a worker thread).
  using TSystemCodedHandler = std::function<bool(TUserRecord& client, TVornParamList& list)>;
  void SetSystemCodedHandler(int32_t msgId, TSystemCodedHandler handler);
  // Handlers of QuickUtilityInfo sub-codes owned by other subsystems: the answer's field 2, or none
  // for no answer.
  using TUtilityHandler =
      std::function<std::optional<std::string>(TUserRecord& client, TVornParamList& request)>;
  void SetUtilityHandler(int32_t subCode, TUtilityHandler handler);

  // ---- files of the program folder ----
  // The server's own files besides those it always knows by kind (settings, database, lock, log, users
  // and library files, hidden names): full paths, and names at the top of the program folder (lower
  // case). Set by the host before the server starts, read-only after.
  std::vector<std::string> ServerFilePaths;
  std::vector<std::string> ServerFileNames;
  // A name a client gave, as a path inside the program folder; "" (and `error`) for a name that would
  // leave it or that names one of the server's own files.
  std::string SafeFilePath(const std::string& name, std::string& error) const;
  bool IsServerFile(const std::filesystem::path& full, const std::string& relative) const;
  // The largest file a reply can carry with `around` bytes of list beside it (within FileSizeLimit).
  size_t FileReplyLimit(size_t around) const;
  // Whether the client may read files: a verified login, or a trusted address.
  bool MayUseFiles(const TUserRecord& client) const;
  // Whether the client may do database work: anonymous clients are allowed, or it logged in (or its
  // hand-held frame was admitted), or it comes from a trusted address.
  bool MayDoDatabaseWork(const TUserRecord& client) const;
  static const char* const kLoginFirst;
  // Whether the client may change the server's files (store files, replace the update list): a user with
  // the admin role, or a trusted address.
  bool MayAdminister(const TUserRecord& client) const;
  // Stores a client's file whole (a reader gets the old file or the new one, never a part): "" when
  // stored, else why not (logged).
  std::string StoreClientFile(const TUserRecord& client, const std::string& name,
                              const std::string& contents);
  static const char* const kFilesNotLoggedIn;
  static const char* const kFilesNotAdmin;
  // The updater program as a parameter list's text: "Patcher" with patcher.exe of the program folder,
  // or one value "NoPatchFileFound".
  std::string LoadPatcher(const TClientConnection* connection);

  // ---- Java clients ----
  // A Java reply frame, written as it is (no transforms, no message framing): Int32 8 + payload length,
  // Int32 request id, Int32 reply code, payload.
  void SendJavaReply(TClientConnection* connection, int32_t requestId, int32_t replyCode,
                     const std::string& payload);
  // The Java error answer: reply code 1102 with "Error" = the message, also kept as the client's
  // "~JavaError".
  void SendJavaError(TClientConnection* connection, int32_t requestId, const std::string& message);

  // Called by the client list on every TuConnect, tuLogin and tuDisconnect.
  void DoUserListChange(TClientConnection& connection, TUserRecordState state);

 protected:
  virtual bool ValidateClient(TClientConnection& connection);
  virtual bool PreprocessToken(TUserRecord& client);
  virtual void DispatchMessage(TUserRecord& client);

 private:
  friend class TUsers;
  void StartAccept();
  // A log line, with the client's address while its connection is open, whether or not logging is on.
  void WriteLog(const TClientConnection* connection, const std::string& text);
  void Stop();
  void TellSwitchBoardServerGoing();
  void CancelDatabaseWork();
  // Cancels the statements still running for a connection that has closed, again and again until the
  // workers running them have finished (a statement that starts after one cancel meets the next).
  void CancelWorkOf(const ConnectionPtr& connection);
  void OnAccepted(asio::ip::tcp::socket socket);
  void StartRead(const ConnectionPtr& connection);
  void ReadPath(const ConnectionPtr& connection, std::string bytes);
  void DisconnectSteps(const ConnectionPtr& connection);
  void RunThreadBody(const std::shared_ptr<TVornThread>& thread);
  void RemoveConnection(const TClientConnection* connection);
  void DefaultBranch(TUserRecord& client);

  // handlers
  void HandleLogin(TUserRecord& client);
  void SendLoginReply(TUserRecord& client, bool verified, TVornParamList* replyList);
  void HandleStreamSend(TUserRecord& client);
  void HandleQuickUtilityInfo(TUserRecord& client);
  void HandleChat(TUserRecord& client);
  void HandleUserCoded(TUserRecord& client);
  void HandleUserCodedStream(TUserRecord& client);
  void HandleCodedParamList(TUserRecord& client);
  void AnswerCodedError(TUserRecord* to, int32_t msgId, const std::string& text);
  void AnswerCodedParamList(TClientConnection* connection, int32_t msgId, std::shared_ptr<TVornParamList> list);
  void HandleInstantMessage(TUserRecord& client, TVornParamList& list);
  void HandleUserInfo(TUserRecord& client, TVornParamList& list);
  void HandleSwitchBoard(TUserRecord& client, int32_t msgId, TVornParamList& list);
  void RegisterSwitchBoard(TUserRecord& client);
  void NotifySwitchBoard(TClientConnection& connection, TUserRecordState state);
  std::string BusyText() const;
  // Sets an item of the connection's record's ParamList, on the I/O thread (queued there from others).
  void SetClientItem(TClientConnection* connection, const std::string& name, const std::string& value);

  mutable std::shared_mutex serverLock_;
  TUsers users_;
  std::vector<std::unique_ptr<TCustomVornServerSocketPlugin>> plugins_;
  std::shared_ptr<const DesKey> DesKeyNow() const;
  mutable std::mutex desKeyLock_;
  std::shared_ptr<const DesKey> desKey_;  // under desKeyLock_
  mutable std::mutex poolLock_;
  std::shared_ptr<TVornSessionList> sessionPool_;  // under poolLock_
  TThreadCache threads_;

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  asio::steady_timer acceptRetry_{io_};  // a failed accept is tried again after kAcceptRetry
  asio::steady_timer loginSweep_{io_};   // closes connections past LoginTimeout without a login
  void SweepLogins();                    // I/O thread
  static constexpr std::chrono::milliseconds kAcceptRetry{100};
  std::thread ioThread_;
  std::thread::id ioThreadId_;
  uint16_t boundPort_ = 0;
  std::atomic<bool> stopping_{false};  // set by Stop while it waits: no new request runs
  std::atomic<int64_t> nextHandle_{1};
  std::array<char, 32768> readBuffer_;  // the I/O thread's
  size_t framesAssembling_ = 0;         // the I/O thread's: bytes of partial frames, all connections
  bool WithinFrameBudget(TClientConnection& conn);  // I/O thread
  // Every connection's unsent replies, counted together; its limit is SendBudget as of the last accept.
  const std::shared_ptr<TSendBudget> sendBudget_ = std::make_shared<TSendBudget>();
  void EnforceSendBudget();  // I/O thread
  mutable std::mutex connectionsLock_;
  std::unordered_map<const TClientConnection*, ConnectionPtr> connections_;  // accept order kept below
  std::vector<const TClientConnection*> connectionOrder_;
  std::array<TTokenHandler, TokenCount> tokenHandlers_;
  std::vector<TErrorReply> errorReplies_;  // set before the server starts
  std::unordered_map<int32_t, TSystemCodedHandler> systemCodedHandlers_;
  std::unordered_map<int32_t, TUtilityHandler> utilityHandlers_;  // set before the server starts
  std::mutex switchBoardLock_;
  ConnectionPtr switchBoard_;
  TVornProviderBroadCastList broadCastList_;  // its own lock
};

}  // namespace qzt
