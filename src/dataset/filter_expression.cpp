/*
 * Parses a filter text into a tree of Node objects against one dataset's fields, then evaluates
 * that tree against the fields' current values using SQL-style three-valued logic, where NULL
 * means unknown. The Parser reads one token ahead, so tok_ always holds the token being examined.
 * Its methods descend from Or to Primary, lowest precedence first: OR, AND, NOT, one comparison, +
 * and -, * and /, unary signs, then literals, brackets, functions and fields. Field names are
 * resolved to TField pointers during parsing, so Eval reads whatever value each field holds at the
 * moment it is called. Both the parsing recursion and the finished tree's depth are capped at
 * kMaxDepth, which bounds the recursion of Eval and of freeing the tree.
 */
#include "dataset/filter_expression.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "platform/date_time.h"
#include "platform/number_text.h"
#include "platform/text_utils.h"

namespace qzt {

enum class Op { Literal, Field, Neg, Not, And, Or, Eq, Ne, Lt, Gt, Le, Ge, Add, Sub, Mul, Div, IsNull, Like, In, Func };

// One node per literal, field, operator or function call; its children are owned through args, so
// destroying the root frees the whole tree recursively.
struct TVornExpression::Node {
  Op op;
  Variant value = Variant::Null();  // literal
  const TField* field = nullptr;
  std::string func;
  bool negate = false;  // IS NOT NULL, NOT LIKE, NOT IN
  bool partial = false;  // a string literal ending in "*" under the partial-compare rule
  // Operands in source order; for In, args[0] is the tested value and the rest are the list items.
  std::vector<std::unique_ptr<Node>> args;
  int depth = 1;  // of the tree below and including it
};

namespace {

using Node = TVornExpression::Node;

enum class Tok { End, Number, String, Ident, Symbol };

struct Token {
  Tok kind = Tok::End;
  std::string text;
  // Byte offset of the token's first character; Fail reports it 1-based, so a token at offset 0 is
  // reported at position 1.
  size_t pos = 0;
  bool quoted = false;  // a bracketed name: never a keyword
};

class Parser {
 public:
  // Reads the first token at once, so every parsing method can inspect tok_ without advancing
  // first.
  Parser(std::string_view s, TDataSet& ds, TFilterOptions options) : s_(s), ds_(ds), options_(options) { Advance(); }

  // The whole text must form one expression; "a = 1 )" fails at the leftover ")".
  std::unique_ptr<Node> Parse() {
    auto n = Or();
    if (tok_.kind != Tok::End) Fail("unexpected \"" + tok_.text + "\"");
    return n;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw EExpressionError("Filter expression error at position " + std::to_string(tok_.pos + 1) + ": " + what);
  }

  // Parsing, evaluating and freeing recurse once per level: the levels are bounded so that no text can
  // exhaust the stack, both while it is read (brackets, NOT, signs) and in the tree it makes (long chains
  // of AND, OR and operators nest to the left).
  static constexpr int kMaxDepth = 256;
  // Counts the active Or, Not and Unary frames. Brackets, IN items and function arguments all
  // re-enter Or, so each of them is counted.
  struct Nest {
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.nesting_ > kMaxDepth) p_.Fail("nested too deeply");
    }
    ~Nest() { --p_.nesting_; }
    Parser& p_;
  };
  // The parent's depth becomes its deepest child's depth plus one. For a AND b AND c, the tree is
  // And(And(a,b),c) with depths 1, 2 and 3. This catches long left-nested chains, which the
  // parsing loops build without recursing and so without passing through Nest.
  void Adopt(Node& parent, std::unique_ptr<Node> child) const {
    parent.depth = std::max(parent.depth, child->depth + 1);
    if (parent.depth > kMaxDepth) Fail("nested too deeply");
    parent.args.push_back(std::move(child));
  }

