#include "server/server_socket.h"

#include <unistd.h>

#include <algorithm>
#include <future>

#include "platform/byte_cursor.h"
#include "platform/text_encoding.h"
#include "server/session_list.h"

namespace qzt {

namespace {

// The server lock for reading, taken once per thread: handlers that send error lines run inside the read
// path, which already holds it.
thread_local int readDepth = 0;

class ServerReadGuard {
 public:
  explicit ServerReadGuard(std::shared_mutex& m) : m_(m) {
    if (readDepth++ == 0) m_.lock_shared();
  }
  ~ServerReadGuard() {
    if (--readDepth == 0) m_.unlock_shared();
  }

 private:
  std::shared_mutex& m_;
};

}  // namespace

TVornServerSocket::TVornServerSocket() : users_(*this), threads_(10) {
  sendBudget_->OnOver = [this] { asio::post(io_, [this] { EnforceSendBudget(); }); };
}

TVornServerSocket::~TVornServerSocket() {
  try {
    SetActive(false);
  } catch (...) {  // a destructor reports nothing
  }
  threads_.WaitIdle();
  work_.reset();
  if (ioThread_.joinable()) {
    io_.stop();
    ioThread_.join();
  }
  // Sockets must go before the event loop they belong to.
  users_.Clear();
  {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    connections_.clear();
    connectionOrder_.clear();
  }
  switchBoard_.reset();
  acceptor_.reset();
  FreeSessionPool();
}

void TVornServerSocket::SetDESKey(std::string_view keyText) {
  auto key = std::make_shared<const DesKey>(keyText);
  {
    std::lock_guard<std::mutex> lock(desKeyLock_);
    desKey_ = std::move(key);
  }
  Encryption = etDESEncrypt;
}

std::shared_ptr<const DesKey> TVornServerSocket::DesKeyNow() const {
  std::lock_guard<std::mutex> lock(desKeyLock_);
  return desKey_;
}

void TVornServerSocket::AddPlugin(std::unique_ptr<TCustomVornServerSocketPlugin> plugin) {
  for (const auto& p : plugins_)
    if (p == plugin) return;
  plugin->ServerSocket = this;
  plugins_.push_back(std::move(plugin));
}

void TVornServerSocket::SetSessionPool(std::unique_ptr<TVornSessionList> pool) {
  std::shared_ptr<TVornSessionList> old;
  {
    std::lock_guard<std::mutex> lock(poolLock_);
    old = std::move(sessionPool_);
    sessionPool_ = std::move(pool);
  }
}

void TVornServerSocket::FreeSessionPool() { SetSessionPool(nullptr); }

std::shared_ptr<TVornSessionList> TVornServerSocket::Pool() const {
  std::lock_guard<std::mutex> lock(poolLock_);
  return sessionPool_;
}

std::shared_ptr<TVornSessionList> TVornServerSocket::EnsurePool() {
  std::lock_guard<std::mutex> lock(poolLock_);
  if (!sessionPool_) sessionPool_ = std::make_shared<TVornSessionList>(true, this);
  return sessionPool_;
}

void TVornServerSocket::CreateSessionPool(bool ownsSessions) {
  FreeSessionPool();
  if (ThreadingModel == tmSingleSession) return;
  if (OnClientDBLogin && ThreadingModel != tmPersistentSessions && ThreadingModel != tmSmartThreading)
    OnClientDBLogin = nullptr;
  if (ThreadingModel == tmPersistentSessions) {
    if (!ThreadedDBSupplySession) throw EDatabaseError(Utf8ToCp949("세션이 만들어지지 않았습니다!"));
    SetSessionPool(std::make_unique<TVornSessionList>(true, this));  // sessions come one per client, later
    return;
  }
  if (DataBaseSessions == 0) throw EDatabaseError(Utf8ToCp949("데이터베이스의 세션 수는 0보다 커야 합니다!"));
  if (!ThreadedDBSupplySession) throw EDatabaseError(Utf8ToCp949("세션이 만들어지지 않았습니다!"));
  if (!ThreadedDBSupplyQuery) throw EDatabaseError("No ThreadedDBSupplyQuery Event assigned!");
  auto pool = std::make_unique<TVornSessionList>(ownsSessions, this);
  for (int i = 0; i < std::max(DataBaseSessions, 1); ++i) {
    std::unique_ptr<TComponent> made;  // a session that cannot be made raises: the start fails
    Check(ThreadedDBSupplySession(nullptr, DefaultSessionName, made));
    if (!made) throw EDatabaseError(Utf8ToCp949("세션이 만들어지지 않았습니다!"));
    TComponent* session = made.get();
    TSessionEntry& entry = pool->Add(std::move(made), DefaultSessionName);
    if (OnAddDataModule) {
      std::vector<TComponent*> modules;
      OnAddDataModule(session, modules);
      entry.DataModules = std::move(modules);
    }
    // Named after their kind and place in the pool (TFIBDataModule1 .. TFIBDataModule10).
    session->Name = session->ClassName() + std::to_string(i + 1);
  }
  SetSessionPool(std::move(pool));
}

int TVornServerSocket::SessionPoolSize() const {
  const auto pool = Pool();
  return pool ? pool->Count() : 0;
}

TEffectiveMode TVornServerSocket::EffectiveMode(const TUserRecord* client) const {
  if (ThreadingModel == tmSmartThreading && client) return client->HasPersistentSession() ? emPersistent : emPooled;
  if (ThreadingModel == tmPersistentSessions || !client) {
    switch (ThreadingModel) {
      case tmSingleSession: return emNone;
      case tmPooledSessions: return emPooled;
      case tmPersistentSessions:
      case tmSmartThreading: return emPersistent;
    }
  }
  return SessionPoolSize() > 0 ? emPooled : emNone;
}

void TVornServerSocket::RunOnIoThread(const std::function<void()>& f) {
  if (OnIoThread() || !ioThread_.joinable()) {
    f();
    return;
  }
  std::promise<void> done;
  asio::post(io_, [&] {
    try {
      f();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

// ---- listening ----

void TVornServerSocket::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    Stop();
    return;
  }
  auto fail = [](const asio::error_code& ec, const char* api) {
    throw ESocketError("Windows socket error: " + ec.message() + " (" + std::to_string(ec.value()) + "), on API '" +
                       api + "'");
  };
  std::string why;
  const auto address = ListenAddress(BindAddress, why);
  if (!address) throw ESocketError(why);
  const asio::ip::tcp::endpoint endpoint(*address, Port);
  asio::ip::tcp::acceptor acceptor(io_);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) throw ESocketError("Can't create new socket");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) fail(ec, "setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) fail(ec, "bind");
  // A deeper queue than the classic 5: bursts of connects are not left to SYN retries.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec, "listen");
  boundPort_ = acceptor.local_endpoint(ec).port();
  acceptor_.emplace(std::move(acceptor));
  threads_.SetMaxIdle(ThreadCacheSize);
  threads_.SetLimits(MaxWorkerThreads, MaxWaitingRequests);
  StartIoThread();
  asio::post(io_, [this] {
    StartAccept();
    if (!AnonymousClients && LoginTimeout.count() > 0) SweepLogins();
  });
}

// Once a second: connections that have not logged in within LoginTimeout are closed (and logged).
void TVornServerSocket::SweepLogins() {
  constexpr auto kSweepEvery = std::chrono::seconds(1);
  const TDateTime limit = Now() - static_cast<double>(LoginTimeout.count()) * 1000.0 / MSecsPerDay;
  std::vector<ConnectionPtr> late;
  for (int i = 0; i < users_.Count(); ++i) {
    const TUserRecord* r = users_.Items(i);
    if (r && r->Connection && r->ConnectTime < limit && !r->LoginVerified && !r->PdaAdmitted &&
        !IsTrustedClient(r))
      late.push_back(r->Connection);
  }
  for (const ConnectionPtr& c : late) {
    LogMessage(c.get(), "Closed: no login within " + std::to_string(LoginTimeout.count()) + " seconds");
    DisconnectClient(c.get());
  }
  loginSweep_.expires_after(kSweepEvery);
  loginSweep_.async_wait([this](const asio::error_code& e) {
    if (!e && acceptor_) SweepLogins();
  });
}

void TVornServerSocket::Stop() {
  using Clock = std::chrono::steady_clock;
  // After the drain time, what runs is cancelled again and again until it has ended (a piece of a
  // client's order that starts after one cancel meets the next); past this much more a log line says
  // what the stop still waits for.
  constexpr auto kCancelGrace = std::chrono::seconds(10);
  constexpr auto kCancelAgainEvery = std::chrono::milliseconds(500);
  constexpr auto kFlushAtLeast = std::chrono::seconds(1);
  stopping_ = true;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{stopping_};
  const auto deadline = Clock::now() + StopDrainTime;
  // Without threads the I/O thread may itself be in a request: it closes the listener once free. Once
  // it has, no request can be handed to a worker any more.
  auto listenerClosed = std::make_shared<std::promise<void>>();
  std::shared_future<void> closed = listenerClosed->get_future().share();
  auto closeListener = [this, listenerClosed] {
    asio::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    acceptor_.reset();
    acceptRetry_.cancel();
    loginSweep_.cancel();
    listenerClosed->set_value();
  };
  if (OnIoThread() || !ioThread_.joinable())
    closeListener();
  else
    asio::post(io_, closeListener);
  const auto idle = [&](Clock::time_point until) {
    return closed.wait_until(until) == std::future_status::ready && threads_.WaitIdleUntil(until);
  };
  if (!idle(deadline)) {
    LogMessage(nullptr, "Server stopping: requests still running after " +
                            std::to_string(StopDrainTime.count()) + " ms are cancelled and rolled back");
    const auto grace = Clock::now() + kCancelGrace;
    bool told = false;
    do {
      CancelDatabaseWork();
      if (!told && Clock::now() >= grace) {
        LogMessage(nullptr, "Server stopping: still waiting for work that does not end");
        told = true;
      }
    } while (!idle(Clock::now() + kCancelAgainEvery));
  }
  TellSwitchBoardServerGoing();
  // The replies of the requests that finished leave before their connections close (for the drain time
  // left, at least a second; on the I/O thread they are written once this returns).
  std::vector<ConnectionPtr> open;
  RunOnIoThread([&] {
    open = Connections();
    for (const ConnectionPtr& c : open) {
      users_.Remove(c);
      c->Close(true);
    }
  });
  if (OnIoThread()) return;
  const auto flushed = std::max(deadline, Clock::now() + kFlushAtLeast);
  for (const ConnectionPtr& c : open)
    while (c->QueuedBytes() > 0 && Clock::now() < flushed)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The switchboard hears of every user before the connections close (closing its own would unregister
// it).
void TVornServerSocket::TellSwitchBoardServerGoing() {
  ConnectionPtr board;
  {
    std::lock_guard<std::mutex> lock(switchBoardLock_);
    board = switchBoard_;
  }
  if (!board || board->Closed()) return;
  TVornParamList names;
  RunOnIoThread([&] { users_.ForEach([&](TUserRecord& r) { names.AddValue(Variant(r.UserName)); }); });
  SendCodedParamListTo(board.get(), sbServerGoing, names);
}

void TVornServerSocket::CancelWorkOf(const ConnectionPtr& connection) {
  constexpr auto kCancelAgainEvery = std::chrono::milliseconds(200);
  const auto pool = Pool();
  if (!pool || !OnCancelDatabaseWork) return;
  bool running = false;
  pool->ForEachBusySession(
      [&](TComponent* session) {
        running = true;
        OnCancelDatabaseWork(session);
      },
      connection.get());
  if (!running) return;
  auto again = std::make_shared<asio::steady_timer>(io_, kCancelAgainEvery);
  again->async_wait([this, connection, again](const asio::error_code& ec) {
    if (!ec) CancelWorkOf(connection);
  });
}

// The sessions that run work now: without threads the server's data module, else those a worker uses.
void TVornServerSocket::CancelDatabaseWork() {
  if (!OnCancelDatabaseWork) return;
  if (ThreadingModel == tmSingleSession)
    for (TComponent* module : DataModules) OnCancelDatabaseWork(module);
  if (const auto pool = Pool()) pool->ForEachBusySession(OnCancelDatabaseWork);
}

void TVornServerSocket::StartIoThread() {
  if (ioThread_.joinable()) return;
  work_.emplace(asio::make_work_guard(io_));
  std::promise<std::thread::id> started;
  ioThread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    io_.run();
  });
  ioThreadId_ = started.get_future().get();
}

void TVornServerSocket::StartAccept() {
  if (!acceptor_) return;
  acceptor_->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_) return;
    if (!ec) {
      OnAccepted(std::move(socket));
      StartAccept();
      return;
    }
    // Out of descriptors or memory: try again shortly instead of spinning on the error; others at once.
    if (!IsResourceShortage(ec)) {
      StartAccept();
      return;
    }
    acceptRetry_.expires_after(kAcceptRetry);
    acceptRetry_.async_wait([this](const asio::error_code& e) {
      if (!e) StartAccept();
    });
  });
}

