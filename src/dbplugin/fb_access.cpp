/*
 * Wraps the engine's object API for the rest of the server: an attachment (TpFIBDatabase),
 * transactions on it, statements that run once (TpFIBQuery, TpFIBStoredProc), and statements that
 * yield rows (TpFIBDataSet). Every engine call goes through Call, which turns the engine's
 * exception into EFIBError carrying its text and status codes. Engine wraps Call and also marks
 * the attachment broken when those codes say it is gone. The database counts generations: each
 * detach raises the count, and transactions, prepared statements and cursors remember the
 * generation they began in. Anything left over from an earlier attachment is then dropped or
 * refused instead of used. A statement first ensures its transaction, then prepares, binds its
 * parameters through WriteColumn, and reads output through ReadColumn.
 */
#include "dbplugin/fb_access.h"

#include <firebird/Interface.h>
#include <ibase.h>
#include <iberror.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/bcd.h"
#include "platform/number_text.h"
#include "platform/result_limit.h"
#include "platform/text_utils.h"

namespace qzt {

using namespace Firebird;

namespace {

// The master interface is fetched once, on first use, and shared by every call.
IMaster* Master() {
  static IMaster* master = fb_get_master_interface();
  return master;
}

// The codes of a status vector, first first (their arguments left out).
std::vector<intptr_t> Codes(const ISC_STATUS* status) {
  std::vector<intptr_t> out;
  // Walks the entries that start with isc_arg_gds, stopping at an entry of another kind or a code
  // of 0. A code's arguments take two slots each, so the inner loop steps by two until the next
  // code or the end marker.
  for (const ISC_STATUS* s = status; s && s[0] == isc_arg_gds && s[1]; s += 2) {
    out.push_back(s[1]);
    // Skip the arguments of this code up to the next one.
    while (s[2] != isc_arg_end && s[2] != isc_arg_gds) s += 2;
  }
  return out;
}

bool HasCode(const std::vector<intptr_t>& status, std::initializer_list<ISC_STATUS> codes) {
  return std::any_of(status.begin(), status.end(), [&](intptr_t c) {
    return std::find(codes.begin(), codes.end(), c) != codes.end();
  });
}

// Status codes that mean the attachment is gone for good.
bool AttachmentLost(const std::vector<intptr_t>& status) {
  return HasCode(status, {isc_network_error, isc_net_read_err, isc_net_write_err, isc_lost_db_connection,
                          isc_conn_lost, isc_shutdown, isc_att_shutdown});
}

// Runs one call of the API; a failure becomes EFIBError with the engine's text.
template <typename F>
auto Call(F&& f) {
  ThrowStatusWrapper status(Master()->getStatus());
  try {
    if constexpr (std::is_void_v<decltype(f(status))>) {
      f(status);
      status.dispose();
    } else {
      auto r = f(status);
      status.dispose();
      return r;
    }
  } catch (const FbException& e) {
    char text[1024];
    Master()->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    std::vector<intptr_t> codes = Codes(e.getStatus()->getErrors());
    // The error is built from the engine's formatted text plus two tests of the codes (attachment
    // lost, read-only transaction). It also keeps the full code list for callers that test other
    // codes.
    EFIBError error(text, AttachmentLost(codes), HasCode(codes, {isc_read_only_trans}));
    error.StatusCodes = std::move(codes);
    status.dispose();
    throw error;
  }
}

// A call about the attachment of `db`: a failure that says the attachment is gone marks it broken, so
// that a commit asked of it afterwards is known not to reach the engine.
template <typename F>
auto Engine(TpFIBDatabase* db, F&& f) {
  try {
    return Call(std::forward<F>(f));
  } catch (const EFIBError& e) {
    // Only the flag is set here; the exception continues to the caller unchanged.
    if (e.AttachmentLost && db) db->MarkBroken();
    throw;
  }
}

}  // namespace

void ShutdownEngine() {
  // Shuts down the engine's dispatcher, giving "application stopped" as the reason. A failure is
  // raised as EFIBError.
  Call([](ThrowStatusWrapper& st) { Master()->getDispatcher()->shutdown(&st, 0, fb_shutrsn_app_stopped); });
}

namespace {

constexpr int32_t kDateOffset = 15018;  // days from 1858-11-17 (the engine's day 0) to 1899-12-30

// Any n of 0 or less gives 1.
int64_t Pow10(int n) {
  int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// size is set only for text columns, to their byte length. Scaled integer types become ftBCD with
// up to 4 decimal places and ftFMTBcd beyond that: scale -2 gives ftBCD, scale -6 gives ftFMTBcd.
TFieldType FieldTypeOf(unsigned type, int subType, int scale, int32_t& size, unsigned length) {
  size = 0;
  auto scaled = [&](TFieldType storage) {
    if (scale == 0) return storage;
    return -scale <= 4 ? ftBCD : ftFMTBcd;
  };
  switch (type) {
    case SQL_SHORT: return scaled(ftSmallint);
    case SQL_LONG: return scaled(ftInteger);
    case SQL_INT64: return scaled(ftLargeint);
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return ftFloat;
    case SQL_TYPE_DATE: return ftDate;
    case SQL_TYPE_TIME: return ftTime;
    case SQL_TIMESTAMP: return ftDateTime;
    case SQL_TEXT: size = static_cast<int32_t>(length); return ftFixedChar;
    case SQL_VARYING: size = static_cast<int32_t>(length); return ftString;
    case SQL_BLOB: return subType == 1 ? ftMemo : ftBlob;
    case SQL_BOOLEAN: return ftBoolean;
    default: return ftUnknown;
  }
}

std::vector<FbColumn> Describe(IMessageMetadata* meta) {
  std::vector<FbColumn> out;
  if (!meta) return out;
  Call([&](ThrowStatusWrapper& st) {
    const unsigned n = meta->getCount(&st);
    for (unsigned i = 0; i < n; ++i) {
      FbColumn c;
      c.Name = meta->getAlias(&st, i);
      c.Field = meta->getField(&st, i);
      c.Relation = meta->getRelation(&st, i);
      // The low bit of an engine type code marks a nullable column. It is cleared so every later
      // switch sees the base type; nullability comes from isNullable instead.
      c.Type = meta->getType(&st, i) & ~1u;
      c.SubType = meta->getSubType(&st, i);
      c.Scale = meta->getScale(&st, i);
      c.Length = meta->getLength(&st, i);
      c.Offset = meta->getOffset(&st, i);
      c.NullOffset = meta->getNullOffset(&st, i);
      c.Nullable = meta->isNullable(&st, i);
      c.FieldType = FieldTypeOf(c.Type, c.SubType, c.Scale, c.Size, c.Length);
      out.push_back(std::move(c));
    }
  });
  return out;
}

// memcpy lets values be read and written at any message offset without alignment requirements.
template <typename T>
T Get(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T>
void Put(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// A scaled integer as the field type asks: currency for ftBCD, a BCD record for ftFMTBcd.
Variant Scaled(int64_t v, int scale, TFieldType type) {
  if (scale == 0) {
    if (type == ftSmallint) return Variant::Int16(static_cast<int16_t>(v));
    if (type == ftInteger) return Variant(static_cast<int32_t>(v));
    return Variant(v);
  }
  const int places = -scale;
  // Currency holds units of 1/10000. For example, v = 12345 with scale -2 means 123.45 and becomes
  // 12345 * 100 = 1234500.
  if (type == ftBCD) return Variant::Currency(v * Pow10(4 - places));
  // Beyond 4 places, the digits are written out as text. For v = -5 and scale -3: "5" is padded to
  // "0005", becomes "0.005", and "-0.005" goes to StrToBcd.
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(digits.size()) <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, ".");
  return Variant(StrToBcd((v < 0 ? "-" : "") + digits));
}

// Blobs are read and written on the attachment as it is now, never on one that has been let go.
void RequireLive(TpFIBDatabase& db, TpFIBTransaction& tra) {
  // A Stale transaction belongs to an earlier attachment generation, so the error is raised before
  // any engine call.
  if (!db.Handle() || tra.Stale())
    throw EFIBError("The connection to the database was lost; the blob cannot be reached", true);
}

std::string ReadBlob(ISC_QUAD id, TpFIBDatabase& db, TpFIBTransaction& tra) {
  RequireLive(db, tra);
  std::string out;
  Engine(&db, [&](ThrowStatusWrapper& st) {
    IBlob* blob = db.Handle()->openBlob(&st, tra.Handle(), &id, 0, nullptr);
    char buf[32768];
    for (;;) {
      unsigned got = 0;
      // Segments are appended until getSegment returns anything other than a full or partial
      // segment.
      const int rc = blob->getSegment(&st, sizeof buf, buf, &got);
      if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT) {
        out.append(buf, got);
        // Reading stops as soon as the content passes MaxResultBytes, and the size is then handed
        // to CheckResultSize, so an oversized blob is not read to its end.
        if (out.size() > MaxResultBytes()) break;  // one value larger than a whole result may be
        continue;
      }
      break;
    }
    blob->close(&st);
  });
  CheckResultSize(out.size());
  return out;
}

ISC_QUAD WriteBlob(const std::string& content, TpFIBDatabase& db, TpFIBTransaction& tra) {
  RequireLive(db, tra);
  ISC_QUAD id{};
  Engine(&db, [&](ThrowStatusWrapper& st) {
    IBlob* blob = db.Handle()->createBlob(&st, tra.Handle(), &id, 0, nullptr);
    // Content is written in 32768-byte segments. An empty string writes no segment but still
    // creates a blob, whose id is returned.
    for (size_t pos = 0; pos < content.size(); pos += 32768) {
      const unsigned n = static_cast<unsigned>(std::min<size_t>(32768, content.size() - pos));
      blob->putSegment(&st, n, content.data() + pos);
    }
    blob->close(&st);
  });
  return id;
}

void WriteColumn(const FbColumn& c, unsigned char* buffer, const Variant& v, TpFIBDatabase& db,
                 TpFIBTransaction& tra, const std::string& name) {
  // The null indicator is written for every column: -1 for null or empty, 0 otherwise. A null
  // value leaves the data bytes as BindInput zeroed them.
  Put<int16_t>(buffer + c.NullOffset, v.IsNullOrEmpty() ? -1 : 0);
  if (v.IsNullOrEmpty()) return;
  unsigned char* p = buffer + c.Offset;
  auto scaledInt = [&]() -> int64_t {
    if (c.Scale == 0) return v.ToInt64();
    // A currency value is rescaled exactly: 12.34 (123400 units) at scale -2 gives 123400 * 100 /
    // 10000 = 1234. Other values are rounded from a double.
    if (v.Type() == VarType::Currency) return v.ToCurrency() * Pow10(-c.Scale) / 10000;
    return static_cast<int64_t>(std::llround(v.ToDouble() * static_cast<double>(Pow10(-c.Scale))));
  };
  int64_t days = 0, msecs = 0;
  switch (c.Type) {
    case SQL_SHORT: Put<int16_t>(p, static_cast<int16_t>(scaledInt())); break;
    case SQL_LONG: Put<int32_t>(p, static_cast<int32_t>(scaledInt())); break;
    case SQL_INT64: Put<int64_t>(p, scaledInt()); break;
    case SQL_FLOAT: Put<float>(p, static_cast<float>(v.ToDouble())); break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: Put<double>(p, v.ToDouble()); break;
    case SQL_TYPE_DATE:
      SplitDateTime(v.ToDateTime(), days, msecs);
      Put<int32_t>(p, static_cast<int32_t>(days + kDateOffset));
      break;
    case SQL_TYPE_TIME:
      SplitDateTime(v.ToDateTime(), days, msecs);
      // Milliseconds times 10 gives the engine's time in units of 1/10000 second. For example,
      // 12:00 is 43200000 ms, or 432000000 units.
      Put<uint32_t>(p, static_cast<uint32_t>(msecs * 10));
      break;
    case SQL_TIMESTAMP:
      SplitDateTime(v.ToDateTime(), days, msecs);
      Put<int32_t>(p, static_cast<int32_t>(days + kDateOffset));
      Put<uint32_t>(p + 4, static_cast<uint32_t>(msecs * 10));
      break;
    case SQL_TEXT:
    case SQL_VARYING: {
      const std::string s = v.ToString();
      // Longer text is refused rather than cut. Shorter SQL_TEXT is padded with spaces to the full
      // length, while SQL_VARYING stores a 2-byte length before the bytes.
      if (s.size() > c.Length)
        throw EFIBError("Parameter " + name + ": a text of " + std::to_string(s.size()) + " bytes exceeds " +
                        std::to_string(c.Length));
      if (c.Type == SQL_TEXT) {
        std::memset(p, ' ', c.Length);
        std::memcpy(p, s.data(), s.size());
      } else {
        Put<uint16_t>(p, static_cast<uint16_t>(s.size()));
        std::memcpy(p + 2, s.data(), s.size());
      }
      break;
    }
    // A blob parameter is first written to the engine in the same transaction, and only its id
    // goes into the message.
    case SQL_BLOB: Put<ISC_QUAD>(p, WriteBlob(v.ToString(), db, tra)); break;
    case SQL_BOOLEAN: Put<uint8_t>(p, v.ToBool() ? 1 : 0); break;
    default: throw EFIBError("Parameter " + name + ": unsupported column type " + std::to_string(c.Type));
  }
}

}  // namespace

// Decodes column c from an output message buffer; a nonzero null indicator returns Null before any
// data is read. Blob columns are fetched from the engine here, so each call on a blob column costs
// a round trip.
Variant ReadColumn(const FbColumn& c, const unsigned char* buffer, TpFIBDatabase& db, TpFIBTransaction& tra) {
  if (Get<int16_t>(buffer + c.NullOffset) != 0) return Variant::Null();
  const unsigned char* p = buffer + c.Offset;
  switch (c.Type) {
    case SQL_SHORT: return Scaled(Get<int16_t>(p), c.Scale, c.FieldType);
    case SQL_LONG: return Scaled(Get<int32_t>(p), c.Scale, c.FieldType);
    case SQL_INT64: return Scaled(Get<int64_t>(p), c.Scale, c.FieldType);
    case SQL_FLOAT: return Variant(static_cast<double>(Get<float>(p)));
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return Variant(Get<double>(p));
    // Engine day 15018 becomes date 0 here, so date d is engine day d + 15018, the inverse of
    // WriteColumn.
    case SQL_TYPE_DATE: return Variant::Date(Get<int32_t>(p) - kDateOffset);
    // One day is 864000000 units of 1/10000 second, so the time becomes a fraction of a day.
    case SQL_TYPE_TIME: return Variant::Date(Get<uint32_t>(p) / 864000000.0);
    case SQL_TIMESTAMP: {
      const double d = Get<int32_t>(p) - kDateOffset;
      const double t = Get<uint32_t>(p + 4) / 864000000.0;
      // For a negative day, the time fraction is subtracted so the magnitude grows; day -2 at
      // 06:00 gives -2.25.
      return Variant::Date(d < 0 ? d - t : d + t);
    }
    // SQL_TEXT keeps its trailing pad spaces. SQL_VARYING uses its stored length, capped at the
    // column length.
    case SQL_TEXT: return Variant(std::string(reinterpret_cast<const char*>(p), c.Length));
    case SQL_VARYING:
      return Variant(std::string(reinterpret_cast<const char*>(p + 2), std::min<unsigned>(Get<uint16_t>(p), c.Length)));
    case SQL_BLOB: return Variant(ReadBlob(Get<ISC_QUAD>(p), db, tra));
    case SQL_BOOLEAN: return Variant(Get<uint8_t>(p) != 0);
    default: return Variant::Null();
  }
}

// ---- SQL parameters ----

ParsedSQL ParseSQLParams(const std::string& sql) {
  ParsedSQL out;
  size_t i = 0;
  auto copyUntil = [&](size_t end) {
    out.Text.append(sql, i, end - i);
    i = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const size_t end = sql.find(c, i + 1);
      copyUntil(end == std::string::npos ? sql.size() : end + 1);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t end = sql.find('\n', i);
      copyUntil(end == std::string::npos ? sql.size() : end + 1);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      copyUntil(end == std::string::npos ? sql.size() : end + 2);
    } else if (c == '?') {
      out.Text += '?';
      out.Names.emplace_back();
      ++i;
    } else if (c == ':' && i + 1 < sql.size() &&
               (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_' ||
                static_cast<unsigned char>(sql[i + 1]) >= 0x80)) {
      size_t e = i + 1;
      while (e < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[e])) || sql[e] == '_' || sql[e] == '$' ||
                                static_cast<unsigned char>(sql[e]) >= 0x80))
        ++e;
      out.Names.push_back(sql.substr(i + 1, e - i - 1));
      out.Text += '?';
      i = e;
    } else {
      out.Text += c;
      ++i;
    }
  }
  return out;
}

