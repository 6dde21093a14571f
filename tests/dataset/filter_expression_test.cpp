/*
 * Tests the filter-expression evaluator against a dataset holding one row. Each case builds a
 * TVornExpression from text and the fixture's dataset, then evaluates it against that row. Some
 * cases instead expect the constructor to throw EExpressionError, with a message that names a
 * 1-based position in the text. The cases cover arithmetic, three-valued logic with nulls, LIKE
 * and IN, string functions, dates compared with text, the two filter options, and the bound on
 * nesting depth.
 */
#include "dataset/filter_expression.h"

#include <gtest/gtest.h>

#include "dataset/vorn_dataset.h"

namespace qzt {
namespace {

class FilterExpression : public ::testing::Test {
 protected:
  // Fields are added before Open and the one row is appended after it. NOTE is left null, so the
  // null cases below have a null operand to work on.
  void SetUp() override {
    ds.AddFastField("ID", ftInteger, 0);
    ds.AddFastField("Unit Name", ftString, 20);
    ds.AddFastField("PRICE", ftFloat, 0);
    ds.AddFastField("SOLD", ftDate, 0);
    ds.AddFastField("NOTE", ftString, 10);
    ds.Open();
    ds.AppendRecord({Variant(int32_t{7}), Variant("Apple Pie"), Variant(2.5), Variant::Date(EncodeDate(2024, 3, 5)),
                     Variant::Null()});
  }
  // Parse errors surface from the constructor, before Evaluate runs. An option value of 0 passes
  // no filter options.
  Variant Eval(const char* text, TFilterOptions o = 0) { return TVornExpression(text, ds, o).Evaluate(); }
  TVornDataSet ds;
};

TEST_F(FilterExpression, Evaluates) {
  struct Case {
    const char* text;
    Variant expected;
  } cases[] = {
      {"ID = 7", Variant(true)},
      {"ID <> 7 OR PRICE >= 2.5", Variant(true)},
      {"NOT (ID > 3 AND ID < 10)", Variant(false)},
      {"ID * 2 + 1", Variant(int64_t{15})},
      {"PRICE / 2", Variant(1.25)},
      {"-ID", Variant(int64_t{-7})},
      {"[Unit Name] = 'Apple Pie'", Variant(true)},
      {"[Unit Name] LIKE 'A%P_e'", Variant(true)},
      {"[Unit Name] NOT LIKE '%x%'", Variant(true)},
      {"ID IN (1, 7, 9)", Variant(true)},
      {"ID NOT IN (1, 2)", Variant(true)},
      {"NOTE IS NULL", Variant(true)},
      {"NOTE IS NOT NULL", Variant(false)},
      {"NOTE = 'x'", Variant::Null()},
      {"NOTE = 'x' OR ID = 7", Variant(true)},
      {"NOTE = 'x' AND ID = 7", Variant::Null()},
      {"UPPER([Unit Name])", Variant("APPLE PIE")},
      {"LOWER('AbC')", Variant("abc")},
      {"TRIM('  x  ')", Variant("x")},
      {"SUBSTRING([Unit Name], 7, 3)", Variant("Pie")},
      {"SUBSTRING('abc', 2)", Variant("bc")},
      {"SOLD = '2024-03-05'", Variant(true)},
      {"SOLD > '2024-01-01 10:00:00'", Variant(true)},
      {"'it''s' + ' ok'", Variant("it's ok")},
      {"[Unit Name] = 'App*'", Variant(true)},
  };
  // Variant equality includes the type, so ID * 2 + 1 must come back as int64 15 (7 * 2 + 1), not
  // int32. The NOTE rows trace three-valued logic: NOTE = 'x' is null, null OR true gives true,
  // and null AND true stays null.
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.expected) << c.text;
  EXPECT_EQ(Eval("[Unit Name] = 'apple pie'", foCaseInsensitive), Variant(true));
  // With no options, a trailing * in the literal compares only the prefix, so 'App*' matched in
  // the case list. foNoPartialCompare turns that off, and the comparison is false.
  EXPECT_EQ(Eval("[Unit Name] = 'App*'", foNoPartialCompare), Variant(false));
}

// Positions count from 1. "ID = " is 5 characters long, so its end is reported at 6. "(ID = 1" is
// 7 characters, so the missing ")" is reported at 8.
TEST_F(FilterExpression, ErrorsNameThePosition) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"ID = ", "Filter expression error at position 6: unexpected end"},
      {"ID = 'open", "Filter expression error at position 6: unterminated string"},
      {"NOPE > 1", "Filter expression error at position 1: Field 'NOPE' not found"},
      {"ID # 2", "Filter expression error at position 4: unexpected character \"#\""},
      {"(ID = 1", "Filter expression error at position 8: \")\" expected"},
      {"UPPER(ID, 2)", "Filter expression error at position 1: wrong number of arguments to UPPER"},
      {"ID IS 5", "Filter expression error at position 7: NULL expected"},
  };
  for (const auto& c : cases) {
    try {
      TVornExpression e(c.text, ds);
      ADD_FAILURE() << c.text;
    } catch (const EExpressionError& e) {
      EXPECT_EQ(e.Message, c.message);
    }
  }
  // These two parse cleanly and fail only during evaluation: a division by zero, and a text value
  // that has to be read as a number.
  EXPECT_THROW(Eval("ID / 0"), EExpressionError);
  EXPECT_THROW(Eval("[Unit Name] > 5"), EExpressionError);  // text that is no number
}

// Nesting is bounded, in the text and in the tree a long chain makes, so that no filter exhausts the stack;
// filters of ordinary depth still work.
TEST_F(FilterExpression, DeepNestingIsRefused) {
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each text repeats its construct 100000 times. The forms are open brackets, NOT, unary minus,
  // an OR chain and a + chain, so both the parser's depth and the depth of the built tree are
  // checked.
  for (const std::string& text :
       {repeat("(", 100000), repeat("NOT ", 100000) + "ID = 7", "ID = " + repeat("-", 100000) + "7",
        "ID = 1" + repeat(" OR ID = 1", 100000), "ID" + repeat(" + 1", 100000) + " > 0"})
    EXPECT_THROW(TVornExpression(text, ds), EExpressionError) << text.substr(0, 20);
  // 50 bracket levels and a chain of 102 ORs stay inside the bound and evaluate normally.
  EXPECT_EQ(Eval((repeat("(", 50) + "ID = 7" + repeat(")", 50)).c_str()), Variant(true));
  EXPECT_EQ(Eval(("ID = 1" + repeat(" OR ID = 1", 100) + " OR ID = 7").c_str()), Variant(true));
}

}  // namespace
}  // namespace qzt