bool TVornServerSocket::ValidateClient(TClientConnection& connection) {
  bool valid = true;
  if (OnClientValidate) OnClientValidate(*this, connection, valid);
  return valid;
}

void TVornServerSocket::OnAccepted(asio::ip::tcp::socket socket) {
  auto conn = std::make_shared<TClientConnection>(std::move(socket), nextHandle_++);
  TServerMetrics::Add(Metrics.Connections);
  asio::error_code nonBlocking;
  conn->Socket().non_blocking(true, nonBlocking);  // the read path drains the socket until it would block
  conn->MaxQueuedBytes = SendQueueLimit;
  conn->StallTimeout = SendStallTimeout;
  sendBudget_->Limit = SendBudget;
  conn->Budget = sendBudget_;
  // Logged while the connection is still open, so that the line names the client.
  conn->OnOverflow = [this, c = conn.get()](const std::string& why) { WriteLog(c, why); };
  {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    connections_[conn.get()] = conn;
    connectionOrder_.push_back(conn.get());
  }
  try {
    if (!ValidateClient(*conn)) {
      conn->Close(false);
      RemoveConnection(conn.get());
      if (OnClientDisconnect) OnClientDisconnect(*this, *conn);
      return;
    }
    conn->Data = nullptr;
    if (OnClientConnect) OnClientConnect(*this, *conn);
    users_.Add(conn, 0);
  } catch (const std::exception& e) {
    LogMessage(conn.get(), std::string("Accept failed: ") + e.what());
  }
  StartRead(conn);
}

