/*
 * Implements QztClient over a non-blocking TCP socket. Outgoing lines are finished,
 * zlib-compressed and DES-encrypted when configured, framed, and written by SendRaw until every
 * byte is out or the deadline passes. Incoming bytes gather in raw_ through ReadRaw. ReadMore
 * hands them to the message stack, NextFrame pops whole frames from it, and Receive undoes the
 * transforms in reverse order. ReceiveRaw takes bytes straight from raw_ for unframed replies;
 * bytes already handed to the stack are out of its reach. Connect must come before any send or
 * receive.
 */
#include "client/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/byte_cursor.h"

namespace qzt {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left, clamped at 0 so poll never gets a negative (endless) wait; a deadline passed
// 3 ms ago gives 0, and poll then returns at once.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// key_ is set only when a DES key is given; SendPayload and Receive encrypt or decrypt only when
// it is set.
QztClient::QztClient(QztClientOptions options) : options_(std::move(options)) {
  if (options_.DesKey) key_.emplace(*options_.DesKey);
}

QztClient::~QztClient() { Close(); }

void QztClient::Connect(const std::string& host, uint16_t port, int timeoutMs) {
  // Closing first keeps a reconnect from leaking the earlier descriptor.
  Close();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // IPv4 only, and only the first resolved address is tried.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    throw EClientError("Cannot resolve host " + host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    throw EClientError(std::string("Cannot create a socket: ") + std::strerror(errno));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  // EINPROGRESS: wait up to timeoutMs for writability, then SO_ERROR tells whether the connect
  // succeeded; poll returning 0 is reported as a timeout.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, timeoutMs);
    int err = 0;
    socklen_t len = sizeof err;
    if (rc == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (rc != 1 || err != 0) {
      ::close(fd);
      throw EClientError("Cannot connect to " + host + ":" + std::to_string(port) + ": " +
                         (rc == 0 ? std::string("timed out") : std::strerror(err ? err : errno)));
    }
  } else if (rc != 0) {
    const int err = errno;
    ::close(fd);
    throw EClientError("Cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(err));
  }
  // The descriptor is kept only after success, and a fresh stack drops any partial frame from an
  // earlier connection.
  fd_ = fd;
  stack_ = TVornMessageStack();
}

void QztClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void QztClient::SendRaw(std::string_view bytes) {
  if (fd_ < 0) throw EClientError("Not connected");
  // One deadline covers the whole buffer, not each send call.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.TimeoutMs);
  while (!bytes.empty()) {
    // send may write only part; the loop resends the rest. MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytesSent_ += static_cast<uint64_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, Remaining(deadline)) <= 0) throw EClientError("Timed out sending to the server");
      continue;
    }
    throw EClientError(std::string("Send failed: ") + std::strerror(errno));
  }
}

void QztClient::SendPayload(const std::string& finishedLine) {
  std::string data = finishedLine;
  // Compress then encrypt; Receive decrypts then decompresses, so both sides must use the same
  // options.
  if (options_.Compression == acVornZLib) data = ZCompress(data, 1);
  if (key_) data = DesEncryptPacket(*key_, data);
  SendRaw(Frame(data));
}

int32_t QztClient::Send(TVornStringLine& line) {
  // Read before FinishLine and returned so the caller can match the reply.
  const int32_t id = line.RequestId();
  SendPayload(line.FinishLine());
  return id;
}

int32_t QztClient::SendFields(uint8_t token, const std::vector<LineField>& fields, int32_t id) {
  TVornStringLine line;
  line.SetToken(token);
  // An explicit id does not advance the counter; 0 takes the next one.
  line.SetRequestId(id ? id : NextRequestId());
  for (const LineField& f : fields) {
    if (const auto* n = std::get_if<int32_t>(&f)) line.AddField(*n);
    else line.AddField(std::get<std::string>(f));
  }
  return Send(line);
}

// Bytes read as they come wait in raw_ until a frame reader takes them.
bool QztClient::ReadMore(int timeoutMs) {
  // The socket is read only when raw_ is empty; bytes left in raw_ (e.g. after ReceiveRaw) are fed
  // to the stack first.
  if (raw_.empty() && !ReadRaw(timeoutMs)) return false;
  stack_.AppendReceived(raw_);
  raw_.clear();
  return true;
}

bool QztClient::NextFrame(std::string& payload, int timeoutMs) {
  if (fd_ < 0) throw EClientError("Not connected");
  // A negative timeout means the default from the options.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? options_.TimeoutMs : timeoutMs);
  while (!stack_.PopMessage(payload)) {
    const int left = Remaining(deadline);
    // When the time is up or nothing arrived, one last pop decides the result; false means no
    // whole frame is present yet.
    if (left == 0 || !ReadMore(left)) return stack_.PopMessage(payload);
  }
  return true;
}

bool QztClient::Receive(TVornStringLine& line, int timeoutMs) {
  std::string payload;
  if (!NextFrame(payload, timeoutMs)) return false;
  if (key_) payload = DesDecryptPacket(*key_, payload);
  if (options_.Compression == acVornZLib) payload = ZDecompress(payload);
  line.ParseLine(std::move(payload));
  return true;
}

void QztClient::SendJava(int32_t requestId, int32_t messageCode, int32_t subCode, std::string_view data) {
  constexpr int32_t kJavaMarker = -3;
  constexpr size_t kHeader = 64, kRequestAt = 8, kCodeAt = 28, kSubAt = 56;
  std::string header(kHeader, '\0');
  // The host is little-endian, as the wire is.
  const auto put = [&](size_t at, int32_t v) { std::memcpy(header.data() + at, &v, sizeof v); };
  // The header is zero except these three Int32s, copied in host byte order.
  put(kRequestAt, requestId);
  put(kCodeAt, messageCode);
  put(kSubAt, subCode);
  std::string payload;
  PutInt32(payload, kJavaMarker);
  payload += header;
  payload += data;
  // Unlike SendPda's extended frame, this goes through the usual transforms and framing.
  SendPayload(payload);
}

// A Java reply frame reads as a plain frame whose payload starts with the request id and the code.
JavaReply QztClient::ReceiveJava(int timeoutMs) {
  std::string payload;
  if (!NextFrame(payload, timeoutMs)) throw EClientError("Timed out waiting for a Java reply");
  constexpr size_t kHead = 8;
  if (payload.size() < kHead) throw EClientError("A Java reply shorter than its head");
  ByteCursor in(payload);
  JavaReply r;
  r.RequestId = in.Int32();
  r.Code = in.Int32();
  r.Payload = std::string(in.Rest());
  return r;
}

void QztClient::SendPda(uint8_t token, int32_t listForm, int32_t kind, int32_t code, std::string_view text,
                        const std::string* auth, bool askAuth) {
  std::string body;
  PutInt32(body, listForm);
  PutInt32(body, kind);
  PutInt32(body, code);
  body += text;
  TVornStringLine line;
  line.SetToken(token);
  line.SetRequestId(NextRequestId());
  line.AddField(body);
  const std::string payload = line.FinishLine();
  // Without auth, the line is sent as any other payload, transforms included.
  if (!auth) return SendPayload(payload);
  constexpr int32_t kExtendedMarker = -2;
  constexpr size_t kFlagBytes = 8;
  // Extended frame: Int32 -2, Int32 payload length, 8 flag bytes, Int32 block length, the block,
  // the payload. A 10-byte block and 30-byte payload make 60 bytes. It is sent raw, so configured
  // compression or encryption is not applied.
  std::string frame;
  PutInt32(frame, kExtendedMarker);
  PutInt32(frame, static_cast<int32_t>(payload.size()));
  std::string flags(kFlagBytes, '\0');
  flags[0] =
      askAuth ? '\1' : '\0';  // offset 8: authentication asked; payload neither compressed nor encrypted
  frame += flags;
  // The length counts its own 4 bytes: a 10-byte block gives 14.
  PutInt32(frame, static_cast<int32_t>(4 + auth->size()));
  frame += *auth;
  frame += payload;
  SendRaw(frame);
}

// Token "ab", user "u", empty rest: 4 + 2 + 1 + 1 = 8 bytes.
std::string QztClient::PdaAuthBlock(std::string_view token, std::string_view user, std::string_view rest) {
  std::string block;
  PutInt32(block, static_cast<int32_t>(token.size()));
  block += token;
  block += user;
  block += '\0';
  block += rest;
  return block;
}

// One poll and at most one recv of up to 64 KiB. False only when the poll times out; EAGAIN or
// EINTR returns true with nothing added, so callers loop.
bool QztClient::ReadRaw(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeoutMs);
  if (r == 0) return false;
  if (r < 0) throw EClientError(std::string("Wait failed: ") + std::strerror(errno));
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero bytes means the peer closed; the socket is closed before the throw, which is how
  // WaitClosed sees it.
  if (n == 0) {
    Close();
    throw EClientError("Connection closed by the server");
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    const int err = errno;
    Close();
    throw EClientError(std::string("Receive failed: ") + std::strerror(err));
  }
  bytesReceived_ += static_cast<uint64_t>(n);
  raw_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string QztClient::ReceiveRaw(size_t n, int timeoutMs) {
  if (fd_ < 0) throw EClientError("Not connected");
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? options_.TimeoutMs : timeoutMs);
  // Surplus bytes beyond n stay in raw_ for the next call or for ReadMore.
  while (raw_.size() < n) {
    const int left = Remaining(deadline);
    if (left == 0 || !ReadRaw(left)) {
      if (raw_.size() >= n) break;
      throw EClientError("Timed out waiting for " + std::to_string(n) + " bytes");
    }
  }
  std::string out = raw_.substr(0, n);
  raw_.erase(0, n);
  return out;
}

