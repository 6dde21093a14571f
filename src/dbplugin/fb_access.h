// A small Firebird access layer over the OO API (firebird/Interface.h), with the component roles the
// server names: database (attachment), transaction, executable query, select dataset, stored procedure.
//
// A connection string "host:path" attaches to a Firebird server; a bare path opens the file in-process
// through the embedded engine. Parameters in SQL texts are written ":NAME" (or "?"): they are found outside
// string literals, quoted identifiers and comments, and one name may occur more than once.
//
// Column types map to field types so: SMALLINT ftSmallint, INTEGER ftInteger, BIGINT ftLargeint,
// NUMERIC/DECIMAL scale 1..4 ftBCD, larger scale ftFMTBcd (scale 0: its storage type), FLOAT and DOUBLE
// ftFloat, DATE ftDate, TIME ftTime, TIMESTAMP ftDateTime, CHAR(n) ftFixedChar n, VARCHAR(n) ftString n,
// BLOB SUB_TYPE TEXT ftMemo, other blobs ftBlob, BOOLEAN ftBoolean; sizes in bytes; NOT NULL is Required.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/component.h"
#include "platform/dataset.h"
#include "platform/params.h"

namespace Firebird {
class IAttachment;
class ITransaction;
class IStatement;
class IResultSet;
class IMessageMetadata;
}  // namespace Firebird

namespace qzt {

// A failure reported by the engine, with its status codes and what they say: AttachmentLost, the
// attachment itself is gone (network error, lost connection, shutdown), so nothing of it can be used
// again; ReadOnlyViolation, a write was attempted in a read-only transaction; OutcomeUnknown, the
// attachment broke while a commit was under way, so the engine may or may not have committed.
class EFIBError : public Exception {
 public:
  using Exception::Exception;
  EFIBError(std::string message, bool attachmentLost, bool readOnlyViolation = false)
      : Exception(std::move(message)), AttachmentLost(attachmentLost), ReadOnlyViolation(readOnlyViolation) {}
  std::vector<intptr_t> StatusCodes;
  bool AttachmentLost = false;
  bool ReadOnlyViolation = false;
  bool OutcomeUnknown = false;
};

// Ends the engine's and the client library's threads once every attachment is gone; a program calls it
// last, so that no engine thread is still ending while the process exits.
void ShutdownEngine();

class TpFIBTransaction;

class TpFIBDatabase : public TComponent {
 public:
  ~TpFIBDatabase() override;
  std::string DBName;  // "host:path" or a bare path (embedded)
  std::string UserName, Password;
  std::string CharSet = "NONE";
  int SQLDialect = 3;
  bool LoginPrompt = false;  // never prompts: kept for the settings that name it
  TpFIBTransaction* DefaultTransaction = nullptr;

  // Row locks a write transaction waits for at most this long, then fails with the engine's lock
  // conflict; 0 waits for ever. Read transactions never wait for row locks.
  int LockTimeoutSeconds = 0;

  void Connect();
  // Commits the default transaction, then detaches.
  void Disconnect();
  // Lets a broken attachment go without committing anything (its transactions and statements are
  // dropped when next used) and attaches again; the new attachment's errors are raised.
  void Reconnect();  // counted in DatabaseReconnects()
  // The one rule for a lost attachment: a renewal that failed earlier is tried again first; then `f`
  // runs, and when it finds the attachment lost, it is renewed and `f` runs once more. Only for work
  // that leaves nothing behind in the engine when it fails so (a transaction's start, a select opening
  // in a standing transaction), so that running it again cannot do anything twice.
  template <typename F>
  auto RenewingOnce(F&& f) -> decltype(f()) {
    EnsureAttached();
    try {
      return f();
    } catch (const EFIBError& e) {
      if (!e.AttachmentLost) throw;
    }
    Reconnect();
    return f();
  }
  // Attaches again when the attachment was let go as lost; "Database not connected" without one.
  void EnsureAttached();
  bool Connected() const { return attachment_ != nullptr; }
  // The attachment was let go as broken and not yet made again: the next use attaches again.
  bool Lost() const { return lost_; }
  // A statement found the attachment gone (not renewed yet): nothing sent on it reaches the engine.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // Creates the database file (and attaches to it).
  void CreateDatabase(int pageSize = 8192);
  Firebird::IAttachment* Handle() const { return attachment_; }
  // Asks the statement running on the attachment to stop with an error (its transaction can then roll
  // back); nothing when none runs, and never a commit or a rollback. May be called from any thread.
  void CancelOperation();
  // Takes back a cancel that may still wait in the engine (one that met a statement as it ended), so
  // that the attachment's next request starts clean. The owning thread calls it when a request ends.
  void ClearCancel();
  // Marks a statement's call into the engine while it lives: only then may it be cancelled.
  class TStatementCall {
   public:
    explicit TStatementCall(TpFIBDatabase& db);
    ~TStatementCall();
    TStatementCall(const TStatementCall&) = delete;
    TStatementCall& operator=(const TStatementCall&) = delete;

