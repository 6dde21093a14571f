/*
 * Serializes a data set into the DataList byte form. Header writes the field count, one 16-byte
 * record per field and then all the names. BuildDataList prefixes the header with its length,
 * reserves the row count, and appends rows until RowCount, the data set's end or MaxTotalLength
 * stops it. Each row is written field by field as an Int16 field number followed by PutValue's
 * length-prefixed value, whose form depends on the field type and the options. The row count is
 * patched into its reserved place once the rows are written.
 */
#include "extras/pda_data_list.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/byte_cursor.h"
#include "platform/date_time.h"
#include "platform/result_limit.h"
#include "platform/text_encoding.h"

namespace qzt {

namespace {

// Attribute bits combined in each field record; several may be set at once.
constexpr int32_t kAttrHidden = 1, kAttrReadOnly = 2, kAttrRequired = 4, kAttrLink = 8, kAttrUnnamed = 16,
                  kAttrFixed = 32;
constexpr int16_t kNullLength = -1;
constexpr double kMsPerDay = 86400000.0;
// Bytes per UTF-16 code unit.
constexpr size_t kWideUnit = 2;

void PutInt16(std::string& out, int16_t v) {
  PutLE(out, v);
}

bool IsTextType(TFieldType t) {
  switch (t) {
    case ftString:
    case ftMemo:
    case ftFmtMemo:
    case ftFixedChar:
    case ftVariant:
    case ftGuid:
      return true;
    default:
      return false;
  }
}

// The first `maxChars` characters of CP949 text (a lead byte and its trail byte are one character),
// and never more than `maxBytes` bytes.
std::string_view Cp949Prefix(std::string_view text, int32_t maxChars, size_t maxBytes) {
  size_t pos = 0;
  int32_t chars = 0;
  // A maxChars of 0 or below sets no character limit, only the byte limit.
  while (pos < text.size() && (maxChars <= 0 || chars < maxChars)) {
    // A byte of 0x81 or above starts a two-byte character unless it is the text's last byte.
    const size_t width = static_cast<uint8_t>(text[pos]) >= 0x81 && pos + 1 < text.size() ? 2 : 1;
    // A character that would pass maxBytes is left out whole, so a two-byte character is never
    // split.
    if (pos + width > maxBytes) break;
    pos += width;
    ++chars;
  }
  return text.substr(0, pos);
}

void PutText(std::string& out, std::string_view text, int32_t maxChars) {
  // At most 32766 bytes, so the length including the closing 0 still fits an Int16; for example,
  // abc is written as length 4, then a, b, c and 0.
  const std::string_view cut = Cp949Prefix(text, maxChars, kDataListLongestValue - 1);
  PutInt16(out, static_cast<int16_t>(cut.size() + 1));
  out.append(cut);
  out += '\0';
}

void PutWideText(std::string& out, std::string_view text, int32_t maxChars) {
  // Converted from CP949 to UTF-16LE; the length counts the units kept plus a two-byte terminator.
  std::string wide = Cp949ToUtf16Le(text);
  const size_t maxUnits = (kDataListLongestValue / kWideUnit) - 1;
  size_t units = wide.size() / kWideUnit;
  if (maxChars > 0) units = std::min(units, static_cast<size_t>(maxChars / 2));
  units = std::min(units, maxUnits);
  wide.resize(units * kWideUnit);
  // For example, 3 units give length 8: six bytes of text and two 0 bytes.
  PutInt16(out, static_cast<int16_t>((units + 1) * kWideUnit));
  out += wide;
  out.append(kWideUnit, '\0');
}

// A whole number of days or milliseconds as an Int32: limited to its range (a date-time far outside any
// calendar, or not a number, must not make an undefined conversion).
int32_t ToInt32(double v) {
  // A value that is not a number, or is infinite, gives 0; other values are clamped to the Int32
  // range before the conversion.
  if (!std::isfinite(v)) return 0;
  return static_cast<int32_t>(std::clamp(v, double{INT32_MIN}, double{INT32_MAX}));
}

void PutDayAndMs(std::string& out, TDateTime v) {
  // Days are truncated toward zero and the milliseconds come from the fraction's absolute value:
  // 45000.75 gives 45000 and 64800000, and -1.25 gives -1 and 21600000.
  const double days = std::trunc(v);
  PutInt32(out, ToInt32(days));
  PutInt32(out, ToInt32(std::fabs(v - days) * kMsPerDay));
}

void PutValue(std::string& out, const TField& f, const TDataListOptions& o) {
  // A null is only the length -1, with no bytes after it.
  if (f.IsNull()) return PutInt16(out, kNullLength);
  const TFieldType t = f.DataType;
  // Wide strings are written as 8-bit text when ConvertUnicode is set.
  if (IsTextType(t) || (t == ftWideString && o.ConvertUnicode))
    return PutText(out, f.AsString(), o.MaxStringLength);
  switch (t) {
    case ftWideString:
      return PutWideText(out, f.AsString(), o.MaxStringLength);
    case ftSmallint:
    case ftWord:
      PutInt16(out, 2);
      return PutInt16(out, static_cast<int16_t>(f.AsInteger()));
    case ftInteger:
    case ftAutoInc:
      PutInt16(out, 4);
      return PutInt32(out, f.AsInteger());
    case ftLargeint:  // all eight bytes: a cut value would be a wrong one
      PutInt16(out, 8);
      return PutLE(out, f.AsLargeInt());
    case ftBoolean:
      PutInt16(out, 1);
      out += f.AsBoolean() ? '\1' : '\0';
      return;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd:
      PutInt16(out, 8);
      return PutLE(out, f.AsFloat());
    case ftDate:
    case ftDateTime:
    case ftTimeStamp:
      PutInt16(out, 8);
      return PutDayAndMs(out, f.AsDateTime());
    case ftTime: {
      const TDateTime v = f.AsDateTime();
      PutInt16(out, 4);
      // Only the time of day is kept, in milliseconds.
      return PutInt32(out, ToInt32(std::fabs(v - std::trunc(v)) * kMsPerDay));
    }
    default:
      // Blobs carry no closing 0 byte; a length of exactly 32767 is still accepted.
      if (f.IsBlob()) {
        const std::string data = f.AsString();
        if (data.size() > kDataListLongestValue)
          throw EDataListError("Field " + f.FieldName + " holds " + std::to_string(data.size()) +
                               " bytes, more than a DataList value can carry (" +
                               std::to_string(kDataListLongestValue) + ")");
        PutInt16(out, static_cast<int16_t>(data.size()));
        out += data;
        return;
      }
      // Other types are written as a value of length 0, which is not the same as null.
      return PutInt16(out, 0);
  }
}

std::string Header(TDataSet& ds, bool convertUnicode) {
  std::string h, names;
  // All field records come first, and the names, collected in names, follow them.
  PutInt32(h, ds.FieldCount());
  for (int i = 0; i < ds.FieldCount(); ++i) {
    const TField& f = ds.Fields(i);
    int32_t bits = 0;
    if (!f.Visible) bits |= kAttrHidden;
    if (f.ReadOnly) bits |= kAttrReadOnly;
    if (f.Required) bits |= kAttrRequired;
    if (f.FieldKind == fkLookup) bits |= kAttrLink;
    if (f.FieldName.empty()) bits |= kAttrUnnamed;
    if (f.DataType == ftFixedChar) bits |= kAttrFixed;
    PutInt32(h, DataListTypeCode(f.DataType, convertUnicode));
    PutInt32(h, f.Size);
    PutInt32(h, bits);
    PutInt32(h, f.FieldNo);
    // Names are cut to 32766 bytes; their length does not count the 0 byte written after them.
    const std::string_view name = std::string_view(f.FieldName).substr(0, kDataListLongestValue - 1);
    PutInt16(names, static_cast<int16_t>(name.size()));
    names.append(name);
    names += '\0';
  }
  return h + names;
}

}  // namespace

int32_t DataListTypeCode(TFieldType type, bool convertUnicode) {
  // Text types are checked before the switch.
  if (IsTextType(type)) return 10;
  switch (type) {
    case ftSmallint:
    case ftWord:
      return 2;
    case ftInteger:
    case ftAutoInc:
    // Large integers share code 3 with integers, although PutValue writes their values as eight
    // bytes.
    case ftLargeint:
      return 3;
    case ftBoolean:
      return 4;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd:
      return 6;
    case ftDate:
      return 7;
    case ftTime:
      return 8;
    case ftDateTime:
    case ftTimeStamp:
      return 9;
    case ftBlob:
      return 11;
    case ftWideString:
      return convertUnicode ? 10 : 12;
    default:
      return 0;
  }
}

std::string BuildDataList(TDataSet& ds, const TDataListOptions& o) {
  // Validated before the data set is opened.
  if (o.RowCount <= 0 && o.RowCount != -1) throw EDataListError("RowCount must be > 0");
  if (!ds.Active()) {
    try {
      ds.Open();
    } catch (const std::exception&) {
      throw EDataListError("Failed to open DataSet while preparing a DataList");
    }
  }
  // Closes the data set on every way out, an exception included, even when it was already open
  // before the call.
  struct CloseAtEnd {
    TDataSet& ds;
    ~CloseAtEnd() { ds.Close(); }
  } closer{ds};
  const auto fits = [&](size_t total) {
    return o.MaxTotalLength <= 0 || total <= static_cast<size_t>(o.MaxTotalLength);
  };
  const std::string header = Header(ds, o.ConvertUnicode);
  std::string out;
  PutInt32(out, static_cast<int32_t>(header.size()));
  out += header;
  // The row count's place; it holds 0 until the rows are written.
  const size_t countAt = out.size();
  PutInt32(out, 0);
  // A MaxTotalLength too small for the header and count alone gives an empty string, not a
  // DataList.
  if (!fits(out.size())) return {};
  ds.First();
  // Row StartRow is the StartRow-th record: StartRow - 1 are passed.
  const int32_t start = std::max(o.StartRow, 1);
  // When fewer than StartRow - 1 records can be passed, the result is also an empty string.
  if (start > 1 && ds.MoveBy(start - 1) < start - 1) return {};
  int32_t rows = 0;
  std::string row;
  // number counts from StartRow up to RowCount as the last row: StartRow 3 and RowCount 5 send at
  // most rows 3, 4 and 5.
  for (int32_t number = start; (o.RowCount == -1 || number <= o.RowCount) && !ds.Eof(); ++number, ds.Next()) {
    row.clear();
    for (int i = 0; i < ds.FieldCount(); ++i) {
      PutInt16(row, static_cast<int16_t>(ds.Fields(i).FieldNo));
      PutValue(row, ds.Fields(i), o);
    }
    // The row that would pass MaxTotalLength is dropped, and the rows before it are kept.
    if (!fits(out.size() + 4 + row.size())) break;
    CheckResultSize(out.size() + 4 + row.size());
    PutInt32(out, static_cast<int32_t>(row.size()));
    out += row;
    ++rows;
  }
  // The count of rows actually written replaces the placeholder.
  std::memcpy(out.data() + countAt, &rows, sizeof rows);
  return out;
}

}  // namespace qzt
