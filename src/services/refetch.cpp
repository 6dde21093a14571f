/*
 * Re-reads a row that was just written so its server values can go back to the client. ReRead
 * takes the table, database, auto-increment field, fields to read and the way to find the row from
 * items of List. It builds a select from them, runs it through the plug-in and answers the rows as
 * dataset text. An insert can find its row by a fetched auto-increment value, and any other write
 * by a where clause kept for each row.
 */
#include "services/refetch.h"

#include <algorithm>

#include "dataset/vorn_dataset.h"
#include "platform/text_utils.h"
#include "services/request_runner.h"

namespace qzt {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string& line : SplitLines(text))
    if (!line.empty()) out.push_back(std::move(line));
  return out;
}

std::string Refetch::Item(int i) {
  return i < List.Count() ? List.Items(i).AsString() : std::string();
}

int32_t Refetch::Integer(int i) {
  try {
    // A missing item, or one that cannot be read as an integer, counts as 0.
    return i < List.Count() ? List.Items(i).AsInteger() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string Refetch::ReRead(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn, int k,
                            bool update, Variant* autoIncValue) {
  // An update always finds its row by its where clause (kind 2); otherwise item 5 chooses, where 1
  // means the auto-increment value.
  const int kind = update ? 2 : Integer(5);
  const std::vector<std::string> fields = Lines(Item(3));
  // An update with at most one field to re-read reads nothing.
  if (update && fields.size() <= 1) return {};
  if (kind != 1 && kind != 2) return {};  // no way to find the row: nothing is read
  const std::string db = Item(1), table = Item(0), autoInc = Item(2);
  TComponent* query = SupplyQuery(s, thread, conn, ttSelect, db, s.DataSet);
  int32_t value = 0;
  if (kind == 1) {
    if (!s.OnInsertAutoIncrementFetch) return {};
    Check(s.OnInsertAutoIncrementFetch(conn, query, db, table, autoInc, value));
    s.LogCategory(
        lcAutoIncrement, conn,
        "Auto Increment Value Fetched for " + table + " field " + autoInc + " " + std::to_string(value));
    // A fetched value under 1 means there is no row to find.
    if (value < 1) return {};
    if (thread && s.DisposeofQueriesForThreads) {
      FreeComponent(query);
      query = SupplyQuery(s, thread, conn, ttSelect, db, s.DataSet);
    }
  }
  std::vector<std::string> columns = Lines(Item(4));
  for (const std::string& f : fields)
    if (std::find(columns.begin(), columns.end(), f) == columns.end()) columns.push_back(f);
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + columns[i];
  sql += " FROM " + table;
  if (kind == 1)
    sql += " Where " + autoInc + "=" + std::to_string(value);
  else
    sql += " " + Item(7 + 2 * k);
  // A trailing " AND " is cut so the where clause ends on a condition.
  if (sql.size() >= 5 && sql.compare(sql.size() - 5, 5, " AND ") == 0) sql.resize(sql.size() - 5);
  if (OnSQL) OnSQL(sql);

  auto* ds = dynamic_cast<TDataSet*>(query);
  if (!ds) throw EDatabaseError("No DataSet assigned for Server Query Event");
  if (s.OnSubmitSQLParams) {
    TVornParamList none;
    Check(s.OnSubmitSQLParams(conn, ds, db, sql, none));
  } else if (s.OnSubmitSQL) {
    Check(s.OnSubmitSQL(conn, ds, db, sql, 0));
  } else {
    throw EDatabaseError("On Submit SQL Params event not assigned");
  }
  s.LogCategory(lcSelectSQL, conn, "Select SQL " + (db.empty() ? sql : db + ":" + sql));
  std::string text;
  if (ds->Active() && !ds->IsEmpty()) {
    TVornDataSet copy;
    copy.CopyFromDataSet(*ds);
    text = copy.SaveToString();
    if (OnDataSet) OnDataSet(copy, text);
    // Taken from the first row of the copy.
    if (autoIncValue && !autoInc.empty()) {
      copy.First();
      if (TField* f = copy.FindField(autoInc)) *autoIncValue = f->AsVariant();
    }
  }
  if (ds->Active()) ds->Close();
  if (thread && s.DisposeofQueriesForThreads) FreeComponent(query);
  return text;
}

}  // namespace qzt