   private:
    TpFIBDatabase& db_;
  };
  // Counts the attachments that ended: a statement prepared before the last one must be prepared again.
  uint64_t Generation() const { return generation_; }

 private:
  // The owning thread uses attachment_ without a lock and changes it under handleLock_, which
  // CancelOperation holds while it uses the attachment from another thread.
  std::mutex handleLock_;
  Firebird::IAttachment* attachment_ = nullptr;
  int statementCalls_ = 0;   // under handleLock_: statements in the engine now
  bool cancelSent_ = false;  // under handleLock_: a cancel went to the engine since the last ClearCancel
  void SetHandle(Firebird::IAttachment* a);
  Firebird::IAttachment* TakeHandle();
  uint64_t generation_ = 0;
  bool lost_ = false;
  bool broken_ = false;
};

enum TTransactionAction : uint8_t { TARollback, TACommit, TARollbackRetaining, TACommitRetaining };

// Who ends a transaction: nobody (none is open); the statement that needed one (ended when its request
// ends, or at once by auto-commit); the request that began it (ended by the same request, else rolled
// back); the client, which began it for several requests and ends it itself.
enum TTransactionOwner : uint8_t { toNone, toStatement, toRequest, toClient };

// How a transaction reads: the engine's default (a snapshot that may write), or read-only read-committed
// (each read sees what is committed at the time; the engine treats it as pre-committed).
enum TTransactionKind : uint8_t { tkSnapshot, tkReadCommittedReadOnly };

class TpFIBTransaction : public TComponent {
 public:
  ~TpFIBTransaction() override;
  TpFIBDatabase* DefaultDatabase = nullptr;
  TTransactionAction TimeoutAction = TACommitRetaining;
  TTransactionKind Kind = tkSnapshot;
  // A standing transaction stays open from one request to the next (a read-committed read-only one,
  // which holds nothing back): its statements start it when they need it, the end of a request leaves
  // it, and one whose attachment was renewed is let go and started again.
  bool Standing = false;
  // Set when a request's begin failed: until the request ends its statements do not start the
  // transaction on their own (each would commit alone, apart from the request's other statements).
  bool BeginFailed = false;

