#include "dataset/sql_generator.h"

#include <algorithm>
#include <cctype>

#include "platform/text_utils.h"

namespace qzt {

namespace {

bool BlobLike(TFieldType t) {
  return t == ftBlob || t == ftGraphic || t == ftFmtMemo || t == ftTypedBinary || t == ftOraBlob;
}
bool MemoLike(TFieldType t) {
  return t == ftMemo || t == ftOraClob;
}

// A double-quoted identifier: an embedded quote is doubled so that the name cannot end early.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

bool CodePageByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }  // the clients' Korean names

// A name the engine reads unquoted: a letter, then letters, digits, "_" and "$".
bool PlainIdentifier(std::string_view name) {
  return !name.empty() && std::isalpha(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
         });
}

// A name enclosed in double quotes as a whole, every quote inside it doubled.
bool QuotedIdentifier(std::string_view name) {
  if (name.size() < 3 || name.front() != '"' || name.back() != '"') return false;
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] != '"') continue;
    if (i + 2 >= name.size() || name[i + 1] != '"') return false;
    ++i;
  }
  return true;
}

// A name as a statement carries it: as it is when the engine reads it so (a plain identifier, or one the
// settings already quote), else quoted, so that no name can be anything but a name. A name no quoting
// can hold (empty, or with control characters) fails the delta, named.
std::string NameInStatement(std::string_view name, bool table, bool quoteAlways) {
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < ' ' || c == '\x7F';
  });
  if (name.empty() || control)
    throw EDatabaseError(std::string(table ? "Table" : "Field") + " name \"" + std::string(name) +
                         "\" cannot be written into a statement");
  if (table && QuotedIdentifier(name)) return std::string(name);
  return !quoteAlways && PlainIdentifier(name) ? std::string(name) : QuoteIdentifier(name);
}

// The parameter name of a field: every character but letters, digits and "_" becomes "_".
std::string ParamName(std::string_view field) {
  std::string out(field);
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && !CodePageByte(c)) c = '_';
  return out;
}

std::string NoWhereText(const std::string& table) {
  return "No field to compare in the WHERE clause for " + table + ": the statement would change every row";
}

}  // namespace

bool IsDeltaDataField(const TField& field) {
  return !SameText(field.FieldName, "BookMark") && !SameText(field.FieldName, "MasterBookMark") &&
         !SameText(field.FieldName, "Delta");
}

void TVornSQLGenerator::SetSQLDialect(TSQLDialect dialect) {
  dialect_ = dialect;
  switch (dialect) {
    case sqlNone:
    case sqlInterbase:
      ServerSQLOptions = 0;
      break;
    case sqlLocalSQL:
      ServerSQLOptions = SQLOption(ssUseQuotesInFieldNames) | SQLOption(ssUSDatesForLocalSQL);
      break;
    case sqlAccess:
      ServerSQLOptions = SQLOption(ssTerminateWithSemiColon) | SQLOption(ssIgnoreUpperToken);
      break;
    case sqlMSSQLServer:
      ServerSQLOptions = SQLOption(ssBooleanAsInteger);
      break;
    case sqlAdvantage:
      ServerSQLOptions = SQLOption(ssUseQuotesInFieldNames) | SQLOption(ssNoTableNameInUpdateStatements);
      break;
    default:
      break;  // the others keep the options they have
  }
}

std::string TVornSQLGenerator::SettingsText() const {
  TVornParamList list;
  list.PutValue("DateMaskForSQL", Variant(DateMaskForSQL));
  list.PutValue("DateTimeMaskForSQL", Variant(DateTimeMaskForSQL));
  list.PutValue("TimeMaskForSQL", Variant(std::string(TimeMaskForSQL)));
  list.PutValue("UpdateSQLSyntax", Variant(UpdateSQLSyntax));
  list.PutValue("SQLDialect", Variant(int32_t{dialect_}));
  list.PutValue("SQLOptions", Variant(int32_t{ServerSQLOptions}));
  return list.SaveToString();
}

void TVornSQLGenerator::CopySettings(const TVornSQLGenerator& from) {
  DateMaskForSQL = from.DateMaskForSQL;
  DateTimeMaskForSQL = from.DateTimeMaskForSQL;
  OnCustomSQLSyntax = from.OnCustomSQLSyntax;
  UpdateMode = from.UpdateMode;
  OnSetupDataModuleDataSets = from.OnSetupDataModuleDataSets;
  OnCustomParamSyntax = from.OnCustomParamSyntax;
  SetSQLDialect(from.dialect_);
  ServerSQLOptions = from.ServerSQLOptions;
}

