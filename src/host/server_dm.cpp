/*
 * Holds the server's module: a bounded log buffer that readers poll by line number, the
 * connected-users and history tables kept by TVorntServerDataSetManager, and TServerDM, which
 * configures the server socket, starts and stops it, and mirrors its state into TServerControls.
 * Start loads the business objects, applies Environment settings and control values, starts
 * listening, then attaches Firebird; a failure at any of these steps leaves the server not
 * listening. toggleLock_ serialises starts and stops, controlsLock_ guards controls_, and the
 * user-list keeper has a lock of its own. Socket events reach the tables through OnUserListchange,
 * and server messages reach the log through WriteLogLine.
 */
#include "host/server_dm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "dbplugin/fibplus_plugin.h"
#include "extras/client_extras.h"
#include "host/host_methods.h"
#include "platform/date_time.h"
#include "platform/environment.h"
#include "platform/result_limit.h"
#include "platform/text_encoding.h"
#include "platform/text_utils.h"
#include "services/business_objects_file.h"
#include "services/data_services.h"

namespace qzt {

namespace {

// 1 << 20 MB is 2^40 bytes, and shifting that left by another 20 still fits in a 64-bit size_t.
constexpr int64_t kLargestBudgetMB = int64_t{1} << 20;  // a terabyte: more is a typo, and would overflow

// Field order of the tables (and of their grid rows).
enum TUserField { ufIPAddress, ufUsername, ufConnectedSince, ufApplicationName, ufVersion, ufHandle };
enum THistoryField { hfIPAddress, hfUsername, hfConnect, hfDisconnect, hfApplicationName, hfVersion };

// Walks from the first record to Eof and turns each field into text: date-times are formatted with
// `timeMask` (null becomes an empty string), and every other field is converted from CP949 to
// UTF-8. The cursor is left at the end.
std::vector<TGridRow> Rows(TVornDataSet& ds, const char* timeMask) {
  std::vector<TGridRow> rows;
  ds.First();
  while (!ds.Eof()) {
    TGridRow row;
    for (int i = 0; i < ds.FieldCount(); ++i) {
      const TField& f = ds.Fields(i);
      const bool time = f.DataType == ftDateTime;
      row.push_back(time ? (f.IsNull() ? "" : FormatDateTime(timeMask, f.AsDateTime()))
                         : Cp949ToUtf8(f.AsString()));
    }
    rows.push_back(std::move(row));
    ds.Next();
  }
  return rows;
}

}  // namespace

// ---- the log ----

void TLogMemo::Add(const std::string& line) {
  std::lock_guard<std::mutex> lock(lock_);
  lines_.push_back(line);
  ++last_;
  // last_ counts every line ever added, including dropped ones, so readers' line numbers stay
  // valid after the clear.
  if (lines_.size() > kMaxLines) lines_.clear();  // the window empties its log past the limit
}

std::vector<std::string> TLogMemo::Since(uint64_t after, uint64_t& last) const {
  std::lock_guard<std::mutex> lock(lock_);
  last = last_;
  // For example, last_ = 105 with 5 lines held means the held lines are numbered 101..105, so
  // first = 100.
  const uint64_t first = last_ - lines_.size();  // the number before the oldest line held
  const size_t skip =
      after > first ? static_cast<size_t>(std::min<uint64_t>(after - first, lines_.size())) : 0;
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end());
}

// ---- the user-list keeper ----

TVorntServerDataSetManager::TVorntServerDataSetManager(TVornServerSocket& server, TVornDataSet& users,
                                                       TVornDataSet& history)
    : server_(server), users_(users), history_(history) {}