// ---- database and transaction ----

TpFIBDatabase::~TpFIBDatabase() {
  try {
    Disconnect();
  } catch (...) {  // a destructor reports nothing
  }
  // Whichever of the pair goes first, the other forgets it.
  if (DefaultTransaction && DefaultTransaction->DefaultDatabase == this) DefaultTransaction->DefaultDatabase = nullptr;
}

namespace {

// Each string option is added only when set, while the dialect is always added. The caller
// disposes of the builder.
IXpbBuilder* Dpb(const TpFIBDatabase& db, ThrowStatusWrapper& st) {
  IXpbBuilder* dpb = Master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  if (!db.UserName.empty()) dpb->insertString(&st, isc_dpb_user_name, db.UserName.c_str());
  if (!db.Password.empty()) dpb->insertString(&st, isc_dpb_password, db.Password.c_str());
  if (!db.CharSet.empty()) dpb->insertString(&st, isc_dpb_lc_ctype, db.CharSet.c_str());
  dpb->insertInt(&st, isc_dpb_sql_dialect, db.SQLDialect);
  return dpb;
}

}  // namespace

void TpFIBDatabase::SetHandle(IAttachment* a) {
  std::lock_guard<std::mutex> lock(handleLock_);
  attachment_ = a;
}

IAttachment* TpFIBDatabase::TakeHandle() {
  std::lock_guard<std::mutex> lock(handleLock_);
  return std::exchange(attachment_, nullptr);
}