PdaReply QztClient::ReceivePda(int timeoutMs) {
  constexpr size_t kHead = 10;
  const std::string head = ReceiveRaw(kHead, timeoutMs);
  ByteCursor in(head);
  PdaReply r;
  r.Code = in.Int32();
  const int32_t n = in.Int32();
  r.Compressed = in.Byte() != 0;
  r.Encrypted = in.Byte() != 0;
  // n counts the two flag bytes, so the payload is n - 2 bytes (n = 12 reads 10); a length below 2
  // or past the frame limit is rejected before reading.
  if (n < 2 || n - 2 > MaxFrameLength) throw EClientError("A PDA reply of length " + std::to_string(n));
  r.Payload = ReceiveRaw(static_cast<size_t>(n - 2), timeoutMs);
  if (r.Compressed) r.Payload = ZDecompress(r.Payload);
  return r;
}

void QztClient::Expect(TVornStringLine& line, uint8_t token, int timeoutMs) {
  // One deadline covers every skipped message; lines with other tokens are discarded.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? options_.TimeoutMs : timeoutMs);
  for (;;) {
    if (!Receive(line, Remaining(deadline)))
      throw EClientError("Timed out waiting for a reply with token " + std::to_string(token));
    if (line.Token() == token) return;
  }
}

bool QztClient::WaitClosed(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  try {
    // ReadMore feeds arriving bytes to the stack; closure shows up as ReadRaw closing the socket
    // and throwing, caught below.
    while (fd_ >= 0) {
      const int left = Remaining(deadline);
      if (left == 0) return false;
      ReadMore(left);
    }
  } catch (const EClientError&) {
  }
  return fd_ < 0;
}

