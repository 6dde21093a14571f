/*
 * Reads a client's delta into a TVornConflictList and applies it row by row on the request's
 * session. Apply first calls Prepare, where the provider's settings override the delta's. It then
 * builds the broadcast copy, indexes the current rows by bookmark for the shared generator's
 * FindCurrent, and walks the original rows. For each row it generates a statement, optionally
 * reads the server's values, runs the provider's before and after events around Run, re-reads the
 * row and records it for the broadcast. The generator g_ is shared state, so Prepare resets the
 * settings the provider may have left behind.
 */
#include "services/delta_apply.h"

#include <algorithm>
#include <unordered_map>

#include "platform/text_utils.h"
#include "services/provider_open.h"
#include "services/refetch.h"
#include "services/request_runner.h"

namespace qzt {

namespace {

// Positions of the items in the delta's parameter list, in the order the list carries them.
enum TDeltaItem : int {
  diTable,
  diKeys,
  diOptions,
  diOriginal,
  diCurrent,
  diAutoInc,
  diFieldNames,
  diUpdateMode,
  diExcluded,
};
// Items 0 to 4 (table through current values) must be present. Later items may be absent and then
// read as "" or as their defaults.
constexpr int kRequiredItems = diCurrent + 1;

}  // namespace

std::string MalformedDelta(const std::string& what) {
  return "Malformed delta: " + what;
}

TVornConflictList TVornConflictList::Parse(std::string_view text) {
  TVornParamList list;
  try {
    list.LoadFromString(text, 0);
  } catch (const std::exception& e) {
    throw EDatabaseError(MalformedDelta(e.what()));
  }
  if (list.Count() < kRequiredItems)
    throw EDatabaseError(MalformedDelta(std::to_string(list.Count()) + " items, at least " +
                                        std::to_string(kRequiredItems) + " are needed"));
  // A missing item reads as "", which Lines and the name fields take as "none".
  const auto text_of = [&](int i) { return i < list.Count() ? list.Items(i).AsString() : std::string(); };
  // A missing or null item gives the fallback. A value AsInteger cannot read is reported as
  // "Malformed delta: item <i> is not a number".
  const auto integer_of = [&](int i, int32_t fallback) {
    if (i >= list.Count() || list.Items(i).IsNull()) return fallback;
    try {
      return list.Items(i).AsInteger();
    } catch (const std::exception&) {
      throw EDatabaseError(MalformedDelta("item " + std::to_string(i) + " is not a number"));
    }
  };
  TVornConflictList d;
  d.UpdateTableName = text_of(diTable);
  d.KeyFields = Lines(text_of(diKeys));
  d.Options = static_cast<TVornSelectSQLOptionSet>(integer_of(diOptions, 0));
  // Both datasets must carry BookMark, because the walk pairs each original row with its current
  // row by that value.
  const auto dataset = [&](int i, const char* what) {
    std::unique_ptr<TVornDataSet> ds;
    try {
      ds = DataSetFromString(text_of(i));
    } catch (const std::exception& e) {
      throw EDatabaseError(MalformedDelta(std::string(what) + ": " + e.what()));
    }
    if (!ds) throw EDatabaseError(MalformedDelta(std::string(what) + " are empty"));
    if (!ds->FindField("BookMark"))
      throw EDatabaseError(MalformedDelta(std::string(what) + " have no BookMark"));
    return ds;
  };
  d.Original = dataset(diOriginal, "the original values");
  // Only the change log needs Delta; the current values are plain rows.
  if (!d.Original->FindField("Delta"))
    throw EDatabaseError(MalformedDelta("the original values have no Delta"));
  d.Current = dataset(diCurrent, "the current values");
  d.AutoIncrementField = text_of(diAutoInc);
  d.FieldNames = Lines(text_of(diFieldNames));
  // A missing mode means where key only. The range check rejects, for example, 3 with "Malformed
  // delta: update mode 3".
  const int32_t mode = integer_of(diUpdateMode, upWhereKeyOnly);
  if (mode < upWhereAll || mode > upWhereKeyOnly)
    throw EDatabaseError(MalformedDelta("update mode " + std::to_string(mode)));
  d.UpdateMode = static_cast<TVornUpdateMode>(mode);
  d.ExcludedFields = Lines(text_of(diExcluded));
  return d;
}

// The delta's settings are copied first and the provider's replace them. Only the table name is
// kept from the delta when the provider's is empty; keys, update mode and the rest are replaced
// even when empty. NoSQLFields and OracleSequence are cleared so values from an earlier provider
// on this generator do not carry over.
void TVornDeltaApply::Prepare(TVornConflictList& delta, TVornProvider* provider) {
  g_.UpdateTableName = delta.UpdateTableName;
  g_.KeyFields = delta.KeyFields;
  g_.AutoIncrementField = delta.AutoIncrementField;
  g_.UpdateMode = delta.UpdateMode;
  g_.NoSQLFields.clear();
  g_.OracleSequence.clear();
  if (provider) {
    if (!provider->UpdateTableName.empty()) g_.UpdateTableName = provider->UpdateTableName;
    g_.KeyFields = provider->PrimeFields;
    g_.AutoIncrementField = provider->AutoIncrementField;
    g_.UpdateMode = provider->UpdateMode;
    g_.NoSQLFields = provider->NoSQLFields;
    g_.OracleSequence = provider->OracleSequence;
  }
  // The option flags always come from the delta, even when a provider is given.
  g_.FetchMemos = delta.Options & soFetchMemos;
  g_.FetchBlobs = delta.Options & soFetchBlobs;
  g_.IgnoreAutoIncrement = delta.Options & soIgnoreAutoIncrement;
  g_.ForceChange = delta.Options & soForceChange;
  g_.ExcludedFields = delta.ExcludedFields;
  if (g_.UpdateTableName.empty()) throw EDatabaseError("No Update TableName passed to VornSQLGenerator");
  if (provider && !provider->SelectSQL.empty()) CheckDataSetFields(delta, *provider);
}

// The provider's select field names are read once and cached in DataSetFields. The "Where 1 = 0"
// wrapper opens the select without rows, just to get its fields; later applies reuse the cache.
void TVornDeltaApply::CheckDataSetFields(TVornConflictList& delta, TVornProvider& provider) {
  if (!provider.DataSetFields) {
    TVornParamList params;
    provider.DataSetParams.CopyTo(params, true);
    TDataSet& ds = OpenSelect(s_, thread_, client_.Connection.get(), "",
                              "Select * from (" + provider.SelectSQL + ") Where 1 = 0", params);
    std::vector<std::string> names;
    for (int i = 0; i < ds.FieldCount(); ++i) names.push_back(ds.Fields(i).FieldName);
    ds.Close();
    provider.DataSetFields = std::move(names);
  }
  TDataSet& rows = *delta.Current;
  for (int i = 0; i < rows.FieldCount(); ++i) {
    const TField& f = rows.Fields(i);
    if (!IsDeltaDataField(f) || f.ReadOnly || f.Calculated()) continue;  // never written nor compared
    if (!ContainsName(*provider.DataSetFields, f.FieldName))
      throw EDatabaseError("Field \"" + f.FieldName + "\" is not a field of " + provider.FullName());
  }
}

bool TVornDeltaApply::Run(TVornGeneratedSQL& statement, TDataSet& original, std::string& error) {
  const TDbResult result =
      s_.OnExecSQLParamList(client_.Connection.get(), query_, "", statement.SQL, statement.Params);
  s_.LogCategory(lcExecSQL, client_.Connection.get(), "Exec SQL " + statement.SQL);
  if (result.Failed()) {
    error = result.Message.empty() ? "SQL Error" : result.Message;
    return false;
  }
  // An update or delete that found no row lost to another client's change: acknowledging it would lose
  // this client's change without a word.
  if (statement.Kind != dkInserted && RowsAffected(s_, client_.Connection.get(), query_, result) == 0) {
    error = ConflictText(original, statement.Compared);
    return false;
  }
  return true;
}

// With key ID and an original ID of 7, the text ends "<table> ID=7". A key missing from the row,
// or a null one, shows as NULL.
std::string TVornDeltaApply::ConflictText(TDataSet& original,
                                          const std::vector<std::string>& compared) const {
  std::string keys;
  for (const std::string& key : g_.KeyFields.empty() ? compared : g_.KeyFields) {
    const TField* f = original.FindField(key);
    keys +=
        (keys.empty() ? "" : ", ") + key + "=" + (!f || f->IsNull() ? std::string("NULL") : f->AsString());
  }
  return "The row was changed or deleted by another user since it was read: " + g_.UpdateTableName + " " +
         keys;
}

// Returns null when the provider does not ask for the check, or when no query or submit handler is
// available. The WHERE clause comes from the same generator as the row's statement, and the rows
// are copied so the supplied query can be closed, with the copy positioned on its first row.
std::unique_ptr<TVornDataSet> TVornDeltaApply::ServerValues(TDataSet& original, TDataSet* current,
                                                            TVornProvider* provider) {
  if (!provider || !provider->CompareCurrentServerValuesOnUpdates) return nullptr;
  TClientConnection* conn = client_.Connection.get();
  TVornParamList params;
  const std::string sql = "Select * from " + g_.Table() + " " + g_.WhereClause(original, current, params);
  auto* ds = dynamic_cast<TDataSet*>(SupplyQuery(s_, thread_, conn, ttSelect, "", s_.DataSet));
  if (!ds || !s_.OnSubmitSQLParams) return nullptr;
  Check(s_.OnSubmitSQLParams(conn, ds, "", sql, params));
  if (!ds->Active()) throw EDatabaseError("The server values of the row could not be read");
  auto values = std::make_unique<TVornDataSet>();
  values->CopyFromDataSet(*ds);
  ds->Close();
  values->First();
  return values;
}

std::vector<std::string> TVornDeltaApply::Refetch(TVornProvider& provider, TDataSet& current, bool update,
                                                  TDeltaOutcome& out) {
  // Item 5 of the description is 1 only when the auto-increment field is listed both among the
  // fields to re-read and among the key fields; otherwise it is 2.
  const bool byAutoInc = !provider.AutoIncrementField.empty() &&
                         ContainsName(provider.RefetchOnInsert, provider.AutoIncrementField) &&
                         ContainsName(provider.PrimeFields, provider.AutoIncrementField);
  const Variant bookmark = current.FieldByName("BookMark").AsVariant();
  qzt::Refetch description;
  description.List.AddValues({Variant(g_.UpdateTableName), Variant(std::string()),
                              Variant(provider.AutoIncrementField), Variant(JoinLines(provider.RefetchOnInsert)),
                              Variant(JoinLines(provider.PrimeFields)), Variant(int32_t{byAutoInc ? 1 : 2}),
                              Variant(provider.OracleSequence), Variant(g_.KeyLiteralWhere(current)),
                              bookmark});
  TClientConnection* conn = client_.Connection.get();
  // These hooks hold references to the provider and the connection, and they run only inside the
  // ReRead call below.
  if (provider.OnRefetchSQL)
    description.OnSQL = [&](std::string& sql) {
      TVornSQLParser parser;
      parser.SQL = sql;
      parser.Parse();
      provider.OnRefetchSQL(provider, conn, sql, parser);
    };
  if (provider.onRefetchDataSet)
    description.OnDataSet = [&](TDataSet& row, std::string& text) { provider.onRefetchDataSet(provider, conn, row, text); };
  std::string text;
  try {
    text = description.ReRead(s_, thread_, client_.Connection.get(), 0, update);
  } catch (const EDatabaseError& e) {  // the row is written; the client keeps the values it sent
    s_.LogMessage(client_.Connection.get(), std::string("Reading the row again failed: ") + e.what());
    return {};
  }
  // An empty answer or an empty row leaves the current values as they were and adds nothing to
  // `known`.
  if (text.empty()) return {};
  std::unique_ptr<TVornDataSet> row = DataSetFromString(text);
  if (!row || row->IsEmpty()) return {};
  row->First();
  std::vector<std::string> read;
  current.Edit();
  for (int i = 0; i < row->FieldCount(); ++i) {
    const TField& f = row->Fields(i);
    // BookMark is never overwritten, so the row still pairs with its original, and the Refetched
    // pair uses the bookmark read before the edit.
    if (TField* target = current.FindField(f.FieldName); target && !SameText(f.FieldName, "BookMark")) {
      target->SetAsVariant(f.AsVariant());
      read.push_back(f.FieldName);
    }
  }
  current.Post();
  out.Refetched.AddValue(Variant(text));
  out.Refetched.AddValue(bookmark);
  provider.DoAfterRefetch(client_.Connection.get(), *row, current);
  return read;
}

// The broadcast copy exists only when Apply was given a provider, so `provider` is non-null after
// the first check. A written row is broadcast unless the decision event clears `ok`; a row a
// handler kept from the database is broadcast only if the event sets it.
void TVornDeltaApply::Record(TDeltaOutcome& out, TVornProvider* provider, TDataSet& row, TVornDeltaKind kind,
                             const std::vector<std::string>& known, bool written) {
  if (!out.BroadcastCopy) return;
  // A row a handler kept from the database is told of only when the provider's decision asks for it.
  bool ok = written;
  if (provider->OnBroadCastDecideEvent) provider->OnBroadCastDecideEvent(*provider, row, ok);
  if (!ok) return;
  TVornDataSet& copy = *out.BroadcastCopy;
  copy.Append();
  for (int i = 0; i < copy.FieldCount(); ++i) {
    TField& f = copy.Fields(i);
    const TField* source = row.FindField(f.FieldName);
    // Of a written row only what is known to be in the database; a row the handler asked for, whole.
    if (source && (!written || ContainsName(known, f.FieldName))) f.SetAsVariant(source->AsVariant());
  }
  // The change kind is set after the field copy, so it replaces any VornChange value the row
  // brought with it.
  copy.FieldByName("VornChange").SetAsInteger(kind);
  copy.Post();
}

TDeltaOutcome TVornDeltaApply::Apply(TVornConflictList& delta, TVornProvider* provider) {
  Prepare(delta, provider);
  TClientConnection* conn = client_.Connection.get();
  TDataSet& original = *delta.Original;
  TDataSet& current = *delta.Current;
  TDeltaOutcome out;
  // The copy has the current values' fields, plus VornChange when they lack it.
  if (WantBroadcast && provider) {
    out.BroadcastCopy = std::make_unique<TVornDataSet>();
    for (int i = 0; i < current.FieldCount(); ++i) {
      const TField& f = current.Fields(i);
      out.BroadcastCopy->AddFastField(f.FieldName, f.DataType, f.Size);
    }
    if (!current.FindField("VornChange")) out.BroadcastCopy->AddFastField("VornChange", ftInteger, 0);
    out.BroadcastCopy->Open();
  }
  if (provider) {
    bool handled = false;
    provider->DoBeforeTransaction(conn, query_, original, current, handled);
  }
  // The rows of the current values by bookmark, found once: the walk visits each of them.
  std::unordered_map<int64_t, TBookmark> rows;
  const TField& currentBookmark = current.FieldByName("BookMark");
  // Only integer variants count as bookmarks. A row whose BookMark is a float or a string is not
  // indexed, and no lookup can reach it.
  const auto integral = [](const Variant& v) {
    switch (v.Type()) {
      case VarType::Int8: case VarType::UInt8: case VarType::Int16: case VarType::UInt16: case VarType::Int32:
      case VarType::UInt32: case VarType::Int64: return true;
      default: return false;
    }
  };
  // emplace keeps the first row for a duplicate bookmark value, so a later row with the same value
  // cannot be found through the index.
  for (current.First(); !current.Eof(); current.Next())
    if (integral(currentBookmark.AsVariant())) rows.emplace(currentBookmark.AsLargeInt(), current.GetBookmark());
  // A bookmark matches only the same whole number: no rounding or conversion can pick another row.
  g_.FindCurrent = [&rows, integral](TDataSet& ds, const Variant& bookmark) {
    if (!integral(bookmark)) return false;
    const auto it = rows.find(bookmark.ToInt64());
    if (it == rows.end()) return false;
    ds.GotoBookmark(it->second);
    return true;
  };
  struct TForget {  // the index goes with this apply, also when an event raises
    TVornSQLGenerator& G;
    ~TForget() { G.FindCurrent = nullptr; }
  } forget{g_};
  TVornParamList& errors = out.Errors;
  std::string failure;
  int row = 0;
  // `row` counts every original row from 0, skipped ones included, so an error names the row's
  // position in the change log.
  for (original.First(); !original.Eof(); original.Next(), ++row) {
    const Variant bookmark = original.FieldByName("BookMark").AsVariant();
    const auto fail = [&](const std::string& error) {
      failure = error;
      // For example, "2.SQL Error", typed as an integer, holding the failing row's bookmark.
      errors.AddTyped(std::to_string(row) + "." + error, ftInteger, bookmark);
    };
    TVornGeneratedSQL statement;
    bool needed = false;
    std::unique_ptr<TVornDataSet> server;  // the row as the database holds it, when the provider asks
    try {
      needed = g_.Generate(original, current, statement);
      // Server values are read only for updates and deletes; an inserted row is not in the
      // database yet.
      if (needed && statement.Kind != dkInserted)
        server = ServerValues(original, statement.Kind == dkModified ? &current : nullptr, provider);
    } catch (const EDatabaseError& e) {  // a row that cannot be written safely fails alone
      fail(e.what());
      // Without Collect, the first failing row ends the walk.
      if (!Collect) break;
      continue;
    }
    if (!needed) continue;  // unchanged, or a kind that is not a change
    std::string error;
    bool handled = false;
    // What the broadcast may tell of the row: what was written and what the WHERE found as it was.
    std::vector<std::string> known = statement.Compared;
    known.insert(known.end(), statement.Written.begin(), statement.Written.end());
    const auto readBack = [&](bool update) {
      const std::vector<std::string> read = Refetch(*provider, current, update, out);
      known.insert(known.end(), read.begin(), read.end());
    };
    switch (statement.Kind) {
      case dkDeleted: {
        if (provider) provider->DoBeforeDelete(conn, query_, original, server.get(), handled);
        // A handled row skips the statement. A failed Run breaks out of the switch to the failure
        // handling after it.
        if (!handled && !Run(statement, original, error)) break;
        if (provider) provider->DoAfterDelete(conn, query_, original, server.get());
        // A delete is recorded from the original row, because the current values hold no row for
        // it.
        Record(out, provider, original, dkDeleted, known, !handled);
        continue;
      }
      case dkInserted:
        if (provider) provider->DoBeforeInsert(conn, query_, current, handled);
        if (!handled && !Run(statement, original, error)) break;
        if (provider) {
          provider->DoAfterInsert(conn, query_, current);
          if (!handled && provider->HasRefetch()) readBack(false);  // nothing of it is in the database
        }
        Record(out, provider, current, dkInserted, known, !handled);
        continue;
      case dkModified: {
        if (provider) provider->DoBeforeUpdate(conn, query_, original, current, server.get(), handled);
        if (!handled && !Run(statement, original, error)) break;
        if (provider) {
          provider->DoAfterUpdate(conn, query_, original, current, server.get());
          // Updated rows are re-read only when RefetchOnUpdates is also set; inserted rows need
          // only HasRefetch.
          if (!handled && provider->RefetchOnUpdates && provider->HasRefetch()) readBack(true);
        }
        Record(out, provider, current, dkModified, known, !handled);
        continue;
      }
    }
    // Reached only through a break out of the switch, that is, when Run failed.
    fail(error);  // the statement failed
    if (!Collect) break;
  }
  const bool anyFailed = errors.Count() > 0;
  if (provider) provider->DoAfterTransaction(conn, query_, current, anyFailed);
  if (!anyFailed) {
    out.Result = drWhole;
  } else if (Collect) {
    out.Result = drPartial;
    // With Collect, the rows that did apply stay in the broadcast copy and in Refetched next to
    // the error list.
    out.ErrorText = "\x04" + errors.SaveToString();
  } else {
    out.Result = drFailed;
    out.ErrorText = failure;
    // A failed apply returns neither broadcast rows nor re-read rows, so nothing of it is sent to
    // registered clients or returned to this one.
    out.BroadcastCopy.reset();
    out.Refetched.Clear();
  }
  // Rewound so the broadcast reads the copy from its first row.
  if (out.BroadcastCopy) out.BroadcastCopy->First();
  return out;
}

}  // namespace qzt