void TVorntServerDataSetManager::UserListChange(TClientConnection& c, TUserRecordState state) {
  // Table edits from socket events and grid reads from Users and History all take this lock, so a
  // cursor move never interleaves with another.
  std::lock_guard<std::mutex> lock(lock_);
  const std::string handle = std::to_string(c.Handle());
  switch (state) {
    case TuConnect:
      server_.LogMessage(&c, "Connected: " + c.RemoteAddress());
      // The row starts with "address:port", the connect time and the handle; user, application and
      // version stay null until the login fills them.
      users_.AppendRecord({Variant(c.RemoteAddress() + ":" + std::to_string(c.RemotePort())), Variant::Null(),
                           Variant::Date(Now()), Variant::Null(), Variant::Null(), Variant(c.Handle())});
      break;
    case tuLogin: {
      // `pin` is kept for the whole block in which `record` is read.
      const auto pin = server_.PinClients();
      const TUserRecord* record = server_.FindClient(&c);
      if (!record) {
        server_.LogMessage(nullptr, "Could not find socket handle: " + handle);
      } else if (users_.Locate("Handle", {Variant(c.Handle())})) {
        users_.Edit();
        users_.Fields(ufUsername).SetAsString(record->UserName);
        users_.Fields(ufApplicationName).SetAsString(record->AppName);
        users_.Fields(ufVersion).SetAsString(record->VersionText);
        users_.Post();
      }
      break;
    }
    case tuDisconnect:
      if (!users_.Locate("Handle", {Variant(c.Handle())})) {
        server_.LogMessage(&c, "Could not find socket handle: " + handle);
        break;
      }
      // History is kept at kHistoryLimit rows by deleting the oldest (first) row before each
      // append.
      if (history_.RecordCount() >= kHistoryLimit) {
        history_.First();
        history_.Delete();
      }
      // The history row copies the current users_ row that Locate selected, so it must be appended
      // before Delete removes that row.
      history_.AppendRecord({users_.Fields(ufIPAddress).AsVariant(), users_.Fields(ufUsername).AsVariant(),
                             users_.Fields(ufConnectedSince).AsVariant(), Variant::Date(Now()),
                             users_.Fields(ufApplicationName).AsVariant(),
                             users_.Fields(ufVersion).AsVariant()});
      server_.LogMessage(&c, "Disconnected: " + c.RemoteAddress());
      users_.Delete();
      break;
    default:
      break;
  }
}

std::vector<TGridRow> TVorntServerDataSetManager::Users() const {
  std::lock_guard<std::mutex> lock(lock_);
  // The users grid shows full connect dates, while history shows times of day only.
  return Rows(users_, "yyyy-mm-dd hh:nn:ss");
}

std::vector<TGridRow> TVorntServerDataSetManager::History() const {
  std::lock_guard<std::mutex> lock(lock_);
  return Rows(history_, "hh:nn:ss");
}

// ---- the module ----

TServerDM::TServerDM(std::string programFolder)
    : UserDataSet(NewDataSet({{"IPAddress", ftString, 25},
                              {"Username", ftString, 25},
                              {"ConnectedSince", ftDateTime, 0},
                              {"ApplicationName", ftString, 25},
                              {"Version", ftString, 30},
                              {"Handle", ftLargeint, 0}})),
      UserHistoryDataSet(NewDataSet({{"IPAddress", ftString, 25},
                                     {"Username", ftString, 25},
                                     {"Connect", ftDateTime, 0},
                                     {"Disconnect", ftDateTime, 0},
                                     {"ApplicationName", ftString, 25},
                                     {"Version", ftString, 30}})),
      UserList(ServerSocket, *UserDataSet, *UserHistoryDataSet),
      folder_(std::move(programFolder)) {
  // The bind address field starts as the machine's own address, which Start treats as "bind every
  // address".
  controls_.IPAddressEdit = MachineAddress();
  TVornServerSocket& s = ServerSocket;
  s.ProgramFolder = folder_;
  // Start later replaces the port with Environment's client port, and the session count when
  // Environment gives one.
  s.Port = 55200;
  s.ThreadingModel = tmPooledSessions;
  s.DataBaseSessions = 10;
  s.DisconnectClientOnFailedLogin = true;
  s.ThreadedCodedParamList = false;
  s.VornServerName = "Vorn3FIBPlusServer";
  RegisterDataServices(s);
  RegisterClientExtras(s);
  RegisterHostMethods(*s.BusinessObjects);
  VornSQLGenerator1.SetSQLDialect(sqlMSSQLServer);
  VornSQLGenerator1.ServerSQLOptions = SQLOption(ssBooleanAsInteger);
  s.ServerSQLGenerator = &VornSQLGenerator1;
  // The server checks its log switch itself; what it writes regardless (a handler's failure) is shown too.
  s.OnShowServerMessage = [this](TVornServerSocket&, const std::string& line) { WriteLogLine(line); };
  // Every login that reaches the application is accepted.
  s.OnClientAuthenticate = [](TVornServerSocket&, TUserRecord&, const std::string&, const std::string&,
                              const std::string&, TVornParamList&, bool& verified,
                              std::unique_ptr<TComponent>&) { verified = true; };
  // A client that asks for a session of its own (at login or later) gets one, connected like the main
  // module's, made at its first request on a worker (never on the I/O thread); in the pooled model its
  // work stays on pooled sessions.
  s.OnAssignPersistentSession = [](TVornServerSocket&, TUserRecord& client, const std::string&,
                                   const std::string&, std::unique_ptr<TComponent>&, bool& verified) {
    client.OwnSessionWanted = true;
    verified = true;
  };
  s.OnUserListchange = [this](TVornServerSocket&, TClientConnection& c, TUserRecordState state) {
    UserList.UserListChange(c, state);
  };
}