LoginResult QztClient::Login(const std::string& user, const std::string& password, const std::string& app,
                             const std::string& version, int32_t mode, const TVornParamList* extra) {
  TVornStringLine line;
  line.SetToken(LoginReq);
  line.SetRequestId(NextRequestId());
  line.AddField(mode);
  line.AddField(user);
  line.AddField(password);
  line.AddField(app);
  // With extra, the version field is the version, byte 0x02, then the list's text.
  line.AddField(extra ? version + '\x02' + extra->SaveToString() : version);
  LoginResult result;
  result.RequestId = Send(line);
  Expect(line, LoginReq);
  // A first reply integer of 1 means verified.
  result.Verified = line.ReadInteger() == 1;
  result.ReplyList = line.ReadString();
  return result;
}

int32_t QztClient::SendCodedParamList(int32_t msgId, const TVornParamList& list, bool wantAnswer) {
  TVornStringLine line;
  line.SetToken(UserCodedParamList);
  line.SetRequestId(NextRequestId());
  line.AddField(msgId);
  line.AddField(list.SaveToString());
  // The flag is sent as 1 or 0.
  line.AddField(wantAnswer ? 1 : 0);
  return Send(line);
}

TVornParamList QztClient::ReceiveCodedParamList(int32_t msgId, int timeoutMs) {
  // One deadline across all lists read; lists with another id are dropped.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? options_.TimeoutMs : timeoutMs);
  TVornStringLine line;
  for (;;) {
    Expect(line, UserCodedParamList, Remaining(deadline));
    if (line.ReadInteger() == msgId) return TVornParamList(line.ReadString(), 0);
  }
}

void QztClient::SendChat(const std::string& text) {
  TVornStringLine line;
  line.SetToken(ChatLine);
  line.SetRequestId(NextRequestId());
  line.AddField(text);
  // No reply is awaited.
  Send(line);
}

}  // namespace qzt