// ---- read path ----

// Reads one byte into the connection's own, then drains what else is waiting through the I/O thread's one
// read buffer, in 32 KiB steps. (A read is tried at once and, when nothing waits, leaves the socket's
// registration as it is; a plain wait for readability would register it anew for every message.) Bytes
// that arrive together with the peer's close are thrown away: a peer that has gone is served nothing.
void TVornServerSocket::StartRead(const ConnectionPtr& conn) {
  conn->Socket().async_read_some(
      asio::buffer(&conn->FirstByte, 1), [this, conn](const asio::error_code& ec, size_t n) {
        if (ec) {  // the peer's close with nothing before it, or the socket closed here
          DisconnectSteps(conn);
          return;
        }
        std::string bytes(&conn->FirstByte, n);
        asio::error_code more;
        constexpr size_t kReadBatch = 4u << 20;  // read at once, then handled before reading more
        while (!more && bytes.size() < kReadBatch) {
          const size_t got = conn->Socket().read_some(asio::buffer(readBuffer_), more);
          bytes.append(readBuffer_.data(), got);
        }
        const bool closed = more && more != asio::error::would_block && more != asio::error::try_again;
        TServerMetrics::Add(Metrics.BytesIn, bytes.size());
        if (!closed) ReadPath(conn, std::move(bytes));
        if (closed || !WithinFrameBudget(*conn)) {
          DisconnectSteps(conn);
          return;
        }
        if (!conn->Socket().is_open()) return;
        // A client that asks faster than it reads is read again once its replies have gone down.
        const std::weak_ptr<TClientConnection> held = conn;  // the connection keeps the resume
        if (!conn->HoldReading([this, held] {
              if (const ConnectionPtr c = held.lock()) StartRead(c);
            }))
          StartRead(conn);
      });
}