// Runs under handleLock_, so the attachment cannot be taken away meanwhile. The cancel is sent
// only while a TStatementCall counts a running statement. cancelSent_ records it so ClearCancel
// knows a cancel may be pending.
void TpFIBDatabase::CancelOperation() {
  std::lock_guard<std::mutex> lock(handleLock_);
  if (!attachment_ || statementCalls_ == 0) return;
  cancelSent_ = true;
  try {
    Call([&](ThrowStatusWrapper& st) { attachment_->cancelOperation(&st, fb_cancel_raise); });
  } catch (const EFIBError&) {  // nothing was running after all
  }
}

void TpFIBDatabase::ClearCancel() {
  std::lock_guard<std::mutex> lock(handleLock_);
  if (!cancelSent_ || !attachment_) return;
  cancelSent_ = false;
  try {  // disabling drops a cancel that waits; enabling lets the next one through
    Call([&](ThrowStatusWrapper& st) { attachment_->cancelOperation(&st, fb_cancel_disable); });
    Call([&](ThrowStatusWrapper& st) { attachment_->cancelOperation(&st, fb_cancel_enable); });
  } catch (const EFIBError&) {  // a broken attachment: the next request renews it anyway
  }
}

// Counts a statement as running on the attachment for as long as this object lives.
// CancelOperation acts only while the count is above zero.
TpFIBDatabase::TStatementCall::TStatementCall(TpFIBDatabase& db) : db_(db) {
  std::lock_guard<std::mutex> lock(db_.handleLock_);
  ++db_.statementCalls_;
}

