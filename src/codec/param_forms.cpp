// The string forms of a parameter list: writers and readers (layouts in param_list.h).
#include <cmath>
#include <cstring>
#include <vector>

#include "codec/param_list.h"
#include "platform/byte_cursor.h"
#include "platform/date_time.h"
#include "platform/number_text.h"

namespace qzt {
namespace {

// The separator between the five header fields of an item text. Readers search only for the first
// five, so a value may itself contain this byte.
constexpr char kSep = 0x06;

// Every reader fails through here. The exception leaves LoadFromString before the scratch items
// are moved in, so the target list is unchanged.
[[noreturn]] void Malformed(const char* what) {
  throw EVornParamException(std::string("Malformed parameter list: ") + what);
}

// ---- item texts shared by forms 0, 1, 2 and 6 ----

void AppendItemText(std::string& out, std::string_view name, int64_t type, int paramType, bool isNull,
                    size_t valueLength, std::string_view value) {
  // The value length is passed apart from the value because the Java form writes the internal
  // length beside a display text. For example, name "A", type 3, param type 0, not null and value
  // "12" give A,06,3,06,0,06,0,06,2,06,12.
  out.append(name);
  out += kSep;
  out += std::to_string(type);
  out += kSep;
  out += std::to_string(paramType);
  out += kSep;
  out += isNull ? '1' : '0';
  out += kSep;
  out += std::to_string(valueLength);
  out += kSep;
  out.append(value);
}

// ForEachRecord reads this Int32 prefix back and checks it against the bytes that are left.
void AppendRecord(std::string& out, const std::string& itemText) {
  PutInt32(out, static_cast<int32_t>(itemText.size()));
  out += itemText;
}

// The five separated fields of an item text and what follows the fifth separator.
struct ItemFields {
  std::string_view Field[5];
  std::string_view Rest;
};

// Scans from the left for up to five separators. Where one is missing, that field takes the rest
// of the text and every later field and Rest are empty. For example, "A" 06 "3" gives Field[0]
// "A", Field[1] "3", and empty fields 2 to 4 and Rest.
ItemFields SplitItemText(std::string_view text) {
  ItemFields f;
  size_t pos = 0;
  for (int k = 0; k < 5; ++k) {
    size_t sep = text.find(kSep, pos);
    if (sep == std::string_view::npos) {
      f.Field[k] = text.substr(std::min(pos, text.size()));
      pos = text.size();
      continue;
    }
    f.Field[k] = text.substr(pos, sep - pos);
    pos = sep + 1;
  }
  f.Rest = text.substr(std::min(pos, text.size()));
  return f;
}

// Text that is not a number reads as 0, so a missing ValueLength means an empty value.
int64_t Number(std::string_view s) { return StrToInt64Def(s, 0); }

// The value of a standard item: the ValueLength bytes after the fifth separator.
std::string_view LengthValue(const ItemFields& f) {
  // Only the first ValueLength bytes of Rest are taken and anything after them is ignored. For
  // example, length "2" with Rest "12xyz" gives "12". A negative length, or one longer than Rest,
  // raises.
  const int64_t length = Number(f.Field[4]);
  if (length < 0 || static_cast<uint64_t>(length) > f.Rest.size()) Malformed("value runs past the end of its item");
  return f.Rest.substr(0, static_cast<size_t>(length));
}

// Each record of the length-prefixed forms, checked against what is left.
template <typename F>
void ForEachRecord(std::string_view text, F&& f) {
  // Empty text yields no records. A trailing 1 to 3 bytes raise "record length cut short".
  ByteCursor c(text);
  while (!c.AtEnd()) {
    if (!c.Has(4)) Malformed("record length cut short");
    const int32_t n = c.Int32();
    if (n < 0 || !c.Has(static_cast<size_t>(n))) Malformed("record runs past the end");
    f(c.Bytes(static_cast<size_t>(n)));
  }
}

// ---- PDA values ----

enum PdaCode : uint8_t {
  // The codes the writer emits. The reader also accepts 1 and 5, which have no name here.
  pdaNone = 0, pdaSmallint = 2, pdaInteger = 3, pdaBoolean = 4, pdaFloat = 6, pdaDate = 7, pdaTime = 8,
  pdaDateTime = 9, pdaString = 10, pdaBlob = 11,
};

// Codes 1 and 5 read as smallint and float. Any unlisted code becomes ftUnknown, whose bytes
// DecodePdaValue stores as text.
TFieldType FieldTypeOfPda(int code) {
  switch (code) {
    case 1: case 2: return ftSmallint;
    case 3: return ftInteger;
    case 4: return ftBoolean;
    case 5: case 6: return ftFloat;
    case 7: return ftDate;
    case 8: return ftTime;
    case 9: return ftDateTime;
    case 10: return ftString;
    case 11: return ftBlob;
    default: return ftUnknown;
  }
}

// Milliseconds are rounded rather than truncated, so that 10:00:00 does not become 09:59:59.999.
void EncodePdaValue(const TVornParamItem& item, uint8_t& code, std::string& value) {
  // Smallint, integer and boolean always take 4 bytes. A date keeps only its day count and a time
  // only its milliseconds. A datetime writes days then milliseconds, which DecodePdaValue reads
  // back as one 64-bit value with the days in the low half.
  value.clear();
  int64_t days = 0, msecs = 0;
  switch (item.DataType) {
    case ftSmallint: code = pdaSmallint; PutLE<int32_t>(value, item.AsInteger()); break;
    case ftInteger: code = pdaInteger; PutLE<int32_t>(value, item.AsInteger()); break;
    case ftBoolean: code = pdaBoolean; PutLE<int32_t>(value, item.AsBoolean() ? 1 : 0); break;
    case ftFloat: code = pdaFloat; PutLE<double>(value, item.AsFloat()); break;
    case ftDate:
      code = pdaDate;
      SplitDateTime(item.AsDateTime(), days, msecs);
      PutLE<int32_t>(value, static_cast<int32_t>(days));
      break;
    case ftTime:
      code = pdaTime;
      SplitDateTime(item.AsDateTime(), days, msecs);
      PutLE<int32_t>(value, static_cast<int32_t>(msecs));
      break;
    case ftDateTime:
      code = pdaDateTime;
      SplitDateTime(item.AsDateTime(), days, msecs);
      PutLE<int32_t>(value, static_cast<int32_t>(days));
      PutLE<int32_t>(value, static_cast<int32_t>(msecs));
      break;
    case ftString: {
      code = pdaString;
      const std::string& v = item.InternalValue();
      // The string is cut at its first NUL (the whole string when there is none) and one NUL is
      // appended, so every encoded string ends in exactly one terminator.
      value.assign(v, 0, v.find('\0'));
      value += '\0';
      break;
    }
    case ftBlob: code = pdaBlob; value = item.InternalValue(); break;
    // Other types get code 0 and an empty value. The reader maps 0 to ftUnknown and treats an
    // empty value as null.
    default: code = pdaNone; break;
  }
}

template <typename T>
T Prefix(std::string_view bytes) {  // the first sizeof(T) bytes, zero-filled when fewer
  T v{};
  std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof(T)));
  return v;
}