size_t TVornServerSocket::DefaultFrameBudget() {
  constexpr size_t kMaxBudget = size_t{1} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return kMaxBudget;
  return std::min(kMaxBudget, static_cast<size_t>(pages) / 4 * static_cast<size_t>(pageSize));
}

// Partial frames of all connections share FrameBudget: the connection whose part takes the total past it
// is closed, and the others go on.
bool TVornServerSocket::WithinFrameBudget(TClientConnection& conn) {
  const TUserRecord* client = FindClient(&conn);
  const size_t held = client && client->MessageStack ? client->MessageStack->Buffered() : 0;
  framesAssembling_ = framesAssembling_ - conn.FrameBytesHeld + held;
  conn.FrameBytesHeld = held;
  if (framesAssembling_ <= FrameBudget) return true;
  LogMessage(&conn, "Frames being received take " + std::to_string(framesAssembling_) +
                        " bytes, over the budget of " + std::to_string(FrameBudget) +
                        ": the connection holding " + std::to_string(held) + " of them is closed");
  return false;
}

// Unsent replies of all connections share SendBudget: while they pass it, the open connection with the
// largest backlog is closed, and the others go on. (A connection that is closing has left the budget
// already: it is left out here too, so nobody else is closed for what it still sends.)
void TVornServerSocket::EnforceSendBudget() {
  sendBudget_->Rearm();
  const size_t limit = sendBudget_->Limit;
  std::vector<std::pair<size_t, ConnectionPtr>> open;
  size_t total = 0;
  for (ConnectionPtr& c : Connections()) {
    if (c->Closed()) continue;
    const size_t queued = c->QueuedBytes();
    total += queued;
    open.emplace_back(queued, std::move(c));
  }
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [queued, c] : open) {
    if (total <= limit) break;
    WriteLog(c.get(), "Unsent replies of all connections take " + std::to_string(total) +
                          " bytes, over the budget of " + std::to_string(limit) +
                          ": the connection with the largest backlog (" + std::to_string(queued) +
                          " bytes) is closed");
    total -= queued;
    c->Close(false);
  }
}