TpFIBDatabase::TStatementCall::~TStatementCall() {
  std::lock_guard<std::mutex> lock(db_.handleLock_);
  --db_.statementCalls_;
}

// The handle is stored under handleLock_, and only after attachDatabase returns.
void TpFIBDatabase::Connect() {
  if (attachment_) return;
  SetHandle(Call([&](ThrowStatusWrapper& st) {
    IXpbBuilder* dpb = Dpb(*this, st);
    IAttachment* a = Master()->getDispatcher()->attachDatabase(&st, DBName.c_str(), dpb->getBufferLength(&st),
                                                               dpb->getBuffer(&st));
    dpb->dispose();
    return a;
  }));
  lost_ = false;  // only once attached: a failed attach leaves it to be tried again
  broken_ = false;
}

// Creates the file and attaches to it in one step, using the Dpb login options plus the page size.
// lost_ and broken_ are left unchanged.
void TpFIBDatabase::CreateDatabase(int pageSize) {
  if (attachment_) return;
  SetHandle(Call([&](ThrowStatusWrapper& st) {
    IXpbBuilder* dpb = Dpb(*this, st);
    dpb->insertInt(&st, isc_dpb_page_size, pageSize);
    IAttachment* a = Master()->getDispatcher()->createDatabase(&st, DBName.c_str(), dpb->getBufferLength(&st),
                                                               dpb->getBuffer(&st));
    dpb->dispose();
    return a;
  }));
}

void TpFIBDatabase::Disconnect() {
  if (!attachment_) return;
  // Open work in the default transaction is committed before detaching. Raising the generation
  // makes every transaction, statement and cursor of this attachment stale, even if detach then
  // fails.
  if (DefaultTransaction && DefaultTransaction->Active()) DefaultTransaction->Commit();
  IAttachment* a = TakeHandle();
  ++generation_;
  Call([&](ThrowStatusWrapper& st) { a->detach(&st); });
}

namespace {
// Counts calls to Reconnect across all databases; read through DatabaseReconnects.
std::atomic<uint64_t> reconnects{0};
}  // namespace

uint64_t DatabaseReconnects() {
  return reconnects.load(std::memory_order_relaxed);
}

void TpFIBDatabase::Reconnect() {
  reconnects.fetch_add(1, std::memory_order_relaxed);
  if (attachment_) {
    IAttachment* a = TakeHandle();
    ++generation_;
    try {  // a broken attachment cannot detach: the interface is let go
      Call([&](ThrowStatusWrapper& st) { a->detach(&st); });
    } catch (const EFIBError&) {
      a->release();
    }
  }
  // Set before Connect: if the attach fails, lost_ stays true and EnsureAttached tries again on
  // the next use.
  lost_ = true;
  Connect();
}

