#include "server/worker_thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "server/server_socket.h"
#include "server/session_list.h"

namespace qzt {

TThreadCache::~TThreadCache() {
  std::unique_lock<std::mutex> lock(lock_);
  stopping_ = true;
  wake_.notify_all();
  done_.wait(lock, [&] { return threads_ == 0; });
  JoinLeft(lock);
}

// Joins the threads whose loop has ended; they only have their exit left, so this is brief.
void TThreadCache::JoinLeft(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ending;
  for (const auto& id : left_) {
    auto it = handles_.find(id);
    if (it == handles_.end()) continue;
    ending.push_back(std::move(it->second));
    handles_.erase(it);
  }
  left_.clear();
  lock.unlock();
  for (auto& t : ending) t.join();
  lock.lock();
}

void TThreadCache::SetMaxIdle(int n) {
  std::lock_guard<std::mutex> lock(lock_);
  maxIdle_ = n;
  wake_.notify_all();
}

void TThreadCache::SetLimits(int maxThreads, int maxQueued) {
  std::lock_guard<std::mutex> lock(lock_);
  maxThreads_ = std::max(maxThreads, 1);
  maxQueued_ = std::max(maxQueued, 0);
}

int TThreadCache::ThreadCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return threads_;
}

int TThreadCache::IdleCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return idle_;
}

int TThreadCache::QueuedCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(tasks_.size() + writes_.size());
}

void TThreadCache::WaitIdle() {
  std::unique_lock<std::mutex> lock(lock_);
  done_.wait(lock, [&] { return busy_ == 0 && tasks_.empty() && writes_.empty(); });
}

bool TThreadCache::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(lock_);
  return done_.wait_until(lock, deadline, [&] { return busy_ == 0 && tasks_.empty() && writes_.empty(); });
}

int TThreadCache::MaxWrites() const {
  constexpr int kReadShareDivisor = 4;  // a quarter of the threads is kept for reads
  return maxThreads_ < 2 ? maxThreads_ : maxThreads_ - std::max(1, maxThreads_ / kReadShareDivisor);
}

size_t TThreadCache::Takeable() const {
  const int room = std::max(0, MaxWrites() - writing_);
  return tasks_.size() + std::min(writes_.size(), static_cast<size_t>(room));
}

// A task is taken when an idle thread or a new one will run it, or a place in the queue is free. A read
// never waits behind writes, so only the reads ahead of it count.
bool TThreadCache::Admits(TLane lane) const {
  const size_t queued = tasks_.size() + (lane == lnWrite ? writes_.size() : 0);
  const int waiting = static_cast<int>(queued) - idle_ - starting_;
  return waiting < 0 || threads_ < maxThreads_ || waiting < maxQueued_;
}

bool TThreadCache::CanAdmit(TLane lane) const {
  std::lock_guard<std::mutex> lock(lock_);
  return Admits(lane);
}

bool TThreadCache::Run(std::function<void()> task, TLane lane) {
  std::unique_lock<std::mutex> lock(lock_);
  if (!Admits(lane)) return false;
  try {
    Queue(std::move(task), lane, false, lock);
  } catch (const std::system_error&) {
    // No thread could be made for it: it is taken back, so that it never runs after its refusal.
    (lane == lnWrite ? writes_ : tasks_).pop_back();
    return false;
  }
  return true;
}

void TThreadCache::Post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(lock_);
  try {
    Queue(std::move(task), lnRead, true, lock);
  } catch (const std::system_error&) {  // admitted work stays first in line for the next free thread
  }
}

void TThreadCache::Queue(std::function<void()> task, TLane lane, bool beyondLimit,
                         std::unique_lock<std::mutex>& lock) {
  if (!left_.empty()) JoinLeft(lock);
  // Work posted past the limit goes first: the thread started for it must run it, not a task that may
  // wait for the very locks this one ends.
  if (beyondLimit)
    tasks_.push_front({0, std::move(task)});
  else
    (lane == lnWrite ? writes_ : tasks_).push_back({nextOrder_++, std::move(task)});
  const size_t takeable = Takeable();
  if (static_cast<size_t>(idle_ + starting_) >= takeable) {
    if (idle_ > 0) wake_.notify_one();  // an idle thread takes it (a write past its share waits)
    return;
  }
  if (threads_ >= maxThreads_ && !beyondLimit) return;  // a busy thread takes it when its task ends
  StartThread();
}

