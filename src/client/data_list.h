// Reading a DataList (the binary result sets hand-held clients receive; the server writes them in
// extras/pda_data_list.h): its field records, names and rows of (field number, value bytes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzt {

struct TDataListView {
  std::vector<std::array<int32_t, 4>> Fields;  // type code, size, attribute bits, field number
  std::vector<std::string> Names;
  // Per row, per field: the field number and the value's bytes (none for null).
  std::vector<std::vector<std::pair<int16_t, std::optional<std::string>>>> Rows;
};

// EReadError for bytes that end early or lengths that do not fit; an empty text is an empty DataList.
TDataListView ReadDataList(std::string_view bytes);
// A value's text for people: numbers and dates by the type code, strings without their 0 byte, blobs as
// they are.
std::string DataListValueText(int32_t typeCode, const std::string& bytes);

}  // namespace qzt
