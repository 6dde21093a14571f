// A delta as a delta request carries it, read and turned into statements row by row as an apply does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/delta_apply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    qzt::TVornConflictList delta = qzt::TVornConflictList::Parse(text);
    qzt::TVornSQLGenerator g;
    g.UpdateTableName = delta.UpdateTableName.empty() ? "T" : delta.UpdateTableName;
    g.KeyFields = delta.KeyFields;
    g.UpdateMode = delta.UpdateMode;
    g.AutoIncrementField = delta.AutoIncrementField;
    g.ExcludedFields = delta.ExcludedFields;
    g.FetchMemos = g.FetchBlobs = true;
    for (delta.Original->First(); !delta.Original->Eof(); delta.Original->Next()) {
      try {
        qzt::TVornGeneratedSQL out;
        g.Generate(*delta.Original, *delta.Current, out);
      } catch (const qzt::Exception&) {  // a row that cannot be written fails alone
      }
    }
  } catch (const qzt::Exception&) {
  }
  return 0;
}