  // Skips whitespace, then picks the token kind from the first character; at the end of the text
  // the token is left as Tok::End.
  void Advance() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    tok_ = Token{};
    tok_.pos = i_;
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    // A leading dot starts a number only when a digit follows, so ".5" is a number. Digits and
    // dots are taken greedily, so "1.2.3" becomes a single token that Primary later rejects.
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      size_t b = i_;
      while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
      // An exponent with an optional sign stays part of the same token, so "2.5e-3" is one number.
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      }
      tok_.kind = Tok::Number;
      tok_.text = std::string(s_.substr(b, i_ - b));
    } else if (c == '\'') {
      ++i_;
      std::string v;
      for (;;) {
        if (i_ >= s_.size()) Fail("unterminated string");
        if (s_[i_] == '\'') {
          // A doubled quote inside a string stands for one quote, so 'it''s' reads as it's.
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
            v += '\'';
            i_ += 2;
            continue;
          }
          ++i_;
          break;
        }
        v += s_[i_++];
      }
      tok_.kind = Tok::String;
      tok_.text = std::move(v);
    } else if (c == '[' || c == '"') {
      const char close = c == '[' ? ']' : '"';
      size_t e = s_.find(close, i_ + 1);
      if (e == std::string_view::npos) Fail("unterminated field name");
      tok_.kind = Tok::Ident;
      tok_.text = std::string(s_.substr(i_ + 1, e - i_ - 1));
      tok_.quoted = true;
      i_ = e + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
      size_t b = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '$' ||
                                static_cast<unsigned char>(s_[i_]) >= 0x80))
        ++i_;
      tok_.kind = Tok::Ident;
      tok_.text = std::string(s_.substr(b, i_ - b));
    } else {
      // Two-character symbols are tried first, so "<=" is not split into "<" and "=". A lone "!"
      // falls through and fails below.
      static const char* two[] = {"<>", "<=", ">=", "!="};
      for (const char* t : two)
        if (s_.substr(i_, 2) == t) {
          tok_.kind = Tok::Symbol;
          tok_.text = t;
          i_ += 2;
          return;
        }
      if (std::string_view("=<>+-*/(),").find(c) == std::string_view::npos)
        Fail(std::string("unexpected character \"") + c + "\"");
      tok_.kind = Tok::Symbol;
      tok_.text = std::string(1, c);
      ++i_;
    }
  }

  // Keywords match without regard to case and never match a quoted name.
  bool IsWord(const char* w) const { return tok_.kind == Tok::Ident && !tok_.quoted && SameText(tok_.text, w); }
  bool IsSym(const char* s) const { return tok_.kind == Tok::Symbol && tok_.text == s; }
  void Expect(const char* s) {
    if (!IsSym(s)) Fail(std::string("\"") + s + "\" expected");
    Advance();
  }

  static std::unique_ptr<Node> Make(Op op) {
    auto n = std::make_unique<Node>();
    n->op = op;
    return n;
  }
  std::unique_ptr<Node> Binary(Op op, std::unique_ptr<Node> a, std::unique_ptr<Node> b) const {
    auto n = Make(op);
    Adopt(*n, std::move(a));
    Adopt(*n, std::move(b));
    return n;
  }

  // Each OR folds the tree to the left: a OR b OR c becomes Or(Or(a,b),c).
  std::unique_ptr<Node> Or() {
    const Nest nest(*this);
    auto n = And();
    while (IsWord("OR")) {
      Advance();
      n = Binary(Op::Or, std::move(n), And());
    }
    return n;
  }

  // Carries no Nest of its own because it loops rather than recurses; its operands are counted
  // through Not.
  std::unique_ptr<Node> And() {
    auto n = Not();
    while (IsWord("AND")) {
      Advance();
      n = Binary(Op::And, std::move(n), Not());
    }
    return n;
  }

  // A prefix NOT binds more loosely than comparisons, so NOT a = 1 negates the whole comparison.
  // Each stacked NOT is counted by Nest.
  std::unique_ptr<Node> Not() {
    const Nest nest(*this);
    if (IsWord("NOT")) {
      Advance();
      auto n = Make(Op::Not);
      Adopt(*n, Not());
      return n;
    }
    return Comparison();
  }

  // Accepts at most one comparison per operand pair. "a = b = c" leaves the second "=" unread, and
  // Parse then fails on it.
  std::unique_ptr<Node> Comparison() {
    auto left = Additive();
    static const struct {
      const char* sym;
      Op op;
    } ops[] = {{"=", Op::Eq}, {"<>", Op::Ne}, {"!=", Op::Ne}, {"<", Op::Lt},
               {">", Op::Gt}, {"<=", Op::Le}, {">=", Op::Ge}};
    for (const auto& o : ops)
      if (IsSym(o.sym)) {
        Advance();
        auto n = Binary(o.op, std::move(left), Additive());
        const Node& r = *n->args[1];
        // With partial compare enabled, "= 'Ab*'" keeps the literal 'Ab' and marks the node
        // partial, so Eval tests for a prefix. This applies only when the literal is on the right
        // of "=".
        if (o.op == Op::Eq && !(options_ & foNoPartialCompare) && r.op == Op::Literal &&
            r.value.Type() == VarType::String) {
          const std::string& t = r.value.Bytes();
          if (!t.empty() && t.back() == '*') {
            n->partial = true;
            n->args[1]->value = Variant(t.substr(0, t.size() - 1));
          }
        }
        return n;
      }
    if (IsWord("IS")) {
      Advance();
      auto n = Make(Op::IsNull);
      if (IsWord("NOT")) {
        n->negate = true;
        Advance();
      }
      if (!IsWord("NULL")) Fail("NULL expected");
      Advance();
      Adopt(*n, std::move(left));
      return n;
    }
    bool negate = false;
    // Handles NOT written after the left operand, as in x NOT LIKE 'a%'; a NOT at the start of an
    // expression is handled in Not().
    if (IsWord("NOT")) {
      negate = true;
      Advance();
      if (!IsWord("LIKE") && !IsWord("IN")) Fail("LIKE or IN expected");
    }
    if (IsWord("LIKE")) {
      Advance();
      auto n = Binary(Op::Like, std::move(left), Additive());
      n->negate = negate;
      return n;
    }
    // Each list item is a full expression. An empty list "()" fails because Primary rejects ")".
    if (IsWord("IN")) {
      Advance();
      auto n = Make(Op::In);
      n->negate = negate;
      Adopt(*n, std::move(left));
      Expect("(");
      Adopt(*n, Or());
      while (IsSym(",")) {
        Advance();
        Adopt(*n, Or());
      }
      Expect(")");
      return n;
    }
    return left;
  }

  // Left-associative: 8 - 2 - 1 parses as Sub(Sub(8,2),1), which gives 5.
  std::unique_ptr<Node> Additive() {
    auto n = Multiplicative();
    while (IsSym("+") || IsSym("-")) {
      const Op op = tok_.text == "+" ? Op::Add : Op::Sub;
      Advance();
      n = Binary(op, std::move(n), Multiplicative());
    }
    return n;
  }

  std::unique_ptr<Node> Multiplicative() {
    auto n = Unary();
    while (IsSym("*") || IsSym("/")) {
      const Op op = tok_.text == "*" ? Op::Mul : Op::Div;
      Advance();
      n = Binary(op, std::move(n), Unary());
    }
    return n;
  }

  // A unary plus is simply dropped; a minus becomes a Neg node.
  std::unique_ptr<Node> Unary() {
    const Nest nest(*this);
    if (IsSym("-")) {
      Advance();
      auto n = Make(Op::Neg);
      Adopt(*n, Unary());
      return n;
    }
    if (IsSym("+")) {
      Advance();
      return Unary();
    }
    return Primary();
  }

  std::unique_ptr<Node> Primary() {
    if (tok_.kind == Tok::Number) {
      auto n = Make(Op::Literal);
      int64_t i;
      double d;
      // An integer reading is tried first, so "10" becomes Int64 and "1.5" becomes Double.
      if (TryStrToInt64(tok_.text, i)) n->value = Variant(i);
      else if (TryStrToFloat(tok_.text, d)) n->value = Variant(d);
      else Fail("bad number \"" + tok_.text + "\"");
      Advance();
      return n;
    }
    if (tok_.kind == Tok::String) {
      auto n = Make(Op::Literal);
      n->value = Variant(tok_.text);
      Advance();
      return n;
    }
    if (IsSym("(")) {
      Advance();
      auto n = Or();
      Expect(")");
      return n;
    }
    if (tok_.kind != Tok::Ident) Fail(tok_.kind == Tok::End ? "unexpected end" : "unexpected \"" + tok_.text + "\"");
    if (!tok_.quoted) {
      // Only unquoted words are constants; [TRUE] is looked up as a field.
      if (IsWord("NULL") || IsWord("TRUE") || IsWord("FALSE")) {
        auto n = Make(Op::Literal);
        n->value = IsWord("NULL") ? Variant::Null() : Variant(IsWord("TRUE"));
        Advance();
        return n;
      }
      const std::string name = UpperCase(tok_.text);
      // These names become functions only when "(" follows them. Otherwise the lexer is rewound so
      // the name is read as a field.
      if (name == "UPPER" || name == "LOWER" || name == "TRIM" || name == "SUBSTRING") {
        Token at = tok_;
        Advance();
        if (IsSym("(")) {
          Advance();
          auto n = Make(Op::Func);
          n->func = name;
          Adopt(*n, Or());
          while (IsSym(",")) {
            Advance();
            Adopt(*n, Or());
          }
          Expect(")");
          // UPPER, LOWER and TRIM take exactly one argument; SUBSTRING takes two or three. tok_ is
          // restored so the error points at the function name.
          const size_t want = name == "SUBSTRING" ? 2 : 1;
          if (n->args.size() < want || n->args.size() > (name == "SUBSTRING" ? 3u : 1u)) {
            tok_ = at;
            Fail("wrong number of arguments to " + name);
          }
          return n;
        }
        tok_ = at;  // a field that happens to carry a function's name
        // Puts the scan position just past the name, so the next Advance continues after it as if
        // the name had been read once.
        i_ = at.pos + at.text.size();
      }
    }
    // An unknown field fails here, during construction, rather than at evaluation.
    const TField* f = ds_.FindField(tok_.text);
    if (!f) Fail("Field '" + tok_.text + "' not found");
    auto n = Make(Op::Field);
    n->field = f;
    Advance();
    return n;
  }

  std::string_view s_;
  TDataSet& ds_;
  TFilterOptions options_;
  int nesting_ = 0;
  size_t i_ = 0;
  Token tok_;
};

