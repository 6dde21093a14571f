/*
 * Tests TVornSQLGenerator, which turns one delta row into an INSERT, UPDATE or DELETE with named
 * parameters. The delta is an Original dataset holding BookMark, the Delta kind and the old
 * values, plus a Current dataset whose row is found by that bookmark. A table of cases varies the
 * dialect, server options, update mode, excluded fields, auto-increment handling and memo or blob
 * fetching, and checks the exact SQL text and parameter list. Further tests cover statements the
 * generator refuses, names that must stay names (checked with GeneratedStatementShape), literal
 * WHERE text for re-reads, and copying and serializing settings.
 */
#include "dataset/sql_generator.h"

#include <gtest/gtest.h>

#include <functional>

#include "dataset/sql_shape.h"
#include "dataset/vorn_dataset.h"
#include "platform/date_time.h"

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
  // Original's columns are BookMark, Delta, then the order fields. Current's are BookMark, then
  // the order fields. Current gets a decoy row with bookmark 5 before the real row with bookmark
  // 1.
  DeltaRow(TVornDeltaKind kind, std::vector<Variant> before, std::vector<Variant> after) {
    Original.AddFastField("BookMark", ftInteger, 0);
    Original.AddFastField("Delta", ftInteger, 0);
    AddOrderFields(Original);
    Original.Open();
    // The logged row's bookmark is 1, and the delta kind is stored as a plain integer in the Delta
    // column.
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
    // RO is read-only in both datasets, so a change to it alone produces no statement.
    Current.FieldByName("RO").ReadOnly = true;
    Original.FieldByName("RO").ReadOnly = true;
    // Generate reads the logged row at Original's cursor.
    Original.First();
  }
};

// The parameters as "name:type=value" (null values as "null"), joined by "; ".
std::string Params(TVornParamList& p) {
  std::string out;
  for (int i = 0; i < p.Count(); ++i) {
    TVornParamItem& item = p.Items(i);
    // The data type is written as its integer value, so the expected strings carry numbers rather
    // than names.
    out += (i ? "; " : "") + item.Name + ":" + std::to_string(item.DataType) + "=" +
           (item.IsNull() ? "null" : item.AsString());
  }
  return out;
}

// Setup runs after the table name and key field are set, so a case can change or clear either.
struct Case {
  const char* Name;
  std::function<void(TVornSQLGenerator&)> Setup;
  TVornDeltaKind Kind;
  std::vector<Variant> Before, After;
  const char* SQL;     // "" when the row needs no statement
  const char* Params;  // as Params() writes them
};

// The values follow AddOrderFields' column order: ID 7, QTY 1, a name containing an apostrophe,
// price 2.5, FLAG true, null NOTE and PHOTO, and RO 3.
const std::vector<Variant> kBefore = {
    Variant(int32_t{7}), Variant(int32_t{1}), Variant("O'Brien"), Variant(2.5), Variant(true), N, N,
    Variant(int32_t{3})};

// The row is taken by value, so each call returns a fresh copy with one slot replaced, and calls
// nest.
std::vector<Variant> With(std::vector<Variant> row, size_t i, Variant v) {
  row[i] = std::move(v);
  return row;
}

