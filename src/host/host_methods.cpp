/*
 * Adds a module "Tools" whose action LowStock runs one select with a parameter and reports how
 * many rows it gave. The factory declares BELOW as an input with a default and ITEMS as an output,
 * then attaches LowStock as the action's handler.
 */
#include "host/host_methods.h"

namespace qzt {

namespace {

constexpr int32_t kDefaultBelow = 5;

void LowStock(TVornActionItem& self, TVornDataSet* data, TVornParamList& params) {
  TVornParamList query;
  TVornParamItem* below = params.LookupParam("BELOW");
  // A BELOW that is absent or empty falls back to kDefaultBelow, so a call without it lists items
  // with stock under 5; coalesce counts a null stock as 0, so such items are listed too.
  query.NewParam(ftInteger, "BELOW", ptInput)
      .SetAsInteger(below && !below->Value().IsNullOrEmpty() ? below->AsInteger() : kDefaultBelow);
  self.OpenSelect(
      "select item_id, code, name, stock from items where coalesce(stock, 0) < :BELOW "
      "order by stock, item_id",
      query);
  params.RequireParam("ITEMS").SetAsInteger(static_cast<int32_t>(data->RecordCount()));
}

}  // namespace

void RegisterHostMethods(TVornBusinessObjects& registry) {
  registry.RegisterModule([] {
    auto module = std::make_unique<TVornBusinessModule>("Tools");
    TVornActionItem& lowStock = module->AddAction("LowStock");
    lowStock.Description = "Items whose stock is below BELOW; ITEMS counts them";
    lowStock.Params.NewParam(ftInteger, "BELOW", ptInput).SetAsInteger(kDefaultBelow);
    lowStock.Params.NewParam(ftInteger, "ITEMS", ptOutput);
    lowStock.DataSet = std::make_unique<TVornDataSet>();
    lowStock.OnAction = LowStock;
    return module;
  });
}

}  // namespace qzt