void TpFIBDatabase::EnsureAttached() {
  // Only a database marked lost reattaches by itself. One never connected, or disconnected on
  // purpose, raises instead.
  if (!attachment_ && lost_) Connect();
  if (!attachment_) throw EFIBError("Database not connected");
}

TpFIBTransaction::~TpFIBTransaction() {
  if (DefaultDatabase && DefaultDatabase->DefaultTransaction == this) DefaultDatabase->DefaultTransaction = nullptr;
  try {
    if (handle_) Rollback();
  } catch (...) {  // a destructor reports nothing
  }
}

void TpFIBTransaction::StartTransaction() { Start(toRequest); }
void TpFIBTransaction::StartForStatement() { Start(toStatement); }

namespace {

// A snapshot that may write waits for row locks `lockTimeout` seconds (0: for ever); a read-committed
// read-only one reads the last committed version of a row and never waits for its lock.
ITransaction* Begin(IAttachment* attachment, TTransactionKind kind, int lockTimeout) {
  return Call([&](ThrowStatusWrapper& st) {
    if (kind == tkReadCommittedReadOnly) {
      const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                   isc_tpb_wait};
      return attachment->startTransaction(&st, sizeof tpb, tpb);
    }
    if (lockTimeout <= 0) return attachment->startTransaction(&st, 0, nullptr);
    IXpbBuilder* tpb = Master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::TPB, nullptr, 0);
    tpb->insertTag(&st, isc_tpb_write);
    tpb->insertTag(&st, isc_tpb_concurrency);
    tpb->insertTag(&st, isc_tpb_wait);
    tpb->insertInt(&st, isc_tpb_lock_timeout, lockTimeout);
    ITransaction* t = attachment->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st));
    tpb->dispose();
    return t;
  });
}

}  // namespace

void TpFIBTransaction::Start(TTransactionOwner owner) {
  // A handle from an earlier attachment is dropped, so a standing transaction can simply begin
  // again.
  if (handle_ && Stale()) Drop();
  if (handle_) throw EFIBError("Transaction is active");
  TpFIBDatabase* db = DefaultDatabase;
  if (!db) throw EFIBError("Database not connected");
  // Nothing runs in a transaction before it has begun, so its start is safe to repeat.
  handle_ = db->RenewingOnce([&] { return Begin(db->Handle(), Kind, db->LockTimeoutSeconds); });
  // owner_ is toRequest from StartTransaction and toStatement from StartForStatement, and later
  // decides whether lost work must be reported. generation_ ties the transaction to this
  // attachment for Stale.
  owner_ = owner;
  generation_ = db->Generation();
  workLost_ = false;
  RequestSavepoint = false;
}

void TpFIBTransaction::Execute(const std::string& sql) {
  if (!handle_) throw EFIBError("Transaction is not active");
  if (Stale())
    throw EFIBError("The connection to the database was lost; the transaction was not committed", true);
  Engine(DefaultDatabase, [&](ThrowStatusWrapper& st) {
    DefaultDatabase->Handle()->execute(&st, handle_, 0, sql.c_str(), DefaultDatabase->SQLDialect, nullptr,
                                       nullptr, nullptr, nullptr);
  });
}

bool TpFIBTransaction::Stale() const {
  // True when there is a handle and the database is gone or has detached since this transaction
  // began.
  return handle_ && (!DefaultDatabase || DefaultDatabase->Generation() != generation_);
}

void TpFIBTransaction::Drop() {
  RequestSavepoint = false;
  // One of an attachment that was let go broken may have gone with it: it is not touched again.
  if (handle_ && !Stale()) handle_->release();
  handle_ = nullptr;
}

void TpFIBTransaction::RefuseStaleCommit() {
  const bool broken = DefaultDatabase && DefaultDatabase->Broken();
  // Passes only for a live transaction with no lost work on an unbroken attachment. Otherwise the
  // transaction is dropped and the commit refused, so work done on a lost attachment is never
  // reported as committed.
  if (!Stale() && !workLost_ && !broken) return;
  Drop();
  workLost_ = false;
  throw EFIBError("The connection to the database was lost; the transaction was not committed", true);
}

void TpFIBTransaction::AbandonWork() {
  // Rollback clears workLost_, so it is set again afterwards for a transaction owned by a request
  // or client, whose next commit must then fail.
  const TTransactionOwner owner = owner_;
  try {
    Rollback();
  } catch (const EFIBError&) {  // gone either way
  }
  owner_ = owner;
  workLost_ = owner == toRequest || owner == toClient;
}

void TpFIBTransaction::LoseWork() {
  // A statement's own transaction is simply dropped. One owned by a request or client also records
  // that its work is lost.
  if (owner_ == toRequest || owner_ == toClient) workLost_ = true;
  Drop();
}

// A commit that broke the attachment may have reached the engine: its outcome is not known (a read-only
// transaction had nothing to store).
void TpFIBTransaction::RaiseCommitFailure(const EFIBError& e) const {
  // Other failures, and any failure of a read-only transaction, are rethrown unchanged.
  if (!e.AttachmentLost || Kind == tkReadCommittedReadOnly) throw e;
  EFIBError unknown = e;
  unknown.OutcomeUnknown = true;
  throw unknown;
}

void TpFIBTransaction::Commit() {
  // With no handle but lost work, it continues so that RefuseStaleCommit raises the error.
  if (!handle_ && !workLost_) return;
  RefuseStaleCommit();
  ITransaction* t = handle_;
  // The handle is cleared before committing, so after a failure the object does not point at an
  // ended transaction.
  handle_ = nullptr;
  RequestSavepoint = false;
  try {
    Call([&](ThrowStatusWrapper& st) { t->commit(&st); });
  } catch (const EFIBError& e) {
    // A commit that failed (a check at commit time, say) leaves the transaction open in the engine
    // with its locks: it is rolled back, unless its attachment is gone with it.
    bool ended = false;  // a transaction that ends lets go of its interface itself
    if (!e.AttachmentLost) {
      try {
        Call([&](ThrowStatusWrapper& st) { t->rollback(&st); });
        ended = true;
      } catch (const EFIBError&) {  // the commit's error is the one reported
      }
    }
    if (!ended) t->release();
    RaiseCommitFailure(e);
  }
}

