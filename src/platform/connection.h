// TClientConnection: one accepted TCP connection, standing in for the platform's socket connection
// object: handle, remote address and port, a user-data slot, the alive test, an outgoing queue, close.
//
// The socket belongs to the I/O thread: reads happen there, and so do writes of what had to wait. Any
// thread may send (Send writes at once when nothing is waiting, else queues for the I/O thread) or ask
// for the connection to be closed (Close, done on the I/O thread).
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qzt {

// Unsent bytes of several open connections counted together against one limit (a connection that is
// closing no longer counts). A send that takes the total above Limit calls OnOver, once until Rearm: the
// owner then closes what it must. A send that would take it past twice Limit (many replies queued at
// once, before the owner could act) is not counted: its connection is closed instead. Any thread sends;
// OnOver is set before the first connection uses the budget.
class TSendBudget {
 public:
  std::function<void()> OnOver;
  std::atomic<size_t> Limit{SIZE_MAX};
  size_t Queued() const { return queued_; }
  void Rearm() { over_ = false; }

 private:
  friend class TClientConnection;
  // Counts `n` more unless that would take the total past twice Limit: false then.
  bool TryAdd(size_t n) {
    const size_t limit = Limit.load(), ceiling = limit > SIZE_MAX / 2 ? SIZE_MAX : 2 * limit;
    size_t now = queued_.load();
    do {
      if (n > ceiling || now > ceiling - n) return false;
    } while (!queued_.compare_exchange_weak(now, now + n));
    if (now + n > limit && !over_.exchange(true) && OnOver) OnOver();
    return true;
  }
  void Remove(size_t n) { queued_ -= n; }
  std::atomic<size_t> queued_{0};
  std::atomic<bool> over_{false};
};

class TClientConnection : public std::enable_shared_from_this<TClientConnection> {
 public:
  static constexpr size_t WriteChunk = 1000000;  // largest single socket write
  // A peer that does not read: a backlog above MaxQueuedBytes that makes no progress for StallTimeout
  // closes the connection. Any single reply is queued whole, whatever its size.
  size_t MaxQueuedBytes = 256u << 20;
  std::chrono::milliseconds StallTimeout{60000};
  // Where this connection's unsent bytes are counted with those of others (none: nowhere). Set before
  // the connection first sends.
  std::shared_ptr<TSendBudget> Budget;

  TClientConnection(asio::ip::tcp::socket socket, int64_t handle);
  ~TClientConnection();

  int64_t Handle() const { return handle_; }  // unique for the life of the process
  const std::string& RemoteAddress() const { return address_; }
  uint16_t RemotePort() const { return port_; }
  bool Closed() const { return closed_; }
  // Open, and polling for readability says either not readable or readable with bytes waiting.
  bool Alive() const;

  // The user-data slot: the client record of the connection (owned by the client list).
  std::atomic<void*> Data{nullptr};

  // Writes bytes at once when nothing is waiting, and queues the rest for the I/O thread to write in
  // chunks of at most WriteChunk; false when the connection is closed.
  bool Send(std::string bytes);
  // Closes the socket on the I/O thread after what is queued has been written (at most FlushTimeout),
  // or at once when `flush` is false; later calls do nothing.
  void Close(bool flush = true);
  static constexpr std::chrono::seconds FlushTimeout{10};
  size_t QueuedBytes() const;

  // I/O-thread side.
  asio::ip::tcp::socket& Socket() { return socket_; }
  char FirstByte = 0;         // the first byte of each read lands here
  size_t FrameBytesHeld = 0;  // bytes of a partial frame, as the server's frame budget counts them
  // Told (on any thread) before a peer that does not read, or a reply past the send budget, closes it.
  std::function<void(const std::string&)> OnOverflow;
  // A peer that asks faster than it reads: while more than MaxQueuedBytes wait to be sent, its requests
  // are not read. True when reading waits: `resume` then runs on the I/O thread once the backlog is
  // below the limit again, or the connection has closed (the read then finds that out).
  bool HoldReading(std::function<void()> resume);

 private:
  void WriteNext();
  void WatchStall();  // I/O thread: closes the connection when its backlog stays stuck
  void Shut();  // I/O thread
  asio::ip::tcp::socket socket_;
  int64_t handle_;
  std::string address_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  mutable std::mutex queueLock_;  // guards the queue below, and the socket against closing while Send writes
  std::deque<std::string> queue_;
  size_t queued_ = 0;     // also counted in Budget until closing: changed only through Queue and Unqueue
  bool inBudget_ = true;  // the connection's bytes are in Budget (not once it is closing)
  bool Queue(size_t n);   // false when the budget refuses them (nothing counted then)
  void Unqueue(size_t n);
  void LeaveBudget();  // under queueLock_
  size_t offset_ = 0;  // of the front buffer already written
  bool writing_ = false;
  bool flushThenClose_ = false;
  std::chrono::steady_clock::time_point lastProgress_;  // the backlog's start or its last write
  bool watchingStall_ = false;
  std::function<void()> resumeReading_;           // set while reading waits for the backlog to go down
  std::function<void()> TakeResume(bool always);  // under queueLock_: the resume when it is due
  std::unique_ptr<asio::steady_timer> flushTimer_, stallTimer_;  // I/O thread
};

// The address a listener binds: "" for every IPv4 interface, else a numeric IPv4 or IPv6 address. A
// name ("localhost" among them) or a typo is none: `error` says why, so that a listener never widens to
// every interface by mistake.
std::optional<asio::ip::address> ListenAddress(const std::string& text, std::string& error);

}  // namespace qzt
