/*
 * Sets up the server socket and starts or stops it for a host program. The constructor fixes the
 * defaults, registers the data services and host methods, and wires the server's log, login,
 * session and user-list callbacks. ToggleServer either stops the server (listening off, then the
 * Firebird plug-in detached) or starts it: business objects are reloaded, Environment.ini values
 * are copied into the server, listening starts, and the plug-in is attached, with listening
 * switched off again if that fails. Every log line passes through WriteLogLine to OnLogLine.
 */
#include "host/server_host.h"

#include "dbplugin/fibplus_plugin.h"
#include "host/host_methods.h"
#include "platform/date_time.h"
#include "platform/environment.h"
#include "platform/text_encoding.h"
#include "services/business_objects_file.h"
#include "services/data_services.h"

namespace qzt {

// Port 55200 and 10 sessions are only defaults: each start overwrites Port with the configured
// client port, and overwrites DataBaseSessions when DBSession is set.
TServerHost::TServerHost(std::string programFolder) : folder_(std::move(programFolder)) {
  Server.ProgramFolder = folder_;
  Server.Port = 55200;
  Server.ThreadingModel = tmPooledSessions;
  Server.DataBaseSessions = 10;
  Server.DisconnectClientOnFailedLogin = true;
  Server.ThreadedCodedParamList = false;
  Server.VornServerName = "Vorn3FIBPlusServer";
  RegisterDataServices(Server);
  RegisterHostMethods(*Server.BusinessObjects);
  SQLGenerator.SetSQLDialect(sqlMSSQLServer);
  SQLGenerator.ServerSQLOptions = SQLOption(ssBooleanAsInteger);
  // The server keeps the address of the member generator, so the generator must stay alive for as
  // long as Server uses it.
  Server.ServerSQLGenerator = &SQLGenerator;
  // The server checks its log switch itself; what it writes regardless (a handler's failure) is shown too.
  Server.OnShowServerMessage = [this](TVornServerSocket&, const std::string& line) { WriteLogLine(line); };
  // Every login that reaches the application is accepted.
  Server.OnClientAuthenticate = [](TVornServerSocket&, TUserRecord&, const std::string&, const std::string&,
                                   const std::string&, TVornParamList&, bool& verified,
                                   std::unique_ptr<TComponent>&) { verified = true; };
  // Smart threading gives a client its own session when it asks (at login or later), made like the
  // persistent model's at the client's first request, on a worker; pooled clients need none.
  Server.OnAssignPersistentSession = [](TVornServerSocket& s, TUserRecord& client, const std::string&,
                                        const std::string&, std::unique_ptr<TComponent>&, bool& verified) {
    // Only smart threading marks the client as wanting its own session; every threading model
    // accepts the client.
    if (s.ThreadingModel == tmSmartThreading) client.OwnSessionWanted = true;
    verified = true;
  };
  // Only connects and disconnects are logged, each with the peer's address; every other state is
  // ignored here.
  Server.OnUserListchange = [](TVornServerSocket& s, TClientConnection& c, TUserRecordState state) {
    if (state == TuConnect) s.LogMessage(&c, "Connected: " + c.RemoteAddress());
    if (state == tuDisconnect) s.LogMessage(&c, "Disconnected: " + c.RemoteAddress());
  };
}

// The liveness listener closes first, then listening stops before the plug-in is detached, which
// is the same order ToggleServer uses to stop.
TServerHost::~TServerHost() {
  if (liveness_) liveness_->Close();
  if (Server.Active()) {
    Server.SetActive(false);
    DetachFirebirdPlugin(Server);
  }
}

// Without a handler the line is dropped. Only bytes below 0x20 are replaced, so "a\nb" becomes "a
// b" while multi-byte CP949 bytes (0x80 and above) pass through unchanged.
void TServerHost::WriteLogLine(const std::string& line) {
  if (!OnLogLine) return;
  // One line stays one line: control characters from a client (inside an error text) cannot forge others.
  std::string clean = line;
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  OnLogLine(clean);
}

void TServerHost::OpenLiveness() {
  // The I/O thread must be running before the listener is built on its context. With client port
  // 55200 the listener opens on 55201.
  Server.StartIoThread();
  liveness_ = std::make_unique<TLivenessListener>(Server.IoContext());
  liveness_->Open(static_cast<uint16_t>(Environment(folder_).ClientPort() + 1), Server.BindAddress);
}

bool TServerHost::ToggleServer() {
  if (Server.Active()) {
    Server.SetActive(false);
    Server.LogMessage(nullptr, Utf8ToCp949("서버가 중지됨 ") + DateTimeToStr(Now()));
    DetachFirebirdPlugin(Server);
    return false;
  }
  // The declarations are cleared before the reload so that a start never keeps modules from an
  // earlier file. They are cleared again on failure so that a partly read file leaves nothing
  // behind.
  Server.BusinessObjects->ClearDeclared();
  try {
    if (LoadBusinessObjectsFile(folder_, *Server.BusinessObjects))
      WriteLogLine("Business objects: " + std::to_string(Server.BusinessObjects->ModuleCount()) +
                   " data module(s) from " + kBusinessObjectsFileName);
  } catch (const EBusinessObjectsFile& e) {
    WriteLogLine(e.what());
    Server.BusinessObjects->ClearDeclared();
    throw;
  }
  const EnvironmentSettings env = Environment(folder_);
  try {
    Server.Port = static_cast<uint16_t>(env.ClientPort());
    Server.LogEnabled = LogEnabled;
    Server.Compression = Compression ? acVornZLib : acNoCompression;
    // A non-empty key turns DES on; an empty one turns encryption off, so clearing the key between
    // starts really disables it.
    if (!DesKey.empty()) Server.SetDESKey(DesKey);
    else Server.Encryption = etNoEncryption;
    // Settings that are absent keep whatever value the server already has, so a key removed
    // between starts leaves the previous start's value in place.
    if (const auto sessions = env.DBSession()) Server.DataBaseSessions = *sessions;
    if (const auto n = env.SystemInteger("MaxWorkerThreads")) Server.MaxWorkerThreads = *n;
    if (const auto n = env.SystemInteger("MaxWaitingRequests")) Server.MaxWaitingRequests = *n;
    // Megabyte settings are shifted by 20 bits, so 8 becomes 8,388,608 bytes. Zero or negative
    // values are ignored.
    if (const auto n = env.SystemInteger("SendBacklogMB"); n && *n > 0)
      Server.SendQueueLimit = size_t(*n) << 20;
    if (const auto n = env.SystemInteger("SendStallSeconds"); n && *n > 0)
      Server.SendStallTimeout = std::chrono::seconds(*n);
    if (const auto n = env.SystemInteger("FrameBudgetMB"); n && *n > 0) Server.FrameBudget = size_t(*n) << 20;
    if (const auto n = env.SystemInteger("FileLimitMB"); n && *n > 0) Server.FileSizeLimit = size_t(*n) << 20;
    // Unlike the other settings, StopDrainSeconds accepts 0.
    if (const auto n = env.SystemInteger("StopDrainSeconds"); n && *n >= 0)
      Server.StopDrainTime = std::chrono::seconds(*n);
    // Listening is switched on only after every option has been set.
    Server.SetActive(true);
  } catch (const ESocketError& e) {
    WriteLogLine(Utf8ToCp949("소켓에러: ") + e.Message);
    // A start that fails before or while listening returns without the plug-in attached, so there
    // is nothing to detach.
    return false;
  } catch (const std::exception& e) {
    WriteLogLine(Utf8ToCp949("일반에러") + ": " + e.what());
    return false;
  }
  bool attached = false;
  try {
    attached = AttachFirebirdPlugin(Server, folder_);
  } catch (const std::exception& e) {  // pool creation errors
    WriteLogLine(Utf8ToCp949("일반에러") + ": " + e.what());
  }
  if (!attached) {
    // Returning false here leaves the server inactive, so the next call starts over from the top.
    Server.SetActive(false);  // listening goes off again; the caller retries
    return false;
  }
  // These start messages go through the server's own log, which honours LogEnabled.
  Server.LogMessage(nullptr, Utf8ToCp949("서버 시작됨 ") + DateTimeToStr(Now()));
  if (Server.Encryption != etNoEncryption) Server.LogMessage(nullptr, "Running Encrypted");
  Server.LogMessage(nullptr, "Using " + FirebirdPlugin()->ConnectionDescription());
  return true;
}

}  // namespace qzt
