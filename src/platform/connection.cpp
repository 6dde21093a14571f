/*
 * Holds one client's TCP socket and the replies waiting to reach it. Send first tries a direct
 * non-blocking send and queues what is left; a single WriteNext chain on the socket's executor
 * then writes the queue one chunk at a time, all queue state sitting under queueLock_. Queued
 * bytes count toward MaxQueuedBytes and, until LeaveBudget, toward a Budget shared with other
 * connections; a backlog above the limit starts a stall watch and lets the reader pause through
 * HoldReading. Close either drops or flushes the queue and always ends in Shut.
 */
#include "platform/connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <utility>

namespace qzt {

TClientConnection::TClientConnection(asio::ip::tcp::socket socket, int64_t handle)
    : socket_(std::move(socket)), handle_(handle) {
  asio::error_code ec;
  // When the peer is already gone, address_ and port_ keep their defaults; no_delay sends small
  // replies without waiting to batch them.
  const auto ep = socket_.remote_endpoint(ec);
  if (!ec) {
    address_ = ep.address().to_string();
    port_ = ep.port();
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

TClientConnection::~TClientConnection() {
  asio::error_code ec;
  socket_.close(ec);
  // Hands back whatever is still queued, the shared Budget's share included.
  Unqueue(queued_);
}

bool TClientConnection::Queue(size_t n) {
  // Runs with queueLock_ held by its callers; a refusal leaves queued_ unchanged so the caller can
  // drop the reply.
  if (Budget && inBudget_ && !Budget->TryAdd(n)) return false;
  queued_ += n;
  return true;
}

void TClientConnection::Unqueue(size_t n) {
  queued_ -= n;
  if (Budget && inBudget_) Budget->Remove(n);
}

void TClientConnection::LeaveBudget() {
  // Takes the whole backlog out of the budget at once and clears inBudget_, so later Unqueue calls
  // for those bytes no longer touch it and the budget's total stays matched.
  if (Budget && inBudget_) Budget->Remove(queued_);
  inBudget_ = false;
}

bool TClientConnection::Alive() const {
  if (closed_) return false;
  const int fd = const_cast<asio::ip::tcp::socket&>(socket_).native_handle();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  if (r < 0) return false;
  // With a zero timeout, nothing readable means an idle but open peer, while readable with no
  // bytes waiting means the peer closed its end.
  if (r == 0) return true;
  if (p.revents & (POLLERR | POLLNVAL)) return false;
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0) return false;
  return waiting > 0;
}

size_t TClientConnection::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queued_;
}

bool TClientConnection::Send(std::string bytes) {
  if (closed_) return false;
  if (bytes.empty()) return true;
  bool start = false, watch = false;
  size_t refused = 0;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    // Writing directly only while no chain runs keeps these bytes from overtaking ones already
    // queued.
    if (!writing_ && !closed_) {
      // Nothing is queued or being written: the bytes go out from this thread at once, without waking
      // the I/O thread; what the socket does not take now is queued for it. The lock keeps the socket
      // from being closed meanwhile (Shut takes it too).
      const size_t n = std::min(WriteChunk, bytes.size());
      const ssize_t sent = ::send(socket_.native_handle(), bytes.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent == static_cast<ssize_t>(bytes.size())) return true;
      if (sent > 0) bytes.erase(0, static_cast<size_t>(sent));  // an error is met again by the I/O thread
    }
    if (!Queue(bytes.size())) {
      refused = bytes.size();
    } else {
      // The stall clock counts from when this backlog began.
      if (queue_.empty()) lastProgress_ = std::chrono::steady_clock::now();
      queue_.push_back(std::move(bytes));
      // Only the Send that finds no chain running posts WriteNext, so a single chain writes at any
      // time.
      start = !writing_;
      writing_ = true;
      watch = queued_ > MaxQueuedBytes && !watchingStall_;
      if (watch) watchingStall_ = true;
    }
  }
  if (refused > 0) {
    if (OnOverflow)
      OnOverflow("Unsent replies of all connections would pass twice their budget: a reply of " +
                 std::to_string(refused) + " bytes is not queued and the connection is closed");
    Close(false);
    return false;
  }
  if (start) asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
  if (watch) asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WatchStall(); });
  return true;
}

bool TClientConnection::HoldReading(std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(queueLock_);
  // True tells the caller to stop reading until `resume` runs; false while the backlog is within
  // the limit or the connection is closed.
  if (queued_ <= MaxQueuedBytes || closed_) return false;
  resumeReading_ = std::move(resume);
  return true;
}

std::function<void()> TClientConnection::TakeResume(bool always) {
  // Runs with queueLock_ held; `always` hands the reader back on errors and shutdown, so it never
  // stays held.
  if (!resumeReading_ || (!always && queued_ > MaxQueuedBytes)) return nullptr;
  return std::exchange(resumeReading_, nullptr);
}