void TThreadCache::StartThread() {
  ++threads_;
  ++starting_;
  try {
    std::thread t([this] { Loop(); });
    handles_.emplace(t.get_id(), std::move(t));
  } catch (...) {  // no thread could be made: the counts stay true, the caller hears of it
    --threads_;
    --starting_;
    throw;
  }
}

namespace {
thread_local bool tlsRetire = false;  // the cached thread leaves after its task
}  // namespace

void TThreadCache::RetireCurrentThread() {
  tlsRetire = true;
}

TThreadPriorityScope::TThreadPriorityScope(int niceDelta) {
  if (niceDelta == 0) return;
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  before_ = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) {
    granted_ = false;
    return;
  }
  const int wanted = std::clamp(before_ + niceDelta, kHighestNice, kLowestNice);
  changed_ = ::setpriority(PRIO_PROCESS, tid, wanted) == 0;
  granted_ = changed_;
}

TThreadPriorityScope::~TThreadPriorityScope() {
  if (changed_ && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), before_) != 0)
    TThreadCache::RetireCurrentThread();
}

void TThreadCache::Loop() {
  std::unique_lock<std::mutex> lock(lock_);
  --starting_;  // it takes a task now, or finds that another thread took it
  for (bool retired = false; !retired;) {
    while (Takeable() > 0 && !retired) {
      // The task that came first; a write only within its share.
      const bool write = !writes_.empty() && writing_ < MaxWrites() &&
                         (tasks_.empty() || writes_.front().Order < tasks_.front().Order);
      std::deque<TTask>& from = write ? writes_ : tasks_;
      std::function<void()> task = std::move(from.front().Run);
      from.pop_front();
      ++busy_;
      if (write) ++writing_;
      lock.unlock();
      try {
        task();
      } catch (...) {  // tasks report their own errors; nothing may end the cached thread
      }
      task = nullptr;  // what the task holds goes before the next one begins
      lock.lock();
      --busy_;
      if (write) --writing_;  // a waiting write has its turn: this thread takes it next
      if (busy_ == 0 && tasks_.empty() && writes_.empty()) done_.notify_all();
      retired = std::exchange(tlsRetire, false);
    }
    if (retired) {
      // The tasks it leaves behind get a thread of their own when no idle one will take them.
      // (A thread that cannot be made leaves them to the next Run's.)
      if (!stopping_ && static_cast<size_t>(idle_ + starting_) < Takeable()) {
        try {
          StartThread();
        } catch (const std::system_error&) {
        }
      }
      break;
    }
    if (stopping_ || idle_ >= maxIdle_) break;
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || Takeable() > 0 || idle_ > maxIdle_; });
    --idle_;
    if (Takeable() == 0) break;
  }
  --threads_;
  left_.push_back(std::this_thread::get_id());
  done_.notify_all();
}

bool TWorkOrder::Submit(TThreadCache& cache, std::function<void()> task, size_t maxPending) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (running_) {
      if (pending_.size() >= maxPending) return false;
      pending_.push_back(std::move(task));
      return true;
    }
    running_ = true;
  }
  Start(cache, std::move(task));
  return true;
}

void TWorkOrder::Start(TThreadCache& cache, std::function<void()> task) {
  cache.Post([self = shared_from_this(), &cache, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {  // tasks report their own errors; the order goes on
    }
    task = nullptr;  // what the piece holds goes before the next piece begins
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(self->lock_);
      if (self->pending_.empty()) {
        self->running_ = false;
        return;
      }
      next = std::move(self->pending_.front());
      self->pending_.pop_front();
    }
    self->Start(cache, std::move(next));
  });
}

std::atomic<int64_t> TVornThread::nextId_{1};

namespace {
thread_local TVornThread* currentWorker = nullptr;  // the worker thread whose work runs on this thread
}  // namespace

TVornThread* TVornThread::Current() { return currentWorker; }

