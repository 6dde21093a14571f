// TVornSQLGenerator: the UPDATE, INSERT or DELETE statement, with its parameters, for one changed row of
// a client's delta, in a SQL dialect with formatting options.
//
// The rows come from two datasets: the original values (BookMark, Delta, then the data fields with their
// values before the change) and the current values (BookMark, then the data fields with their values
// now); the two share a row through its BookMark. Delta is the change kind: 0 modified, 1 deleted,
// 2 inserted. Statements look like
//   UPDATE T SET T.QTY = :QTY Where T.ID = :Key_ID
//   Insert Into T (NAME,QTY) CR Values ( :NAME, :QTY)
//   DELETE FROM T Where T.ID = :Key_ID AND T.NOTE IS NULL AND T.QTY = :Old_QTY
// Values always travel as parameters (a null one is compared with IS NULL), and names are quoted unless
// they are plain identifiers, so that nothing of a client's row can change what a statement means.
// A generator is used by one thread at a time: each apply works on its own copy of the server's template.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/param_list.h"
#include "dataset/sql_literals.h"
#include "platform/component.h"
#include "platform/dataset.h"

namespace qzt {

enum TVornUpdateMode : uint8_t { upWhereAll, upWhereChanged, upWhereKeyOnly };
// The change kind of a delta row (its Delta field).
enum TVornDeltaKind : int32_t { dkModified = 0, dkDeleted = 1, dkInserted = 2 };

// One generated statement; Kind is the row's change kind.
struct TVornGeneratedSQL {
  TVornDeltaKind Kind = dkModified;
  std::string SQL;
  TVornParamList Params;
  std::vector<std::string> Written;   // the fields an UPDATE sets or an INSERT writes
  std::vector<std::string> Compared;  // the fields the WHERE of an UPDATE or DELETE compares
};

class TVornSQLGenerator {
 public:
  // ---- settings (copied from the server's template into each apply's generator) ----
  std::string About;
  TSQLDialect SQLDialect() const { return dialect_; }
  // Also replaces ServerSQLOptions with the dialect's own set (some dialects leave them as they are).
  void SetSQLDialect(TSQLDialect dialect);
  TVornServerSQLOptions ServerSQLOptions = 0;
  TVornUpdateMode UpdateMode = upWhereKeyOnly;
  std::string DateMaskForSQL, DateTimeMaskForSQL;
  static constexpr const char* TimeMaskForSQL = "";
  static constexpr int32_t UpdateSQLSyntax = 1;
  // Replaces the literal of one WHERE value when it sets handled and a non-empty result.
  std::function<void(TVornSQLGenerator& sender, TDataSet& ds, const std::string& fieldName,
                     std::string& result, bool& handled)>
      OnCustomSQLSyntax;
  std::function<void(TVornSQLGenerator& sender, TVornParamItem& item, std::string& result, bool& handled)>
      OnCustomParamSyntax;
  std::function<void(TVornSQLGenerator& sender, TComponent* session, TDataSet* ds)> OnSetupDataModuleDataSets;

  // DateMaskForSQL, DateTimeMaskForSQL, TimeMaskForSQL, UpdateSQLSyntax, SQLDialect, SQLOptions as a
  // parameter list text (QuickUtilityInfo 14 answers it).
  std::string SettingsText() const;
  // The settings of `from`: its dialect first, then its options (explicit options win over the dialect's).
  void CopySettings(const TVornSQLGenerator& from);

  // ---- inputs of one apply ----
  std::string UpdateTableName;
  std::vector<std::string> KeyFields;
  std::string AutoIncrementField;
  // From the client's select options: memos and blobs are written only when the client holds them; an
  // auto-increment typed field only when the client asks; every field counts as changed when forced.
  bool FetchMemos = false, FetchBlobs = false, IgnoreAutoIncrement = false, ForceChange = false;
  std::vector<std::string> ExcludedFields;  // never written, never compared
  // Set by a provider that applies: fields it never writes, and the sequence its auto-increment field
  // takes its value from in INSERTs.
  std::vector<std::string> NoSQLFields;
  std::string OracleSequence;
  // Positions the current values on a bookmark (an index the caller keeps); none: a search in order.
  std::function<bool(TDataSet& current, const Variant& bookmark)> FindCurrent;

  // The statement the original-values row at its current position needs; false when it needs none (a
  // modified row with no includable change, or an unknown kind). A modified or inserted row is found in
  // `current` by its bookmark and left current there; one that is not there raises. Raises
  // "No Update TableName passed to VornSQLGenerator" without a table, and refuses an UPDATE or DELETE
  // whose WHERE clause would compare nothing (it would change every row), and names a statement cannot
  // carry as they are.
  bool Generate(TDataSet& original, TDataSet& current, TVornGeneratedSQL& out);
  // "Where ..." over the original row in the update mode: a null value compared with IS NULL, every
  // other value a parameter added to `params` (Key_<name> for keys, Old_<name> for the other fields).
  // `current` is the row's current values (for upWhereChanged), or none; `compared` gets the fields
  // compared.
  std::string WhereClause(TDataSet& original, TDataSet* current, TVornParamList& params,
                          std::vector<std::string>* compared = nullptr);
  // "Where K1 = <literal> AND ..." over the key fields of `row`, for reading the row again (literals the
  // engine reads, EngineLiteral).
  std::string KeyLiteralWhere(TDataSet& row);
  // Positions `current` on the row with this bookmark; false when there is none.
  static bool LocateBookmark(TDataSet& current, const Variant& bookmark);

  // The update table as a statement names it (quoted when it is not a plain name; raises for a name
  // that cannot be written).
  std::string Table() const;

 private:
  std::string WrittenName(const std::string& field, bool insertColumn) const;
  // " IS NULL" for a null value, else " = " and a parameter holding it (Key_ for keys, Old_ for others).
  std::string Comparison(TDataSet& ds, const TField& field, TVornParamList& params);
  bool Includable(TDataSet& ds, const TField& field) const;
  // Adds the field's value as a parameter named `name`, or `name`_2, _3, ... when that is taken; the
  // name it got.
  std::string AddParam(TVornParamList& params, const std::string& name, const TField& field) const;
  bool IsKey(const std::string& field) const;
  TSQLDialect dialect_ = sqlNone;
};

// The data fields of a delta dataset: every field but BookMark, MasterBookMark and Delta.
bool IsDeltaDataField(const TField& field);

}  // namespace qzt