void TClientConnection::WatchStall() {
  if (!stallTimer_) stallTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    due = lastProgress_ + StallTimeout;
  }
  stallTimer_->expires_at(due);
  stallTimer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;  // closed meanwhile
    bool stuck = false, above = false;
    size_t backlog = 0;
    {
      std::lock_guard<std::mutex> lock(self->queueLock_);
      backlog = self->queued_;
      above = backlog > self->MaxQueuedBytes;
      // With no write since lastProgress_ for a whole StallTimeout the client is dropped; a write
      // in between moves the due time forward instead.
      stuck = above && std::chrono::steady_clock::now() - self->lastProgress_ >= self->StallTimeout;
      if (!above) self->watchingStall_ = false;
    }
    if (stuck) {
      if (self->OnOverflow)
        self->OnOverflow("Client not reading: " + std::to_string(backlog) + " bytes unsent for " +
                         std::to_string(self->StallTimeout.count()) + " ms, disconnected");
      self->Close(false);
    } else if (above) {
      self->WatchStall();  // it moved: watch from its last write
    }
  });
}

void TClientConnection::WriteNext() {
  std::unique_lock<std::mutex> lock(queueLock_);
  // An empty queue ends the chain; if Close asked for a flush, the socket is shut now that
  // everything has left.
  if (queue_.empty()) {
    writing_ = false;
    const bool shut = flushThenClose_;
    lock.unlock();
    if (shut) Shut();
    return;
  }
  const std::string& front = queue_.front();
  // offset_ marks how much of the front buffer earlier partial writes already sent.
  const size_t n = std::min(WriteChunk, front.size() - offset_);
  // One chunk per write: other connections are served between chunks.
  socket_.async_write_some(asio::buffer(front.data() + offset_, n),
                           [self = shared_from_this()](const asio::error_code& ec, size_t written) {
                             std::function<void()> resume;
                             {
                               std::lock_guard<std::mutex> lock(self->queueLock_);
                               if (ec) {
                                 self->queue_.clear();
                                 self->Unqueue(self->queued_);
                                 self->offset_ = 0;
                                 self->writing_ = false;
                                 // Any write error ends the connection: the queue and its budget
                                 // are released and a held reader is resumed so it meets the
                                 // closed socket.
                                 self->closed_ = true;
                                 resume = self->TakeResume(true);
                               } else {
                                 self->offset_ += written;
                                 self->Unqueue(written);
                                 if (written > 0) self->lastProgress_ = std::chrono::steady_clock::now();
                                 if (self->offset_ == self->queue_.front().size()) {
                                   self->queue_.pop_front();
                                   self->offset_ = 0;
                                 }
                                 resume = self->TakeResume(false);
                               }
                             }
                             // WriteNext takes queueLock_ itself and resume is the caller's code,
                             // so both run after the lock is released.
                             if (resume) resume();
                             if (!ec) self->WriteNext();
                           });
}

void TClientConnection::Shut() {
  asio::error_code ec;
  // Cancelled timers call their handlers with an error, which both handlers ignore.
  if (flushTimer_) flushTimer_->cancel();
  if (stallTimer_) stallTimer_->cancel();
  std::function<void()> resume;
  {
    std::lock_guard<std::mutex> lock(queueLock_);  // no Send is writing to the socket while it closes
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    resume = TakeResume(true);
  }
  if (resume) resume();  // the read it starts finds the socket closed
}

void TClientConnection::Close(bool flush) {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    LeaveBudget();  // what it still sends is on its way out, not a backlog the budget must act on
  }
  // A second flushing Close does nothing, while a Close(false) still posts and can cut a flush
  // short.
  if (closed_.exchange(true) && flush) return;
  asio::post(socket_.get_executor(), [self = shared_from_this(), flush] {
    std::unique_lock<std::mutex> lock(self->queueLock_);
    if (!flush || (self->queue_.empty() && !self->writing_)) {
      // A write in flight still reads the front buffer: it ends with an error once the socket is
      // closed, and its handler empties the queue then.
      if (!self->writing_) {
        // With no write in flight nothing reads the buffers, so they are dropped here.
        self->queue_.clear();
        self->Unqueue(self->queued_);
      }
      lock.unlock();
      self->Shut();
      return;
    }
    // Let the queued replies (an error line before a disconnect, say) leave first, for a bounded time.
    self->flushThenClose_ = true;
    self->flushTimer_ = std::make_unique<asio::steady_timer>(self->socket_.get_executor(), FlushTimeout);
    self->flushTimer_->async_wait([self](const asio::error_code& ec) {
      // When the queue drains first, WriteNext calls Shut, which cancels this timer.
      if (!ec) self->Shut();
    });
  });
}

std::optional<asio::ip::address> ListenAddress(const std::string& text, std::string& error) {
  if (text.empty()) return asio::ip::address(asio::ip::address_v4::any());
  asio::error_code ec;
  const asio::ip::address a = asio::ip::make_address(text, ec);
  if (!ec) return a;
  error = "The bind address \"" + text + "\" is not a numeric IPv4 or IPv6 address";
  return std::nullopt;
}

}  // namespace qzt
