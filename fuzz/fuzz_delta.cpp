// A delta as a delta request carries it, read and turned into statements row by row as an apply does.
// Every statement the generator writes must keep to its grammar (a name stays a name, a value is a
// parameter) and compare exactly the row's keys in key-only mode: anything else would let a client's
// names or values make a statement change more than its row.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dataset/sql_shape.h"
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
        if (!g.Generate(*delta.Original, *delta.Current, out)) continue;
        const qzt::TStatementShape shape = qzt::GeneratedStatementShape(out.SQL);
        if (!shape.Fault.empty() || static_cast<int>(shape.Params.size()) != out.Params.Count()) __builtin_trap();
        if (out.Kind != qzt::dkInserted && g.UpdateMode == qzt::upWhereKeyOnly &&
            shape.Compared.size() != g.KeyFields.size())
          __builtin_trap();
      } catch (const qzt::Exception&) {  // a row that cannot be written fails alone
      }
    }
  } catch (const qzt::Exception&) {
  }
  return 0;
}