TVornThread::TVornThread(TVornServerSocket& server, const TUserRecord& client)
    : Server(server), Client(client.Copy(tuThreadCreate)), Id(nextId_++) {
  Client->ParamList.Clear();
  client.ParamList.CopyTo(Client->ParamList, true);
  if (Client->SessionName.empty()) Client->SessionName = server.DefaultSessionName;
  RequestId = client.Line.RequestId();
}

TVornThread::~TVornThread() {
  if (Client) Client->Notify(TuThreadDestroy);
  if (OwnsDataSet) FreeComponent(DataSet);  // a component its owner keeps stays
}

bool TVornServerSocket::RunUtility(TClientConnection* connection, const TVornParamList& params,
                                   TUtilityCallback callback) {
  TUserRecord* client = FindClient(connection);
  if (!client || !IsConnectionValid(connection)) return true;  // nobody to do it for
  auto thread = std::make_shared<TVornThread>(*this, *client);
  thread->IsUtility = true;
  thread->Action = ttNonDataBase;
  thread->Slots.AddValue(Variant(params.SaveToString()));
  thread->Utility = std::move(callback);
  ConnectionPtr conn = Shared(connection);
  const bool taken = threads_.Run([this, thread, conn] {
    if (!(LogSuppression & lsThreadLines)) LogCategory(lcUtilityThreads, nullptr, "Utility Thread " + std::to_string(thread->Id));
    try {
      thread->StartTime = Now();
      TVornParamList list(thread->Slots.Items(0).AsString(), 0);
      thread->Utility(*thread, *this, list, conn.get());
      thread->EndTime = Now();
    } catch (const std::exception& e) {
      thread->ErrorText = e.what();
      LogCategory(lcUtilityErrors, conn.get(), thread->ErrorText);
    }
    thread->Terminated = true;
  });
  if (!taken) LogMessage(connection, "Utility work refused: " + BusyText());
  return taken;
}

std::string TVornServerSocket::BusyText() const {
  return "every worker thread is busy and " + std::to_string(threads_.QueuedCount()) +
         " requests are waiting (MaxWorkerThreads, MaxWaitingRequests)";
}

// ---- database worker threads ----

std::shared_ptr<TVornThread> TVornServerSocket::NewWorkerThread(TUserRecord& client) {
  auto thread = std::make_shared<TVornThread>(*this, client);
  if (client.IsStateless()) client.ClientFlags |= cfKeepOpen;
  thread->OwnsDataSet = DisposeofQueriesForThreads;
  if (!(LogSuppression & lsThreadLines))
    LogCategory(lcWorkerThreads, client.Connection.get(),
                "Thread " + std::to_string(thread->Id) + " launched for dataset id " + std::to_string(thread->RequestId));
  thread->OnEnd = [](TVornServerSocket& server, TVornThread& t, TComponent*, TComponent*) {
    --server.ActiveThreads;
    if (!(server.LogSuppression & lsThreadLines))
      server.LogCategory(lcWorkerThreads, nullptr,
                         "Thread " + std::to_string(t.Id) + " ended for dataset id " + std::to_string(t.RequestId));
  };
  ++ActiveThreads;
  if ((ThreadingModel == tmPooledSessions || ThreadingModel == tmSmartThreading) &&
      (client.ClientKind == 2 || (client.IsStateless() && (client.ClientFlags & cfKeepOpen))))
    thread->CloseWhenDone = true;
  return thread;
}