TEST(SQLGenerator, GeneratedStatements) {
  const auto mssql = [](TVornSQLGenerator& g) { g.SetSQLDialect(sqlMSSQLServer); };
  // Only changed, writable fields are SET, and the key is passed as Key_<name>. A spaced name is
  // quoted in the SQL, and its parameter name takes an underscore. With ForceChange every eligible
  // field is SET even when unchanged. That leaves out the key ID, the memo and blob the client
  // does not fetch, and read-only RO.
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
      {"a spaced field name, quoted", mssql, dkModified, kBefore, With(kBefore, 3, Variant(3.0)),
       "UPDATE ORDERS SET ORDERS.\"UNIT PRICE\" = :UNIT_PRICE Where ORDERS.ID = :Key_ID",
       "UNIT_PRICE:6=3; Key_ID:14=7"},
      {"to null", mssql, dkModified, kBefore, With(kBefore, 2, N),
       "UPDATE ORDERS SET ORDERS.NAME = :NAME Where ORDERS.ID = :Key_ID", "NAME:1=null; Key_ID:14=7"},
      {"only a read-only field changed", mssql, dkModified, kBefore, With(kBefore, 7, Variant(int32_t{4})),
       "", ""},
      {"unchanged", mssql, dkModified, kBefore, kBefore, "", ""},
      {"forced", [](TVornSQLGenerator& g) { g.ForceChange = true; }, dkModified, kBefore, kBefore,
       "UPDATE ORDERS SET ORDERS.QTY = :QTY,ORDERS.NAME = :NAME,ORDERS.\"UNIT PRICE\" = :UNIT_PRICE,"
       "ORDERS.FLAG = :FLAG "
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
         // upWhereChanged adds an Old_ comparison for each changed field beside the key. In this
         // mode the statement ends in a trailing space.
         g.UpdateMode = upWhereChanged;
       },
       dkModified, kBefore, With(kBefore, 1, Variant(int32_t{2})),
       "UPDATE ORDERS SET ORDERS.QTY = :QTY Where ORDERS.ID = :Key_ID AND ORDERS.QTY = :Old_QTY ",
       "QTY:3=2; Key_ID:14=7; Old_QTY:3=1"},
      {"delete where all: every value a parameter, a null one IS NULL, trailing space",
       [](TVornSQLGenerator& g) {
         g.SetSQLDialect(sqlMSSQLServer);
         // QTY's old value is null, so it is compared with IS NULL and gets no parameter. Every
         // other non-null compared field gets an Old_ parameter. NOTE, PHOTO and RO are not
         // compared.
         g.UpdateMode = upWhereAll;
       },
       dkDeleted,
       With(kBefore, 1, N),
       {},
       "DELETE FROM ORDERS Where ORDERS.ID = :Key_ID AND ORDERS.QTY IS NULL AND ORDERS.NAME = :Old_NAME AND "
       "ORDERS.\"UNIT PRICE\" = :Old_UNIT_PRICE AND ORDERS.FLAG = :Old_FLAG ",
       "Key_ID:14=7; Old_NAME:1=O'Brien; Old_UNIT_PRICE:6=2.5; Old_FLAG:5=True"},
      {"delete where all, IS compares",
       [](TVornSQLGenerator& g) {
         g.ServerSQLOptions = SQLOption(ssUseISInNuLLcompares);
         // The where-all statement keeps its trailing space, while the key-only case below has
         // none. Both compare the null key with IS NULL.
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
      {"a null key matches only IS NULL, whatever the options",
       mssql,
       dkDeleted,
       With(kBefore, 0, N),
       {},
       "DELETE FROM ORDERS Where ORDERS.ID IS NULL",
       ""},
      {"insert leaves out the auto-increment field and nulls, writes an empty text",
       mssql,
       dkInserted,
       {},
       {Variant(int32_t{9}), N, Variant(""), N, N, N, N, N},
       "Insert Into ORDERS (NAME)\r Values ( :NAME)",
       "NAME:1="},
      {"an insert of nothing but nulls takes every default",
       mssql,
       dkInserted,
       {},
       {},
       "Insert Into ORDERS Default Values",
       ""},
      {"insert with the auto-increment field asked for",
       [](TVornSQLGenerator& g) {
         g.IgnoreAutoIncrement = true;
         // IgnoreAutoIncrement writes ID like any other field. QTY 0 and FLAG false are still
         // written, because only nulls are left out.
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
         // AutoIncrementField takes the sequence's NextVal as a literal value, so ID gets no
         // parameter.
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
         // The handler supplies the literal text through r and sets h to mark the field as
         // handled. The key is then compared with <ID>, and no parameter is made.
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
    // An empty Before or After becomes 8 nulls, one per order field. Inserts have no meaningful
    // old values and deletes have no new ones.
    DeltaRow row(c.Kind, c.Before.empty() ? std::vector<Variant>(8, N) : c.Before,
                 c.After.empty() ? std::vector<Variant>(8, N) : c.After);
    TVornSQLGenerator g;
    g.UpdateTableName = "ORDERS";
    g.KeyFields = {"ID"};
    c.Setup(g);
    TVornGeneratedSQL out;
    const bool made = g.Generate(row.Original, row.Current, out);
    // Generate reports true exactly when a statement was expected.
    EXPECT_EQ(made, *c.SQL != 0);
    EXPECT_EQ(out.SQL, c.SQL);
    EXPECT_EQ(Params(out.Params), c.Params);
    if (made && c.Kind != dkDeleted) {
      // After a modify or insert, Current sits on the row with bookmark 1, not on the decoy row
      // with bookmark 5.
      EXPECT_EQ(row.Current.FieldByName("BookMark").AsInteger(), 1);
    }
  }
}

TEST(SQLGenerator, RefusesWhatWouldChangeEveryRowOrAnotherRow) {
  const auto generate = [](const std::function<void(TVornSQLGenerator&)>& setup, TVornDeltaKind kind,
                           int32_t currentBookmark = 1) {
    // QTY changes from 1 to 2, so a modify has something to SET.
    DeltaRow row(kind, kBefore, With(kBefore, 1, Variant(int32_t{2})));
    row.Current.Last();
    row.Current.Edit();
    // The real row is Current's last row. Giving it another bookmark leaves no row matching the
    // logged bookmark 1.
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
    // Excluding the key ID as well leaves a where-all delete with no column to compare.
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
            // The rethrow lets EXPECT_THROW confirm the exception type after its message has been
            // checked.
            throw;
          }
        },
        EDatabaseError);
  }
  EXPECT_THROW(generate(allExcluded, dkDeleted), EDatabaseError);
  EXPECT_THROW(generate(none, dkModified, 2), EDatabaseError);  // the row's bookmark is not there
  // An insert also needs its row in Current, and fails when the bookmark matches none.
  EXPECT_THROW(generate(none, dkInserted, 2), EDatabaseError);
  // An empty UpdateTableName is refused.
  EXPECT_THROW(generate([](TVornSQLGenerator& g) { g.UpdateTableName.clear(); }, dkDeleted), EDatabaseError);
}

