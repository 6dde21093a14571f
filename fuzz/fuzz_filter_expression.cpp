// Filter expressions compiled against a small dataset and evaluated on its record; the first byte chooses
// the filter options.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dataset/filter_expression.h"
#include "dataset/vorn_dataset.h"

namespace {

// Built once on first call and kept for the process's life, so every input compiles against the
// same five fields and one record. That record has a field name with a space ("Unit Name") and a
// null NOTE value.
qzt::TVornDataSet& Items() {
  static qzt::TVornDataSet* ds = [] {
    auto* d = new qzt::TVornDataSet;
    d->AddFastField("ID", qzt::ftInteger, 0);
    d->AddFastField("Unit Name", qzt::ftString, 20);
    d->AddFastField("PRICE", qzt::ftFloat, 0);
    d->AddFastField("SOLD", qzt::ftDate, 0);
    d->AddFastField("NOTE", qzt::ftString, 10);
    d->Open();
    d->AppendRecord({qzt::Variant(int32_t{7}), qzt::Variant("Apple Pie"), qzt::Variant(2.5),
                     qzt::Variant::Date(45356), qzt::Variant::Null()});
    return d;
  }();
  return *ds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    // The first byte picks one of four filter-option values, e.g. 6 gives 2; the remaining bytes
    // are the expression text.
    qzt::TVornExpression expr(text, Items(), data[0] % 4);
    expr.IsTrue();
  } catch (const qzt::Exception&) {
  }
  return 0;
}
