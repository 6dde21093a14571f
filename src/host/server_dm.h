// TServerDM: the data module that holds the server. It owns the configured server socket, the update SQL
// generator, the tables of connected users and of ended connections, and the state of the window's
// controls (which the status console shows and changes). Starting reads the client port and the session
// count from Environment.ini, listens and attaches the Firebird plug-in (which connects the database and
// builds the session pool); when the database cannot be reached, listening is switched off again and the
// caller retries (every 2 seconds in QZTServer, while the start button keeps its first caption).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataset/sql_generator.h"
#include "dataset/vorn_dataset.h"
#include "dbplugin/fibplus_plugin.h"
#include "host/liveness_listener.h"
#include "host/log_line.h"
#include "server/server_socket.h"

namespace qzt {

// The window's controls that starts read and that starts and stops set. Texts are UTF-8.
struct TServerControls {
  static constexpr const char* kFirstApplyCaption = "서버 시작하기";
  // Read at each start.
  bool LogCheckBox = false;      // the server's log switch (also applied at once when clicked)
  bool EncryptCheckBox = false;  // DES with DesEdit as the key (an empty key is a key)
  std::string DesEdit;
  bool CompressionCheckBox = false;  // packet compression
  std::string IPAddressEdit;         // the bind address; the machine's own address binds every address
  // Shown only: the client port, the session count and the trusted addresses (one per line).
  std::string PortEdit, SessionsEdit = "10", TrustedAddressesMemo;
  // Set by starts and stops.
  std::string Caption = "Velmora Server";
  std::string ApplyCaption = kFirstApplyCaption;
  std::string StatusBar, ServerDataLabel;
  bool ServerPicture = false;  // shown while the server runs
  bool SocketGroupBox = true;  // hidden for good after the first successful start
};

// The log as the window keeps it: at most 500 lines, emptied when one more arrives. Lines are numbered so
// that a reader can ask for what came after the last one it has. Any thread.
class TLogMemo {
 public:
  static constexpr size_t kMaxLines = 500;
  void Add(const std::string& line);
  // The lines numbered above `after`, and the number of the last line.
  std::vector<std::string> Since(uint64_t after, uint64_t& last) const;

 private:
  mutable std::mutex lock_;
  std::deque<std::string> lines_;  // guarded by lock_
  uint64_t last_ = 0;              // guarded by lock_: the number of the newest line
};

// One row of the user or the history table, as text (UTF-8), in the tables' field order.
using TGridRow = std::vector<std::string>;

// The user-list keeper: keeps the user table (a row per open connection) and the history table (a row per
// ended connection, the newest 250) as clients connect, log in and leave. Changes come from the I/O thread
// and workers; the keeper's lock serialises them and the readers.
class TVorntServerDataSetManager {
 public:
  static constexpr int kHistoryLimit = 250;
  TVorntServerDataSetManager(TVornServerSocket& server, TVornDataSet& users, TVornDataSet& history);
  void UserListChange(TClientConnection& connection, TUserRecordState state);
  std::vector<TGridRow> Users() const;
  std::vector<TGridRow> History() const;

 private:
  TVornServerSocket& server_;
  mutable std::mutex lock_;
  TVornDataSet& users_;    // guarded by lock_
  TVornDataSet& history_;  // guarded by lock_
};

class TServerDM {
 public:
  explicit TServerDM(std::string programFolder);
  ~TServerDM();

  // Created with the module; safe to use from any thread as each says.
  TVornServerSocket ServerSocket;
  TVornSQLGenerator VornSQLGenerator1;  // the template of every delta apply's statement generator
  // The Firebird plug-in and the main data module, made by the first start (after ServerSocket: it goes
  // first).
  TFirebirdPluginHolder Firebird;
  std::unique_ptr<TVornDataSet> UserDataSet, UserHistoryDataSet;
  TVorntServerDataSetManager UserList;
  TLogMemo LogMemo;
  // Every log line is also given here (standard output in QZTServer); set before the first start.
  std::function<void(const TLogLine& line)> OnLogLine;

  // Starts when stopped, stops when running; true when the server is running afterwards. A stop with
  // clients connected proceeds only when `confirm` (given the question, UTF-8) says yes; without one it
  // proceeds. A start reads BusinessObjects.json of the program folder again; a file that cannot be used
  // raises EBusinessObjectsFile (logged first): retrying would not help. Calls are serialised.
  using TConfirm = std::function<bool(const std::string& question)>;
  bool ToggleServer(const TConfirm& confirm = {});
  // Starts or stops the server only when it is not already so (an operator's choice made on what it saw);
  // true when the server is running afterwards.
  bool SwitchServer(bool run, const TConfirm& confirm = {});
  // The last start failed because the client port could not be listened on (the first start then ends
  // the program).
  bool LastStartCouldNotListen() const;
  // Starts the server only while it has never started (the retry at start-up): a server an operator
  // started or stopped meanwhile is left as it is. True when the server is running afterwards.
  bool StartIfNeverStarted();
  // The server has started and not stopped since (never waits for a start or stop in progress).
  bool Running() const { return running_; }
  // The server runs and a new attachment to its database can be made; false while a start or stop is in
  // progress (nothing waits for it).
  bool DatabaseAnswers();
  // Whether `user` and `password` open the server's database (any thread; false while a start or stop
  // is in progress or it is stopped: a stop waits for the I/O thread that asks).
  bool OpensDatabase(const std::string& user, const std::string& password);
  // True until the first successful start: the retry timer's condition.
  bool NeverStarted() const;
  // Opens the liveness listener on the client port + 1.
  void OpenLiveness();

  TServerControls Controls() const;
  // The inputs of the next start; the log switch applies at once.
  void SetLogSwitch(bool on);
  void SetStartOptions(bool des, const std::string& desKey, bool compression);
  void SetBindAddress(const std::string& address);
  void SetCaption(const std::string& caption);

  // A log line (CP949 from the server, like the server's own lines): to the memo and to OnLogLine.
  void WriteLogLine(const std::string& line);

 private:
  // A new attachment to the running server's database, as the server's user or as `user`/`password`.
  bool Attaches(const std::string* user, const std::string* password);
  bool Toggle(const TConfirm& confirm);  // under toggleLock_
  bool Start();                          // under toggleLock_
  void Stop();                           // under toggleLock_
  bool couldNotListen_ = false;          // guarded by toggleLock_
  std::atomic<bool> running_{false};     // written under toggleLock_, read by anyone
  std::string folder_;
  std::unique_ptr<TLivenessListener> liveness_;
  mutable std::mutex toggleLock_;  // one start or stop at a time; the server's state is read under it
  mutable std::mutex controlsLock_;
  TServerControls controls_;  // guarded by controlsLock_
};

// The machine's own address: the first IPv4 address its host name resolves to ("" when none).
std::string MachineAddress();

}  // namespace qzt