void DecodePdaValue(TVornParamItem& item, int code, bool isNull, std::string_view bytes) {
  // DataType is set before the null check, so a null item still carries its type. Empty bytes
  // count as null even when the flag is 0.
  item.DataType = FieldTypeOfPda(code);
  if (isNull || bytes.empty()) {
    item.SetIsNull(true);
    return;
  }
  switch (item.DataType) {
    // Cut at the terminator that EncodePdaValue appends.
    case ftString: item.SetAsString(bytes.substr(0, bytes.find('\0'))); break;
    case ftSmallint: case ftInteger: item.SetAsInteger(Prefix<int32_t>(bytes)); break;
    case ftBoolean: item.SetAsBoolean(bytes[0] != 0); break;
    case ftFloat: item.SetAsFloat(Prefix<double>(bytes)); break;
    case ftDate: item.SetAsDate(Prefix<int32_t>(bytes)); break;
    // Milliseconds divided by the milliseconds in a day give the fraction of a day that a time
    // holds.
    case ftTime: item.SetAsTime(Prefix<int32_t>(bytes) / static_cast<double>(MSecsPerDay)); break;
    case ftDateTime: {
      const int64_t both = Prefix<int64_t>(bytes);
      // The low 32 bits hold the days and the high 32 bits the milliseconds, matching the order
      // the writer puts them in.
      const int32_t days = static_cast<int32_t>(both & 0xFFFFFFFF);
      const int32_t msecs = static_cast<int32_t>(both >> 32);
      const double time = msecs / static_cast<double>(MSecsPerDay);
      // For a negative day count the fraction is subtracted, moving away from zero. For example,
      // days -1 with half a day of milliseconds gives -1.5.
      item.SetAsDateTime(days < 0 ? days - time : days + time);
      break;
    }
    case ftBlob: item.SetAsBlob(bytes); break;
    default: item.SetAsText(bytes); break;
  }
}