TServerDM::~TServerDM() {
  // The liveness listener is closed first, then listening stops, and the Firebird plugin is
  // detached last.
  if (liveness_) liveness_->Close();
  if (ServerSocket.Active()) ServerSocket.SetActive(false);
  // Detached while the log and the tables it may write to are still here.
  DetachFirebirdPlugin(ServerSocket, Firebird);
}

void TServerDM::WriteLogLine(const std::string& line) {
  // One line stays one line: control characters from a client (inside an error text) cannot forge others.
  std::string clean = line;
  // Every byte below space (tab, CR and LF included) becomes a space; bytes of 0x80 and above,
  // such as CP949 text, are untouched because of the unsigned cast.
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  const std::string utf8 = Cp949ToUtf8(clean);
  LogMemo.Add(utf8);
  if (!OnLogLine) return;
  // The prefixes are built once in CP949 so they can be compared with the raw line; Start writes
  // its own failures with these prefixes, so those lines are flagged as errors.
  static const std::string general = Utf8ToCp949("일반에러"), socket = Utf8ToCp949("소켓에러");
  const bool error = clean.rfind(general, 0) == 0 || clean.rfind(socket, 0) == 0;
  OnLogLine(TLogLine{utf8, TVornServerSocket::CurrentLogCategory(), error});
}

void TServerDM::OpenLiveness() {
  ServerSocket.StartIoThread();
  // The I/O thread is started before the listener is created on its io context. The listener's
  // port is the client port plus one: 55200 gives 55201.
  liveness_ = std::make_unique<TLivenessListener>(ServerSocket.IoContext());
  const int port = Environment(folder_).ClientPort();
  liveness_->Open(static_cast<uint16_t>(port + 1), ServerSocket.BindAddress);
  std::lock_guard<std::mutex> lock(controlsLock_);
  controls_.PortEdit = std::to_string(port);
}

TServerControls TServerDM::Controls() const {
  std::lock_guard<std::mutex> lock(controlsLock_);
  return controls_;
}

bool TServerDM::StartIfNeverStarted() {
  std::lock_guard<std::mutex> toggle(toggleLock_);
  // This starts only once: after the first start or stop, it returns whether the server is active
  // and leaves it as it is.
  if (ServerSocket.Active() || !NeverStarted()) return ServerSocket.Active();
  return Start();
}

bool TServerDM::DatabaseAnswers() {
  return Attaches(nullptr, nullptr);
}

bool TServerDM::OpensDatabase(const std::string& user, const std::string& password) {
  return Attaches(&user, &password);
}