void TpFIBTransaction::CommitRetaining() {
  if (!handle_) return;
  RefuseStaleCommit();
  RequestSavepoint = false;  // a commit releases every savepoint
  try {
    // On success the transaction stays open with the same handle.
    Call([&](ThrowStatusWrapper& st) { handle_->commitRetaining(&st); });
  } catch (const EFIBError& e) {
    RaiseCommitFailure(e);
  }
}

void TpFIBTransaction::Rollback() {
  workLost_ = false;
  if (!handle_) return;
  // A stale transaction is released without an engine call.
  if (Stale()) return Drop();
  ITransaction* t = handle_;
  handle_ = nullptr;
  RequestSavepoint = false;
  try {
    Call([&](ThrowStatusWrapper& st) { t->rollback(&st); });
  } catch (const EFIBError&) {
    // A failed rollback still leaves the object without a handle; the interface is released and
    // the error passed on.
    t->release();
    throw;
  }
}

// ---- statements ----

TFbStatement::~TFbStatement() {
  try {
    Unprepare();
  } catch (...) {  // a destructor reports nothing
  }
}

void TFbStatement::SetSQL(const std::string& sql) {
  if (statement_ && sql == sql_) {  // the same text again: the prepared statement stays, its values go
    for (int i = 0; i < Params.Count(); ++i) Params.Items(i).Value = Variant::Null();
    return;
  }
  Unprepare();
  sql_ = sql;
  Params.Clear();
  markers_.clear();
  // Without ParamCheck, the text is sent as written and the statement has no parameters.
  if (!ParamCheck) return;
  const ParsedSQL parsed = ParseSQLParams(sql);
  // markers_ maps each marker to the index of its parameter. A repeated name reuses its parameter,
  // and each unnamed ? gets a new one. For example, ":SALE, :ITEM, :QTY, :ITEM" gives three
  // parameters and markers {0, 1, 2, 1}.
  for (const std::string& name : parsed.Names) {
    TParam* p = name.empty() ? nullptr : Params.FindParam(name);
    if (!p) p = &Params.CreateParam(ftUnknown, name, ptInputParam);
    for (int k = 0; k < Params.Count(); ++k)
      if (&Params.Items(k) == p) markers_.push_back(k);
  }
}

TParam& TFbStatement::ParamByPosition(int index) {
  // index counts markers in the text, not parameters.
  if (index < 0 || index >= static_cast<int>(markers_.size())) throw EFIBError("Parameter index out of range");
  return Params.Items(markers_[index]);
}

void TFbStatement::EnsureTransaction(bool start) {
  if (!Database) throw EFIBError("Database not connected");
  Database->EnsureAttached();
  if (!Transaction) throw EFIBError("Transaction not assigned");
  if (Transaction->Stale()) {
    // A standing one simply begins again; the work of any other went with its attachment, and nothing
    // may run as if it were still there (nor its commit succeed).
    Transaction->LoseWork();
    if (!Transaction->Standing) throw EFIBError("The connection to the database was lost; the transaction ended", true);
  }
  if (Transaction->ClientWorkLost())
    throw EFIBError("The connection to the database was lost; the transaction ended");
  if (!start || Transaction->Active()) return;
  // A transaction whose begin failed is not begun again here, and the statement is refused.
  if (Transaction->BeginFailed) throw EFIBError("The transaction did not begin; the statement was not run");
  Transaction->StartForStatement();
}

void TFbStatement::Prepare() {
  // A prepared statement is reused only while its attachment generation is current.
  if (statement_ && Database && preparedGeneration_ == Database->Generation()) return;
  if (statement_) Unprepare();  // prepared on an attachment that has ended since
  EnsureTransaction(true);
  preparedGeneration_ = Database->Generation();
  // The engine receives the text with ? markers; the names stay on this side.
  const std::string text = ParamCheck ? ParseSQLParams(sql_).Text : sql_;
  Engine(Database, [&](ThrowStatusWrapper& st) {
    statement_ = Database->Handle()->prepare(&st, Transaction->Handle(), 0, text.c_str(), Database->SQLDialect,
                                             IStatement::PREPARE_PREFETCH_METADATA);
    inMeta_ = statement_->getInputMetadata(&st);
    outMeta_ = statement_->getOutputMetadata(&st);
    outLength_ = outMeta_->getMessageLength(&st);
  });
  inputs_ = Describe(inMeta_);
  columns_ = Describe(outMeta_);
  // Parameters with no type yet take the type the engine reports for their marker, so a repeated
  // parameter is typed by its first marker. inputs_ take the parameter names for error messages.
  for (size_t i = 0; i < inputs_.size() && i < markers_.size(); ++i) {
    TParam& p = Params.Items(markers_[i]);
    if (p.DataType == ftUnknown) p.DataType = inputs_[i].FieldType;
    inputs_[i].Name = p.Name;
  }
}

void TFbStatement::Use(TpFIBDatabase* db, TpFIBTransaction* tra) {
  // A prepared statement belongs to one attachment, so switching databases unprepares it.
  if (db != Database) Unprepare();
  Database = db;
  Transaction = tra;
}

