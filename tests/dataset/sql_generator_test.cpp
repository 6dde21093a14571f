#include "dataset/sql_generator.h"

#include <gtest/gtest.h>

#include <functional>

#include "dataset/vorn_dataset.h"

namespace qzt {
namespace {

const Variant N = Variant::Null();

// ORDERS: ID (auto-increment), QTY, NAME, UNIT PRICE, FLAG, NOTE (memo), PHOTO (blob), RO (read-only).
void AddOrderFields(TVornDataSet& ds) {
  ds.AddFastField("ID", ftAutoInc, 0);
  ds.AddFastField("QTY", ftInteger, 0);
  ds.AddFastField("NAME", ftString, 20);
  ds.AddFastField("UNIT PRICE", ftFloat, 0);
  ds.AddFastField("FLAG", ftBoolean, 0);
  ds.AddFastField("NOTE", ftMemo, 0);
  ds.AddFastField("PHOTO", ftBlob, 0);
  ds.AddFastField("RO", ftInteger, 0);
}

// One delta row: its original values (with BookMark 1 and the kind) and its current values.
struct DeltaRow {
  TVornDataSet Original, Current;
  DeltaRow(TVornDeltaKind kind, std::vector<Variant> before, std::vector<Variant> after) {
    Original.AddFastField("BookMark", ftInteger, 0);
    Original.AddFastField("Delta", ftInteger, 0);
    AddOrderFields(Original);
    Original.Open();
    std::vector<Variant> logged = {Variant(int32_t{1}), Variant(int32_t{kind})};
    logged.insert(logged.end(), before.begin(), before.end());
    Original.AppendRecord(logged);
    Current.AddFastField("BookMark", ftInteger, 0);
    AddOrderFields(Current);
    Current.Open();
    std::vector<Variant> other(after.size() + 1, N);  // another row first: the right one must be found
    other[0] = Variant(int32_t{5});
    Current.AppendRecord(other);
    std::vector<Variant> now = {Variant(int32_t{1})};
    now.insert(now.end(), after.begin(), after.end());
    Current.AppendRecord(now);
    Current.FieldByName("RO").ReadOnly = true;
    Original.FieldByName("RO").ReadOnly = true;
    Original.First();
  }
};

// The parameters as "name:type=value" (null values as "null"), joined by "; ".
std::string Params(TVornParamList& p) {
  std::string out;
  for (int i = 0; i < p.Count(); ++i) {
    TVornParamItem& item = p.Items(i);
    out += (i ? "; " : "") + item.Name + ":" + std::to_string(item.DataType) + "=" +
           (item.IsNull() ? "null" : item.AsString());
  }
  return out;
}

struct Case {
  const char* Name;
  std::function<void(TVornSQLGenerator&)> Setup;
  TVornDeltaKind Kind;
  std::vector<Variant> Before, After;
  const char* SQL;     // "" when the row needs no statement
  const char* Params;  // as Params() writes them
};

const std::vector<Variant> kBefore = {
    Variant(int32_t{7}), Variant(int32_t{1}), Variant("O'Brien"), Variant(2.5), Variant(true), N, N,
    Variant(int32_t{3})};

std::vector<Variant> With(std::vector<Variant> row, size_t i, Variant v) {
  row[i] = std::move(v);
  return row;
}

TEST(SQLGenerator, GeneratedStatements) {
  const auto mssql = [](TVornSQLGenerator& g) { g.SetSQLDialect(sqlMSSQLServer); };
  const std::vector<Case> cases = {
      {"update by key", mssql, dkModified, kBefore, With(kBefore, 1, Variant(int32_t{2})),
       "UPDATE ORDERS SET ORDERS.QTY = :QTY Where ORDERS.ID = :Key_ID", "QTY:3=2; Key_ID:14=7"},
      {"quoted names", [](TVornSQLGenerator& g) { g.ServerSQLOptions = SQLOption(ssUseQuotesInFieldNames); },
       dkModified, kBefore, With(kBefore, 1, Variant(int32_t{2})),
       "UPDATE ORDERS SET ORDERS.\"QTY\" = :QTY Where ORDERS.\"ID\" = :Key_ID", "QTY:3=2; Key_ID:14=7"},
      {"advantage: quoted, no table name", [](TVornSQLGenerator& g) { g.SetSQLDialect(sqlAdvantage); },
       dkModified, kBefore, With(kBefore, 1, Variant(int32_t{2})),
       "UPDATE ORDERS SET \"QTY\" = :QTY Where \"ID\" = :Key_ID", "QTY:3=2; Key_ID:14=7"},
      {"access: terminated", [](TVornSQLGenerator& g) { g.SetSQLDialect(sqlAccess); }, dkModified, kBefore,
       With(kBefore, 1, Variant(int32_t{2})),
       "UPDATE ORDERS SET ORDERS.QTY = :QTY Where ORDERS.ID = :Key_ID;", "QTY:3=2; Key_ID:14=7"},
      {"a spaced field name", mssql, dkModified, kBefore, With(kBefore, 3, Variant(3.0)),
       "UPDATE ORDERS SET ORDERS.UNIT PRICE = :UNIT_PRICE Where ORDERS.ID = :Key_ID",
       "UNIT_PRICE:6=3; Key_ID:14=7"},
      {"to null", mssql, dkModified, kBefore, With(kBefore, 2, N),
       "UPDATE ORDERS SET ORDERS.NAME = :NAME Where ORDERS.ID = :Key_ID", "NAME:1=null; Key_ID:14=7"},
      {"only a read-only field changed", mssql, dkModified, kBefore, With(kBefore, 7, Variant(int32_t{4})),
       "", ""},
      {"unchanged", mssql, dkModified, kBefore, kBefore, "", ""},
      {"forced", [](TVornSQLGenerator& g) { g.ForceChange = true; }, dkModified, kBefore, kBefore,
       "UPDATE ORDERS SET ORDERS.QTY = :QTY,ORDERS.NAME = :NAME,ORDERS.UNIT PRICE = :UNIT_PRICE,ORDERS.FLAG "
       "= :FLAG "
       "Where ORDERS.ID = :Key_ID",
       "QTY:3=1; NAME:1=O'Brien; UNIT_PRICE:6=2.5; FLAG:5=True; Key_ID:14=7"},
      {"a memo the client does not hold", mssql, dkModified, kBefore, With(kBefore, 5, Variant("new")), "",
       ""},
      {"a memo and a blob the client holds", [](TVornSQLGenerator& g) { g.FetchMemos = g.FetchBlobs = true; },
       dkModified, kBefore, With(With(kBefore, 5, Variant("new")), 6, Variant("\x01\xFF")),
       "UPDATE ORDERS SET ORDERS.NOTE = :NOTE,ORDERS.PHOTO = :PHOTO Where ORDERS.ID = :Key_ID",
       "NOTE:16=new; PHOTO:15=\x01\xFF; Key_ID:14=7"},
      {"where changed",
       [](TVornSQLGenerator& g) {
         g.SetSQLDialect(sqlMSSQLServer);
         g.UpdateMode = upWhereChanged;
       },
       dkModified, kBefore, With(kBefore, 1, Variant(int32_t{2})),
       "UPDATE ORDERS SET ORDERS.QTY = :QTY Where ORDERS.ID = 7 AND ORDERS.QTY = 1 ", "QTY:3=2"},
      {"delete where all: quote doubled, booleans as 1, trailing space",
       [](TVornSQLGenerator& g) {
         g.SetSQLDialect(sqlMSSQLServer);
         g.UpdateMode = upWhereAll;
       },
       dkDeleted,
       kBefore,
       {},
       "DELETE FROM ORDERS Where ORDERS.ID = 7 AND ORDERS.QTY = 1 AND ORDERS.NAME = 'O''Brien' AND "
       "ORDERS.UNIT PRICE = 2.5 AND ORDERS.FLAG = 1 ",
       ""},
      {"delete where all, IS compares",
       [](TVornSQLGenerator& g) {
         g.ServerSQLOptions = SQLOption(ssUseISInNuLLcompares);
         g.UpdateMode = upWhereAll;
         g.ExcludedFields = {"QTY", "NAME", "UNIT PRICE", "FLAG"};
       },
       dkDeleted,
       With(kBefore, 0, N),
       {},
       "DELETE FROM ORDERS Where ORDERS.ID IS NULL ",
       ""},
      {"null key compared with IS",
       [](TVornSQLGenerator& g) { g.ServerSQLOptions = SQLOption(ssUseISInNuLLcompares); },
       dkDeleted,
       With(kBefore, 0, N),
       {},
       "DELETE FROM ORDERS Where ORDERS.ID IS NULL",
       ""},
      {"null key as a parameter",
       mssql,
       dkDeleted,
       With(kBefore, 0, N),
       {},
       "DELETE FROM ORDERS Where ORDERS.ID = :Key_ID",
       "Key_ID:14=null"},
      {"insert leaves out the auto-increment field and empty values",
       mssql,
       dkInserted,
       {},
       {Variant(int32_t{9}), N, Variant("x"), N, N, N, N, N},
       "Insert Into ORDERS (NAME)\r Values ( :NAME)",
       "NAME:1=x"},
      {"insert with the auto-increment field asked for",
       [](TVornSQLGenerator& g) {
         g.IgnoreAutoIncrement = true;
         g.ServerSQLOptions = SQLOption(ssTableNameInInsertStatments) | SQLOption(ssTerminateWithSemiColon);
       },
       dkInserted,
       {},
       {Variant(int32_t{9}), Variant(int32_t{0}), Variant("x"), N, Variant(false), N, N, N},
       "Insert Into ORDERS (ORDERS.ID,ORDERS.QTY,ORDERS.NAME,ORDERS.FLAG)\r Values ( :ID, :QTY, :NAME, "
       ":FLAG);",
       "ID:14=9; QTY:3=0; NAME:1=x; FLAG:5=False"},
      {"insert from a sequence",
       [](TVornSQLGenerator& g) {
         g.AutoIncrementField = "ID";
         g.OracleSequence = "GEN_ORDERS";
       },
       dkInserted,
       {},
       {N, N, Variant("x"), N, N, N, N, N},
       "Insert Into ORDERS (ID,NAME)\r Values (GEN_ORDERS.NextVal, :NAME)",
       "NAME:1=x"},
      {"a custom literal",
       [](TVornSQLGenerator& g) {
         g.UpdateMode = upWhereAll;
         g.ExcludedFields = {"QTY", "NAME", "UNIT PRICE", "FLAG"};
         g.OnCustomSQLSyntax = [](TVornSQLGenerator&, TDataSet&, const std::string& f, std::string& r,
                                  bool& h) {
           r = "<" + f + ">";
           h = true;
         };
       },
       dkDeleted,
       kBefore,
       {},
       "DELETE FROM ORDERS Where ORDERS.ID = <ID> ",
       ""},
      {"an unknown kind", mssql, static_cast<TVornDeltaKind>(3), kBefore, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DeltaRow row(c.Kind, c.Before.empty() ? std::vector<Variant>(8, N) : c.Before,
                 c.After.empty() ? std::vector<Variant>(8, N) : c.After);
    TVornSQLGenerator g;
    g.UpdateTableName = "ORDERS";
    g.KeyFields = {"ID"};
    c.Setup(g);
    TVornGeneratedSQL out;
    const bool made = g.Generate(row.Original, row.Current, out);
    EXPECT_EQ(made, *c.SQL != 0);
    EXPECT_EQ(out.SQL, c.SQL);
    EXPECT_EQ(Params(out.Params), c.Params);
    if (made && c.Kind != dkDeleted) {
      EXPECT_EQ(row.Current.FieldByName("BookMark").AsInteger(), 1);
    }
  }
}

TEST(SQLGenerator, RefusesWhatWouldChangeEveryRowOrAnotherRow) {
  const auto generate = [](const std::function<void(TVornSQLGenerator&)>& setup, TVornDeltaKind kind,
                           int32_t currentBookmark = 1) {
    DeltaRow row(kind, kBefore, With(kBefore, 1, Variant(int32_t{2})));
    row.Current.Last();
    row.Current.Edit();
    row.Current.FieldByName("BookMark").SetAsInteger(currentBookmark);
    row.Current.Post();
    TVornSQLGenerator g;
    g.UpdateTableName = "ORDERS";
    g.KeyFields = {"ID"};
    setup(g);
    TVornGeneratedSQL out;
    g.Generate(row.Original, row.Current, out);
    return out.SQL;
  };
  const auto none = [](TVornSQLGenerator&) {};
  const auto noKeys = [](TVornSQLGenerator& g) { g.KeyFields.clear(); };
  const auto allExcluded = [](TVornSQLGenerator& g) {
    g.UpdateMode = upWhereAll;
    g.ExcludedFields = {"ID", "QTY", "NAME", "UNIT PRICE", "FLAG"};
  };
  const std::string refused =
      "No field to compare in the WHERE clause for ORDERS: the statement would change every row";
  for (TVornDeltaKind kind : {dkModified, dkDeleted}) {
    EXPECT_THROW(
        {
          try {
            generate(noKeys, kind);
          } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.what(), refused);
            throw;
          }
        },
        EDatabaseError);
  }
  EXPECT_THROW(generate(allExcluded, dkDeleted), EDatabaseError);
  EXPECT_THROW(generate(none, dkModified, 2), EDatabaseError);  // the row's bookmark is not there
  EXPECT_THROW(generate(none, dkInserted, 2), EDatabaseError);
  EXPECT_THROW(generate([](TVornSQLGenerator& g) { g.UpdateTableName.clear(); }, dkDeleted), EDatabaseError);
}

TEST(SQLGenerator, NamesAStatementCannotCarryAreRefusedOrQuoted) {
  TVornDataSet original, current;
  for (TVornDataSet* ds : {&original, &current}) {
    ds->AddFastField("BookMark", ftInteger, 0);
    if (ds == &original) ds->AddFastField("Delta", ftInteger, 0);
    ds->AddFastField("A\"B", ftInteger, 0);
    ds->Open();
  }
  original.AppendRecord({Variant(int32_t{1}), Variant(int32_t{dkModified}), Variant(int32_t{1})});
  current.AppendRecord({Variant(int32_t{1}), Variant(int32_t{2})});
  TVornSQLGenerator g;
  g.UpdateTableName = "T";
  g.KeyFields = {"A\"B"};
  g.ServerSQLOptions = SQLOption(ssUseQuotesInFieldNames);
  TVornGeneratedSQL out;
  original.First();
  ASSERT_TRUE(g.Generate(original, current, out));
  EXPECT_EQ(out.SQL, "UPDATE T SET T.\"A\"\"B\" = :A_B Where T.\"A\"\"B\" = :Key_A_B");
  g.ServerSQLOptions = 0;  // unquoted, such a name would end the statement early
  EXPECT_THROW(g.Generate(original, current, out), EDatabaseError);
  g.ServerSQLOptions = SQLOption(ssUseQuotesInFieldNames);
  g.UpdateTableName = "T; drop table X";
  EXPECT_THROW(g.Generate(original, current, out), EDatabaseError);

  // Two names with one parameter name: refused rather than both written with one value.
  TVornDataSet before, after;
  for (TVornDataSet* ds : {&before, &after}) {
    ds->AddFastField("BookMark", ftInteger, 0);
    if (ds == &before) ds->AddFastField("Delta", ftInteger, 0);
    ds->AddFastField("A B", ftInteger, 0);
    ds->AddFastField("A_B", ftInteger, 0);
    ds->Open();
  }
  before.AppendRecord({Variant(int32_t{1}), Variant(int32_t{dkInserted}), Variant::Null(), Variant::Null()});
  after.AppendRecord({Variant(int32_t{1}), Variant(int32_t{1}), Variant(int32_t{2})});
  g.UpdateTableName = "T";
  before.First();
  EXPECT_THROW(g.Generate(before, after, out), EDatabaseError);
}

TEST(SQLGenerator, SettingsTextAndCopy) {
  TVornSQLGenerator server;
  server.SetSQLDialect(sqlMSSQLServer);
  EXPECT_EQ(server.ServerSQLOptions, SQLOption(ssBooleanAsInteger));
  server.SetSQLDialect(sqlOracle);  // keeps the options
  EXPECT_EQ(server.ServerSQLOptions, SQLOption(ssBooleanAsInteger));
  server.SetSQLDialect(sqlLocalSQL);
  EXPECT_EQ(server.ServerSQLOptions, SQLOption(ssUseQuotesInFieldNames) | SQLOption(ssUSDatesForLocalSQL));
  server.ServerSQLOptions = SQLOption(ssDoubleQuoteStrings);
  server.DateMaskForSQL = "yyyy-mm-dd";
  server.UpdateMode = upWhereAll;

  TVornSQLGenerator copy;
  copy.CopySettings(server);
  EXPECT_EQ(copy.SQLDialect(), sqlLocalSQL);
  EXPECT_EQ(copy.ServerSQLOptions, SQLOption(ssDoubleQuoteStrings));  // explicit options win
  EXPECT_EQ(copy.UpdateMode, upWhereAll);
  EXPECT_EQ(copy.SettingsText(), server.SettingsText());

  TVornParamList list(server.SettingsText(), 0);
  ASSERT_EQ(list.Count(), 6);
  const char* names[] = {"DateMaskForSQL",  "DateTimeMaskForSQL", "TimeMaskForSQL",
                         "UpdateSQLSyntax", "SQLDialect",         "SQLOptions"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list.Items(i).Name, names[i]);
  EXPECT_EQ(list.Items(0).AsString(), "yyyy-mm-dd");
  EXPECT_EQ(list.Items(3).AsInteger(), 1);
  EXPECT_EQ(list.Items(4).AsInteger(), sqlLocalSQL);
  EXPECT_EQ(list.Items(5).AsInteger(), SQLOption(ssDoubleQuoteStrings));
}

}  // namespace
}  // namespace qzt
