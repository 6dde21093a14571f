/*
 * Serves hand-held clients as a server plugin. HandleMessage picks out PDA tokens and extended
 * frames, authenticates every extended frame with Authenticate and sends its Int32 result first.
 * It then answers the token: check values, a Palm update reply, file requests, and parameter lists
 * passed to OnPDAParamList. SendPdaReply frames replies as code, length, compression flag,
 * encryption flag and payload, compressing and size-limiting them per client. EnablePdaSupport
 * replaces any earlier PDA plugin with a new one whose parameter lists go to the companion
 * database plugin that SetPellwynAPI creates.
 */
#include "extras/pda_plugin.h"

#include "codec/transforms.h"
#include "extras/pda_requests.h"
#include "platform/byte_cursor.h"

namespace qzt {

namespace {

// A registration token sent with VornPDAInternal must be exactly 16 bytes; a password digest is 16
// bytes, the size of an MD5 digest.
constexpr size_t kRegistrationTokenSize = 16, kDigestSize = 16;
// Method bytes after the application name: a clear-text password or a digest.
constexpr uint8_t kClearPassword = 0xFF, kDigestPassword = 0;
// A client reply limit below 256 is not applied.
constexpr int32_t kSmallestReplyLimit = 256;
constexpr int kPdaListLevel = 9;
constexpr int32_t kUpdaterRequested = -1, kNoUpdateStatus = -1;

// The text up to the next 0 byte (all of it without one); the 0 byte is passed.
std::string TakeText(std::string_view& e) {
  // Without a 0 byte, the whole rest is taken and the view is left empty.
  const size_t zero = e.find('\0');
  std::string text(e.substr(0, zero));
  e.remove_prefix(zero == std::string_view::npos ? e.size() : zero + 1);
  return text;
}

std::string Int32Bytes(int32_t v) {
  std::string out;
  PutInt32(out, v);
  return out;
}

void SetClientKind(TUserRecord& client, int32_t kind) {
  // The three kind bits are cleared first, so at most one is set; a kind outside 1 to 3 leaves
  // none set.
  client.ClientFlags &= static_cast<uint16_t>(~(cfPdaKind1 | cfPdaKind2 | cfPdaKind3));
  switch (kind) {
    case 1:
      client.ClientFlags |= cfPdaKind1;
      break;
    case 2:
      client.ClientFlags |= cfPdaKind2;
      break;
    case 3:
      client.ClientFlags |= cfPdaKind3;
      break;
    default:
      break;
  }
}

// The list form of header offset 0: 1-3 the PDA binary form (read as forms 3-5), else the standard one.
int ListFormOf(int32_t headerForm) {
  constexpr int kFirstPdaForm = 3;
  // Header forms 1, 2 and 3 become list forms 3, 4 and 5; any other value becomes 0.
  return headerForm >= 1 && headerForm <= 3 ? kFirstPdaForm + headerForm - 1 : 0;
}

}  // namespace

std::string PdaCheckValue(std::string_view token) {
  const std::string hex = DigestToHex(Md5(token));
  // The MD5 hex text with its halves swapped: the last 16 hex digits, then the first 16.
  const size_t half = hex.size() / 2;
  return hex.substr(half) + hex.substr(0, half);
}

void SendPdaReply(TVornServerSocket& s, const TUserRecord& client, int32_t code, std::string payload) {
  bool compressed = false;
  // Compressed only when the client asked for it and the server uses ZLib, at level 9.
  if (client.PayloadCompressed && s.Compression == acVornZLib) {
    payload = ZCompress(payload, kPdaListLevel);
    compressed = true;
  }
  // The flag says what the client asked for; no cipher is applied to PDA replies.
  const bool encrypted = client.PayloadEncrypted && s.Encryption == etAESEncrypt;
  // The limit is checked after compression; a payload over it is replaced by an empty one with
  // code kPdaTooLarge.
  if (client.ReplySizeLimit >= kSmallestReplyLimit &&
      payload.size() > static_cast<size_t>(client.ReplySizeLimit)) {
    payload.clear();
    compressed = false;
    code = kPdaTooLarge;
  }
  std::string out;
  out.reserve(10 + payload.size());
  PutInt32(out, code);
  // The length counts the two flag bytes: a 10-byte payload gives length 12 and an 18-byte frame.
  PutInt32(out, static_cast<int32_t>(payload.size() + 2));
  out += compressed ? '\1' : '\0';
  out += encrypted ? '\1' : '\0';
  out += payload;
  s.SendRawData(client.Connection.get(), std::move(out));
}

TVornPdaServerPlugin::TVornPdaServerPlugin() = default;
TVornPdaServerPlugin::~TVornPdaServerPlugin() = default;

void TVornPdaServerPlugin::SetPellwynAPI(bool on) {
  // false leaves any existing companion in place.
  if (!on) return;
  if (!ServerSocket) throw Exception("No ServerSocket!");
  if (companion_) companion_.reset();
  companion_ = std::make_unique<TVornPdaDataBasePlugin>(*ServerSocket);
}

int32_t TVornPdaServerPlugin::Authenticate(TUserRecord& client) {
  // Expected layout: Int32 length n, n token bytes, the user name up to a 0 byte, and, when
  // ExtFlag8 is set, the application name, a method byte and the password.
  std::string_view e = client.ExtensionText;
  if (e.size() < 4) return kPdaMalformed;
  const int32_t n = PeekInt32(e, 0);
  e.remove_prefix(4);
  if (n < 0 || e.size() < static_cast<size_t>(n)) return kPdaMalformed;
  const std::string token(e.substr(0, static_cast<size_t>(n)));
  e.remove_prefix(static_cast<size_t>(n));
  if (e.empty()) return kPdaMalformed;
  const std::string user = TakeText(e);
  if (client.UserName != user) {
    // Other threads read the name under the client list's lock.
    std::unique_lock<std::shared_mutex> lock;
    if (client.Owner) lock = std::unique_lock<std::shared_mutex>(client.Owner->Lock());
    client.UserName = user;
  }

  // The token is judged only by OnPDAValidateRegToken; without that hook, only AllowAnonymousPDAs
  // lets this step pass.
  if (OnPDAValidateRegToken) {
    bool accepted = false;
    OnPDAValidateRegToken(client, token, accepted);
    if (!accepted) return kPdaBadRegistration;
  } else if (!AllowAnonymousPDAs) {
    return kPdaNoCheckValue;  // no stored check value to compare the token's with
  }

  // fallback is what an unchecked password yields: accepted only when anonymous clients are
  // allowed.
  const int32_t fallback = AllowAnonymousPDAs ? kPdaAccepted : kPdaBadPassword;
  // Where passwords are checked, a block that ends before its password is anonymous.
  const int32_t noPassword = OnPDAValidatePassword || OnPDAPasswordNeeded ? fallback : kPdaAccepted;
  // Without ExtFlag8, no password part is read.
  if (!client.ExtFlag8) return fallback;
  if (e.empty()) return noPassword;
  client.AppName = TakeText(e);
  if (e.empty()) return noPassword;
  const uint8_t method = static_cast<uint8_t>(e.front());
  e.remove_prefix(1);
  // A clear password is accepted only by OnPDAValidatePassword; without that hook it fails.
  if (method == kClearPassword) {
    const std::string password = TakeText(e);
    bool accepted = false;
    if (OnPDAValidatePassword) OnPDAValidatePassword(client, accepted, password, user);
    client.PdaAuthenticated = accepted;
    return accepted ? kPdaAccepted : kPdaBadPassword;
  }
  if (method != kDigestPassword) return kPdaBadPassword;
  if (e.empty()) return noPassword;
  if (e.size() < kDigestSize) return kPdaMalformed;
  const std::string_view digest = e.substr(0, kDigestSize);
  // Without OnPDAPasswordNeeded, the digest is not checked and fallback decides.
  if (!OnPDAPasswordNeeded) return fallback;
  bool accepted = false;
  std::string password;
  OnPDAPasswordNeeded(client, accepted, password, user);
  if (!accepted) return kPdaBadPassword;
  const uint16_t port = client.Connection ? client.Connection->RemotePort() : 0;
  std::string data;
  // The digest covers the remote port as two bytes, high byte first, then the password: port 5000
  // gives 0x13, 0x88. Without a connection the port is 0.
  data += static_cast<char>(port >> 8);
  data += static_cast<char>(port & 0xFF);
  data += password;
  const Md5Digest d = Md5(data);
  // Only the 16 bytes after the method byte are compared; any bytes after them are ignored.
  client.PdaAuthenticated = std::string_view(reinterpret_cast<const char*>(d.data()), d.size()) == digest;
  return client.PdaAuthenticated ? kPdaAccepted : kPdaBadPassword;
}

bool TVornPdaServerPlugin::HandleMessage(TUserRecord& client, TVornStringLine& line) {
  TVornServerSocket& s = *ServerSocket;
  TClientConnection* conn = client.Connection.get();
  const uint8_t token = line.Token();
  // Tokens from VornPalm to VornPdaGetFileRequest, except ProviderBroadCastPacket, plus the two
  // send tokens, count as PDA tokens.
  const bool pdaToken =
      (token >= VornPalm && token <= VornPdaGetFileRequest && token != ProviderBroadCastPacket) ||
      token == VornPDASendFile || token == VornPDASendDB;
  if (!pdaToken && !client.ExtendedFrame) return false;  // a desktop client's message: not looked at
  // A plain frame carries no authentication: it is served only where the connection may work.
  if (!client.ExtendedFrame && !s.MayDoDatabaseWork(client)) {
    s.LogMessage(conn, TVornServerSocket::kLoginFirst);
    return true;
  }
  if (client.ExtendedFrame) {
    // Every extended frame is authenticated again, whatever its token.
    int32_t result = Authenticate(client);
    // VornPDAInternal is let through without a check value so that a client can ask for one.
    if (token == VornPDAInternal && result == kPdaNoCheckValue) result = kPdaAccepted;
    if (OnPDAAuthentication) OnPDAAuthentication(client, result);
    if (result != kPdaAccepted) client.PdaAuthenticated = false;
    if (result == kPdaAccepted) client.PdaAdmitted = true;
    // The result goes out as a bare Int32 before any reply to the request.
    s.SendRawData(conn, Int32Bytes(result));
    if (result != kPdaAccepted) return false;
  }
  // An extended frame with a non-PDA token is returned as not handled after its authentication
  // result was sent.
  if (!pdaToken) return false;
  const PdaHeader h = line.ReadPdaHeader();
  switch (token) {
    case VornPDAInternal: {
      // Sub-code 0 asks for a registration's check value, any other revokes one.
      const bool exact = h.Data.size() == kRegistrationTokenSize;
      if (h.RequestCode == 0)
        SendPdaReply(s, client, kPdaOk, exact ? PdaCheckValue(h.Data) : std::string());
      else
        SendPdaReply(s, client, kPdaOk, std::string(4, exact ? '\0' : '\xFF'));
      return true;
    }
    case VornPalmUpdateRequest: {
      SetClientKind(client, h.ClientKind);
      // No update program for Palm clients ships with this server: status -1, and no program.
      std::string out = Int32Bytes(kNoUpdateStatus);
      // The second Int32 is -1 when the updater was requested and 0 otherwise; only the updater
      // case adds one more 0.
      out += Int32Bytes(h.RequestCode == kUpdaterRequested ? kUpdaterRequested : 0);
      if (h.RequestCode == kUpdaterRequested) out += Int32Bytes(0);
      out += Int32Bytes(0);  // the text's length: no text
      // Sent raw, without SendPdaReply's framing.
      s.SendRawData(conn, std::move(out));
      return true;
    }
    case VornPdaGetFileRequest: {
      TVornParamList reply;
      int32_t code = kPdaOk;
      try {
        // The request list is read in form 0 and needs at least three items; the third is the
        // block size.
        TVornParamList request(h.Data, 0);
        constexpr int kFileRequestItems = 3, kBlockSizeItem = 2;
        if (request.Count() < kFileRequestItems) {
          reply.PutValue("Error", Variant("Invalid request"));
          code = kPdaInvalidRequest;
        } else if (request.Items(kBlockSizeItem).AsInteger() != 0) {
          reply.PutValue("BlockSize", Variant(int32_t{0}));  // no file blocks are served
          reply.AddTyped("Block", ftBlob, Variant(std::string()));
        } else {
          reply.PutValue("Length", Variant(int32_t{0}));
        }
      } catch (const std::exception& e) {
        // A list that cannot be read is answered like one with too few items.
        reply.Clear();
        reply.PutValue("Error", Variant("Invalid request"));
        code = kPdaInvalidRequest;
      }
      SendPdaReply(s, client, code, reply.SaveToPdaString());
      return true;
    }
    case VornPDASendFile:
    case VornPDASendDB:
      return true;  // no receiver of files: consumed without a reply
    case VornPalm:
    case VornWinCE:
    case VornPDAParamList: {
      SetClientKind(client, h.ClientKind);
      // Without a handler, the list is consumed unread.
      if (!OnPDAParamList) return true;
      TVornParamList list;
      try {
        list.LoadFromString(h.Data, ListFormOf(h.ListForm));
      } catch (const std::exception& e) {
        s.LogMessage(conn, std::string("Error ") + e.what());
        // Only an extended frame gets the error reply; for a plain frame the error is only logged.
        if (client.ExtendedFrame) {
          TVornParamList error;
          error.PutValue("Error", Variant(std::string(e.what())));
          SendPdaReply(s, client, kPdaInvalidRequest, error.SaveToPdaString());
        }
        return true;
      }
      OnPDAParamList(client, h.RequestCode, list);
      return true;
    }
    case VornPDAStream:
      SetClientKind(client, h.ClientKind);
      return true;
    default:
      return false;
  }
}

TVornPdaServerPlugin& EnablePdaSupport(TVornServerSocket& server, bool emulation) {
  auto& plugins = server.Plugins();
  const auto pda = [](const auto& p) { return dynamic_cast<TVornPdaServerPlugin*>(p.get()) != nullptr; };
  // The error reply is added only when no PDA plugin is present yet, so a later call finds the
  // earlier plugin and adds no second one.
  if (std::none_of(plugins.begin(), plugins.end(), pda))
    // A hand-held client's errors: an error reply to a request that came in an extended frame (only
    // those are answered).
    server.AddErrorReply([](TVornServerSocket& s, TUserRecord& to, const std::string& text) {
      if (!to.IsPdaClient()) return false;
      TVornParamList error;
      error.PutValue("Error", Variant(text));
      if (to.ExtendedFrame) SendPdaReply(s, to, kPdaError, error.SaveToPdaString());
      return true;
    });
  // Any earlier PDA plugin is removed before the new one is added.
  plugins.erase(std::remove_if(plugins.begin(), plugins.end(), pda), plugins.end());
  auto plugin = std::make_unique<TVornPdaServerPlugin>();
  TVornPdaServerPlugin& p = *plugin;
  server.AddPlugin(std::move(plugin));
  p.AllowAnonymousPDAs = true;
  // Captures the plugin by reference; it is owned by the server's plugin list.
  p.OnPDAParamList = [&p](TUserRecord& client, int32_t code, TVornParamList& list) {
    p.Companion()->HandleRequest(client, code, list);
  };
  // Creates the companion that the parameter list handler above calls.
  p.SetPellwynAPI(true);
  p.PellwynEmulation = emulation;
  return p;
}

}  // namespace qzt