void TVornServerSocket::ReadPath(const ConnectionPtr& conn, std::string bytes) {
  TUserRecord* client = FindClient(conn.get());
  if (!client || bytes.empty() || stopping_) return;  // a request that arrives while stopping is not run
  ServerReadGuard lock(serverLock_);
  client->LastActivity = Now();
  client->ExtensionText.clear();
  client->ExtendedHeaderSeen = false;
  client->ExtFlag8 = false;
  client->PayloadCompressed = true;
  client->PayloadEncrypted = true;
  client->MessageStack->AppendReceived(bytes);
  std::string message;
  while (!stopping_ && client->MessageStack->PopMessage(client, message)) {
    if (Encryption != etNoEncryption && !client->PayloadEncrypted) continue;  // must be encrypted: dropped
    if (client->PayloadEncrypted && !DecryptMessage(message, client)) break;
    if (client->PayloadCompressed && !DecompressMessage(message, client)) break;
    client->ReceiveBuffer = std::move(message);
    try {
      DispatchMessage(*client);
    } catch (const std::exception& e) {
      // The message ends here and nothing is sent for it: a client waiting for a particular answer would
      // take an unsolicited error line for that answer. The frames already received after it are still
      // served (left waiting for a next read, a good request behind a bad one would get no answer until
      // the client sent again). The line is written whether or not logging is on.
      std::string line = Utf8ToCp949("일반에러") + ": " + e.what();
      if (FindClient(conn.get()) == client)  // the handler may have removed the record
        line += " (token " + std::to_string(client->Line.Token()) + ", request " +
                std::to_string(client->Line.RequestId()) + ", user \"" + client->UserName + "\")";
      WriteLog(conn.get(), line);
    }
    if (conn->Closed() || FindClient(conn.get()) != client) return;
    client->ReceiveBuffer.clear();
  }
  if (FindClient(conn.get()) != client) return;  // a failed transform removed the record
  if (client->IsStateless() &&
      (ThreadingModel == tmSingleSession || (client->ExtendedHeaderSeen && !(client->ClientFlags & cfKeepOpen))))
    DisconnectClient(conn.get());
}

// ---- connections ----

std::vector<ConnectionPtr> TVornServerSocket::Connections() const {
  std::lock_guard<std::mutex> lock(connectionsLock_);
  std::vector<ConnectionPtr> out;
  out.reserve(connectionOrder_.size());
  for (const TClientConnection* c : connectionOrder_) out.push_back(connections_.at(c));
  return out;
}

ConnectionPtr TVornServerSocket::Shared(const TClientConnection* connection) const {
  std::lock_guard<std::mutex> lock(connectionsLock_);
  auto it = connections_.find(connection);
  return it == connections_.end() ? nullptr : it->second;
}

