#include "client/data_list.h"

#include <cmath>

#include "platform/byte_cursor.h"
#include "platform/date_time.h"
#include "platform/number_text.h"

namespace qzt {

namespace {
constexpr int32_t kString = 10, kSmallint = 2, kInteger = 3, kBoolean = 4, kFloat = 6, kDate = 7, kTime = 8,
                  kDateTime = 9, kWideString = 12;
constexpr double kMsPerDay = 86400000.0;
}  // namespace

TDataListView ReadDataList(std::string_view bytes) {
  TDataListView v;
  if (bytes.empty()) return v;
  ByteCursor in(bytes);
  const int32_t headerLength = in.Int32();
  if (headerLength < 0) throw EReadError("A DataList header of negative length");
  ByteCursor header(in.Bytes(static_cast<size_t>(headerLength)));
  const int32_t count = header.Int32();
  constexpr size_t kFieldRecord = 16;
  if (count < 0 || !header.Has(static_cast<size_t>(count) * kFieldRecord))
    throw EReadError("A DataList of " + std::to_string(count) + " fields in a header of " +
                     std::to_string(headerLength) + " bytes");
  for (int32_t i = 0; i < count; ++i)
    v.Fields.push_back({header.Int32(), header.Int32(), header.Int32(), header.Int32()});
  for (int32_t i = 0; i < count; ++i) {
    const int16_t k = header.Int16();
    if (k < 0) throw EReadError("A DataList field name of negative length");
    v.Names.emplace_back(header.Bytes(static_cast<size_t>(k)));
    header.Byte();
  }
  const int32_t rows = in.Int32();
  if (rows < 0) throw EReadError("A DataList of a negative row count");
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t length = in.Int32();
    if (length < 0) throw EReadError("A DataList row of negative length");
    ByteCursor row(in.Bytes(static_cast<size_t>(length)));
    auto& values = v.Rows.emplace_back();
    for (int32_t i = 0; i < count; ++i) {
      const int16_t number = row.Int16();
      const int16_t size = row.Int16();
      if (size < 0)
        values.emplace_back(number, std::nullopt);
      else
        values.emplace_back(number, std::string(row.Bytes(static_cast<size_t>(size))));
    }
  }
  return v;
}

std::string DataListValueText(int32_t typeCode, const std::string& bytes) {
  ByteCursor in(bytes);
  const auto time = [](int32_t ms) { return FormatDateTime("hh:nn:ss", ms / kMsPerDay); };
  try {
    switch (typeCode) {
      case kString:
        return bytes.substr(0, bytes.find('\0'));
      case kWideString:
        return bytes;
      case kSmallint:
        return std::to_string(in.Int16());
      case kInteger:
        return bytes.size() >= 8 ? std::to_string(in.Int64()) : std::to_string(in.Int32());
      case kBoolean:
        return in.Byte() ? "True" : "False";
      case kFloat:
        return FloatToStr(in.Double());
      case kTime:
        return time(in.Int32());
      case kDate:
      case kDateTime: {
        const int32_t days = in.Int32(), ms = in.Int32();
        const std::string date = FormatDateTime("yyyy-mm-dd", days);
        return typeCode == kDate ? date : date + " " + time(ms);
      }
      default:
        return bytes;
    }
  } catch (const EReadError&) {
    return bytes;  // a value shorter than its type: shown as it came
  }
}

}  // namespace qzt