std::string TVornSQLGenerator::Table() const {
  if (UpdateTableName.empty()) throw EDatabaseError("No Update TableName passed to VornSQLGenerator");
  return NameInStatement(UpdateTableName, true, false);
}

bool TVornSQLGenerator::IsKey(const std::string& field) const {
  return ContainsName(KeyFields, field);
}

std::string TVornSQLGenerator::WrittenName(const std::string& field, bool insertColumn) const {
  const std::string name = NameInStatement(field, false, ServerSQLOptions & SQLOption(ssUseQuotesInFieldNames));
  if (UpdateTableName.empty() || (ServerSQLOptions & SQLOption(ssNoTableNameInUpdateStatements)) ||
      (insertColumn && !(ServerSQLOptions & SQLOption(ssTableNameInInsertStatments))))
    return name;
  return Table() + "." + name;
}

bool TVornSQLGenerator::Includable(TDataSet& ds, const TField& field) const {
  (void)ds;
  const bool sequenced =
      !OracleSequence.empty() && !AutoIncrementField.empty() && SameText(field.FieldName, AutoIncrementField);
  bool ok = !field.ReadOnly && !field.Calculated() && !ContainsName(ExcludedFields, field.FieldName) &&
            !SameText(field.FieldName, AutoIncrementField) && !ContainsName(NoSQLFields, field.FieldName) &&
            (field.DataType != ftAutoInc || IgnoreAutoIncrement);
  if (!ok && !sequenced) return false;
  if (BlobLike(field.DataType)) return FetchBlobs;
  if (MemoLike(field.DataType)) return FetchMemos;
  return !IsBlobType(field.DataType);  // other blob kinds (nested datasets) are never written
}

std::string TVornSQLGenerator::AddParam(TVornParamList& params, const std::string& name,
                                        const TField& field) const {
  // Two fields whose names differ only in what becomes "_" (or a field OLD_X beside the compared X)
  // each keep a parameter of their own.
  std::string free = name;
  for (int n = 2; params.LookupParam(free); ++n) free = name + "_" + std::to_string(n);
  TVornParamItem& item = params.NewParam(field.DataType, free, ptInput);
  if (BlobLike(field.DataType)) {
    item.SetAsBlob(field.AsString());
    item.DataType = ftBlob;
    if (field.IsNull()) item.SetIsNull(true);
  } else if (MemoLike(field.DataType)) {
    item.SetAsMemo(field.AsString());
    item.DataType = ftMemo;
    if (field.IsNull()) item.SetIsNull(true);
  } else {
    item.AssignField(field);
    item.DataType = field.DataType;
    if (!field.IsNull()) item.SetIsNull(false);  // an empty text is a value, not a null
  }
  item.ParamType = ptInput;
  return free;
}

std::string TVornSQLGenerator::Comparison(TDataSet& ds, const TField& field, TVornParamList& params) {
  // A value the row did not have matches only IS NULL ("= NULL" matches nothing).
  if (field.IsNull()) return " IS NULL";
  if (OnCustomSQLSyntax) {
    std::string result;
    bool handled = false;
    OnCustomSQLSyntax(*this, ds, field.FieldName, result, handled);
    if (handled && !result.empty()) return " = " + result;
  }
  // The value as a parameter of its own type: no literal can change the statement or miss its value.
  return " = :" +
         AddParam(params, (IsKey(field.FieldName) ? "Key_" : "Old_") + ParamName(field.FieldName), field);
}