// A null user or password keeps the credentials the plugin set up.
bool TServerDM::Attaches(const std::string* user, const std::string* password) {
  TpFIBDatabase db;
  {
    // Only the set-up under the lock: a database that is slow to answer holds up no start or stop.
    std::unique_lock<std::mutex> toggle(toggleLock_, std::try_to_lock);
    TVornFIBPlusPlugin* plugin = Firebird.Plugin();
    // try_to_lock makes the check answer false when a start or stop holds the lock, instead of
    // waiting; it is also false while not running or with no plugin.
    if (!toggle.owns_lock() || !running_ || !plugin) return false;
    plugin->SetUpDatabase(db);
  }
  try {
    if (user) db.UserName = *user;
    if (password) db.Password = *password;
    db.Connect();
    db.Disconnect();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TServerDM::NeverStarted() const {
  std::lock_guard<std::mutex> lock(controlsLock_);
  // True until a Start succeeds or a Stop runs, since both replace the first caption; a failed
  // start leaves it unchanged.
  return controls_.ApplyCaption == TServerControls::kFirstApplyCaption;
}

void TServerDM::SetLogSwitch(bool on) {
  std::lock_guard<std::mutex> lock(controlsLock_);
  controls_.LogCheckBox = on;
  // The socket's switch changes at once as well as the control, so logging changes without a
  // restart.
  ServerSocket.LogEnabled = on;
}

void TServerDM::SetStartOptions(bool des, const std::string& desKey, bool compression) {
  std::lock_guard<std::mutex> lock(controlsLock_);
  controls_.EncryptCheckBox = des;
  controls_.DesEdit = desKey;  // UTF-8 here; the key is CP949 bytes like the clients' own
  controls_.CompressionCheckBox = compression;
}

void TServerDM::SetBindAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(controlsLock_);
  controls_.IPAddressEdit = address;
}

void TServerDM::SetCaption(const std::string& caption) {
  std::lock_guard<std::mutex> lock(controlsLock_);
  controls_.Caption = caption;
}

bool TServerDM::ToggleServer(const TConfirm& confirm) {
  std::lock_guard<std::mutex> toggle(toggleLock_);
  return Toggle(confirm);
}

bool TServerDM::SwitchServer(bool run, const TConfirm& confirm) {
  std::lock_guard<std::mutex> toggle(toggleLock_);
  // When the server is already in the requested state this returns `run`, which equals Active(),
  // and nothing is toggled.
  return ServerSocket.Active() == run ? run : Toggle(confirm);
}

bool TServerDM::LastStartCouldNotListen() const {
  std::lock_guard<std::mutex> toggle(toggleLock_);
  return couldNotListen_;
}

bool TServerDM::Toggle(const TConfirm& confirm) {
  if (!ServerSocket.Active()) return Start();
  // With clients connected and a confirm that answers No, the server keeps running and true is
  // returned; without a confirm it stops without asking.
  if (!ServerSocket.Connections().empty() && confirm &&
      !confirm("접속된 사용자들이 있습니다. \r그래도 종료하시겠습니까?"))
    return true;
  Stop();
  return false;
}

void TServerDM::Stop() {
  // running_ is cleared first so Attaches refuses new checks while stopping.
  running_ = false;
  ServerSocket.SetActive(false);
  {
    std::lock_guard<std::mutex> lock(controlsLock_);
    controls_.ServerPicture = false;
    controls_.Caption = "서버 비활성화";
    controls_.ApplyCaption = "서버 시작";
    controls_.StatusBar = "중지 시간: " + Cp949ToUtf8(DateTimeToStr(Now()));
    controls_.ServerDataLabel.clear();
  }
  ServerSocket.LogMessage(nullptr, Utf8ToCp949("서버가 중지됨 ") + DateTimeToStr(Now()));
  DetachFirebirdPlugin(ServerSocket, Firebird);
}

bool TServerDM::Start() {
  // Declared objects are cleared before loading so nothing from an earlier load stays. On a file
  // error they are cleared again and the exception leaves Start.
  ServerSocket.BusinessObjects->ClearDeclared();
  try {
    if (LoadBusinessObjectsFile(folder_, *ServerSocket.BusinessObjects))
      WriteLogLine("Business objects: " + std::to_string(ServerSocket.BusinessObjects->ModuleCount()) +
                   " data module(s) from " + kBusinessObjectsFileName);
  } catch (const EBusinessObjectsFile& e) {
    WriteLogLine(e.what());
    ServerSocket.BusinessObjects->ClearDeclared();
    throw;
  }
  const EnvironmentSettings env = Environment(folder_);
  const TServerControls c = Controls();
  // Reset on each start; only a socket error below sets it, for LastStartCouldNotListen.
  couldNotListen_ = false;
  try {
    ServerSocket.Port = static_cast<uint16_t>(env.ClientPort());
    ServerSocket.LogEnabled = c.LogCheckBox;
    ServerSocket.Compression = c.CompressionCheckBox ? acVornZLib : acNoCompression;
    if (c.EncryptCheckBox)
      ServerSocket.SetDESKey(Utf8ToCp949(c.DesEdit));
    else
      ServerSocket.Encryption = etNoEncryption;
    // The machine's own address (as the field starts) binds every address.
    ServerSocket.BindAddress = c.IPAddressEdit == MachineAddress() ? "" : c.IPAddressEdit;
    if (const auto sessions = env.DBSession()) ServerSocket.DataBaseSessions = *sessions;
    {
      std::lock_guard<std::mutex> lock(controlsLock_);
      controls_.PortEdit = std::to_string(ServerSocket.Port);
      controls_.SessionsEdit = std::to_string(ServerSocket.DataBaseSessions);
    }
    if (const auto n = env.SystemInteger("MaxWorkerThreads")) ServerSocket.MaxWorkerThreads = *n;
    if (const auto n = env.SystemInteger("MaxWaitingRequests")) ServerSocket.MaxWaitingRequests = *n;
    // MB values are shifted into bytes (8 becomes 8388608) and applied only when positive. A zero,
    // a negative value or a missing key keeps the socket's current value; the seconds and
    // registration settings below also accept zero.
    if (const auto n = env.SystemInteger("SendBacklogMB"); n && *n > 0)
      ServerSocket.SendQueueLimit = size_t(*n) << 20;
    if (const auto n = env.SystemInteger("SendStallSeconds"); n && *n > 0)
      ServerSocket.SendStallTimeout = std::chrono::seconds(*n);
    if (const auto n = env.SystemInteger("FrameBudgetMB"); n && *n > 0)
      ServerSocket.FrameBudget = size_t(*n) << 20;
    if (const auto n = env.SystemInteger("FileLimitMB"); n && *n > 0)
      ServerSocket.FileSizeLimit = size_t(*n) << 20;
    if (const auto n = env.SystemInteger("StopDrainSeconds"); n && *n >= 0)
      ServerSocket.StopDrainTime = std::chrono::seconds(*n);
    ServerSocket.RowsAffectedNotice = env.SystemInteger("RowsAffectedNotice").value_or(0) != 0;
    if (const auto n = env.SystemInteger("MaxBroadCastRegistrations"); n && *n >= 0)
      ServerSocket.MaxBroadCastRegistrations = *n;
    if (const auto n = env.SystemInteger("LoginTimeoutSeconds"); n && *n >= 0)
      ServerSocket.LoginTimeout = std::chrono::seconds(*n);
    if (const auto n = env.SystemInteger("SendBudgetMB"); n && *n > 0)
      ServerSocket.SendBudget = size_t(std::min<int64_t>(*n, kLargestBudgetMB)) << 20;
    const int64_t maxResult = env.SystemInteger("MaxResultMB").value_or(kDefaultMaxResultMB);
    // An out-of-range value is logged; below, std::max raises zero or negative values to 1 before
    // SetMaxResultMB.
    if (maxResult > static_cast<int64_t>(kLargestMaxResultMB) || maxResult <= 0)
      WriteLogLine("MaxResultMB " + std::to_string(maxResult) + " is outside 1.." +
                   std::to_string(kLargestMaxResultMB) + ": the nearest of those is used");
    SetMaxResultMB(static_cast<size_t>(std::max<int64_t>(maxResult, 1)));
    ServerSocket.SetActive(true);
  } catch (const ESocketError& e) {
    WriteLogLine(Utf8ToCp949("소켓에러: ") + e.Message);
    couldNotListen_ = true;
    return false;
  } catch (const std::exception& e) {
    WriteLogLine(Utf8ToCp949("일반에러") + ": " + e.what());
    return false;
  }
  bool attached = false;
  try {
    // The database is attached only after listening succeeds; when attaching fails or throws,
    // listening is switched off again.
    attached = AttachFirebirdPlugin(ServerSocket, folder_, Firebird);
  } catch (const std::exception& e) {  // pool creation errors
    WriteLogLine(Utf8ToCp949("일반에러") + ": " + e.what());
  }
  if (!attached) {
    ServerSocket.SetActive(false);  // listening goes off again; the caller retries
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(controlsLock_);
    controls_.ServerPicture = true;
    controls_.SocketGroupBox = false;
    controls_.ApplyCaption = "서버 중지";
    controls_.StatusBar = "시작 시간: " + Cp949ToUtf8(DateTimeToStr(Now()));
    controls_.ServerDataLabel = Cp949ToUtf8(ServerSocket.DataBaseName);
    controls_.TrustedAddressesMemo = Cp949ToUtf8(JoinLines(ServerSocket.TrustedAddresses));
  }
  ServerSocket.LogMessage(nullptr, Utf8ToCp949("서버 시작됨 ") + DateTimeToStr(Now()));
  if (ServerSocket.Encryption != etNoEncryption) ServerSocket.LogMessage(nullptr, "Running Encrypted");
  ServerSocket.LogMessage(nullptr, "Using " + Firebird.Plugin()->ConnectionDescription());
  // Set last, so Attaches succeeds only after the start is complete.
  running_ = true;
  return true;
}

std::string MachineAddress() {
  char name[256] = {};
  // Passing sizeof - 1 keeps a terminating zero in `name`, because gethostname need not add one
  // when it truncates.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first IPv4 result is used; failure gives an empty address.
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

}  // namespace qzt