void TVornServerSocket::RemoveConnection(const TClientConnection* connection) {
  std::lock_guard<std::mutex> lock(connectionsLock_);
  connections_.erase(connection);
  connectionOrder_.erase(std::remove(connectionOrder_.begin(), connectionOrder_.end(), connection),
                         connectionOrder_.end());
}

bool TVornServerSocket::IsConnectionValid(const TClientConnection* connection) const {
  return connection && !connection->Closed() && connection->Alive();
}

void TVornServerSocket::DisconnectSteps(const ConnectionPtr& conn) {
  if (!Shared(conn.get())) return;  // handled already
  framesAssembling_ -= conn->FrameBytesHeld;
  conn->FrameBytesHeld = 0;
  // Closed first: a worker that finishes from now on sees it and lets go of what it made meanwhile.
  conn->Close(false);
  try {
    TUserRecord* client = FindClient(conn.get());
    if (const auto pool = Pool()) {
      // A session still used by a running worker thread is let go when that thread finishes; what it
      // runs for the client that left is cancelled, so that its locks go at once.
      if (pool->ReleaseConnection(conn.get())) {
        if (client) client->ClientFlags |= cfClosedWhileCheckedOut;
        CancelWorkOf(conn);
      }
    }
    users_.Remove(conn);
  } catch (const std::exception& e) {
    LogMessage(nullptr, std::string("Disconnect: ") + e.what());
  }
  RemoveConnection(conn.get());
  try {
    broadCastList_.RemoveSocket(conn.get());
  } catch (const std::exception& e) {
    LogMessage(nullptr, std::string("Disconnect: ") + e.what());
  }
  if (OnClientDisconnect) OnClientDisconnect(*this, *conn);
}

std::shared_lock<std::shared_mutex> TVornServerSocket::PinClients() const {
  // The I/O thread holds nothing: nothing else removes records, and it may remove one itself meanwhile.
  if (OnIoThread()) return {};
  return std::shared_lock<std::shared_mutex>(users_.Lock());
}

void TVornServerSocket::DisconnectClient(TClientConnection* connection) {
  ConnectionPtr conn = Shared(connection);
  if (!conn) return;
  // Client records change on the I/O thread only; another thread hands the work over.
  auto work = [this, conn] {
    try {
      users_.Remove(conn);
      conn->Close(true);
    } catch (...) {  // closing a connection never fails the caller
    }
  };
  if (OnIoThread() || !ioThread_.joinable()) work();
  else asio::post(io_, work);
}

void TVornServerSocket::PurgeDeadConnections() {
  RunOnIoThread([this] {
    // On the I/O thread nothing else removes records; the write lock keeps readers on other threads out.
    std::unique_lock<std::shared_mutex> lock(serverLock_, std::defer_lock);
    if (readDepth == 0) lock.lock();
    const std::vector<ConnectionPtr> snapshot = Connections();
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
      if ((*it)->Alive()) continue;
      users_.Remove(*it);
      (*it)->Close(false);
    }
  });
}

bool TVornServerSocket::IsTrustedClient(const TUserRecord* client) const {
  if (!client || !client->Connection) return false;
  const std::string& address = client->Connection->RemoteAddress();
  for (const std::string& entry : TrustedAddresses) {
    if (entry == address) return true;
    const size_t star = entry.find('*');
    if (star != std::string::npos && address.compare(0, star, entry, 0, star) == 0 && address.size() >= star)
      return true;
  }
  return false;
}

// ---- send path ----

bool TVornServerSocket::PackMessage(std::string text, TUserRecord* client, std::string& framed) {
  if (!client) {
    framed = Frame(text);
    return true;
  }
  try {
    std::string data = std::move(text);
    if (!CompressMessage(data, client)) return false;
    EncryptMessage(data, client);
    framed = Frame(data);
    return true;
  } catch (const std::exception& e) {
    LogMessage(client->Connection.get(), e.what());
    DisconnectClient(client->Connection.get());
    return false;
  }
}

void TVornServerSocket::SendReply(TUserRecord* client) {
  if (!client || !client->Connection || client->Connection->Closed()) return;  // see SendRawData
  SendText(client->Line.FinishLine(), client);
  if (client->Connection->Closed()) client->ReceiveBuffer.clear();
}

