// The readers of SQL text that clients send: the statement splitter, the parameter scanner, and the
// parameter markers replaced before a statement is prepared.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dataset/sql_parser.h"
#include "dbplugin/fb_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qzt::TVornSQLParser parser;
  parser.SQLOptions = data[0] % 4;
  parser.SQL.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  parser.Parse();
  qzt::ScanSQLParams(parser.SQL);
  qzt::ParseSQLParams(parser.SQL);
  return 0;
}
