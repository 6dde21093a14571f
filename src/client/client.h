// QztClient: a client of the server's protocol. Connects, frames and unframes messages, applies the same
// transforms as the server is configured with, builds and reads message lines, logs in, sends and
// receives coded parameter lists and chat. Every wait has a timeout; errors raise EClientError with a
// readable message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/message_line.h"
#include "codec/message_stack.h"
#include "codec/param_list.h"
#include "codec/tokens.h"
#include "codec/transforms.h"
#include "platform/exceptions.h"

namespace qzt {

QZT_EXCEPTION(EClientError);

struct QztClientOptions {
  TVornCompression Compression = acNoCompression;  // acNoCompression or acVornZLib
  std::optional<std::string> DesKey;               // set: DES packets both ways
  int TimeoutMs = 10000;                           // default wait for a reply
};

// A Java reply frame: the request id it answers, its reply code and payload.
struct JavaReply {
  int32_t RequestId = 0;
  int32_t Code = 0;
  std::string Payload;
};

// A hand-held client's reply envelope: its code, flags and payload (inflated when it came compressed).
struct PdaReply {
  int32_t Code = 0;
  bool Compressed = false, Encrypted = false;
  std::string Payload;
};

struct LoginResult {
  bool Verified = false;
  std::string ReplyList;  // parameter-list text, "" when none
  int32_t RequestId = 0;
};

class QztClient {
 public:
  explicit QztClient(QztClientOptions options = {});
  ~QztClient();
  QztClient(const QztClient&) = delete;
  QztClient& operator=(const QztClient&) = delete;

  void Connect(const std::string& host, uint16_t port, int timeoutMs = 5000);
  void Close();
  bool Connected() const { return fd_ >= 0; }
  // Bytes written to and read from the socket so far (benchmarks size their baselines by them).
  uint64_t BytesSent() const { return bytesSent_; }
  uint64_t BytesReceived() const { return bytesReceived_; }
  const QztClientOptions& Options() const { return options_; }

  // Finishes the line, transforms the payload and sends it as one frame; returns the request id used.
  int32_t Send(TVornStringLine& line);
  // A line of these fields (texts as type 0, numbers as type 6) sent with request id `id`, or the next
  // one when it is 0; returns the request id used.
  using LineField = std::variant<std::string, int32_t>;
  int32_t SendFields(uint8_t token, const std::vector<LineField>& fields, int32_t id = 0);
  void SendPayload(const std::string& finishedLine);  // transforms and frames
  void SendRaw(std::string_view bytes);               // exactly these bytes
  // The next message, untransformed and parsed into `line`. False when `timeoutMs` passes first
  // (-1: the default timeout); EClientError when the server closes the connection.
  bool Receive(TVornStringLine& line, int timeoutMs = -1);
  // Waits for a message with this token (others are skipped); EClientError on timeout.
  void Expect(TVornStringLine& line, uint8_t token, int timeoutMs = -1);
  // True when the server closes the connection within the time.
  bool WaitClosed(int timeoutMs);

  LoginResult Login(const std::string& user, const std::string& password, const std::string& app,
                    const std::string& version = "", int32_t mode = 2, const TVornParamList* extra = nullptr);
  int32_t SendCodedParamList(int32_t msgId, const TVornParamList& list, bool wantAnswer);
  // The next coded parameter list with this id; EClientError on timeout.
  TVornParamList ReceiveCodedParamList(int32_t msgId, int timeoutMs = -1);
  void SendChat(const std::string& text);
  int32_t NextRequestId() { return ++requestId_; }

  // As a Java client: a message in the Java short form (the Int32 -3, a 64-byte header with the request
  // id at 8, the message code at 28 and the sub-code at 56, then `data`), framed as any payload; and the
  // next Java reply frame (EClientError on timeout).
  void SendJava(int32_t requestId, int32_t messageCode, int32_t subCode, std::string_view data);
  JavaReply ReceiveJava(int timeoutMs = -1);

  // As a hand-held client: a message of `token` whose text is the PDA header (list form, client kind,
  // request code) and `text`, in a plain frame or, given `auth`, in an extended frame carrying that
  // authentication block (`askAuth` sets the frame's flag that asks for the block's password check).
  void SendPda(uint8_t token, int32_t listForm, int32_t kind, int32_t code, std::string_view text,
               const std::string* auth = nullptr, bool askAuth = false);
  // An authentication block: Int32 token length, the token, the user name and a 0 byte, then `rest`.
  static std::string PdaAuthBlock(std::string_view token, std::string_view user, std::string_view rest = "");
  // Exactly `n` bytes as they come (an authentication result, an update reply); EClientError on timeout.
  std::string ReceiveRaw(size_t n, int timeoutMs = -1);
  // The next reply envelope: Int32 code, Int32 payload length + 2, compressed and encrypted bytes, payload.
  PdaReply ReceivePda(int timeoutMs = -1);

 private:
  bool ReadMore(int timeoutMs);
  bool ReadRaw(int timeoutMs);
  // The next frame's payload as it came (untransformed); false when `timeoutMs` passes first.
  bool NextFrame(std::string& payload, int timeoutMs);
  int fd_ = -1;
  std::string raw_;  // bytes read as they come, not yet taken; given to the frame reader before it reads
  QztClientOptions options_;
  std::optional<DesKey> key_;
  TVornMessageStack stack_;
  int32_t requestId_ = 0;
  uint64_t bytesSent_ = 0, bytesReceived_ = 0;
};

}  // namespace qzt