void TFbStatement::Unprepare() {
  if (inMeta_) inMeta_->release();
  if (outMeta_) outMeta_->release();
  inMeta_ = outMeta_ = nullptr;
  if (statement_) {
    IStatement* s = statement_;
    statement_ = nullptr;
    // One of an attachment that has been let go is not touched again (it may have gone with it); one
    // whose attachment broke cannot be freed on the server: its interface is let go.
    if (Database && preparedGeneration_ == Database->Generation()) {
      try {
        Call([&](ThrowStatusWrapper& st) { s->free(&st); });
      } catch (const EFIBError&) {
        s->release();
      }
    }
  }
  inputs_.clear();
  columns_.clear();
}

std::string TFbStatement::BindInput() {
  // The buffer starts zeroed, and markers with no parameter are bound as null.
  const unsigned length = inMeta_ ? Call([&](ThrowStatusWrapper& st) { return inMeta_->getMessageLength(&st); }) : 0;
  std::string buffer(length, '\0');
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const Variant v = i < markers_.size() ? Params.Items(markers_[i]).Value : Variant::Null();
    WriteColumn(inputs_[i], reinterpret_cast<unsigned char*>(buffer.data()), v, *Database, *Transaction,
                inputs_[i].Name.empty() ? std::to_string(i + 1) : inputs_[i].Name);
  }
  return buffer;
}

void TpFIBQuery::ExecQuery() {
  // Checked first without starting, so the qoStartTransaction test below sees whether a
  // transaction was already active.
  EnsureTransaction(false);
  if (!Transaction->Active() && !(Options & qoStartTransaction)) throw EFIBError("Transaction is not active");
  // The transaction first: its start may renew a broken attachment, and the statement then prepares
  // again on the new one (a prepared statement outlives transactions).
  EnsureTransaction(true);
  Prepare();
  std::string in = BindInput();
  std::string out(outLength_, '\0');
  const TpFIBDatabase::TStatementCall running(*Database);
  Engine(Database, [&](ThrowStatusWrapper& st) {
    statement_->execute(&st, Transaction->Handle(), inMeta_, in.empty() ? nullptr : in.data(), outMeta_,
                        out.empty() ? nullptr : out.data());
    // Only data statements count rows; asking a DDL statement fails.
    const unsigned type = statement_->getType(&st);
    rowsAffected_ = type == isc_info_sql_stmt_insert || type == isc_info_sql_stmt_update ||
                            type == isc_info_sql_stmt_delete || type == isc_info_sql_stmt_exec_procedure
                        ? static_cast<int64_t>(statement_->getAffectedRecords(&st))
                        : 0;
  });
  Fields.clear();
  // Only one output row is read; with no output columns, Fields stays empty.
  for (const FbColumn& c : columns_)
    Fields.push_back(ReadColumn(c, reinterpret_cast<const unsigned char*>(out.data()), *Database, *Transaction));
  // Auto-commit ends only a transaction this statement started; one that was already running stays
  // open.
  if ((Options & qoAutoCommit) && Transaction->StartedByStatement()) Transaction->Commit();
}

Variant TpFIBQuery::FieldByName(std::string_view name) const {
  for (size_t i = 0; i < columns_.size() && i < Fields.size(); ++i)
    if (SameText(columns_[i].Name, name)) return Fields[i];
  throw EFIBError("Field " + std::string(name) + " not found");
}

// ---- stored procedure ----

void TpFIBStoredProc::Prepare() {
  if (Prepared()) return;
  TpFIBDataSet inputs;
  inputs.Database = Database;
  inputs.Transaction = Transaction;
  // Selects the procedure's input parameters (type 0) in declared order. The name is upper-cased
  // and trimmed to match the system table.
  inputs.SetSelectSQL(
      "select trim(rdb$parameter_name) from rdb$procedure_parameters where rdb$procedure_name = :P "
      "and rdb$parameter_type = 0 order by rdb$parameter_number");
  inputs.Params.ParamByName("P").Value = Variant(UpperCase(Trim(StoredProcName)));
  inputs.Open();
  std::string list;
  for (inputs.First(); !inputs.Eof(); inputs.Next())
    list += (list.empty() ? ":" : ", :") + inputs.Fields(0).AsString();
  inputs.Close();
  // Values set before preparing are kept by name.
  std::vector<std::pair<std::string, Variant>> kept;
  for (int i = 0; i < Params.Count(); ++i) kept.emplace_back(Params.Items(i).Name, Params.Items(i).Value);
  // SetSQL with new text clears the parameters, which is why their values were copied above.
  SetSQL("execute procedure " + StoredProcName + (list.empty() ? "" : " " + list));
  for (auto& [name, value] : kept)
    if (TParam* p = Params.FindParam(name)) p->Value = value;
  TFbStatement::Prepare();
}

void TpFIBStoredProc::ExecProc() {
  Prepare();
  ExecQuery();
}

// ---- select dataset ----

TpFIBDataSet::~TpFIBDataSet() {
  try {
    Close();
  } catch (...) {  // a destructor reports nothing
  }
}

void TpFIBDataSet::InternalOpen() {
  const auto open = [&] {
    EnsureTransaction(true);  // first: its start may renew the attachment the statement prepares on
    Prepare();
    std::string in = BindInput();
    const TpFIBDatabase::TStatementCall running(*Database);
    cursor_ = Engine(Database, [&](ThrowStatusWrapper& st) {
      return statement_->openCursor(&st, Transaction->Handle(), inMeta_, in.empty() ? nullptr : in.data(),
                                    outMeta_, 0);
    });
    cursorGeneration_ = Database->Generation();
  };
  // A standing transaction finds its attachment broken only when a statement uses it: nothing of the
  // select has run then, so it may run once more on a new attachment.
  if (Transaction && Transaction->Standing && Database)
    Database->RenewingOnce(open);
  else
    open();
  // Fetch state is reset only after the cursor opened, so a failed open throws before touching it.
  rows_.clear();
  rowCount_ = 0;
  blobs_.clear();
  blobBytes_ = 0;
  eofReached_ = false;
  current_ = -1;
  FieldDefs.clear();
  // One field per column, marked required when the column is not nullable; size is nonzero only
  // for text.
  for (const FbColumn& c : columns_) FieldDefs.push_back({c.Name, c.FieldType, c.Size, !c.Nullable});
  if (FetchAllOnOpen) {
    try {
      while (FetchOne()) {
      }
    } catch (...) {  // not open after all: the cursor and the rows read go now
      InternalClose();
      throw;
    }
  }
}