TComponent* TVornServerSocket::SessionFor(TUserRecord& client, const std::string& dataBaseStr,
                                          const std::shared_ptr<TVornThread>& thread, bool make) {
  TComponent* session = nullptr;
  TClientConnection* conn = client.Connection.get();
  const auto pool = Pool();
  switch (ThreadingModel) {
    case tmPooledSessions:
      if (pool) session = pool->CheckOut(client, thread);
      if (thread) thread->FromPool = session != nullptr;
      break;
    case tmPersistentSessions:
    case tmSmartThreading: {
      // The client's own session as the pool lists it now (it may have given it back since the request
      // was queued); one it should have is made now; a smart client without one borrows a pooled one.
      const bool own = ThreadingModel == tmPersistentSessions || client.OwnSessionWanted;
      if (pool) session = pool->ClaimPersistent(conn, thread);
      if (!session && own && make && pool && ThreadedDBSupplySession) {
        std::unique_ptr<TComponent> made;  // a session that cannot be made fails the request
        Check(ThreadedDBSupplySession(conn, dataBaseStr, made));
        if (made) session = pool->BindSession(conn, std::move(made), thread);
      }
      if (!session && !own && pool) {
        session = pool->CheckOut(client, thread);
        if (thread) thread->FromPool = session != nullptr;
      }
      break;
    }
    case tmSingleSession:
      session = DataModules.empty() ? nullptr : DataModules.front();
      break;
  }
  if (thread) {
    thread->Session = session;
    if (OnCheckOutSession) OnCheckOutSession(thread.get(), conn, session);
  }
  return session;
}

std::shared_ptr<TVornThread> TVornServerSocket::RunDatabaseWork(TClientConnection* connection,
                                                               TDatabaseWork work) {
  if (ThreadingModel == tmSingleSession) throw EDatabaseError("Server not running Database threaded");
  TUserRecord* client = FindClient(connection);
  if (!client) return nullptr;
  const auto refuse = [&](const std::string& why) {
    LogMessage(connection, "Request for dataset id " + std::to_string(client->Line.RequestId()) + " refused: " + why);
    const TDbResult busy = TDbResult::Failure(kServerBusyText);
    CountRequestEnd(work.Action, client->Line.Token(), std::chrono::steady_clock::now(), busy);
    AnswerFailure(*client, busy, work.AnswerFailure);
  };
  // A release only lets go of what the session holds: it is never refused (it answers nothing, so a
  // refusal would leave the client thinking its query gone).
  const bool neverRefused = work.Needs == wnHeldBySessionSilent;
  const TThreadCache::TLane lane = IsReadAction(work.Action) ? TThreadCache::lnRead : TThreadCache::lnWrite;
  if (!neverRefused && !threads_.CanAdmit(lane)) {
    refuse(BusyText());
    return nullptr;
  }
  auto thread = NewWorkerThread(*client);
  thread->Action = work.Action;
  thread->Arrived = std::chrono::steady_clock::now();
  thread->Token = client->Line.Token();
  thread->Work = std::move(work.Work);
  thread->AnswerFailure = std::move(work.AnswerFailure);
  thread->SupplyQuery = work.Needs == wnRequest;
  thread->SupplyDataBaseStr = std::move(work.DataBaseStr);
  thread->SupplyOptions = work.Options;
  auto body = [this, thread] { RunThreadBody(thread); };
  const auto dropped = [&](const std::string& why) {
    thread->OnEnd(*this, *thread, nullptr, nullptr);  // its launch was logged: so is its end
    thread->Ended = true;
    work.AnswerFailure = std::move(thread->AnswerFailure);
    refuse(why);
    return nullptr;
  };
  if (EffectiveMode(client) == emPersistent) {
    // One piece at a time on the client's session, in the order asked for.
    if (!client->WorkOrder) client->WorkOrder = std::make_shared<TWorkOrder>();
    const size_t maxPending = neverRefused ? SIZE_MAX : static_cast<size_t>(std::max(MaxWaitingRequests, 0));
    if (!client->WorkOrder->Submit(threads_, std::move(body), maxPending))
      return dropped(std::to_string(MaxWaitingRequests) +
                     " requests already wait for the client's session (MaxWaitingRequests)");
  } else if (!threads_.Run(std::move(body), lane)) {
    return dropped(BusyText());
  }
  return thread;
}

bool IsReadAction(TThreadDbAction action) {
  return action == ttSelect || action == ttMetaData || action == ttBlobFetch;
}

void TVornServerSocket::CountRequestEnd(TThreadDbAction action, uint8_t token,
                                        std::chrono::steady_clock::time_point arrived, const TDbResult& result) {
  if (result.Failed()) TServerMetrics::Add(Metrics.Errors[token]);
  if (result.Outcome == dbOutcomeUnknown) TServerMetrics::Add(Metrics.CommitOutcomeUnknown);
  const auto took = std::chrono::steady_clock::now() - arrived;
  if (action == ttSelect)
    Metrics.SelectLatency.Observe(took);
  else if (action == ttExec || action == ttStoredProcExec)
    Metrics.ExecLatency.Observe(took);
}