  // Begins a transaction owned by the request that calls it. An attachment found broken at the start
  // (nothing has run in it yet) is renewed and the start tried once more. A writable one waits for row
  // locks at most its database's LockTimeoutSeconds.
  void StartTransaction();
  // Begins a transaction owned by the statement that needs one: auto-commit and the request's end end it.
  void StartForStatement();
  // Commits; a transaction whose attachment was renewed meanwhile, or found broken by a statement, is
  // gone, and that is an error, also when its work was let go with its attachment (LoseWork). A commit
  // whose attachment breaks before the engine answers raises an OutcomeUnknown error (never for a
  // read-only one).
  void Commit();
  void CommitRetaining();
  // Rolls back; a transaction whose attachment was renewed meanwhile is only let go.
  void Rollback();
  // Lets go of a transaction whose attachment was renewed: the work of a request's or a client's
  // transaction is lost with it, so its commit, when asked for, fails.
  void LoseWork();
  // Runs a statement without parameters or results (a savepoint's) in the open transaction.
  void Execute(const std::string& sql);
  bool Active() const { return handle_ != nullptr; }
  // Work of this transaction went with its attachment: its commit fails.
  bool WorkLost() const { return workLost_; }
  // The client's transaction is gone with its work: until the client ends it, nothing may run as if
  // it were still there.
  bool ClientWorkLost() const { return workLost_ && owner_ == toClient; }
  // Rolls back all of the work and keeps it lost: its owner's commit fails (a request's part of the
  // client's work that could not be undone alone).
  void AbandonWork();
  // A request working inside the client's transaction holds a savepoint there: its own failure rolls
  // back to it, its success releases it, and the client's transaction goes on.
  bool RequestSavepoint = false;
  TTransactionOwner Ownership() const { return handle_ ? owner_ : toNone; }
  void SetOwnership(TTransactionOwner owner) {
    if (handle_) owner_ = owner;
  }
  bool StartedByStatement() const { return Ownership() == toStatement; }
  Firebird::ITransaction* Handle() const { return handle_; }
  bool Stale() const;  // started on an attachment that has been renewed since

 private:
  void Start(TTransactionOwner owner);
  void RefuseStaleCommit();  // a stale transaction (or one whose work was lost) is let go, its commit refused
  [[noreturn]] void RaiseCommitFailure(const EFIBError& e) const;
  void Drop();
  Firebird::ITransaction* handle_ = nullptr;
  TTransactionOwner owner_ = toNone;
  uint64_t generation_ = 0;  // of the database's attachment it was started on
  bool workLost_ = false;    // a request's or client's work went with its attachment: a commit fails
};

// One column (or parameter) of a statement's message.
struct FbColumn {
  std::string Name;      // alias of a result column, or the parameter's name
  std::string Relation;  // table of a result column
  std::string Field;     // column name in its table
  unsigned Type = 0;     // SQL type without the nullable bit
  int SubType = 0;
  int Scale = 0;
  unsigned Length = 0;
  unsigned Offset = 0, NullOffset = 0;
  bool Nullable = true;
  TFieldType FieldType = ftUnknown;
  int32_t Size = 0;
};

// A parsed SQL text: ":NAME" and "?" replaced by positional markers, with the name of each position.
struct ParsedSQL {
  std::string Text;
  std::vector<std::string> Names;  // per position; "" for "?"
};
ParsedSQL ParseSQLParams(const std::string& sql);

enum TpFIBQueryOption : uint8_t { qoStartTransaction = 1, qoAutoCommit = 2 };

// A prepared statement with its parameters (shared by the executable query and the select dataset).
// What the engine hands out for an attachment (statements, cursors, transactions, blobs) may go with it:
// once the database has let an attachment go (Reconnect after a failure), those of the old one are never
// touched again, not even released. A deliberate detach ends them first (their owner's business).
class TFbStatement {
 public:
  ~TFbStatement();
  TpFIBDatabase* Database = nullptr;
  TpFIBTransaction* Transaction = nullptr;
  TParams Params;  // one per distinct name (and per "?"), in order of first appearance
  // Off for texts whose ":name" are not parameters (procedure and trigger bodies in DDL).
  bool ParamCheck = true;

  void SetSQL(const std::string& sql);
  const std::string& SQL() const { return sql_; }
  void Prepare();
  bool Prepared() const { return statement_ != nullptr; }
  void Unprepare();
  // Runs later statements on `db` and `tra`; a statement prepared on another database is let go.
  void Use(TpFIBDatabase* db, TpFIBTransaction* tra);
  TParam& ParamByPosition(int index);  // the parameter bound at marker `index`
  int MarkerCount() const { return static_cast<int>(markers_.size()); }
  const std::vector<FbColumn>& Columns() const { return columns_; }