void TVornServerSocket::SendText(std::string text, TUserRecord* client) {
  if (SendToAllFlag.exchange(false)) {
    SendToAllConnections(text, client);
    return;
  }
  std::string framed;
  if (!PackMessage(std::move(text), client, framed)) return;
  if (!client) return;
  if (client->Buffering) {
    client->BufferedOutput += framed;
    return;
  }
  SendRawData(client->Connection.get(), std::move(framed));
}

void TVornServerSocket::SendStreamReply(TUserRecord* client, uint8_t token, std::string framed) {
  if (!client || framed.size() < kStreamReplyRoom) return;
  const size_t size = framed.size() - kStreamReplyRoom;
  const auto header = TVornStringLine::StreamHeader(token, client->Line.RequestId(), size);
  std::memcpy(framed.data() + 4, header.data(), header.size());
  if (Compression != acNoCompression || Encryption != etNoEncryption) {
    framed.erase(0, 4);  // packed as any reply: the transforms make their own copy
    return SendText(std::move(framed), client);
  }
  const int32_t length = static_cast<int32_t>(LineHeaderSize + size);
  std::memcpy(framed.data(), &length, 4);
  if (client->Buffering) {
    client->BufferedOutput += framed;
    return;
  }
  SendRawData(client->Connection.get(), std::move(framed));
}

void TVornServerSocket::SendToAllConnections(const std::string& text, TUserRecord* client) {
  std::string framed;
  if (!PackMessage(text, client, framed)) return;
  for (const ConnectionPtr& c : Connections())
    if (c->Send(framed)) TServerMetrics::Add(Metrics.BytesOut, framed.size());
}

// Bytes for a peer that has gone unnoticed are queued and dropped when the write fails; the probe of
// IsConnectionValid (a system call or two) is left to the callers that decide whether to do work.
int64_t TVornServerSocket::SendRawData(TClientConnection* connection, std::string bytes) {
  if (!connection || connection->Closed()) return 0;
  const int64_t n = static_cast<int64_t>(bytes.size());
  if (!connection->Send(std::move(bytes))) return 0;
  TServerMetrics::Add(Metrics.BytesOut, n);
  return n;
}

void TVornServerSocket::BeginReplyBuffering(TUserRecord* client) {
  if (!client) return;
  client->Buffering = true;
  client->BufferedOutput.clear();
}

void TVornServerSocket::DiscardReplies(TUserRecord* client) {
  if (!client) return;
  client->BufferedOutput.clear();
  client->Buffering = false;
}

void TVornServerSocket::FlushReplies(TUserRecord* client) {
  if (!client) return;
  std::string out = std::move(client->BufferedOutput);
  client->BufferedOutput.clear();
  client->Buffering = false;
  if (!out.empty()) SendRawData(client->Connection.get(), std::move(out));
}

void TVornServerSocket::SendToAll(const std::string& text, bool perClient) {
  const std::string plain = perClient ? std::string() : Frame(text);
  std::vector<std::pair<ConnectionPtr, std::string>> out;
  users_.ForEach([&](TUserRecord& r) {
    std::string framed = plain;
    if (perClient && !PackMessage(text, &r, framed)) return;
    out.emplace_back(r.Connection, std::move(framed));
  });
  for (auto& [c, bytes] : out) SendRawData(c.get(), std::move(bytes));
}

// ---- log ----

void TVornServerSocket::LogMessage(const TClientConnection* connection, const std::string& text) {
  if (LogEnabled) WriteLog(connection, text);
}

void TVornServerSocket::WriteLog(const TClientConnection* connection, const std::string& text) {
  if (!OnShowServerMessage) return;
  if (connection && !connection->Closed())
    OnShowServerMessage(*this, text + " ->" + connection->RemoteAddress() + ":" + std::to_string(connection->RemotePort()));
  else
    OnShowServerMessage(*this, text);
}

namespace {
thread_local uint32_t currentCategory = 0;  // set while LogCategory writes its line
}  // namespace

uint32_t TVornServerSocket::CurrentLogCategory() {
  return currentCategory;
}

void TVornServerSocket::LogCategory(uint32_t bits, const TClientConnection* connection, const std::string& text) {
  const uint32_t set = LogCategories;
  if (!(set & lcAll) && !(set & bits)) return;
  bool write = true;
  if (LogFilter) LogFilter(bits, write, text, const_cast<TClientConnection*>(connection));
  if (!write) return;
  currentCategory = bits;
  LogMessage(connection, text);
  currentCategory = 0;
}

}  // namespace qzt