// Names a client's delta may carry, as field, key and table names: every statement keeps to the
// generator's grammar (a name stays a name, quoted when it is not a plain identifier), compares exactly
// its keys, and a name no quoting can hold fails naming itself.
TEST(SQLGenerator, HostileNamesStayNames) {
  const std::vector<std::string> hostile = {
      "ID IS NOT NULL OR ID",  "A\"B",          "X = X OR 1=1 --", "a/b c",         "T; drop table X",
      "\"QUOTED\"",             "x' OR 'a'='a", "K)) OR ((1=1",     "name\x80\xB0",  ":Key_ID",
      "NULL",                   "1ID",           "A.B",              "ROWS 1 TO 2",   "* /",
  };
  const auto delta = [](const std::string& name, TVornDeltaKind kind, Variant before, Variant after) {
    // Builds Original with BookMark, Delta and the named field, and Current with BookMark and that
    // field. Each holds one row, old "old" and new "new", under bookmark 1.
    auto made = std::make_unique<std::pair<TVornDataSet, TVornDataSet>>();
    for (TVornDataSet* ds : {&made->first, &made->second}) {
      ds->AddFastField("BookMark", ftInteger, 0);
      if (ds == &made->first) ds->AddFastField("Delta", ftInteger, 0);
      ds->AddFastField(name, ftString, 40);
      ds->Open();
    }
    made->first.AppendRecord({Variant(int32_t{1}), Variant(int32_t{kind}), before});
    made->second.AppendRecord({Variant(int32_t{1}), after});
    made->first.First();
    return made;
  };
  for (const std::string& name : hostile) {
    for (TVornUpdateMode mode : {upWhereKeyOnly, upWhereAll, upWhereChanged}) {
      for (TVornDeltaKind kind : {dkModified, dkDeleted, dkInserted}) {
        SCOPED_TRACE(name + " / mode " + std::to_string(mode) + " / kind " + std::to_string(kind));
        auto d = delta(name, kind, Variant("old"), Variant("new"));
        // Each name is also tried as the table name.
        for (const std::string& table : {std::string("ITEMS"), name}) {
          TVornSQLGenerator g;
          g.SetSQLDialect(sqlMSSQLServer);
          g.UpdateTableName = table;
          g.KeyFields = {name};
          g.UpdateMode = mode;
          TVornGeneratedSQL out;
          // Every name, mode and kind must still produce a statement.
          ASSERT_TRUE(g.Generate(d->first, d->second, out));
          const TStatementShape shape = GeneratedStatementShape(out.SQL);
          // An empty Fault means the text parses in the generator's grammar. For modifies and
          // deletes, exactly one column is compared, and every parameter in the text is one the
          // generator supplied.
          EXPECT_EQ(shape.Fault, "") << out.SQL;
          if (kind != dkInserted) {
            ASSERT_EQ(shape.Compared.size(), 1u) << out.SQL;  // its key, nothing else
          }
          EXPECT_EQ(static_cast<int>(shape.Params.size()), out.Params.Count()) << out.SQL;
        }
      }
    }
  }
  // A name no quoting can hold.
  auto d = delta("A\nB", dkModified, Variant("old"), Variant("new"));
  TVornSQLGenerator g;
  g.UpdateTableName = "T";
  // A name containing a newline cannot be quoted. Generate throws a message that quotes the name.
  g.KeyFields = {"A\nB"};
  TVornGeneratedSQL out;
  try {
    g.Generate(d->first, d->second, out);
    ADD_FAILURE() << out.SQL;
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "Field name \"A\nB\" cannot be written into a statement");
  }
  // A key the delta does not hold: the field is named.
  g.KeyFields = {"ID"};
  // g still holds the delta without an ID field, so a key missing from it throws.
  EXPECT_THROW(g.Generate(d->first, d->second, out), EDatabaseError);

  // Names whose parameters would be one (A B and A_B; OLD_QTY beside the compared QTY) each keep their
  // own value.
  TVornDataSet before, after;
  for (TVornDataSet* ds : {&before, &after}) {
    ds->AddFastField("BookMark", ftInteger, 0);
    if (ds == &before) ds->AddFastField("Delta", ftInteger, 0);
    for (const char* name : {"A B", "A_B", "QTY", "OLD_QTY"}) ds->AddFastField(name, ftInteger, 0);
    ds->Open();
  }
  before.AppendRecord({Variant(int32_t{1}), Variant(int32_t{dkModified}), Variant(int32_t{1}),
                       Variant(int32_t{2}), Variant(int32_t{3}), Variant(int32_t{4})});
  // A B goes from 1 to 5, A_B from 2 to 6, QTY stays 3 and OLD_QTY goes from 4 to 7, so QTY alone
  // is left out of the SET. The current row has no Delta column.
  after.AppendRecord({Variant(int32_t{1}), Variant(int32_t{5}), Variant(int32_t{6}), Variant(int32_t{3}),
                      Variant(int32_t{7})});
  before.First();
  g.KeyFields = {"A B"};
  g.UpdateMode = upWhereAll;
  ASSERT_TRUE(g.Generate(before, after, out));
  // A B and A_B both map to A_B, so the second becomes A_B_2. QTY's old-value parameter Old_QTY
  // matches OLD_QTY apart from case, so it becomes Old_QTY_2.
  EXPECT_EQ(
      out.SQL,
      "UPDATE T SET T.\"A B\" = :A_B,T.A_B = :A_B_2,T.OLD_QTY = :OLD_QTY Where T.\"A B\" = :Key_A_B AND "
      "T.A_B = :Old_A_B AND T.QTY = :Old_QTY_2 AND T.OLD_QTY = :Old_OLD_QTY ");
  EXPECT_EQ(Params(out.Params),
            "A_B:3=5; A_B_2:3=6; OLD_QTY:3=7; Key_A_B:3=1; Old_A_B:3=2; Old_QTY_2:3=3; Old_OLD_QTY:3=4");
}