 protected:
  void EnsureTransaction(bool start);
  std::string BindInput();  // the input message for the current parameter values
  Firebird::IStatement* statement_ = nullptr;
  Firebird::IMessageMetadata* inMeta_ = nullptr;
  Firebird::IMessageMetadata* outMeta_ = nullptr;
  std::vector<FbColumn> inputs_, columns_;
  unsigned outLength_ = 0;
  std::string sql_;
  std::vector<int> markers_;  // marker position -> index into Params
  uint64_t preparedGeneration_ = 0;  // of the database's attachment the statement was prepared on
};

// An executable statement: inserts, updates, deletes, DDL, EXECUTE PROCEDURE (output values in Fields).
class TpFIBQuery : public TComponent, public TFbStatement {
 public:
  uint8_t Options = 0;  // qoStartTransaction, qoAutoCommit
  void ExecQuery();
  int64_t RowsAffected() const { return rowsAffected_; }
  // Output values of the last execution (EXECUTE PROCEDURE, RETURNING), by column.
  std::vector<Variant> Fields;
  Variant FieldByName(std::string_view name) const;

 private:
  int64_t rowsAffected_ = 0;
};

// An executable stored procedure: parameters by name (its input parameters, in the procedure's order),
// output values in Fields after ExecProc.
class TpFIBStoredProc : public TpFIBQuery {
 public:
  std::string StoredProcName;
  void Prepare();  // reads the procedure's input parameters and prepares EXECUTE PROCEDURE
  void ExecProc();
};

// A select whose rows are fetched as they are visited; blobs are read when a field is read.
class TpFIBDataSet : public TDataSet, public TFbStatement {
 public:
  explicit TpFIBDataSet(std::string name = "") : TDataSet(std::move(name)) {}
  ~TpFIBDataSet() override;
  std::string SelectSQL() const { return SQL(); }
  void SetSelectSQL(const std::string& sql) { SetSQL(sql); }
  // Fetch every row, with the contents of its blobs, when the dataset opens: a dataset reading in a
  // transaction that ends before its last row is asked for (the client's) keeps all it read.
  bool FetchAllOnOpen = false;
  // Rows fetched so far.
  int64_t FetchedCount() const { return static_cast<int64_t>(rowCount_); }
  bool AllFetched() const { return eofReached_; }

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  int64_t InternalRecordCount() override;
  bool InternalHasRecord(int64_t pos) override;
  void InternalSetCurrent(int64_t pos) override { current_ = pos; }
  bool InternalGetData(const TField& field, Variant& out) override;
  void InternalSetData(const TField&, const Variant&) override;
  void InternalEdit() override;
  void InternalInsert(bool) override;
  int64_t InternalPost() override;
  void InternalCancel() override {}
  void InternalDelete() override;
  TBookmark InternalBookmark(int64_t pos) override;
  int64_t InternalFindBookmark(const TBookmark& bookmark) override;

 private:
  bool FetchOne();
  bool CursorLive() const;  // the cursor's attachment is still the database's
  Firebird::IResultSet* cursor_ = nullptr;
  uint64_t cursorGeneration_ = 0;  // of the database's attachment the cursor was opened on
  // Each row's message buffer starts on an 8-byte boundary, as the message's own offsets assume.
  size_t RowStride() const { return (outLength_ + 7) & ~size_t{7}; }
  std::string rows_;  // the message buffers of the rows fetched, one after another, RowStride() apart
  size_t rowCount_ = 0;
  std::map<size_t, Variant>
      blobs_;  // FetchAllOnOpen: blob values read with their row (row * columns + column)
  size_t blobBytes_ = 0;  // of the blob values kept; with rows_, counted against the result limit
  bool eofReached_ = false;
  int64_t current_ = -1;
};

// Reads one column of a message buffer (blob contents are read through the attachment).
Variant ReadColumn(const FbColumn& c, const unsigned char* buffer, TpFIBDatabase& db, TpFIBTransaction& tra);

// Reconnects of any database of the process since it started (for the operators' figures).
uint64_t DatabaseReconnects();

}  // namespace qzt
