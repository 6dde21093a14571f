/*
 * Turns an open dataset into the two reply texts: the field-definition text and the row text.
 * RunQuery runs the caller's query and then builds the field definitions. Rows walks the dataset
 * cursor and calls AppendValue for each field, so every value is followed by kFieldEnd and every
 * row by kRowEnd. Each of these methods clears and refills the shared Result buffer, so a returned
 * reference holds only until the next call on the same instance.
 */
#include "services/db_tools.h"

#include <bit>
#include <cstring>

#include "codec/transforms.h"
#include "platform/bcd.h"
#include "platform/result_limit.h"
#include "server/worker_thread.h"

namespace qzt {

namespace {

void AppendLittleEndian(std::string& out, const void* value, size_t size) {
  out.append(static_cast<const char*>(value), size);  // the server runs on little-endian machines only
}

void AppendDouble(std::string& out, char marker, double v) {
  out += marker;
  AppendLittleEndian(out, &v, 8);
}

// A length of -1 stands for "no bytes" and nothing follows it. For a 3-byte value the output is
// the marker, the length 3 as four little-endian bytes, then the three bytes.
void AppendLengthValue(std::string& out, const std::string* bytes) {
  out += kLengthValue;
  const int32_t length = bytes ? static_cast<int32_t>(bytes->size()) : -1;
  AppendLittleEndian(out, &length, 4);
  if (bytes) out += *bytes;
}

}  // namespace

static_assert(std::endian::native == std::endian::little);

// Strings and integer-like types go out as plain text, a null as the single kNullValue byte.
// Nothing here ends a value; Rows appends kFieldEnd after each one.
void TVornDBTools::AppendValue(std::string& out, const TField& field, TVornSelectSQLOptionSet options) {
  // Both a null and a type the options leave out become the -1 length, so the row still holds
  // exactly one value for each field.
  const auto lengthValue = [&](bool wanted) {
    if (!wanted || field.IsNull()) return AppendLengthValue(out, nullptr);
    const std::string bytes = field.AsString();
    AppendLengthValue(out, &bytes);
  };
  switch (field.DataType) {
    case ftString: case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftFixedChar:
    case ftWideString: case ftLargeint: case ftGuid:
      if (field.IsNull()) out += kNullValue;
      else out += field.AsString();
      break;
    case ftBoolean:
      if (field.IsNull()) out += kNullValue;
      else out += field.AsBoolean() ? '1' : '0';
      break;
    case ftFloat: case ftCurrency:
      if (field.IsNull()) out += kNullValue;
      else AppendDouble(out, kDoubleValue, field.AsFloat());
      break;
    case ftBCD:
      if (field.IsNull()) {
        out += kNullValue;
      } else {
        // Sent as the currency's raw 64-bit integer, eight little-endian bytes after kBcdValue.
        const int64_t currency = field.AsCurrency();
        out += kBcdValue;
        AppendLittleEndian(out, &currency, 8);
      }
      break;
    case ftDate: case ftTime: case ftDateTime: case ftTimeStamp:
      // Date and time values go out as the double returned by AsDateTime, in the same form as
      // floats.
      if (field.IsNull()) out += kNullValue;
      else AppendDouble(out, kDoubleValue, field.AsDateTime());
      break;
    case ftFMTBcd:
      if (field.IsNull()) {
        out += kNullValue;
      } else {
        const TBcd bcd = field.AsBCD();
        out += kFmtBcdValue;
        AppendLittleEndian(out, &bcd, sizeof bcd);
      }
      break;
    case ftBytes: case ftVarBytes: lengthValue(options & soFetchBytes); break;
    case ftBlob: case ftGraphic: case ftFmtMemo: case ftTypedBinary: case ftOraBlob:
      lengthValue(options & soFetchBlobs);
      break;
    case ftMemo: case ftOraClob: lengthValue(options & soFetchMemos); break;
    case ftDataSet: lengthValue(true); break;
    // Nothing is appended here, but the caller still adds kFieldEnd, so the fields after it keep
    // their positions.
    default: break;  // no value
  }
}

// Without a worker thread the run is never treated as terminated.
bool TVornDBTools::Terminated() const { return Thread && Thread->Terminated; }

// For each field: name, numeric type, size, calculated flag and read-only flag, each ended by
// kFieldEnd, then kRowEnd. A dataset with no fields, or no dataset at all, gives "".
const std::string& TVornDBTools::FieldDefs() {
  Result.clear();
  if (!DataSet) return Result;
  for (int i = 0; i < DataSet->FieldCount(); ++i) {
    const TField& f = DataSet->Fields(i);
    Result += f.FieldName;
    Result += kFieldEnd;
    Result += std::to_string(static_cast<int>(f.DataType));
    Result += kFieldEnd;
    Result += std::to_string(f.Size);
    Result += kFieldEnd;
    Result += f.Calculated() ? '1' : '0';
    Result += kFieldEnd;
    Result += f.ReadOnly ? '1' : '0';
    Result += kFieldEnd;
    Result += kRowEnd;
  }
  return Result;
}

const std::string& TVornDBTools::RunQuery(const std::function<void()>& query) {
  try {
    query();
  } catch (const std::exception& e) {
    // The error is kept on the instance before it is raised again, so no field definitions are
    // built for a query that failed.
    Error = true;
    ErrorText = e.what();
    throw;
  }
  return FieldDefs();
}

const std::string& TVornDBTools::Rows(bool fromFirst, int32_t count, TVornSelectSQLOptionSet options) {
  Options = options;
  Result.clear();
  if (!DataSet || !DataSet->Active()) {
    Error = true;
    Result = kNoRowsText;
    return Result;
  }
  // A count of -1, or one above the cap, is clamped: 3000000 becomes 2500000. A count of 0 sends
  // no row and returns kNoRowsText.
  const int32_t limit = count < 0 || count > kMaxRowsPerRun ? kMaxRowsPerRun : count;
  TDataSet& ds = *DataSet;
  const int fields = ds.FieldCount();
  // Every path out of the loop, including a raised exception, calls EnableControls again.
  ds.DisableControls();
  try {
    if (fromFirst && !ds.IsEmpty()) ds.First();  // also after an earlier run left the cursor at the end
    int32_t sent = 0;
    if (limit > 0 && !ds.Eof()) {
      for (;;) {
        for (int i = 0; i < fields; ++i) {
          AppendValue(Result, ds.Fields(i), options);
          Result += kFieldEnd;
        }
        Result += kRowEnd;
        // The size is checked after each whole row, so the check never sees half a row.
        CheckResultSize(Result.size());
        // With limit 2 and five rows, rows 1 and 2 are sent and the cursor is left on row 3, where
        // the next run with fromFirst false starts.
        if (++sent >= limit) {
          ds.Next();  // the cursor goes past the last row sent
          break;
        }
        ds.Next();
        // When the thread is terminated, the rows built so far are still returned.
        if (ds.Eof() || Terminated()) break;
      }
    }
  } catch (...) {
    ds.EnableControls();
    throw;
  }
  ds.EnableControls();
  if (Result.empty()) Result = kNoRowsText;
  return Result;
}

bool TVornDBTools::Compress(std::string& text, TVornSelectSQLOptionSet options) {
  if (!(options & soCompress)) return false;
  text = ZCompress(text, 9);
  return true;
}

}  // namespace qzt