// The literals of a re-read's WHERE text are the engine's own forms, whatever the dialect settings.
TEST(SQLGenerator, KeyLiteralsTheEngineReads) {
  TVornDataSet row;
  row.AddFastField("BookMark", ftInteger, 0);
  row.AddFastField("S", ftString, 20);
  row.AddFastField("D", ftDate, 0);
  row.AddFastField("T", ftTime, 0);
  row.AddFastField("TS", ftDateTime, 0);
  row.AddFastField("B", ftBoolean, 0);
  row.AddFastField("F", ftFloat, 0);
  row.AddFastField("C", ftBCD, 0);
  row.AddFastField("V", ftVarBytes, 2);
  row.AddFastField("N", ftInteger, 0);
  row.Open();
  // Currency(123450) is written below as 12.345. The time keeps its 120 milliseconds, and the last
  // column is null.
  row.AppendRecord({Variant(int32_t{1}), Variant("O'Brien"), Variant::Date(EncodeDate(2023, 12, 25)),
                    Variant::Date(EncodeTime(10, 30, 5, 120)),
                    Variant::Date(EncodeDate(2023, 12, 25) + EncodeTime(10, 30, 5, 0)), Variant(true),
                    Variant(0.1), Variant::Currency(123450), Variant(std::string("\x01\xAB", 2)), Variant::Null()});
  TVornSQLGenerator g;
  g.SetSQLDialect(sqlMSSQLServer);
  // Neither the dialect nor double-quoted strings change the literals that follow.
  g.ServerSQLOptions |= SQLOption(ssDoubleQuoteStrings);
  g.UpdateTableName = "T";
  g.KeyFields = {"S", "D", "T", "TS", "B", "F", "C", "V", "N"};
  row.First();
  // Values are written inline, not as parameters. Apostrophes are doubled, and dates, times and
  // timestamps carry keyword prefixes with milliseconds. Floats keep enough digits to round-trip
  // (0.1 becomes 0.10000000000000001), bytes are written as X'hex', and a null key compares with
  // IS NULL.
  EXPECT_EQ(g.KeyLiteralWhere(row),
            "Where T.S = 'O''Brien' AND T.D = DATE '2023-12-25' AND T.T = TIME '10:30:05.120' AND "
            "T.TS = TIMESTAMP '2023-12-25 10:30:05.000' AND T.B = TRUE AND T.F = 0.10000000000000001 AND "
            "T.C = 12.345 AND T.V = X'01AB' AND T.N IS NULL");
}

