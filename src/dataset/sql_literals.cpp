/*
 * Turns field values into SQL literal text and holds small SQL text helpers. FieldToSQLLiteral
 * tries the custom masks first, then the LocalSQL, Access and Oracle forms, and otherwise falls
 * back on BaseSQLLiteral, turning the option bits into its flags. EngineLiteral ignores every
 * dialect setting and gives typed literals instead. BuildInsertSQL joins prepared names and
 * literals into an Insert statement, and FieldsDiffer decides whether two values of a field count
 * as changed.
 */
#include "dataset/sql_literals.h"

#include <cstdio>

#include "platform/bcd.h"
#include "platform/date_time.h"
#include "platform/number_text.h"
#include "platform/platform_texts.h"
#include "platform/text_utils.h"

namespace qzt {

// Only doubles each single quote and adds no enclosing quotes, so O'Brien becomes O''Brien.
std::string QuoteSQLString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string SafeIdentifier(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == ' ' || c == '/' || c == '$') c = '_';
  return out;
}

std::string SQLDate(TDateTime dt) {
  // Formatted month first and rearranged, which gives the same digits as yyyy-mm-dd.
  const std::string us = FormatDateTime("mm-dd-yyyy", dt);
  // The fixed-width mask puts the year at offset 6, the month at 0 and the day at 3, so the three
  // substrings reorder them into year-month-day.
  return us.substr(6) + "-" + us.substr(0, 2) + "-" + us.substr(3, 2);
}

namespace {

std::string TimeText(TDateTime dt, bool msSql) {
  // With msSql set, the hour, minute and second are joined by two colons rather than one.
  const std::string sep = msSql ? "::" : ":";
  return FormatDateTime("hh", dt) + sep + FormatDateTime("nn", dt) + sep + FormatDateTime("ss", dt);
}

}  // namespace

std::string BaseSQLLiteral(TDataSet& dataSet, std::string_view fieldName, bool booleanAsInteger,
                           bool doubleQuoteStrings, bool msSqlTimeSeparator) {
  const TField& f = dataSet.FieldByName(fieldName);
  // A null field gives the unquoted word NULL whatever its type.
  if (f.IsNull()) return "NULL";
  switch (f.DataType) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      return doubleQuoteStrings ? "\"" + f.AsString() + "\"" : "'" + QuoteSQLString(f.AsString()) + "'";
    case ftBoolean: return booleanAsInteger ? (f.AsBoolean() ? "1" : "0") : f.AsString();
    case ftFloat: {
      const double v = f.AsFloat();
      // Zero goes through FloatToStr because a mask made only of # prints no digit for zero.
      return v == 0 ? FloatToStr(0) : FormatFloat("###############.###############", v);
    }
    case ftDate: return "'" + SQLDate(f.AsDateTime()) + "'";
    case ftTime: return "{ts '" + TimeText(f.AsDateTime(), msSqlTimeSeparator) + "'}";
    case ftDateTime:
      return "{ts '" + SQLDate(f.AsDateTime()) + " " + TimeText(f.AsDateTime(), msSqlTimeSeparator) + "'}";
    default: return f.AsString();
  }
}

