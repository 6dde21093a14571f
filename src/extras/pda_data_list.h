// The DataList: the binary result-set form hand-held clients read. All integers little-endian.
//
//   whole         Int32 header length h, h header bytes, Int32 row count r, r times (Int32 length, row)
//   header        Int32 field count c, c field records of 16 bytes, then c names
//   field record  Int32 type code, Int32 size, Int32 attribute bits (1 hidden, 2 read-only, 4 required,
//                 8 link, 16 unnamed, 32 fixed), Int32 field number
//   name          Int16 length k, then the k bytes and a 0 byte (a single 0 byte when k is 0)
//   row           per field: Int16 field number, then the value: Int16 length and that many bytes
//                 (-1 for null); strings end with a 0 byte counted in the length
//
// Type codes: strings 10, smallint 2, integer 3, Boolean 4, float 6, date 7, time 8, date-time 9,
// blob 11, wide string 12 (10 when converted to 8-bit), others 0.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dataset.h"
#include "platform/exceptions.h"

namespace qzt {

QZT_EXCEPTION(EDataListError);

struct TDataListOptions {
  int32_t RowCount = 5;          // the last row number to send; -1: every row
  int32_t StartRow = 1;          // the first row's number (from 1)
  int32_t MaxStringLength = -1;  // above 0: strings cut to this many characters
  int32_t MaxTotalLength = -1;   // above 0: the DataList stays within this many bytes
  bool ConvertUnicode = true;    // wide strings as 8-bit strings
};

// The value lengths are Int16: a longer text is cut to the longest that fits, and a longer blob fails
// (EDataListError) rather than write a length that wraps.
inline constexpr size_t kDataListLongestValue = 32767;

int32_t DataListTypeCode(TFieldType type, bool convertUnicode);
// The DataList of `ds` from its first row (opened first when it is closed, closed afterwards).
// EDataListError for a RowCount of 0 or below other than -1 ("RowCount must be > 0") and for a blob
// too long for its length.
std::string BuildDataList(TDataSet& ds, const TDataListOptions& options);

}  // namespace qzt
