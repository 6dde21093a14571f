/*
 * Opens a provider's select for a client. OpenProvider runs BeforeOpen, lays the client's values
 * over the declared parameters with MergeParams, and runs the select through OpenSelect on the
 * query SupplyQuery gives. It then records the run parameters on the provider, runs AfterOpen, and
 * copies the run values back into the client's list. DataText packs the parameters, the rows and,
 * optionally, the field properties into one parameter-list text.
 */
#include "services/provider_open.h"

#include "services/request_runner.h"
#include "services/server_method.h"

namespace qzt {

TDataSet& OpenSelect(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                     const std::string& db, const std::string& sql, TVornParamList& params) {
  auto* query = dynamic_cast<TDataSet*>(SupplyQuery(s, thread, conn, ttSelect, db, s.DataSet));
  if (!query || !s.OnSubmitSQLParams) throw EDatabaseError("No DataSet assigned for Server Query Event");
  Check(s.OnSubmitSQLParams(conn, query, db, sql, params));
  if (!query->Active()) throw EDatabaseError("The select did not open: " + sql);
  return *query;
}

void MergeParams(const TVornParamList& declared, const TVornParamList& given, TVornParamList& into) {
  // The declared list is copied first, so a given name with no declared counterpart is dropped:
  // LookupParam finds nothing for it.
  declared.CopyTo(into, true);
  for (int i = 0; i < given.Count(); ++i) {
    const TVornParamItem& g = given.Items(i);
    if (g.ParamType == ptOutput || g.ParamType == ptResult) continue;
    if (TVornParamItem* p = into.LookupParam(g.Name)) p->SetValue(g.Value());
  }
}

TDataSet& OpenProvider(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                       TVornProvider& provider, TVornParamList& clientParams) {
  provider.Server = &s;
  provider.DoBeforeOpen(conn, clientParams);
  TVornParamList params;
  MergeParams(provider.DataSetParams, clientParams, params);
  TDataSet& ds = OpenSelect(s, thread, conn, "", provider.SelectSQL, params);
  // Recorded before AfterOpen, so its handler finds in ParamList the values the select ran with.
  params.CopyTo(provider.ParamList, true);
  provider.DoAfterOpen(conn, clientParams);
  for (int i = 0; i < params.Count(); ++i) {
    const TVornParamItem& p = params.Items(i);
    if (TVornParamItem* c = clientParams.LookupParam(p.Name)) c->SetValue(p.Value());
  }
  return ds;
}

std::string DataText(const TVornParamList& params, TDataSet& data, int32_t rows, bool fieldProperties) {
  TVornDataSet copy;
  TVornCopyOptions options;
  options.MaxRecords = rows;
  // Rewound first so MaxRecords counts from the first row, whatever row the select left current.
  data.First();
  copy.CopyFromDataSet(data, options);
  TVornParamList out;
  out.AddTyped("Params", ftBlob, Variant(params.SaveToString()));
  out.AddTyped("DataSet", ftBlob, Variant(copy.SaveToString()));
  if (fieldProperties) out.AddTyped("FieldProperties", ftBlob, Variant(FieldPropertiesStream(data)));
  return out.SaveToString();
}

}  // namespace qzt
