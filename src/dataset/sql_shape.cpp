/*
 * Checks a statement against the generator's grammar by reading it once from the front.
 * GeneratedStatementShape chooses UPDATE, DELETE FROM or INSERT INTO from the leading keyword and
 * hands the reader to Update, Delete or Insert; Update and Delete continue into Where. Along the
 * way the steps append compared columns and parameter names to the shape. The first step that
 * fails writes Fault with the reader's position and stops, so whatever the lists hold up to that
 * point is partial.
 */
#include "dataset/sql_shape.h"

#include <cctype>

namespace qzt {

namespace {

// Reads the statement from the front; every step either consumes what it names or nothing.
class TShapeReader {
 public:
  explicit TShapeReader(std::string_view sql) : s_(sql) {}

  bool AtEnd() const { return pos_ >= s_.size(); }
  // Exactly this text.
  bool Text(std::string_view text) {
    if (s_.substr(pos_, text.size()) != text) return false;
    pos_ += text.size();
    return true;
  }
  // This keyword, in any case.
  bool Word(std::string_view word) {
    // Only the input is upper-cased, so callers must pass upper-case words; the generator's "Where
    // " and "Values" still match.
    if (s_.size() - pos_ < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(s_[pos_ + i])) != word[i]) return false;
    pos_ += word.size();
    return true;
  }
  // A plain identifier, or a quoted one with every inner quote doubled; "" when there is none here.
  std::string Name() {
    const size_t start = pos_;
    // A quoted name keeps its quotes in the result, and doubled quotes inside it are skipped, so
    // "a""b" is read whole; a name with no closing quote gives "" and leaves the position where it
    // was.
    if (pos_ < s_.size() && s_[pos_] == '"') {
      for (size_t i = pos_ + 1; i < s_.size(); ++i) {
        if (s_[i] != '"') continue;
        if (i + 1 < s_.size() && s_[i + 1] == '"') {
          ++i;
          continue;
        }
        if (i == pos_ + 1) return {};  // "" names nothing
        pos_ = i + 1;
        return std::string(s_.substr(start, pos_ - start));
      }
      return {};
    }
    // A plain name starts with a letter and continues with letters, digits, _ or $.
    if (pos_ >= s_.size() || !std::isalpha(static_cast<unsigned char>(s_[pos_]))) return {};
    while (pos_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' || s_[pos_] == '$'))
      ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // A column: a name, or a table's name, "." and a name.
  std::string Column() {
    const size_t start = pos_;
    std::string name = Name();
    if (name.empty()) return {};
    if (!Text(".")) return name;
    std::string column = Name();
    // For a table prefix with no name after the dot, the position goes back to the start and "" is
    // returned; otherwise only the part after the dot is kept, so T.QTY yields QTY.
    if (column.empty()) pos_ = start;
    return column;
  }
  // ":" and a parameter name (letters, digits, "_", and the clients' own letters).
  std::string Param() {
    if (!Text(":")) return {};
    const size_t start = pos_;
    // Bytes at or above 0x80 count as part of a parameter name.
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
                                static_cast<unsigned char>(s_[pos_]) >= 0x80))
      ++pos_;
    if (pos_ == start) {
      // Stepping back over the colon keeps the rule that a failed step consumes nothing.
      --pos_;
      return {};
    }
    return std::string(s_.substr(start, pos_ - start));
  }
  size_t Position() const { return pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool Fail(TStatementShape& shape, const TShapeReader& r, const char* expected) {
  // Gives, for example, "= or IS NULL expected at 27", where the number is the reader's position
  // at the failure.
  shape.Fault = std::string(expected) + " expected at " + std::to_string(r.Position());
  return false;
}

bool Where(TShapeReader& r, TStatementShape& shape) {
  if (!r.Word("WHERE ")) return Fail(shape, r, "Where");
  do {
    const std::string column = r.Column();
    if (column.empty()) return Fail(shape, r, "a compared column");
    shape.Compared.push_back(column);
    // IS NULL records a compared column but no parameter, so Compared and Params can differ in
    // length.
    if (r.Text(" IS NULL")) continue;
    if (!r.Text(" = ")) return Fail(shape, r, "= or IS NULL");
    const std::string p = r.Param();
    if (p.empty()) return Fail(shape, r, "a parameter");
    shape.Params.push_back(p);
  } while (r.Word(" AND "));
  // The trailing space is optional and is consumed when present.
  r.Text(" ");  // the comparison lists of some modes end with a space
  return true;
}

bool Update(TShapeReader& r, TStatementShape& shape) {
  // The table is read with Name, not Column, so a table given as a dotted name fails at SET.
  if (r.Name().empty()) return Fail(shape, r, "a table");
  if (!r.Word(" SET ")) return Fail(shape, r, "SET");
  do {
    if (r.Column().empty()) return Fail(shape, r, "a set column");
    if (!r.Text(" = ")) return Fail(shape, r, "=");
    const std::string p = r.Param();
    if (p.empty()) return Fail(shape, r, "a parameter");
    shape.Params.push_back(p);
  } while (r.Text(","));
  // Exactly one space must separate the last SET item from Where.
  if (!r.Text(" ")) return Fail(shape, r, "a space");
  return Where(r, shape);
}

bool Delete(TShapeReader& r, TStatementShape& shape) {
  if (r.Name().empty()) return Fail(shape, r, "a table");
  if (!r.Text(" ")) return Fail(shape, r, "a space");
  return Where(r, shape);
}

bool Insert(TShapeReader& r, TStatementShape& shape) {
  if (r.Name().empty()) return Fail(shape, r, "a table");
  // DEFAULT VALUES is accepted with no column list and no parameters.
  if (r.Word(" DEFAULT VALUES")) return true;
  if (!r.Text(" (")) return Fail(shape, r, "(");
  size_t columns = 0;
  do {
    if (r.Column().empty()) return Fail(shape, r, "an inserted column");
    ++columns;
  } while (r.Text(","));
  // The carriage return must follow the closing parenthesis directly, matching what BuildInsertSQL
  // writes.
  if (!r.Text(")\r") || !r.Word(" VALUES (")) return Fail(shape, r, "Values");
  do {
    // Each value needs one leading space, as in " :NAME, :QTY".
    const std::string p = r.Text(" ") ? r.Param() : std::string();
    if (p.empty()) return Fail(shape, r, "a parameter");
    shape.Params.push_back(p);
  } while (r.Text(","));
  if (!r.Text(")")) return Fail(shape, r, ")");
  // The column count and the parameter count must match; (A,B) with only :A fails here.
  if (shape.Params.size() != columns) return Fail(shape, r, "a value for every column");
  return true;
}

}  // namespace

TStatementShape GeneratedStatementShape(std::string_view sql) {
  TStatementShape shape;
  TShapeReader r(sql);
  bool kept = false;
  if (r.Word("UPDATE "))
    kept = Update(r, shape);
  else if (r.Word("DELETE FROM "))
    kept = Delete(r, shape);
  else if (r.Word("INSERT INTO "))
    kept = Insert(r, shape);
  else
    Fail(shape, r, "UPDATE, DELETE FROM or Insert Into");
  // Text after a complete statement is a fault; for example, the ";" that BuildInsertSQL adds when
  // asked to terminate is rejected here.
  if (kept && !r.AtEnd()) Fail(shape, r, "the end of the statement");
  return shape;
}

}  // namespace qzt
