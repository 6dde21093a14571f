/*
 * Keeps a TCP port open for monitors: it accepts connections and holds each socket without reading
 * or writing it. Accept arms itself again after every result, Watch closes a socket once its peer
 * hangs up, and held_ stays within MaxHeld by dropping the oldest. Close posts its teardown to the
 * io_context and waits for it, so held_, acceptor_ and retry_ are changed on the io thread while
 * it runs.
 */
#include "host/liveness_listener.h"

#include <sys/ioctl.h>

#include <future>

#include "server/server_socket.h"

namespace qzt {

void TLivenessListener::Open(uint16_t port, const std::string& bindAddress) {
  std::string why;
  const auto address = ListenAddress(bindAddress, why);
  if (!address) throw ESocketError(why);
  const asio::ip::tcp::endpoint endpoint(*address, port);
  asio::ip::tcp::acceptor a(io_);
  asio::error_code ec;
  a.open(endpoint.protocol(), ec);
  // Each step runs only when the one before it succeeded, so the single check below reports the
  // first failure.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw ESocketError("Windows socket error: " + ec.message() + " (" + std::to_string(ec.value()) + "), on API 'bind'");
  // With port 0 the system picks a port, and port_ records the one actually bound.
  port_ = a.local_endpoint(ec).port();
  acceptor_.emplace(std::move(a));
  asio::post(io_, [this] { Accept(); });
}

void TLivenessListener::Close() {
  if (!acceptor_) return;
  std::promise<void> done;
  asio::post(io_, [&] {
    asio::error_code ec;
    acceptor_->close(ec);
    retry_.cancel();
    for (auto& s : held_) s->close(ec);
    held_.clear();
    heldCount_ = 0;
    done.set_value();
  });
  // Once the io_context has stopped, the posted teardown never runs, so waiting on done would
  // block for ever.
  if (io_.stopped()) {
    acceptor_.reset();
    return;
  }
  done.get_future().wait();
  acceptor_.reset();
}

void TLivenessListener::Accept() {
  if (!acceptor_ || !acceptor_->is_open()) return;
  acceptor_->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      held_.push_back(s);
      // The 257th held connection closes the oldest one, which keeps held_ at 256.
      if (held_.size() > MaxHeld) {
        asio::error_code ignore;
        held_.front()->close(ignore);
        held_.pop_front();
      }
      heldCount_ = held_.size();
      Watch(s);
      Accept();
      return;
    }
    // Out of descriptors or memory: try again shortly instead of spinning on the error; others at once.
    if (!IsResourceShortage(ec)) {
      Accept();
      return;
    }
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([this](const asio::error_code& e) {
      if (!e) Accept();
    });
  });
}

// Waits for the peer to close (readable with nothing to read); bytes a peer sends are never read.
void TLivenessListener::Watch(const std::shared_ptr<asio::ip::tcp::socket>& s) {
  s->async_wait(asio::ip::tcp::socket::wait_read, [this, s](const asio::error_code& ec) {
    if (ec) return;
    int waiting = 0;
    if (::ioctl(s->native_handle(), FIONREAD, &waiting) == 0 && waiting > 0) return;  // data: stop watching
    asio::error_code ignore;
    s->close(ignore);
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (*it == s) {
        held_.erase(it);
        break;
      }
    heldCount_ = held_.size();
  });
}

}  // namespace qzt