std::string FieldToSQLLiteral(TDataSet& dataSet, std::string_view fieldName, std::string_view dateMask,
                              TVornServerSQLOptions options, TSQLDialect dialect, std::string_view timeMask,
                              std::string_view dateTimeMask) {
  const TField& f = dataSet.FieldByName(fieldName);
  // Clearing the quotes with ssNoQuotesInDates affects only the mask results and the LocalSQL
  // branch.
  const bool quote = !(options & SQLOption(ssNoQuotesInDates));
  auto quoted = [&](const std::string& s) { return quote ? "'" + s + "'" : s; };
  if (!dateMask.empty() && f.DataType == ftDate) return quoted(FormatDateTime(dateMask, f.AsDateTime()));
  if (!timeMask.empty() && f.DataType == ftTime) return quoted(FormatDateTime(timeMask, f.AsDateTime()));
  if (!dateTimeMask.empty() && (f.DataType == ftDateTime || f.DataType == ftTimeStamp)) {
    const TDateTime dt = f.DataType == ftTimeStamp ? SQLTimeStampToDateTime(f.AsSQLTimeStamp()) : f.AsDateTime();
    return quoted(FormatDateTime(dateTimeMask, dt));
  }
  // Null is checked only after the masks, and only the three dialect branches act on it here.
  const bool isNull = f.IsNull();
  switch (dialect) {
    case sqlLocalSQL: {
      if (isNull) return "NULL";
      // Without the US-dates option, LocalSQL gets the field's own text in quotes.
      if (!(options & SQLOption(ssUSDatesForLocalSQL))) return quoted(f.AsString());
      // A time has no date part: it is written with the time mask (the date mask would give 12/30/1899).
      std::string s = FormatDateTime(f.DataType == ftDateTime ? "mm/dd/yyyy hh:nn:ss"
                                     : f.DataType == ftTime   ? "hh:nn:ss"
                                                              : "mm/dd/yyyy",
                                     f.AsDateTime());
      // Each DateSeparator character becomes /, so the literal keeps the US form whatever
      // separator the locale uses.
      for (char& c : s)
        if (c == DateSeparator) c = '/';
      return quoted(s);
    }
    case sqlAccess:
      if (isNull) return "NULL";
      if (f.DataType == ftDate) return "#" + SQLDate(f.AsDateTime()) + "#";
      if (f.DataType == ftDateTime) return "#" + FormatDateTime("yyyy-mm-dd hh:nn:ss", f.AsDateTime()) + "#";
      return f.AsString();
    case sqlOracle:
      if (isNull) return "NULL";
      if (f.DataType == ftDate) return "'" + FormatDateTime("dd-mmm-yyyy", f.AsDateTime()) + "'";
      if (f.DataType == ftDateTime) return "'" + FormatDateTime("dd-mmm-yyyy hh:nn:ss", f.AsDateTime()) + "'";
      // Oracle types other than date and date-time, and the other dialects, fall through to the
      // common literal.
      break;
    default: break;
  }
  // MS SQL Server is the only dialect that selects the double-colon time separator.
  return BaseSQLLiteral(dataSet, fieldName, options & SQLOption(ssBooleanAsInteger),
                        options & SQLOption(ssDoubleQuoteStrings), dialect == sqlMSSQLServer);
}

std::string EngineLiteral(const TField& f) {
  if (f.IsNull()) return "NULL";
  const auto quoted = [](std::string_view text) { return "'" + QuoteSQLString(text) + "'"; };
  switch (f.DataType) {
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint:
      return std::to_string(f.AsLargeInt());
    case ftBoolean: return f.AsBoolean() ? "TRUE" : "FALSE";
    case ftFloat: {
      char text[32];
      // Seventeen significant digits are enough to read back the same double.
      std::snprintf(text, sizeof text, "%.17g", f.AsFloat());  // every digit the double holds
      return text;
    }
    case ftCurrency: case ftBCD: return CurrToStr(f.AsCurrency());
    case ftFMTBcd: return BcdToStr(f.AsBCD());
    case ftDate: return "DATE '" + SQLDate(f.AsDateTime()) + "'";
    case ftTime: return "TIME '" + FormatDateTime("hh:nn:ss.zzz", f.AsDateTime()) + "'";
    case ftDateTime: case ftTimeStamp:
      return "TIMESTAMP '" + FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", f.AsDateTime()) + "'";
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftTypedBinary: case ftOraBlob: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string out = "X'";
      for (unsigned char c : f.AsString()) {
        // Each byte becomes two upper-case hex digits, high nibble first; 0x1F gives 1 (0x1F >> 4)
        // and F (0x1F & 15).
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return out + "'";
    }
    default: return quoted(f.AsString());
  }
}

std::string BuildInsertSQL(std::string_view table, const std::vector<std::string>& fields,
                           const std::vector<std::string>& values, bool terminate) {
  std::string names, literals;
  // Names are trimmed but values are used as given; each gets a trailing comma that is dropped
  // below, and empty lists give ().
  for (const std::string& f : fields) names += std::string(Trim(f)) + ",";
  for (const std::string& v : values) literals += v + ",";
  // The builder removes one trailing character before closing each list.
  if (!names.empty()) names.pop_back();
  if (!literals.empty()) literals.pop_back();
  // A carriage return separates the column list from the Values part.
  std::string out = "Insert Into " + std::string(table) + " (" + names + ")\r Values (" + literals + ")";
  if (terminate) out += ";";
  return out;
}

bool FieldsDiffer(const TField& a, const TField& b, bool force) {
  if (force) return true;
  const bool na = a.IsNull(), nb = b.IsNull();
  // Two nulls count as equal, and a null against a value counts as different.
  if (na || nb) return na != nb;
  // Values compare by their text, so values of different types that print the same count as
  // unchanged.
  return a.AsString() != b.AsString();
}

}  // namespace qzt