// Boolean counts as numeric, so comparing a boolean with a number compares them as doubles.
bool IsNumeric(const Variant& v) {
  switch (v.Type()) {
    case VarType::Int8: case VarType::UInt8: case VarType::Int16: case VarType::UInt16: case VarType::Int32:
    case VarType::UInt32: case VarType::Int64: case VarType::Single: case VarType::Double: case VarType::Currency:
    case VarType::FMTBcd: case VarType::Boolean:
      return true;
    default:
      return false;
  }
}

bool IsDate(const Variant& v) { return v.Type() == VarType::Date || v.Type() == VarType::SQLTimeStamp; }

// -1, 0, 1; raises when the two cannot be compared.
int Compare(const Variant& a, const Variant& b, bool caseInsensitive) {
  // Dates take precedence over numbers, and numbers over text. Int 10 against the string '9'
  // therefore compares as doubles and returns 1. Text compares byte by byte.
  if (IsDate(a) || IsDate(b)) {
    const double x = a.ToDateTime(), y = b.ToDateTime();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (IsNumeric(a) || IsNumeric(b)) {
    const double x = a.ToDouble(), y = b.ToDouble();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  std::string x = a.ToString(), y = b.ToString();
  if (caseInsensitive) {
    x = UpperCase(x);
    y = UpperCase(y);
  }
  return x < y ? -1 : x > y ? 1 : 0;
}

// After a mismatch, matching restarts one byte further along from the last "%". For "abc" against
// "a%c", "%" first matches nothing, then "b", and the final "c" completes the match. There is no
// escape character.
bool Like(std::string_view s, std::string_view p) {
  // Iterative wildcard match: % any run, _ one byte.
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '_' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '%') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

Variant Tri(bool v) { return Variant(v); }

// NULL operands mostly produce NULL; IS NULL and the short-circuit cases of AND and OR are the
// exceptions.
Variant Eval(const Node& n, TFilterOptions options) {
  const bool ci = options & foCaseInsensitive;
  switch (n.op) {
    case Op::Literal: return n.value;
    case Op::Field: return n.field->AsVariant();
    case Op::Neg: {
      Variant v = Eval(*n.args[0], options);
      if (v.IsNull()) return v;
      // Negating an Int32 or Int64 stays integral; every other type is negated as a double.
      if (v.Type() == VarType::Int64 || v.Type() == VarType::Int32) return Variant(-v.ToInt64());
      return Variant(-v.ToDouble());
    }
    case Op::Not: {
      Variant v = Eval(*n.args[0], options);
      return v.IsNull() ? v : Tri(!v.ToBool());
    }
    // False wins over unknown: NULL AND false gives false, and NULL AND true gives NULL. The right
    // side is not evaluated when the left side is false.
    case Op::And: {
      Variant a = Eval(*n.args[0], options);
      if (!a.IsNull() && !a.ToBool()) return Tri(false);
      Variant b = Eval(*n.args[1], options);
      if (!b.IsNull() && !b.ToBool()) return Tri(false);
      return a.IsNull() || b.IsNull() ? Variant::Null() : Tri(true);
    }
    // Mirrors And: true wins, so NULL OR true gives true, and the right side is skipped when the
    // left side is true.
    case Op::Or: {
      Variant a = Eval(*n.args[0], options);
      if (!a.IsNull() && a.ToBool()) return Tri(true);
      Variant b = Eval(*n.args[1], options);
      if (!b.IsNull() && b.ToBool()) return Tri(true);
      return a.IsNull() || b.IsNull() ? Variant::Null() : Tri(false);
    }
    case Op::Eq: case Op::Ne: case Op::Lt: case Op::Gt: case Op::Le: case Op::Ge: {
      Variant a = Eval(*n.args[0], options), b = Eval(*n.args[1], options);
      // Any NULL operand makes the result unknown, so "x = NULL" never holds; IS NULL is the way
      // to test for it.
      if (a.IsNull() || b.IsNull()) return Variant::Null();
      if (n.partial) {
        std::string x = a.ToString(), y = b.ToString();
        if (ci) {
          x = UpperCase(x);
          y = UpperCase(y);
        }
        // A prefix test: 'Abc' against 'Ab' is true, and a bare '*' literal matches every non-null
        // value.
        return Tri(x.compare(0, y.size(), y) == 0);
      }
      const int c = Compare(a, b, ci);
      switch (n.op) {
        case Op::Eq: return Tri(c == 0);
        case Op::Ne: return Tri(c != 0);
        case Op::Lt: return Tri(c < 0);
        case Op::Gt: return Tri(c > 0);
        case Op::Le: return Tri(c <= 0);
        default: return Tri(c >= 0);
      }
    }
    case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: {
      Variant a = Eval(*n.args[0], options), b = Eval(*n.args[1], options);
      if (a.IsNull() || b.IsNull()) return Variant::Null();
      // "+" joins text only when neither side is a number or a date, so 'a' + 'b' gives 'ab'.
      if (n.op == Op::Add && !IsNumeric(a) && !IsDate(a) && !IsNumeric(b) && !IsDate(b))
        return Variant(a.ToString() + b.ToString());
      // A date plus or minus a non-date stays a date; a date minus a date is returned as a plain
      // number.
      const bool date = IsDate(a) && (n.op == Op::Add || n.op == Op::Sub) && !IsDate(b);
      const double x = a.ToDouble(), y = b.ToDouble();
      double r = 0;
      switch (n.op) {
        case Op::Add: r = x + y; break;
        case Op::Sub: r = x - y; break;
        case Op::Mul: r = x * y; break;
        default:
          // Raises instead of returning an infinity.
          if (y == 0) throw EExpressionError("Division by zero");
          r = x / y;
          break;
      }
      if (date) return Variant::Date(r);
      const bool ints = (a.Type() == VarType::Int64 || a.Type() == VarType::Int32 || a.Type() == VarType::Int16) &&
                        (b.Type() == VarType::Int64 || b.Type() == VarType::Int32 || b.Type() == VarType::Int16);
      // Returns an integer only for Int16, Int32 or Int64 operands that are not being divided, and
      // only when the result fits below 9e18. 3 * 4 gives Int64 12, while 7 / 2 gives 3.5.
      if (ints && n.op != Op::Div && std::fabs(r) < 9e18) return Variant(static_cast<int64_t>(r));
      return Variant(r);
    }
    case Op::IsNull: {
      // Always yields true or false, never NULL.
      const bool isNull = Eval(*n.args[0], options).IsNull();
      return Tri(n.negate ? !isNull : isNull);
    }
    case Op::Like: {
      Variant a = Eval(*n.args[0], options), b = Eval(*n.args[1], options);
      if (a.IsNull() || b.IsNull()) return Variant::Null();
      std::string x = a.ToString(), y = b.ToString();
      if (ci) {
        x = UpperCase(x);
        y = UpperCase(y);
      }
      const bool m = Like(x, y);
      return Tri(n.negate ? !m : m);
    }
    // Stops at the first match. A NULL item turns a miss into unknown: 1 IN (2, NULL) gives NULL,
    // while 1 IN (1, NULL) gives true.
    case Op::In: {
      Variant a = Eval(*n.args[0], options);
      if (a.IsNull()) return Variant::Null();
      bool found = false, unknown = false;
      for (size_t i = 1; i < n.args.size() && !found; ++i) {
        Variant b = Eval(*n.args[i], options);
        if (b.IsNull()) unknown = true;
        else if (Compare(a, b, ci) == 0) found = true;
      }
      if (found) return Tri(!n.negate);
      return unknown ? Variant::Null() : Tri(n.negate);
    }
    case Op::Func: {
      Variant a = Eval(*n.args[0], options);
      if (a.IsNull()) return a;
      std::string s = a.ToString();
      if (n.func == "UPPER") return Variant(UpperCase(s));
      if (n.func == "LOWER") {
        // Lowers case byte by byte with std::tolower, so bytes it does not map are left unchanged.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return Variant(s);
      }
      if (n.func == "TRIM") return Variant(std::string(Trim(s)));
      // SUBSTRING uses a 1-based start, and the length defaults to the rest of the text.
      // SUBSTRING('Hello', 2, 3) gives 'ell'. A start below 1 counts as 1, a negative length gives
      // '', and a start past the end gives ''.
      Variant st = Eval(*n.args[1], options);
      if (st.IsNull()) return st;
      int64_t start = st.ToInt64(), len = INT64_MAX;
      if (n.args.size() > 2) {
        Variant l = Eval(*n.args[2], options);
        if (l.IsNull()) return l;
        len = l.ToInt64();
      }
      if (start < 1) start = 1;
      if (len < 0) len = 0;
      if (static_cast<size_t>(start - 1) >= s.size()) return Variant(std::string());
      return Variant(s.substr(start - 1, static_cast<size_t>(std::min<int64_t>(len, s.size()))));
    }
  }
  // Reached only for an op value outside the cases above.
  return Variant::Null();
}

}  // namespace

// Parses immediately, so syntax errors and unknown fields raise from construction, not from
// Evaluate.
TVornExpression::TVornExpression(std::string_view text, TDataSet& dataSet, TFilterOptions options)
    : text_(text), options_(options) {
  root_ = Parser(text, dataSet, options).Parse();
}

TVornExpression::~TVornExpression() = default;

// An EExpressionError passes through unchanged; any other Exception is rethrown as an
// EExpressionError with the same message, so callers need to catch only one type.
Variant TVornExpression::Evaluate() const {
  try {
    return Eval(*root_, options_);
  } catch (const EExpressionError&) {
    throw;
  } catch (const Exception& e) {
    throw EExpressionError(e.Message);
  }
}

// An unknown result counts as false, so a row passes only when the expression is known to be true.
bool TVornExpression::IsTrue() const {
  Variant v = Evaluate();
  return !v.IsNull() && v.ToBool();
}

}  // namespace qzt