// ---- Java text ----

TFieldType FieldTypeOfJdbc(int64_t code) {
  // Inverse of JdbcTypeOf, but types collapse. ftWord and ftAutoInc write 4 and come back as
  // ftInteger, ftBCD writes 6 and comes back as ftFloat, and 12 or any unknown code reads as
  // ftString.
  switch (code) {
    case 5: return ftSmallint;
    case 4: return ftInteger;
    case -7: return ftBoolean;
    case 6: return ftFloat;
    case 3: return ftCurrency;
    case 91: return ftDate;
    case 92: return ftTime;
    case 93: return ftDateTime;
    case -2: case -3: case -4: return ftBlob;
    case -1: return ftMemo;
    case -5: return ftLargeint;
    default: return ftString;
  }
}

// The text written in place of the internal value. Floats carry up to 15 digits on each side of
// the point, and dates and times use the fixed layouts whose character positions JavaDate and
// JavaTime read back. Other types write their internal value unchanged.
std::string JavaDisplayText(const TVornParamItem& item) {
  switch (item.DataType) {
    case ftFloat: case ftCurrency: case ftBCD:
      return FormatFloat("###############.###############", item.AsFloat());
    case ftDate: return FormatDateTime("yyyy-mm-dd", item.AsDateTime());
    case ftTime: return FormatDateTime("hh:nn:ss", item.AsDateTime());
    case ftDateTime: return FormatDateTime("yyyy-mm-dd hh:nn:ss", item.AsDateTime());
    default: return item.InternalValue();
  }
}

