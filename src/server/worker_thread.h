// Worker threads: the thread cache they run on, and TVornThread, the unit of work with its own copy of
// the client record, its parameter slots, session and dataset.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/param_list.h"
#include "platform/component.h"
#include "platform/connection.h"
#include "platform/date_time.h"
#include "server/db_result.h"

namespace qzt {

class TVornServerSocket;
class TUserRecord;

// Threads that run tasks: an idle thread is reused, a new one starts when all are busy and fewer than
// MaxThreads run; past that, tasks wait in a queue of at most MaxQueued, and Run refuses more. At most
// MaxIdle idle threads are kept. Every thread is joined, so none is still ending when the cache is gone:
// a thread that leaves on its own is joined by the next Run, the rest by the destructor, which waits
// for running tasks.
//
// Tasks that may wait for row locks (writes) run on at most MaxThreads less a quarter (at least one
// fewer when there are two or more): the rest are kept for reads, which never wait for locks, so that
// writes stuck behind a client's lock cannot take every thread. Tasks run in the order they came, but a
// write past its share waits in its own queue, and reads pass it.
class TThreadCache {
 public:
  static constexpr int kDefaultMaxThreads = 32, kDefaultMaxQueued = 1000;
  enum TLane : uint8_t { lnRead, lnWrite };
  explicit TThreadCache(int maxIdle = 10) : maxIdle_(maxIdle) {}
  ~TThreadCache();
  // Queues a task; false (nothing queued) when all threads are busy and the queue is full.
  bool Run(std::function<void()> task, TLane lane = lnRead);
  // Queues a task ahead of the waiting ones whatever the queue holds, and starts a thread for it even
  // past MaxThreads when none is idle: work admitted earlier that other work may be waiting for (the next
  // piece of a client's order, which may end the transaction whose locks the busy threads wait on; the
  // freeing of a departed client's session). At most one such piece per client runs at a time.
  void Post(std::function<void()> task);
  // True when Run would take a task of the lane now.
  bool CanAdmit(TLane lane = lnRead) const;
  // The calling cached thread leaves once its task has ended instead of taking another (a task that
  // changed something of the thread it cannot undo, such as a raised nice value).
  static void RetireCurrentThread();
  void SetMaxIdle(int n);
  void SetLimits(int maxThreads, int maxQueued);
  int ThreadCount() const;
  int IdleCount() const;
  int QueuedCount() const;
  void WaitIdle();  // until no task runs or waits
  bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline);  // false when the time came first

 private:
  bool Admits(TLane lane) const;  // under lock_
  // Tasks a free thread may take now (reads, and writes within their share); under lock_.
  size_t Takeable() const;
  int MaxWrites() const;  // under lock_
  void Queue(std::function<void()> task, TLane lane, bool beyondLimit, std::unique_lock<std::mutex>& lock);
  void StartThread();  // under lock_
  void Loop();
  void JoinLeft(std::unique_lock<std::mutex>& lock);
  mutable std::mutex lock_;  // guards everything below
  std::condition_variable wake_, done_;
  struct TTask {
    uint64_t Order;  // arrival; work posted past the limit is 0, first of all
    std::function<void()> Run;
  };
  std::deque<TTask> tasks_;   // reads and work posted past the limit
  std::deque<TTask> writes_;  // writes
  uint64_t nextOrder_ = 1;
  int writing_ = 0;  // writes running
  std::map<std::thread::id, std::thread> handles_;
  std::vector<std::thread::id> left_;  // threads whose loop has ended, not joined yet
  int maxIdle_;
  int maxThreads_ = kDefaultMaxThreads;
  int maxQueued_ = kDefaultMaxQueued;
  int threads_ = 0;
  int idle_ = 0;
  int starting_ = 0;  // threads started for a task that have not taken one yet
  int busy_ = 0;
  bool stopping_ = false;
};

// The work asked of one persistent session: one piece at a time, in the order it was asked for. A
// piece waits here, not on a thread, until the one before it has ended; then it goes to the cache.
class TWorkOrder : public std::enable_shared_from_this<TWorkOrder> {
 public:
  // False (nothing queued) when `maxPending` pieces already wait for their turn.
  bool Submit(TThreadCache& cache, std::function<void()> task, size_t maxPending);

 private:
  void Start(TThreadCache& cache, std::function<void()> task);
  std::mutex lock_;  // guards pending_ and running_
  std::deque<std::function<void()>> pending_;
  bool running_ = false;
};

