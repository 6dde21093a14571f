// The readers of SQL text that clients send: the statement splitter and the parameter scanner.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dataset/sql_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qzt::TVornSQLParser parser;
  parser.SQLOptions = data[0] % 4;
  parser.SQL.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  parser.Parse();
  qzt::ScanSQLParams(parser.SQL);
  return 0;
}