// A number at 1-based character positions [from, from+len) of a Java date text; 0 when not a number.
int JavaPart(std::string_view text, size_t from, size_t len) {
  // A text too short for the range, or holding a non-digit, gives 0, which TryEncodeDate or
  // TryEncodeTime then rejects. For example, JavaPart(text, 6, 2) reads characters 6 and 7, the
  // month of "yyyy-mm-dd".
  if (text.size() < from - 1 + len) return 0;
  int v = 0;
  for (char c : text.substr(from - 1, len)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool JavaDate(std::string_view text, TDateTime& d) {
  return TryEncodeDate(JavaPart(text, 1, 4), JavaPart(text, 6, 2), JavaPart(text, 9, 2), d);
}

// A time text is read at 1. A datetime text is read at 12, because "yyyy-mm-dd " takes 11
// characters.
bool JavaTime(std::string_view text, size_t at, TDateTime& t) {
  return TryEncodeTime(JavaPart(text, at, 2), JavaPart(text, at + 3, 2), JavaPart(text, at + 6, 2), 0, t);
}

// The value of a Java record is everything after the fifth separator. In a consistent record that is
// exactly the last ValueLength bytes; where the two differ (the server's own records give the internal
// length, 9 for a date, beside a display text of another length) the length would cut a display text or
// reach back into the header fields, so it is not used.
void ReadJavaItem(TVornParamItem& item, std::string_view text) {
  // The null flag must be exactly "1" here, whereas the standard and PDA text readers take any
  // nonzero number as null.
  const ItemFields f = SplitItemText(text);
  item.Name = std::string(f.Field[0]);
  item.DataType = FieldTypeOfJdbc(Number(f.Field[1]));
  item.ParamType = ParamTypeFromOrdinal(Number(f.Field[2]));
  if (f.Field[3] == "1") {
    item.SetIsNull(true);
    return;
  }
  const std::string_view value = f.Rest;
  // An impossible date or time leaves the value 0.
  TDateTime d = 0, t = 0;
  switch (item.DataType) {
    case ftDate: item.SetAsDate(JavaDate(value, d) ? d : 0); break;
    case ftTime: item.SetAsTime(JavaTime(value, 1, t) ? t : 0); break;
    // Both the date and the time must be valid, else the whole value is 0.
    case ftDateTime: item.SetAsDateTime(JavaDate(value, d) && JavaTime(value, 12, t) ? d + t : 0); break;
    case ftBlob: item.SetAsBlob(value); break;
    default: item.SetAsText(value); break;
  }
}

// The value is stored through SetInternal exactly as read, ValueLength bytes after the fifth
// separator, with any nonzero null field meaning null.
void ReadStandardItem(TVornParamItem& item, std::string_view text) {
  const ItemFields f = SplitItemText(text);
  item.Name = std::string(f.Field[0]);
  item.DataType = FieldTypeFromOrdinal(Number(f.Field[1]));
  item.ParamType = ParamTypeFromOrdinal(Number(f.Field[2]));
  item.SetInternal(std::string(LengthValue(f)), Number(f.Field[3]) != 0);
}

// DataType comes from the PDA code in field 1, not from a TFieldType ordinal.
void ReadPdaTextItem(TVornParamItem& item, std::string_view text) {
  const ItemFields f = SplitItemText(text);
  item.Name = std::string(f.Field[0]);
  item.ParamType = ParamTypeFromOrdinal(Number(f.Field[2]));
  DecodePdaValue(item, static_cast<int>(Number(f.Field[1])), Number(f.Field[3]) != 0, LengthValue(f));
}

// The outer length was already consumed by ForEachRecord, and the count SaveToPdaString writes is
// not checked against the parts. After the NUL-terminated name come 7 bytes (type code, ParamType,
// IsNull, Int32 size), then the value. Bytes past the value are ignored.
void ReadPdaBinaryItem(TVornParamItem& item, std::string_view record) {
  ByteCursor c(record);
  const size_t end = record.find('\0');
  if (end == std::string_view::npos) Malformed("name without its terminator");
  item.Name = std::string(c.Bytes(end));
  c.Skip(1);
  if (!c.Has(7)) Malformed("record cut short");
  const uint8_t code = c.Byte();
  item.ParamType = ParamTypeFromOrdinal(c.Byte());
  const bool isNull = c.Byte() != 0;
  const int32_t size = c.Int32();
  if (size < 0 || !c.Has(static_cast<size_t>(size))) Malformed("value runs past the end of its record");
  DecodePdaValue(item, code, isNull, c.Bytes(static_cast<size_t>(size)));
}

}  // namespace

// Types without a listed code write 12, which FieldTypeOfJdbc reads back as ftString.
int JdbcTypeOf(TFieldType t) {
  switch (t) {
    case ftSmallint:
      return 5;
    case ftInteger:
    case ftWord:
    case ftAutoInc:
      return 4;
    case ftBoolean:
      return -7;
    case ftFloat:
    case ftBCD:
    case ftFMTBcd:
      return 6;
    case ftCurrency:
      return 3;
    case ftDate:
      return 91;
    case ftTime:
      return 92;
    case ftDateTime:
      return 93;
    case ftBytes:
    case ftBlob:
    case ftOraBlob:
      return -2;
    case ftMemo:
    case ftOraClob:
      return -1;
    case ftLargeint:
      return -5;
    default:
      return 12;
  }
}

// The first pass estimates the size so the appends rarely reallocate: the 4 length bytes, name and
// value, plus 32 for the five separators and the decimal numbers. Items are kept only when the bit
// of their ParamType is set in `only`.
std::string TVornParamList::SaveStandard(ParamTypeSet only) const {
  size_t total = 0;
  for (const auto& item : items_)
    if (only & (1u << item->ParamType)) total += 4 + item->Name.size() + item->InternalValue().size() + 32;
  std::string out;
  out.reserve(total);
  std::string text;
  for (const auto& item : items_) {
    if (!(only & (1u << item->ParamType))) continue;
    text.clear();
    const std::string& v = item->InternalValue();
    AppendItemText(text, item->Name, item->DataType, item->ParamType, item->IsNull(), v.size(), v);
    AppendRecord(out, text);
  }
  return out;
}

// Lines carry no length prefix and include every item, whatever its ParamType.
std::string TVornParamList::SaveToTextLines() const {
  std::string out;
  for (const auto& item : items_) {
    const std::string& v = item->InternalValue();
    AppendItemText(out, item->Name, item->DataType, item->ParamType, item->IsNull(), v.size(), v);
    out += "\r\n";
  }
  return out;
}

std::string TVornParamList::SaveToJavaString() const {
  std::string out, text;
  for (const auto& item : items_) {
    text.clear();
    // The JDBC code replaces DataType and the display text replaces the value, while ValueLength
    // stays the internal size. ReadJavaItem therefore takes the value from Rest.
    AppendItemText(text, item->Name, JdbcTypeOf(item->DataType), item->ParamType, item->IsNull(),
                   item->InternalValue().size(), JavaDisplayText(*item));
    AppendRecord(out, text);
  }
  return out;
}

std::string TVornParamList::SaveToPdaString() const {
  std::string out, value;
  for (const auto& item : items_) {
    uint8_t code;
    EncodePdaValue(*item, code, value);
    std::string_view name(item->Name);
    // The name is cut at its first NUL because that byte terminates it in the record.
    name = name.substr(0, name.find('\0'));
    // The extra 8 bytes are the name's NUL, the type code, ParamType and IsNull (one byte each)
    // and the 4-byte value size.
    PutInt32(out, static_cast<int32_t>(name.size() + value.size() + 8));
    out.append(name);
    out += '\0';
    out += static_cast<char>(code);
    out += static_cast<char>(item->ParamType);
    out += item->IsNull() ? '\1' : '\0';
    PutInt32(out, static_cast<int32_t>(value.size()));
    out += value;
  }
  return out;
}

std::string TVornParamList::SaveToPdaTextString() const {
  std::string out, text, value;
  for (const auto& item : items_) {
    uint8_t code;
    EncodePdaValue(*item, code, value);
    text.clear();
    // ValueLength is the encoded size, so the binary PDA bytes follow the fifth separator
    // unchanged.
    AppendItemText(text, item->Name, code, item->ParamType, item->IsNull(), value.size(), value);
    AppendRecord(out, text);
  }
  return out;
}

void TVornParamList::LoadFromString(std::string_view text, int form) {
  // Read into a scratch list so that malformed input adds nothing.
  TVornParamList scratch;
  // Scratch continues this list's id sequence, and its final counter is copied back, so ids taken
  // while reading are not handed out again.
  scratch.nextId_ = nextId_;
  switch (form) {
    case 0:
      ForEachRecord(text, [&](std::string_view r) { ReadStandardItem(scratch.Add(), r); });
      break;
    case 1: {
      size_t pos = 0;
      while (pos < text.size()) {
        // Lines are split at LF and one trailing CR is dropped, so both CRLF and LF endings work.
        // A final line without LF is still read, and a trailing LF adds no extra item.
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // An empty line still adds an item, with an empty name and value, because every field
        // reads as empty or 0.
        ReadStandardItem(scratch.Add(), line);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
      }
      break;
    }
    case 2:
      ForEachRecord(text, [&](std::string_view r) { ReadJavaItem(scratch.Add(), r); });
      break;
    case 6:
      ForEachRecord(text, [&](std::string_view r) { ReadPdaTextItem(scratch.Add(), r); });
      break;
    default:
      // Forms 3, 4, 5 and every unlisted number read as PDA binary.
      ForEachRecord(text, [&](std::string_view r) { ReadPdaBinaryItem(scratch.Add(), r); });
      break;
  }
  // Reached only after every record has been parsed.
  nextId_ = scratch.nextId_;
  for (auto& item : scratch.items_) {
    // The items were created with scratch as owner, so they are pointed at this list before they
    // move.
    item->owner_ = this;
    items_.push_back(std::move(item));
  }
}

}  // namespace qzt