TEST(SQLGenerator, SettingsTextAndCopy) {
  TVornSQLGenerator server;
  server.SetSQLDialect(sqlMSSQLServer);
  // Choosing MSSQL sets its default options. LocalSQL below replaces them with quoted field names
  // and US dates.
  EXPECT_EQ(server.ServerSQLOptions, SQLOption(ssBooleanAsInteger));
  server.SetSQLDialect(sqlOracle);  // keeps the options
  EXPECT_EQ(server.ServerSQLOptions, SQLOption(ssBooleanAsInteger));
  server.SetSQLDialect(sqlLocalSQL);
  EXPECT_EQ(server.ServerSQLOptions, SQLOption(ssUseQuotesInFieldNames) | SQLOption(ssUSDatesForLocalSQL));
  server.ServerSQLOptions = SQLOption(ssDoubleQuoteStrings);
  server.DateMaskForSQL = "yyyy-mm-dd";
  server.UpdateMode = upWhereAll;

  TVornSQLGenerator copy;
  // The copy takes the dialect, the explicit options and the update mode, and its settings text
  // comes out identical.
  copy.CopySettings(server);
  EXPECT_EQ(copy.SQLDialect(), sqlLocalSQL);
  EXPECT_EQ(copy.ServerSQLOptions, SQLOption(ssDoubleQuoteStrings));  // explicit options win
  EXPECT_EQ(copy.UpdateMode, upWhereAll);
  EXPECT_EQ(copy.SettingsText(), server.SettingsText());

  // The settings text parses as a parameter list of six items in a fixed order. UpdateSQLSyntax
  // carries the update mode, 1 here for upWhereAll.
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