TDbResult TVornServerSocket::EndDatabaseRequest(TClientConnection* connection, TComponent* session, bool failed,
                                                bool keepsClientTransaction) {
  if (!session || !OnRequestEnd) return TDbResult::Done();
  try {
    return OnRequestEnd(connection, session, failed, keepsClientTransaction);
  } catch (const std::exception& e) {
    return TDbResult::Failure(std::string("Ending the request: ") + e.what());
  }
}

TDbResult TVornServerSocket::ReleaseThreadSession(TVornThread& thread, bool failed) {
  if (!thread.Session) return TDbResult::Done();
  TComponent* session = thread.Session;
  TDbResult ended = EndDatabaseRequest(thread.Client->Connection.get(), session, failed, thread.KeepsClientTransaction);
  const auto pool = Pool();
  if (!thread.FromPool || !pool) return ended;  // a client's own session stays with the thread until it finishes
  thread.Session = nullptr;
  thread.FromPool = false;
  pool->CheckIn(session, thread.Client->Connection.get());
  return ended;
}

void TVornServerSocket::RunThreadBody(const std::shared_ptr<TVornThread>& thread) {
  TClientConnection* conn = thread->Client->Connection.get();
  TDbResult result;
  if (IsConnectionValid(conn) && !thread->Terminated) {
    currentWorker = thread.get();
    thread->StartTime = Now();
    result = ResultOf([&] {
      // The session and the query are had here, on the worker: making or renewing a session is
      // database work, which never runs on the I/O thread.
      // Work on what a session holds (kept queries) asks for no query and makes no session.
      if (!SessionFor(*thread->Client, thread->SupplyDataBaseStr, thread, thread->SupplyQuery) && thread->SupplyQuery)
        throw EDatabaseError("No database session is available for the request");
      if (thread->SupplyQuery && ThreadedDBSupplyQuery) {
        TComponent* query = nullptr;
        Check(ThreadedDBSupplyQuery(thread.get(), conn, thread->Action, thread->SupplyDataBaseStr, true, query,
                                    thread->SupplyOptions));
        thread->DataSet = query;
      }
      if (thread->Work) thread->Work(*this, *thread, thread->Session, thread->DataSet);
    });
    thread->ErrorText = result.Message;
    thread->EndTime = Now();
    // A failure is answered once its work is rolled back: an error answer means nothing was stored.
    if (result.Failed()) {
      if (thread->OwnsDataSet) {
        FreeComponent(thread->DataSet);
        thread->DataSet = nullptr;
        thread->OwnsDataSet = false;
      }
      ReleaseThreadSession(*thread, true);
      AnswerFailure(*thread->Client, result, thread->AnswerFailure);
    }
    currentWorker = nullptr;
    CountRequestEnd(thread->Action, thread->Token, thread->Arrived, result);
  }
  try {
    if (thread->OnEnd) thread->OnEnd(*this, *thread, thread->Session, thread->DataSet);
  } catch (const std::exception& e) {
    thread->ErrorText = e.what();
  }
  // The session the work still holds: its request ends (what it left open is committed or rolled
  // back), then a pooled one goes back to the pool. A dataset the thread owns goes before its session.
  if (thread->OwnsDataSet) {
    FreeComponent(thread->DataSet);
    thread->DataSet = nullptr;
    thread->OwnsDataSet = false;
  }
  // Work that answered without ending its request (a read) ends it here; its reply is out already, so
  // a failure to end it is only logged.
  if (const TDbResult ended = ReleaseThreadSession(*thread, result.Failed()); ended.Failed())
    LogMessage(conn, "Ending the request after its answer: " + ended.Message);
  TComponent* const session = thread->Session;  // a client's own, still marked as used by this thread
  if (const auto pool = Pool()) pool->FinishThread(*thread, session);
  else thread->Ended = true;
  if (thread->CloseWhenDone) DisconnectClient(conn);
}

}  // namespace qzt
