// The DataList of in-memory datasets: value encodings, row windows and the limits of its Int16 lengths.
#include "extras/pda_data_list.h"

#include <gtest/gtest.h>

#include "client/data_list.h"
#include "dataset/vorn_dataset.h"
#include "platform/byte_cursor.h"
#include "platform/date_time.h"

namespace qzt::test {
namespace {

// Encodes v little-endian with PutLE, so expected value bytes can be built for any integer or
// floating type.
template <typename T>
std::string Bytes(T v) {
  std::string out;
  PutLE(out, v);
  return out;
}

TEST(DataList, EncodesEachKindOfValue) {
  // One column of each kind, plus N, which stays null to show how a missing value is encoded.
  auto ds = NewDataSet({{"S", ftString, 10},
                        {"E", ftString, 10},
                        {"I", ftInteger, 0},
                        {"SM", ftSmallint, 0},
                        {"B", ftBoolean, 0},
                        {"F", ftFloat, 0},
                        {"DT", ftDateTime, 0},
                        {"T", ftTime, 0},
                        {"BL", ftBlob, 0},
                        {"N", ftInteger, 0}});
  const TDateTime noon = EncodeDate(2026, 12, 13) + 0.5;
  ds->AppendRecord({Variant("ab"), Variant(""), Variant(int32_t{7}), Variant::Int16(-2), Variant(true),
                    Variant(1.5), Variant::Date(noon), Variant::Date(0.25),
                    Variant(std::string("\x01\xFF", 2)), Variant::Null()});
  // Each field's entries are read at [0] for the type, [1] for the size and [3] for the field
  // number.
  const TDataListView v = ReadDataList(BuildDataList(*ds, {}));
  std::vector<int32_t> types;
  for (const auto& f : v.Fields) types.push_back(f[0]);
  EXPECT_EQ(types, (std::vector<int32_t>{10, 10, 3, 2, 4, 6, 9, 8, 11, 3}));
  EXPECT_EQ(v.Names.front(), "S");
  EXPECT_EQ(v.Fields.front()[1], 10);  // the size
  // The tenth field is numbered 10, so field numbers count from 1, as the first value's number
  // does.
  EXPECT_EQ(v.Fields.back()[3], 10);   // the field number
  ASSERT_EQ(v.Rows.size(), 1u);
  const auto& r = v.Rows[0];
  EXPECT_EQ(r[0].first, 1);
  EXPECT_EQ(*r[0].second, std::string("ab\0", 3));
  EXPECT_EQ(*r[1].second, std::string(1, '\0'));  // an empty text is its 0 byte
  EXPECT_EQ(*r[2].second, Bytes<int32_t>(7));
  EXPECT_EQ(*r[3].second, Bytes<int16_t>(-2));
  EXPECT_EQ(*r[4].second, "\x01");
  EXPECT_EQ(*r[5].second, Bytes(1.5));
  // A date-time is encoded as the whole days followed by the milliseconds since midnight: half a
  // day is 43,200,000 ms.
  EXPECT_EQ(*r[6].second, Bytes(static_cast<int32_t>(EncodeDate(2026, 12, 13))) + Bytes<int32_t>(43200000));
  // A time of 0.25 day is 6 hours, which is 21,600,000 ms.
  EXPECT_EQ(*r[7].second, Bytes<int32_t>(21600000));
  EXPECT_EQ(*r[8].second, std::string("\x01\xFF", 2));
  EXPECT_FALSE(r[9].second.has_value());
  ds->Close();  // the DataList closed it
}

TEST(DataList, RowWindowsAndTotalLength) {
  const auto numbers = [] {
    auto ds = NewDataSet({{"N", ftInteger, 0}});
    for (int32_t i = 1; i <= 6; ++i) ds->AppendRecord({Variant(i)});
    return ds;
  };
  const auto valuesOf = [](const std::string& bytes) {
    std::vector<int32_t> out;
    // The builder returns an empty string when no window fits, and -99 marks that case apart from
    // a list with no rows.
    if (bytes.empty()) return std::vector<int32_t>{-99};  // an empty DataList
    for (const auto& row : ReadDataList(bytes).Rows) out.push_back(PeekInt32(*row[0].second, 0));
    return out;
  };
  // Header 4 + 24, row count 4, each row 4 + 8: 32 bytes before the rows.
  struct Case {
    int32_t rowCount, startRow, maxTotal;
    std::vector<int32_t> values;
  } cases[] =
      {
          {5, 1, -1, {1, 2, 3, 4, 5}}, {-1, 1, -1, {1, 2, 3, 4, 5, 6}},
          {5, 3, -1, {3, 4, 5}},       {-1, 6, -1, {6}},
          {10, 7, -1, {-99}},          {-1, 1, 32 + 2 * 12 + 5, {1, 2}},
          {-1, 1, 20, {-99}},  // not even the header fits
      };
  for (const Case& c : cases) {
    auto ds = numbers();
    TDataListOptions o;
    o.RowCount = c.rowCount;
    o.StartRow = c.startRow;
    o.MaxTotalLength = c.maxTotal;
    EXPECT_EQ(valuesOf(BuildDataList(*ds, o)), c.values) << c.rowCount << " from " << c.startRow;
  }
  auto empty = NewDataSet({{"N", ftInteger, 0}});
  const std::string bytes = BuildDataList(*empty, {});
  EXPECT_EQ(ReadDataList(bytes).Rows.size(), 0u);
  // The last 4 bytes are the row count, which is 0 here.
  EXPECT_EQ(PeekInt32(bytes, bytes.size() - 4), 0);  // only the header and a row count of 0
  TDataListOptions none;
  none.RowCount = 0;
  auto ds = numbers();
  // The handler checks the message and then rethrows, so EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      try { BuildDataList(*ds, none); } catch (const EDataListError& e) {
        EXPECT_STREQ(e.what(), "RowCount must be > 0");
        throw;
      },
      EDataListError);
}

TEST(DataList, LongValuesStayWithinTheirLengths) {
  auto ds = NewDataSet({{"S", ftMemo, 0}, {"K", ftString, 20}});
  const std::string korean = "\xB0\xA1\xB3\xAA\xB4\xD9";  // three two-byte characters
  ds->AppendRecord({Variant(std::string(40000, 'x')), Variant(korean)});
  TDataListOptions o;
  o.MaxStringLength = 2;
  // Without MaxStringLength, the 40,000-byte memo is cut to the longest value an Int16 length
  // allows.
  TDataListView v = ReadDataList(BuildDataList(*ds, {}));
  EXPECT_EQ(v.Rows[0][0].second->size(), kDataListLongestValue);  // 32,766 bytes and the 0 byte
  v = ReadDataList(BuildDataList(*ds, o));
  EXPECT_EQ(*v.Rows[0][0].second, std::string("xx\0", 3));
  // The limit of 2 keeps two whole characters of the multibyte text (4 bytes), but only two bytes
  // of the single-byte text.
  EXPECT_EQ(*v.Rows[0][1].second, korean.substr(0, 4) + '\0');  // two whole characters

  auto blobs = NewDataSet({{"BL", ftBlob, 0}});
  // A blob one byte over the longest value is refused with an error rather than cut.
  blobs->AppendRecord({Variant(std::string(kDataListLongestValue + 1, 'b'))});
  EXPECT_THROW(BuildDataList(*blobs, {}), EDataListError);
}

}  // namespace
}  // namespace qzt::test
