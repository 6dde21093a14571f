// Hand-held (PDA) clients. A socket plug-in that sees every message before the dispatch and claims the
// PDA tokens (53-60, 67, 68). Their message text starts with three Int32: the list form (1-3: the PDA
// binary form, else the standard form), the client kind (1-3) and a request code; a parameter list follows.
//
// A message in an extended frame (marker -2) is first authenticated from the frame's extension text:
//   Int32 n, n bytes registration token, user name, 0 byte, and, when the frame asks for authentication
//   (flag byte 8, bit 0): application text, 0 byte, method byte (0xFF: clear password, 0 byte; 0: a
//   16-byte MD5 of the remote port, high byte first, and the password)
// and the result goes out as a raw Int32: 0 accepted, 1 malformed, 2 bad registration token, 3 bad
// password, 4 no stored check value. Any other result leaves the message to the dispatch.
//
// Replies (but the update reply and the authentication result) go out in an envelope written as it is:
//   Int32 reply code (0 success, 5000 error, 5001 data error, 6 reply too large, 87 invalid request),
//   Int32 payload length + 2, byte compressed (zlib level 9), byte encrypted, the payload
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/server_socket.h"

namespace qzt {

// Reply codes.
inline constexpr int32_t kPdaOk = 0, kPdaTooLarge = 6, kPdaInvalidRequest = 87, kPdaError = 5000,
                         kPdaDataError = 5001, kPdaAnswersLater = 5003;
// Authentication results.
inline constexpr int32_t kPdaAccepted = 0, kPdaMalformed = 1, kPdaBadRegistration = 2, kPdaBadPassword = 3,
                         kPdaNoCheckValue = 4;

class TVornPdaDataBasePlugin;

class TVornPdaServerPlugin : public TCustomVornServerSocketPlugin {
 public:
  TVornPdaServerPlugin();
  ~TVornPdaServerPlugin() override;

  bool PellwynEmulation = false;  // kept; nothing depends on it
  bool AllowAnonymousPDAs = false;
  // Switching on makes the companion that runs the database requests (again: a new one); raises
  // "No ServerSocket!" without a server socket.
  void SetPellwynAPI(bool on);
  bool PellwynAPI() const { return companion_ != nullptr; }

  // A parameter-list request (tokens 53, 54, 56): the request code and the list.
  std::function<void(TUserRecord& client, int32_t code, TVornParamList& list)> OnPDAParamList;
  // Registration token check: decides when assigned.
  std::function<void(TUserRecord& client, const std::string& token, bool& accepted)> OnPDAValidateRegToken;
  // Clear-text password check.
  std::function<void(TUserRecord& client, bool& accepted, const std::string& password,
                     const std::string& user)>
      OnPDAValidatePassword;
  // Supplies the password of the digest check.
  std::function<void(TUserRecord& client, bool& accepted, std::string& password, const std::string& user)>
      OnPDAPasswordNeeded;
  // Told every authentication result.
  std::function<void(TUserRecord& client, int32_t result)> OnPDAAuthentication;

  bool HandleMessage(TUserRecord& client, TVornStringLine& line) override;
  int32_t Authenticate(TUserRecord& client);
  TVornPdaDataBasePlugin* Companion() const { return companion_.get(); }

 private:
  std::unique_ptr<TVornPdaDataBasePlugin> companion_;
};

// The check value of a registration token: its MD5 as 32 lower-case hex digits, halves swapped.
std::string PdaCheckValue(std::string_view token);
// The reply envelope, written on the client's connection (any thread).
void SendPdaReply(TVornServerSocket& s, const TUserRecord& client, int32_t code, std::string payload);
// Enables PDA support on a server (before it starts): a plug-in allowing anonymous PDAs whose
// parameter-list requests go to its companion.
TVornPdaServerPlugin& EnablePdaSupport(TVornServerSocket& server, bool emulation);

}  // namespace qzt