void TpFIBDataSet::InternalClose() {
  if (cursor_) {
    IResultSet* c = cursor_;
    cursor_ = nullptr;
    // A cursor of an attachment that has been let go is not touched again (it may have gone with it);
    // one whose transaction has ended is already closed on the server: the interface is let go.
    if (CursorLive()) {
      try {
        Call([&](ThrowStatusWrapper& st) { c->close(&st); });
      } catch (const EFIBError&) {
        c->release();
      }
    }
  }
  rows_.clear();
  // The memory of the fetched rows is released, not just cleared.
  rows_.shrink_to_fit();
  rowCount_ = 0;
  blobs_.clear();
  blobBytes_ = 0;
  eofReached_ = false;
}

bool TpFIBDataSet::CursorLive() const {
  return Database && cursorGeneration_ == Database->Generation();
}

bool TpFIBDataSet::FetchOne() {
  if (eofReached_ || !cursor_) return false;
  if (!CursorLive()) throw EFIBError("The connection to the database was lost while the rows were read", true);
  // The limit is checked against the size the rows and kept blobs would reach with one more row,
  // before the buffer grows.
  CheckResultSize((rowCount_ + 1) * RowStride() + blobBytes_);
  // Rows are stored back to back at a fixed stride; row n starts at n * RowStride().
  rows_.resize((rowCount_ + 1) * RowStride());
  unsigned char* row = reinterpret_cast<unsigned char*>(rows_.data()) + rowCount_ * RowStride();
  const TpFIBDatabase::TStatementCall running(*Database);
  const int rc = Engine(Database, [&](ThrowStatusWrapper& st) { return cursor_->fetchNext(&st, row); });
  if (rc != IStatus::RESULT_OK) {
    // At the end of the cursor, the slot added for this row is removed again.
    rows_.resize(rowCount_ * RowStride());
    eofReached_ = true;
    return false;
  }
  // When fetching everything, blobs are read now and kept under row * columns + column; with 4
  // columns, row 2's column 1 is key 9. Their sizes count toward the result limit.
  if (FetchAllOnOpen)
    for (size_t i = 0; i < columns_.size(); ++i)
      if (columns_[i].Type == SQL_BLOB && Get<int16_t>(row + columns_[i].NullOffset) == 0) {
        Variant& blob = blobs_[rowCount_ * columns_.size() + i];
        blob = ReadColumn(columns_[i], row, *Database, *Transaction);
        if (blob.Type() == VarType::String || blob.Type() == VarType::ByteArray)
          blobBytes_ += blob.Bytes().size();
      }
  ++rowCount_;
  return true;
}

bool TpFIBDataSet::InternalHasRecord(int64_t pos) {
  if (pos < 0) return false;
  // Rows are fetched lazily, up to the one asked for.
  while (static_cast<int64_t>(rowCount_) <= pos)
    if (!FetchOne()) return false;
  return true;
}

int64_t TpFIBDataSet::InternalRecordCount() {
  // Counting fetches every remaining row.
  while (FetchOne()) {
  }
  return static_cast<int64_t>(rowCount_);
}

bool TpFIBDataSet::InternalGetData(const TField& field, Variant& out) {
  if (current_ < 0 || current_ >= static_cast<int64_t>(rowCount_)) return false;
  // FieldNo counts from 1. A kept blob is served from blobs_, and anything else is decoded from
  // the stored row.
  if (field.FieldNo < 1 || static_cast<size_t>(field.FieldNo) > columns_.size()) return false;
  if (!blobs_.empty()) {
    const auto kept = blobs_.find(static_cast<size_t>(current_) * columns_.size() + (field.FieldNo - 1));
    if (kept != blobs_.end()) {
      out = kept->second;
      return true;
    }
  }
  out = ReadColumn(
      columns_[field.FieldNo - 1],
      reinterpret_cast<const unsigned char*>(rows_.data()) + static_cast<size_t>(current_) * RowStride(),
      *Database, *Transaction);
  // A null value reads as no data.
  return !out.IsNull();
}

void TpFIBDataSet::InternalSetData(const TField&, const Variant&) { DatabaseError("Cannot modify a read-only dataset"); }
void TpFIBDataSet::InternalEdit() { DatabaseError("Cannot modify a read-only dataset"); }
void TpFIBDataSet::InternalInsert(bool) { DatabaseError("Cannot modify a read-only dataset"); }
int64_t TpFIBDataSet::InternalPost() { DatabaseError("Cannot modify a read-only dataset"); }
void TpFIBDataSet::InternalDelete() { DatabaseError("Cannot modify a read-only dataset"); }

TBookmark TpFIBDataSet::InternalBookmark(int64_t pos) {
  // A bookmark is the 8 bytes of the row position; a bookmark of any other length finds no record.
  return TBookmark(reinterpret_cast<const char*>(&pos), sizeof pos);
}

int64_t TpFIBDataSet::InternalFindBookmark(const TBookmark& bookmark) {
  int64_t pos = -1;
  if (bookmark.size() == sizeof pos) std::memcpy(&pos, bookmark.data(), sizeof pos);
  return InternalHasRecord(pos) ? pos : -1;
}

}  // namespace qzt