std::string TVornSQLGenerator::WhereClause(TDataSet& original, TDataSet* current, TVornParamList& params,
                                           std::vector<std::string>* compared) {
  const std::string table = Table();
  std::vector<std::string> parts;
  if (UpdateMode == upWhereKeyOnly) {
    for (const std::string& key : KeyFields) {
      const TField& f = original.FieldByName(key);
      parts.push_back(WrittenName(f.FieldName, false) + Comparison(original, f, params));
      if (compared) compared->push_back(f.FieldName);
    }
  } else {
    for (int i = 0; i < original.FieldCount(); ++i) {
      const TField& f = original.Fields(i);
      if (!IsDeltaDataField(f) || f.IsBlob() || f.ReadOnly || f.Calculated() ||
          ContainsName(ExcludedFields, f.FieldName))
        continue;
      if (UpdateMode == upWhereChanged && !IsKey(f.FieldName)) {
        const TField* now = current ? current->FindField(f.FieldName) : nullptr;
        if (!now || !FieldsDiffer(f, *now, ForceChange)) continue;
      }
      parts.push_back(WrittenName(f.FieldName, false) + Comparison(original, f, params));
      if (compared) compared->push_back(f.FieldName);
    }
  }
  // A clause that compares nothing would let the statement change every row of the table.
  if (parts.empty()) throw EDatabaseError(NoWhereText(table));
  std::string out = "Where ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " AND " : "") + parts[i];
  if (UpdateMode != upWhereKeyOnly) out += " ";  // the comparison lists end with a space
  if (ServerSQLOptions & SQLOption(ssTerminateWithSemiColon)) out += ";";
  return out;
}

std::string TVornSQLGenerator::KeyLiteralWhere(TDataSet& row) {
  std::string out;
  for (const std::string& key : KeyFields) {
    const TField& f = row.FieldByName(key);
    out += (out.empty() ? "Where " : " AND ") + WrittenName(f.FieldName, false) +
           (f.IsNull() ? " IS NULL" : " = " + EngineLiteral(f));
  }
  return out;
}

bool TVornSQLGenerator::LocateBookmark(TDataSet& current, const Variant& bookmark) {
  return !bookmark.IsNullOrEmpty() && current.Locate("BookMark", {bookmark});
}

bool TVornSQLGenerator::Generate(TDataSet& original, TDataSet& current, TVornGeneratedSQL& out) {
  const std::string table = Table();
  const int32_t kind = original.FieldByName("Delta").AsInteger();
  out.SQL.clear();
  out.Params.Clear();
  out.Written.clear();
  out.Compared.clear();
  if (kind != dkModified && kind != dkDeleted && kind != dkInserted) return false;
  out.Kind = static_cast<TVornDeltaKind>(kind);
  if (kind == dkDeleted) {
    out.SQL = "DELETE FROM " + table + " " + WhereClause(original, nullptr, out.Params, &out.Compared);
    return true;
  }
  const Variant bookmark = original.FieldByName("BookMark").AsVariant();
  if (!(FindCurrent ? FindCurrent(current, bookmark) : LocateBookmark(current, bookmark)))
    throw EDatabaseError("The current values hold no row with the bookmark " + bookmark.ToString());
  if (kind == dkInserted) {
    std::vector<std::string> columns, values;
    for (int i = 0; i < current.FieldCount(); ++i) {
      const TField& f = current.Fields(i);
      if (!IsDeltaDataField(f) || !Includable(current, f)) continue;
      const bool sequenced = !OracleSequence.empty() && SameText(f.FieldName, AutoIncrementField);
      if (!sequenced && f.IsNull()) continue;  // the column's default; an empty text is written
      columns.push_back(WrittenName(f.FieldName, true));
      out.Written.push_back(f.FieldName);
      if (sequenced) {
        values.push_back(OracleSequence + ".NextVal");
      } else {
        values.push_back(" :" + AddParam(out.Params, ParamName(f.FieldName), f));
      }
    }
    const bool terminate = ServerSQLOptions & SQLOption(ssTerminateWithSemiColon);
    // A row of nothing but NULLs is still a row: every column takes its default.
    out.SQL = columns.empty() ? "Insert Into " + table + " Default Values" + (terminate ? ";" : "")
                              : BuildInsertSQL(table, columns, values, terminate);
    return true;
  }
  std::string set;
  for (int i = 0; i < current.FieldCount(); ++i) {
    const TField& f = current.Fields(i);
    if (!IsDeltaDataField(f) || !Includable(current, f)) continue;
    const TField* before = original.FindField(f.FieldName);
    if (before && !FieldsDiffer(*before, f, ForceChange)) continue;
    set += WrittenName(f.FieldName, false) + " = :" + AddParam(out.Params, ParamName(f.FieldName), f) + ",";
    out.Written.push_back(f.FieldName);
  }
  if (set.empty()) return false;
  set.pop_back();
  out.SQL =
      "UPDATE " + table + " SET " + set + " " + WhereClause(original, &current, out.Params, &out.Compared);
  return true;
}

}  // namespace qzt