// Runs the calling thread at another nice value while it lives: `niceDelta` above the current one
// (positive: a lower priority). A higher priority needs the right to raise it: without it the thread
// keeps its own and Granted() is false. A thread that cannot get its old value back is retired from
// its cache, so that the next task does not run at a lower priority.
class TThreadPriorityScope {
 public:
  static constexpr int kHighestNice = -20, kLowestNice = 19;
  explicit TThreadPriorityScope(int niceDelta);
  ~TThreadPriorityScope();
  TThreadPriorityScope(const TThreadPriorityScope&) = delete;
  TThreadPriorityScope& operator=(const TThreadPriorityScope&) = delete;
  bool Granted() const { return granted_; }

 private:
  int before_ = 0;
  bool changed_ = false, granted_ = true;
};

enum TThreadDbAction : uint8_t {
  ttSelect, ttExec, ttStoredProc, ttMetaData, ttBlobFetch, ttTransaction, ttTransactionStart, ttCustom,
  ttDataModule, ttServerMethod, ttNonDataBase, ttDataBase, ttStoredProcExec,
};
// Work that only reads (and so never waits for a row lock).
bool IsReadAction(TThreadDbAction action);

class TVornThread;
// A request's database work: it answers the request itself when it succeeds; a failure it has not
// answered it raises (EDbFailure, or any exception), and the one who ran it answers that.
using TThreadWork = std::function<void(TVornServerSocket&, TVornThread&, TComponent* session, TComponent* dataset)>;
// How a request answers its failure when its answer has a form of its own (a coded list, a Java or
// hand-held reply); none: the client's error form.
using TFailureAnswer = std::function<void(TVornServerSocket&, TUserRecord& to, const TDbResult& failure)>;
using TUtilityCallback =
    std::function<void(TVornThread&, TVornServerSocket&, TVornParamList& params, TClientConnection* connection)>;

// What a piece of database work needs: a request has its session and its query supplied on the worker;
// work on what the client's session already holds (kept queries) asks for neither, and makes no
// session; a release of a kept query also answers nothing and is never refused.
enum TWorkNeeds : uint8_t { wnRequest, wnHeldBySession, wnHeldBySessionSilent };

// A piece of database work for a worker thread, as a request hands it over.
struct TDatabaseWork {
  TThreadDbAction Action = ttDataBase;
  TThreadWork Work;
  TFailureAnswer AnswerFailure;
  // The query supplied for the work when it starts on its session: for this database string and select
  // options (bit n for option n).
  std::string DataBaseStr;
  uint32_t Options = 0;
  TWorkNeeds Needs = wnRequest;
};

class TVornThread {
 public:
  // Makes the thread's own copy of the client record (raising tuThreadCreate).
  TVornThread(TVornServerSocket& server, const TUserRecord& client);
  ~TVornThread();
  // The worker thread whose work runs on the calling thread; none elsewhere.
  static TVornThread* Current();

  TVornServerSocket& Server;
  std::unique_ptr<TUserRecord> Client;
  TVornParamList Slots;  // the request's values, unnamed, in the handler's order
  TComponent* Session = nullptr;
  bool FromPool = false;  // Session was checked out of the pool and goes back to it
  TComponent* DataSet = nullptr;
  bool OwnsDataSet = false;
  TThreadDbAction Action = ttNonDataBase;
  TThreadWork Work;
  TFailureAnswer AnswerFailure;  // none: the client's error form
  TThreadWork OnEnd;
  TUtilityCallback Utility;
  bool IsUtility = false;
  TDateTime StartTime = 0, EndTime = 0;
  std::chrono::steady_clock::time_point Arrived;  // when the request was queued (its latency's start)
  uint8_t Token = 0;                              // the request's token, for the counts by token
  std::string ErrorText;
  int64_t Id;
  int32_t RequestId = 0;
  std::atomic<bool> Terminated{false};  // asked to stop: the work is skipped if it has not begun
  std::atomic<bool> Ended{false};       // the body has finished
  bool CloseWhenDone = false;           // the client's connection closes when the thread ends
  // The query the work asks for when it starts on its session: whether, for which database, options.
  bool SupplyQuery = true;
  std::string SupplyDataBaseStr;
  uint32_t SupplyOptions = 0;
  // Set by work that began the client's transaction: it stays open for the client's later requests.
  bool KeepsClientTransaction = false;
  // Set by work that ends the client's transaction at its request: an end with nothing open is an error.
  bool EndsClientTransaction = false;
  // Set by the plug-in when the request works inside the client's open transaction: nothing it did is
  // committed before the client's own end.
  bool InsideClientTransaction = false;

 private:
  static std::atomic<int64_t> nextId_;
};

}  // namespace qzt
