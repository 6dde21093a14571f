// qzt-cli: try a server from the command line. Connects (optionally with compression and a DES key),
// logs in, and runs selects, statements, procedures, table and field lists and packet fetches, posts
// changes through providers and listens for their broadcasts, printing rows as an aligned table, CSV or
// JSON. With --java or --pda it acts as a Java or a hand-held client for the requests those clients have.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/client_delta.h"
#include "client/data_list.h"
#include "client/result_text.h"
#include "codec/transforms.h"
#include "platform/byte_cursor.h"
#include "platform/number_text.h"
#include "platform/text_encoding.h"

namespace {

using namespace qzt;
using namespace std::string_literals;

// Distinct bits, so they combine with |. Every desktop request sends kFetchMemos | kFetchBlobs |
// kFetchBytes = 259, a packet fetch adds kPackets (263), and --no-procedure-rows adds
// kExecStoredProc to a procedure call (387).
constexpr int32_t kFetchMemos = 1, kFetchBlobs = 2, kPackets = 4, kExecStoredProc = 128, kFetchBytes = 256;
// The MetaData request gets these kinds with kMetaOffset added: tables go as 100, fields as 102,
// and methods and calls as 112.
constexpr int kMetaTables = 1, kMetaFields = 3, kMetaBusinessObjects = 13, kMetaOffset = 99;
// Outputs a method declares come back unasked: how long to wait for them after the rows.
constexpr int kUnaskedOutputsMs = 300;

// Printed for --help or -h, after which ParseArguments exits with status 0 before anything
// connects.
void Usage() {
  std::cout
      << "usage: qzt-cli [options] COMMAND [ARGS]\n"
         "commands:\n"
         "  select SQL [NAME=VALUE ...]    run a select and print its rows\n"
         "  exec SQL [NAME=VALUE ...]      run a statement\n"
         "  proc NAME [NAME=VALUE|NAME=? ...]\n"
         "                                 call a stored procedure (NAME=? asks for an output parameter)\n"
         "  tables                         list the tables\n"
         "  fields TABLE                   list the fields of a table\n"
         "  packets SQL SIZE               fetch a select SIZE rows at a time (needs a persistent session)\n"
         "  insert PROVIDER NAME=VALUE ... post a new row through a provider, print it as the server re-read "
         "it\n"
         "  update PROVIDER --key NAME=VALUE ... NAME=VALUE ...\n"
         "                                 change the provider's row with that key\n"
         "  delete PROVIDER --key NAME=VALUE ...\n"
         "                                 delete the provider's row with that key\n"
         "  listen PROVIDER [FILTER]       print the rows of each change broadcast of the provider until\n"
         "                                 interrupted (VornChange: 0 modified, 1 deleted, 2 inserted)\n"
         "  call METHOD [NAME=VALUE|NAME=? ...]\n"
         "                                 run a server method, print its rows and output parameters\n"
         "  methods                        list the server methods and their aliases\n"
         "  With --java: select, exec, tables and fields as a Java client (logged in when --user is given).\n"
         "  With --pda: select, exec, tables, fields and call as a hand-held client.\n"
         "options:\n"
         "  --host HOST (127.0.0.1)  --port PORT (55200)  --zlib  --des KEY  --timeout MS (10000)\n"
         "  --user NAME  --password TEXT (defaults: QZT_USER, QZT_PASSWORD)  --app NAME (qzt-cli)  "
         "--database TEXT\n"
         "  --rows N (all)  --no-procedure-rows  --format table|csv|json (table)  --java  --pda\n";
}

// Chooses the request path: Desktop uses the token requests in Run, Java goes to RunJava and Pda
// to RunPda. When both --java and --pda are given, the later one wins.
enum class ClientKind { Desktop, Java, Pda };

// An unset variable gives an empty string, so without --user or QZT_USER the login is skipped.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Filled by ParseArguments and copied into the Session; Args holds the command first, then its
// arguments in order, including any "--key" markers.
struct Options {
  ClientKind Kind = ClientKind::Desktop;
  std::string Host = "127.0.0.1", App = "qzt-cli", Database, Format = "table";
  // The login: --user and --password, else QZT_USER and QZT_PASSWORD from the environment.
  std::string User = Env("QZT_USER"), Password = Env("QZT_PASSWORD");
  uint16_t Port = 55200;
  QztClientOptions Client;
  // Sent to the server unchanged as the row limit; -1, the default and also the result of an
  // unreadable --rows, asks for all rows.
  int32_t Rows = -1;
  bool ProcedureRows = true;
  std::vector<std::string> Args;
};

// Server text is CP949. It is converted to UTF-8 for the terminal, and if the conversion throws,
// the bytes are printed as they came.
std::string Display(const std::string& s) {
  try {
    return Cp949ToUtf8(s);
  } catch (const std::exception&) {
    return s;
  }
}

// Two lowercase digits per byte, high nibble first: the byte 0x3C gives "3c", and an empty string
// gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The parameters NAME=VALUE (a number when it reads as one) and NAME=? (an output).
TVornParamList Parameters(const std::vector<std::string>& args, size_t from) {
  TVornParamList list;
  for (size_t i = from; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    // Splits at the first '=', so "a=b=c" is name "a" with value "b=c"; an empty name such as "=5"
    // is rejected like a missing '='.
    if (eq == std::string::npos || eq == 0) throw EClientError("Parameters are NAME=VALUE: " + args[i]);
    const std::string name = args[i].substr(0, eq), value = args[i].substr(eq + 1);
    int64_t n = 0;
    double d = 0;
    // Checked in this order: "42" becomes an ftLargeint, "4.5" an ftFloat, and anything else a
    // CP949 string. "?" makes an output parameter with no value.
    if (value == "?") list.NewParam(ftString, name, ptOutput);
    else if (TryStrToInt64(value, n)) list.AddTyped(name, ftLargeint, Variant(n));
    else if (TryStrToFloat(value, d)) list.AddTyped(name, ftFloat, Variant(d));
    else list.AddTyped(name, ftString, Variant(Utf8ToCp949(value)));
  }
  return list;
}

// Print indexes widths and columns by cell position, so each row is expected to hold one value per
// column, in column order.
struct Table {
  std::vector<ResultColumn> Columns;
  std::vector<ResultRow> Rows;
};

// The rows of a dataset, as a table to print; the client's own bookmarks are left out.
Table FromDataSet(TDataSet& ds) {
  Table t;
  // Holds the indexes of the fields that are shown, so the header and every row skip the same
  // BookMark field and stay aligned.
  std::vector<int> shown;
  for (int i = 0; i < ds.FieldCount(); ++i)
    if (ds.Fields(i).FieldName != "BookMark") {
      shown.push_back(i);
      t.Columns.push_back({ds.Fields(i).FieldName, ds.Fields(i).DataType, 0});
    }
  // Walks the whole dataset from its first row and leaves its cursor at the end.
  for (ds.First(); !ds.Eof(); ds.Next()) {
    ResultRow row;
    for (int i : shown) {
      const TField& f = ds.Fields(i);
      ResultValue v;
      v.Null = f.IsNull();
      // These types are marked binary, so Cell prints their size or hex instead of raw bytes.
      v.Binary = f.DataType == ftBlob || f.DataType == ftBytes || f.DataType == ftVarBytes ||
                 f.DataType == ftGraphic;
      v.Text = v.Null ? "" : f.AsString();
      row.push_back(std::move(v));
    }
    t.Rows.push_back(std::move(row));
  }
  return t;
}

// The arguments of a change: --key NAME=VALUE pairs and the NAME=VALUE pairs to set.
struct ChangeArguments {
  // Both are kept in command-line order, their values already converted to CP949 for the server.
  std::vector<std::pair<std::string, std::string>> Keys, Values;
};
// "--key ID=3 NAME=x" gives Keys [(ID, 3)] and Values [(NAME, x)]; a "--key" with nothing after it
// throws.
ChangeArguments ParseChange(const std::vector<std::string>& args, size_t from) {
  ChangeArguments c;
  for (size_t i = from; i < args.size(); ++i) {
    const bool key = args[i] == "--key";
    // Thanks to &&, i moves past the marker only when it is "--key", so the NAME=VALUE after it is
    // read by the same pass.
    if (key && ++i >= args.size()) throw EClientError("--key needs NAME=VALUE");
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) throw EClientError("Values are NAME=VALUE: " + args[i]);
    (key ? c.Keys : c.Values).emplace_back(args[i].substr(0, eq), Utf8ToCp949(args[i].substr(eq + 1)));
  }
  return c;
}

std::string Cell(const ResultValue& v, const std::string& format) {
  // The table shows NULL for a null value and "-" for an absent one (a Java row shorter than its
  // columns). CSV prints both as empty; JSON has already turned them into null before calling
  // here.
  if (v.Null || v.Absent) return format == "table" ? (v.Null ? "NULL" : "-") : "";
  // A 3-byte blob shows as "<3 bytes>" in the table and as six hex digits in CSV and JSON.
  if (v.Binary) return format == "table" ? "<" + std::to_string(v.Text.size()) + " bytes>" : Hex(v.Text);
  return Display(v.Text);
}

// ParseArguments lets only table, csv or json through, and anything that isn't json or csv gets
// the aligned table.
void Print(const Table& t, const std::string& format) {
  if (format == "json") {
    // ordered_json keeps the columns in result order; a repeated column name is one key, holding
    // the later value.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const ResultRow& r : t.Rows) {
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      for (size_t i = 0; i < t.Columns.size(); ++i)
        row[Display(t.Columns[i].Name)] = r[i].Null || r[i].Absent ? nlohmann::ordered_json() : nlohmann::ordered_json(Cell(r[i], format));
      rows.push_back(std::move(row));
    }
    // Indented by 2. Invalid UTF-8, such as text Display could not convert, is replaced rather
    // than making dump throw.
    std::cout << rows.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return;
  }
  if (format == "csv") {
    // Quotes only when the value holds a comma, quote, CR or LF, doubling inner quotes: a"b
    // becomes "a""b".
    const auto quote = [](const std::string& s) {
      if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
      std::string q = "\"";
      for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
      return q + "\"";
    };
    for (size_t i = 0; i < t.Columns.size(); ++i) std::cout << (i ? "," : "") << quote(Display(t.Columns[i].Name));
    std::cout << "\n";
    for (const ResultRow& r : t.Rows) {
      for (size_t i = 0; i < r.size(); ++i) std::cout << (i ? "," : "") << quote(Cell(r[i], format));
      std::cout << "\n";
    }
    return;
  }
  // An aligned table; widths are terminal columns: Hangul and CJK characters take two.
  const auto width = [](const std::string& s) {
    size_t w = 0;
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      // Strips the length bits from the lead byte: for n = 3, 0x3F >> 2 = 0x0F keeps its low four
      // bits.
      uint32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
      // Stops at the end of the string, so a sequence cut short is decoded from the bytes present
      // without reading past.
      for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Hangul Jamo, the CJK and Yi blocks, Hangul syllables, CJK compatibility ideographs and
      // fullwidth forms count as two columns.
      const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                        (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                        (cp >= 0xFF00 && cp <= 0xFF60);
      w += wide ? 2 : 1;
      i += n;
    }
    return w;
  };
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> widths;
  // Widths start at the header names and grow with each cell, so every column ends as wide as its
  // widest entry.
  for (const ResultColumn& c : t.Columns) widths.push_back(width(Display(c.Name)));
  for (const ResultRow& r : t.Rows) {
    std::vector<std::string> line;
    for (size_t i = 0; i < r.size(); ++i) {
      line.push_back(Cell(r[i], format));
      widths[i] = std::max(widths[i], width(line.back()));
    }
    cells.push_back(std::move(line));
  }
  const auto printLine = [&](const std::vector<std::string>& line) {
    for (size_t i = 0; i < line.size(); ++i)
      std::cout << (i ? " | " : "") << line[i] << std::string(widths[i] - width(line[i]), ' ');
    std::cout << "\n";
  };
  std::vector<std::string> header;
  for (const ResultColumn& c : t.Columns) header.push_back(Display(c.Name));
  printLine(header);
  // "-+-" lines up under the " | " between cells.
  for (size_t i = 0; i < widths.size(); ++i) std::cout << (i ? "-+-" : "") << std::string(widths[i], '-');
  std::cout << "\n";
  for (const auto& line : cells) printLine(line);
  std::cout << "(" << t.Rows.size() << (t.Rows.size() == 1 ? " row)\n" : " rows)\n");
}

// A Java result list ("MetaData" with the column descriptors, then one nested list per row) as a table.
Table FromJavaResult(const std::string& payload) {
  // An empty list gives a table with no columns. Otherwise item 0 is the meta data and each later
  // item is one row.
  TVornParamList list(payload, 2);
  Table t;
  if (list.Count() == 0) return t;
  TVornParamList meta(list.Items(0).AsString(), 2);
  for (int i = 0; i < meta.Count(); ++i) {
    TVornParamList d(meta.Items(i).AsString(), 2);
    // Only the JDBC BINARY type (-2) makes a column binary, and every other type prints as text. A
    // missing DataType counts as 0 and a missing Name leaves the header empty.
    const int32_t jdbc = d.LookupParam("DataType") ? d.LookupParam("DataType")->AsInteger() : 0;
    constexpr int32_t kJdbcBinary = -2;
    t.Columns.push_back({d.LookupParam("Name") ? d.LookupParam("Name")->AsString() : "",
                         jdbc == kJdbcBinary ? ftBlob : ftString, 0});
  }
  for (int r = 1; r < list.Count(); ++r) {
    TVornParamList values(list.Items(r).AsString(), 2);
    ResultRow row;
    for (size_t c = 0; c < t.Columns.size(); ++c) {
      ResultValue v;
      // A row with fewer values than columns gets Absent cells; values beyond the columns are
      // ignored.
      if (static_cast<int>(c) >= values.Count()) {
        v.Absent = true;
      } else {
        TVornParamItem& item = values.Items(static_cast<int>(c));
        v.Null = item.IsNull();
        v.Binary = item.DataType == ftBlob;
        v.Text = v.Null ? "" : item.AsString();
      }
      row.push_back(std::move(v));
    }
    t.Rows.push_back(std::move(row));
  }
  return t;
}

// A DataList as a table.
Table FromDataList(const std::string& bytes) {
  // Only type code kBlobType marks a column and its cells binary; every other type code is shown
  // as text.
  const TDataListView v = ReadDataList(bytes);
  constexpr int32_t kBlobType = 11;
  Table t;
  for (size_t i = 0; i < v.Names.size(); ++i)
    t.Columns.push_back({v.Names[i], v.Fields[i][0] == kBlobType ? ftBlob : ftString, v.Fields[i][1]});
  for (const auto& values : v.Rows) {
    ResultRow row;
    for (size_t i = 0; i < values.size(); ++i) {
      ResultValue cell;
      // A value that isn't there is NULL; otherwise its text comes from DataListValueText by the
      // column's type code.
      cell.Null = !values[i].second;
      cell.Binary = v.Fields[i][0] == kBlobType;
      cell.Text = cell.Null ? "" : DataListValueText(v.Fields[i][0], *values[i].second);
      row.push_back(std::move(cell));
    }
    t.Rows.push_back(std::move(row));
  }
  return t;
}

// The values of a list as a one-column table.
Table FromValues(TVornParamList& list, const std::string& column) {
  // Each item becomes one row under the given column name, and no cell is null. The hand-held
  // tables and fields commands use this.
  Table t;
  t.Columns.push_back({column, ftString, 0});
  for (int i = 0; i < list.Count(); ++i) {
    ResultValue v;
    v.Text = list.Items(i).AsString();
    t.Rows.push_back({std::move(v)});
  }
  return t;
}

// Owns the connection for one run: the constructor connects and logs in, then Run sends one
// command and prints its reply.
class Session {
 public:
  // options_ is declared before client_, so it is set first. The hand-held kind never logs in
  // here, because Pda sends the user in each request's authentication block; the other kinds log
  // in only when a user is given.
  explicit Session(const Options& o) : options_(o), client_(o.Client) {
    client_.Connect(o.Host, o.Port, o.Client.TimeoutMs);
    if (o.User.empty() || o.Kind == ClientKind::Pda) return;
    if (o.Kind == ClientKind::Java) {
      TVornParamList login;
      login.PutValue("user", Variant(o.User));
      login.PutValue("password", Variant(o.Password));
      login.PutValue("app", Variant(o.App));
      // A kJavaError reply throws inside Java before Verified is read; a reply without Verified
      // counts as a refusal.
      TVornParamList verdict(Java(kJavaLoginCode, 0, login).Payload, 2);
      if (!verdict.LookupParam("Verified") || !verdict.LookupParam("Verified")->AsBoolean())
        throw EClientError("The server refused the login of " + o.User);
    } else if (!client_.Login(o.User, o.Password, o.App).Verified) {
      throw EClientError("The server refused the login of " + o.User);
    }
  }

  // ---- as a Java client ----
  static constexpr int32_t kJavaLoginCode = 1012, kJavaDatabase = 1100, kJavaError = 1102;
  // Database requests go under kJavaDatabase with one of kJavaSelect, kJavaExecute, kJavaTables or
  // kJavaColumns as the sub-code.
  static constexpr int32_t kJavaTables = 1000, kJavaColumns = 1001, kJavaSelect = 1002, kJavaExecute = 1005;

  // Takes a fresh request id and returns the next Java reply that arrives; an error reply throws
  // with its Error item, or with the raw payload when it has none.
  JavaReply Java(int32_t code, int32_t sub, const TVornParamList& list) {
    const int32_t id = client_.NextRequestId();
    client_.SendJava(id, code, sub, list.SaveToJavaString());
    JavaReply r = client_.ReceiveJava();
    if (r.Code == kJavaError) {
      TVornParamList error(r.Payload, 2);
      throw EClientError(
          Display(error.LookupParam("Error") ? error.LookupParam("Error")->AsString() : r.Payload));
    }
    return r;
  }

  // a[1] (the SQL or table name) goes first, in CP949, and select adds the row limit. The other
  // commands send just that value, and tables sends it too when one is given.
  int RunJava(const std::string& command, const std::vector<std::string>& a) {
    TVornParamList list;
    if (a.size() > 1) list.AddValue(Variant(Utf8ToCp949(a[1])));
    if (command == "select" && a.size() > 1) {
      list.AddValue(Variant(options_.Rows));
      Print(FromJavaResult(Java(kJavaDatabase, kJavaSelect, list).Payload), options_.Format);
    } else if (command == "exec" && a.size() > 1) {
      const std::string count = Java(kJavaDatabase, kJavaExecute, list).Payload;
      // The count is read as an int32 only when the payload is exactly 4 bytes; any other payload
      // prints 0.
      std::cout << "OK " << (count.size() == 4 ? PeekInt32(count, 0) : 0) << "\n";
    } else if (command == "tables" || (command == "fields" && a.size() > 1)) {
      Print(
          FromJavaResult(Java(kJavaDatabase, command == "tables" ? kJavaTables : kJavaColumns, list).Payload),
          options_.Format);
    } else {
      throw EClientError("As a Java client: select SQL, exec SQL, tables or fields TABLE");
    }
    return 0;
  }

  // ---- as a hand-held client ----
  static constexpr int32_t kPdaExecute = 1005, kPdaTables = 1004, kPdaFields = 1006, kPdaSelect = 1011,
                           kPdaCall = 1017, kPdaBinaryList = 1, kPdaKind = 2;

  // A request in an extended frame; its reply's list. With a password the authentication block carries it
  // in clear (method 0xFF), else it is anonymous.
  TVornParamList Pda(int32_t code, const TVornParamList& list) {
    constexpr char kClearPassword = '\xFF';
    const bool withPassword = !options_.Password.empty();
    // With app "qzt-cli" and password "pw" this is "qzt-cli", NUL, 0xFF, "pw", NUL; with no
    // password it is empty.
    const std::string rest =
        withPassword ? options_.App + '\0' + kClearPassword + options_.Password + '\0' : std::string();
    const std::string auth =
        QztClient::PdaAuthBlock("", options_.User.empty() ? "qzt-cli" : options_.User, rest);
    client_.SendPda(VornPDAParamList, kPdaBinaryList, kPdaKind, code, list.SaveToPdaString(), &auth,
                    withPassword);
    // A 4-byte status comes back before the reply and must be read first; anything other than 0 is
    // a refusal, reported with its number.
    const std::string result = client_.ReceiveRaw(4);
    if (PeekInt32(result, 0) != 0)
      throw EClientError("The server refused the authentication (" + std::to_string(PeekInt32(result, 0)) +
                         ")");
    const PdaReply r = client_.ReceivePda();
    TVornParamList reply(r.Payload, 3);
    // For a failed reply the text is its Error item; without one, it is the first cell of the
    // first row of a DataList item, if there is any.
    if (r.Code != 0) {
      std::string text = reply.LookupParam("Error") ? reply.LookupParam("Error")->AsString() : std::string();
      if (TVornParamItem* rows = reply.LookupParam("DataList"); rows && text.empty()) {
        const Table t = FromDataList(rows->AsString());
        if (!t.Rows.empty() && !t.Rows[0].empty()) text = t.Rows[0][0].Text;
      }
      throw EClientError("Error " + std::to_string(r.Code) + ": " + Display(text));
    }
    return reply;
  }

  int RunPda(const std::string& command, const std::vector<std::string>& a) {
    TVornParamList list;
    if (command == "select" && a.size() > 1) {
      list.AddValue(Variant(Utf8ToCp949(a[1])));
      list.AddValue(Variant(options_.Rows));
      TVornParamList reply = Pda(kPdaSelect, list);
      Print(FromDataList(reply.LookupParam("DataList") ? reply.LookupParam("DataList")->AsString() : ""),
            options_.Format);
    } else if (command == "exec" && a.size() > 1) {
      // Every argument after the command goes as its own value, so one request can carry several
      // statements.
      for (size_t i = 1; i < a.size(); ++i) list.AddValue(Variant(Utf8ToCp949(a[i])));
      Pda(kPdaExecute, list);
      std::cout << "OK\n";
    } else if (command == "tables" || (command == "fields" && a.size() > 1)) {
      if (command == "fields") list.AddValue(Variant(Utf8ToCp949(a[1])));
      TVornParamList reply = Pda(command == "tables" ? kPdaTables : kPdaFields, list);
      Print(FromValues(reply, command == "tables" ? "TABLE" : "FIELD"), options_.Format);
    } else if (command == "call" && a.size() > 1) {
      // The method name goes as the named value ServerMethod, and the parameters are added after
      // it.
      list.PutValue("ServerMethod", Variant(a[1]));
      // The PDA form carries 32-bit integers only.
      TVornParamList params = Parameters(a, 2);
      for (int i = 0; i < params.Count(); ++i) {
        TVornParamItem& p = params.Items(i);
        // A 64-bit integer is sent as a 32-bit one through AsInteger; every other parameter is
        // sent as its text, with its name and direction kept.
        if (p.DataType == ftLargeint)
          list.NewParam(ftInteger, p.Name, p.ParamType).SetAsInteger(p.AsInteger());
        else
          list.NewParam(p.DataType, p.Name, p.ParamType).SetAsString(p.AsString());
      }
      TVornParamList reply = Pda(kPdaCall, list);
      if (TVornParamItem* rows = reply.LookupParam("DataList"))
        Print(FromDataList(rows->AsString()), options_.Format);
      // Every reply item except DataList is printed as NAME = VALUE, output parameters included.
      for (int i = 0; i < reply.Count(); ++i)
        if (reply.Items(i).Name != "DataList")
          std::cout << Display(reply.Items(i).Name) << " = " << Display(reply.Items(i).AsString()) << "\n";
    } else {
      throw EClientError(
          "As a hand-held client: select SQL, exec SQL ..., tables, fields TABLE or call METHOD ...");
    }
    return 0;
  }

  // Returns the id the request went out with; PostChange uses it to match the re-read rows, and
  // Listen passes its own id.
  int32_t Send(uint8_t token, const std::vector<QztClient::LineField>& fields, int32_t id = 0) {
    return client_.SendFields(token, fields, id);
  }

  // The next reply with one of these tokens; an error reply raises its text.
  TVornStringLine Await(std::initializer_list<uint8_t> tokens) {
    // Lines with other tokens, such as broadcasts, are dropped while waiting; a receive timeout
    // ends the wait with an error.
    for (;;) {
      TVornStringLine line;
      if (!client_.Receive(line)) throw EClientError("No reply from the server within the timeout");
      if (line.Token() == SQLError) {
        std::string text = line.ReadString();
        // A first byte of 0x02 or 0x04 is replaced by the words "some statements failed: ".
        if (!text.empty() && (text[0] == '\x02' || text[0] == '\x04')) text = "some statements failed: " + text.substr(1);
        throw EClientError(Display(text));
      }
      if (std::find(tokens.begin(), tokens.end(), line.Token()) != tokens.end()) return line;
    }
  }

  // The field definitions (either token: a procedure on a worker thread answers FieldDefs, without one
  // TableFieldDefs) and the rows that follow; the rows reply starts with the state, or with the
  // compressed flag.
  // A rows token of 0 follows the definitions: FieldDefs comes with SQLResultSet, TableFieldDefs with
  // TableResultSet.
  Table Rows(uint8_t rowsToken, bool stateFirst, int32_t* state = nullptr) {
    Table t;
    // Takes either kind of definitions, whatever rowsToken asks for.
    TVornStringLine defs = Await({FieldDefs, TableFieldDefs});
    if (rowsToken == 0) {
      stateFirst = defs.Token() == FieldDefs;
      rowsToken = stateFirst ? SQLResultSet : TableResultSet;
    }
    t.Columns = ParseFieldDefs(defs.ReadString());
    TVornStringLine rows = Await({rowsToken});
    std::string text;
    int32_t compressed = 0;
    // The two layouts differ only in order: state, text, flag, or flag, text. A flag of 1 means
    // the row text is compressed.
    if (stateFirst) {
      const int32_t s = rows.ReadInteger();
      // The state is given back only to a caller that asks for it; packets uses it as the handle
      // of the open query.
      if (state) *state = s;
      text = rows.ReadString();
      compressed = rows.ReadInteger();
    } else {
      compressed = rows.ReadInteger();
      text = rows.ReadString();
    }
    if (compressed == 1) text = ZDecompress(text);
    t.Rows = ParseRows(text, t.Columns);
    return t;
  }

  int Run() {
    // ParseArguments throws when no command is given, so a[0] is always there.
    const auto& a = options_.Args;
    const std::string command = a[0];
    if (options_.Kind == ClientKind::Java) return RunJava(command, a);
    if (options_.Kind == ClientKind::Pda) return RunPda(command, a);
    // n counts the command itself: need(2) asks for the command and one argument.
    const auto need = [&](size_t n) {
      if (a.size() < n) throw EClientError("'" + command + "' needs more arguments (see --help)");
    };
    const int32_t options = kFetchMemos | kFetchBlobs | kFetchBytes;
    if (command == "select") {
      need(2);
      // Fields: the SQL in CP949, the row limit, the options, and field 4 with the database and
      // any parameters.
      Send(SQLSelect2, {Utf8ToCp949(a[1]), options_.Rows, options, Field4(Parameters(a, 2))});
      Print(Rows(SQLResultSet, true), options_.Format);
    } else if (command == "exec") {
      need(2);
      Send(ExecSQLParam, {Utf8ToCp949(a[1]), Parameters(a, 2).SaveToString(), options_.Database, ""s});
      std::cout << "OK " << Display(Await({SQLExec}).ReadString()) << "\n";
    } else if (command == "proc") {
      need(2);
      // Without procedure rows the rows reply is still read at the next step, so the output
      // parameters that follow are not mistaken for it; it just isn't printed.
      const int32_t procOptions = options | (options_.ProcedureRows ? 0 : kExecStoredProc);
      TVornParamList params = Parameters(a, 2);
      Send(StoredProcedure, {Utf8ToCp949(a[1]), params.SaveToString(), options_.Database, options_.Rows, procOptions});
      Table t = Rows(TableResultSet, true);
      if (options_.ProcedureRows) Print(t, options_.Format);
      // Any parameter at all, not just an output one, makes this wait for the StoredProcReturn
      // reply.
      if (params.Count() > 0) PrintOutputs(Await({StoredProcReturn}));
    } else if (command == "call") {
      need(2);
      TVornParamList params = Parameters(a, 2);
      bool asked = false;
      for (int i = 0; i < params.Count(); ++i) asked = asked || params.Items(i).ParamType == ptOutput;
      // The row limit and the options follow the user's parameters as two unnamed values.
      params.AddValue(Variant(options_.Rows));
      params.AddValue(Variant(options));
      Send(MetaData,
           {Utf8ToCp949(a[1]), params.SaveToString(), options_.Database, kMetaBusinessObjects + kMetaOffset});
      // Rows(0, false) lets the definitions token choose the rows token and layout.
      Print(Rows(0, false), options_.Format);
      TVornStringLine ret;
      // Asked outputs are awaited for the full timeout; otherwise this waits up to
      // kUnaskedOutputsMs and drops a line with any other token.
      if (asked)
        PrintOutputs(Await({StoredProcReturn}));
      else if (client_.Receive(ret, kUnaskedOutputsMs) && ret.Token() == StoredProcReturn)
        PrintOutputs(ret);
    } else if (command == "methods") {
      // An empty method name makes the server list its methods and their aliases.
      Send(MetaData, {""s, ""s, options_.Database, kMetaBusinessObjects + kMetaOffset});
      Print(Rows(TableResultSet, false), options_.Format);
    } else if (command == "tables" || command == "fields") {
      if (command == "fields") need(2);
      const int kind = command == "tables" ? kMetaTables : kMetaFields;
      // fields sends the table name in CP949; tables sends an empty name.
      Send(MetaData, {command == "fields" ? Utf8ToCp949(a[1]) : ""s, ""s, options_.Database, kind + kMetaOffset});
      Print(Rows(TableResultSet, false), options_.Format);
    } else if (command == "packets") {
      need(3);
      // Text that isn't a number gives 0 and is rejected below.
      const int32_t size = static_cast<int32_t>(StrToInt64Def(a[2], 0));
      if (size < 1) throw EClientError("The packet size must be a positive number");
      Send(SQLSelect2, {Utf8ToCp949(a[1]), size, options | kPackets, Field4(TVornParamList())});
      int32_t handle = 0;
      // The first reply's state is the handle of the query the server keeps open, and it is 0 when
      // none is kept.
      Table all = Rows(SQLResultSet, true, &handle);
      int packets = 1;
      if (handle == 0) std::cerr << "qzt-cli: the server keeps no query open for this client: one packet only\n";
      // Runs until a reply's state is -2, each request sent with the handle as its id. packets
      // counts the first reply and one per request, so with handle 0 the loop never runs and "1
      // packets" is printed.
      for (int32_t state = -1; handle != 0 && state != -2; ++packets) {
        Send(SQLGetNextPacket, {0, size, options | kPackets}, handle);
        TVornStringLine reply = Await({SQLResultSet});
        state = reply.ReadInteger();
        std::string text = reply.ReadString();
        if (reply.ReadInteger() == 1) text = ZDecompress(text);
        // Later packets bring no field definitions, so they are parsed with the first packet's
        // columns.
        for (ResultRow& r : ParseRows(text, all.Columns)) all.Rows.push_back(std::move(r));
      }
      Print(all, options_.Format);
      std::cerr << packets << " packets\n";
    } else if (command == "insert" || command == "update" || command == "delete") {
      need(3);
      // The command, the provider and at least one pair or --key must be given.
      PostChange(command, a[1], ParseChange(a, 2));
    } else if (command == "listen") {
      need(2);
      Listen(a[1], a.size() > 2 ? Utf8ToCp949(a[2]) : std::string());
    } else {
      throw EClientError("Unknown command '" + command + "' (see --help)");
    }
    return 0;
  }

 private:
  // The output parameters of a StoredProcReturn reply (request id, list, 0), one row each.
  void PrintOutputs(TVornStringLine ret) {
    // Skips the request id.
    ret.ReadInteger();
    TVornParamList out(ret.ReadString(), 0);
    Table o;
    o.Columns = {{"Parameter", ftString, 0}, {"Value", ftString, 0}};
    for (int i = 0; i < out.Count(); ++i) {
      ResultValue v;
      v.Null = out.Items(i).IsNull();
      v.Text = v.Null ? "" : out.Items(i).AsString();
      // The parameter name is a plain cell with every flag false; the value cell carries NULL when
      // the item is null.
      o.Rows.push_back({ResultValue{false, false, false, out.Items(i).Name}, v});
    }
    Print(o, options_.Format);
  }

  // Field 4 of a select: the database string, then byte 5 and the parameters when there are any.
  std::string Field4(const TVornParamList& params) const {
    // The database alone when there are no parameters, else the database, byte 5 and the saved
    // parameters.
    return params.Count() ? options_.Database + "\x05" + params.SaveToString() : options_.Database;
  }

  // The provider's rows (all of them, or none for an insert), as its select gives them with its own
  // parameters: the data a change is made on, like a client's grid.
  std::string OpenProvider(const std::string& provider, int32_t rows) {
    // One entry with named settings is wrapped as a single ftBlob item; only the first result is
    // used, and its DataSet value is the provider's rows as text.
    TVornParamList entry, entries;
    entry.PutValue("RowsToReturn", Variant(rows));
    entry.PutValue("SQLOptions", Variant(int32_t{0}));
    entry.PutValue("Provider", Variant(provider));
    entry.PutValue("ServerMethod", Variant(false));
    entry.PutValue("Params", Variant(std::string()));
    entry.PutValue("DataSetId", Variant(int32_t{1}));
    entries.AddTyped("", ftBlob, Variant(entry.SaveToString()));
    Send(ExpressWayProviders, {entries.SaveToString()});
    TVornParamList results(Await({ExpressWayProviders}).ReadString(), 0);
    if (results.Count() == 0) throw EClientError("The server opened nothing for " + provider);
    TVornParamList data(results.Items(0).AsString(), 0);
    return data.ValueOf("DataSet").ToString();
  }

  void PostChange(const std::string& command, const std::string& provider, const ChangeArguments& c) {
    // Update and delete need at least one key; an insert ignores any keys it is given.
    if (command != "insert" && c.Keys.empty()) throw EClientError("'" + command + "' needs --key NAME=VALUE");
    // The delta is built on the provider's own rows (-1 for all, 0 for an insert), so the change
    // is recorded against the data the server gave.
    TClientDelta delta(OpenProvider(provider, command == "insert" ? 0 : -1));
    TVorn2AuditDataset& data = delta.Data();
    delta.Options = kFetchMemos | kFetchBlobs;
    if (command == "insert") {
      data.Append();
    } else {
      std::string fields;
      std::vector<Variant> values;
      // Keys ID=3 and LINE=2 give the field list "ID;LINE" and the values ["3", "2"], as CP949
      // text, for Locate.
      for (const auto& [name, value] : c.Keys) {
        fields += (fields.empty() ? "" : ";") + name;
        data.FieldByName(name);  // an unknown field is named in the error
        values.push_back(Variant(value));
        delta.KeyFields.push_back(name);
      }
      // The row is found before anything is sent, so a missing key sends no request.
      if (!data.Locate(fields, values)) throw EClientError(provider + " has no row with that key");
      if (command == "delete")
        data.Delete();
      else
        data.Edit();
    }
    // An insert or update sets each value by its text and posts the row; a delete ignores any
    // values.
    if (command != "delete") {
      for (const auto& [name, value] : c.Values) data.FieldByName(name).SetAsString(value);
      data.Post();
    }
    // The id is kept to tell this request's re-read rows from other replies.
    const int32_t id = Send(ClientDeltaPacket, {provider, delta.DeltaText(), options_.Database, ""s, 0});
    Await({SQLExec});
    std::cout << "OK\n";
    TVornStringLine line;
    // A provider that reads its rows again answers them right after.
    if (client_.Receive(line, 1000) && line.Token() == ReFetchedFields && line.RequestId() == id) {
      TVornParamList pairs(line.ReadString(), 0);
      for (int i = 0; i + 1 < pairs.Count(); i += 2)
        if (auto row = DataSetFromString(pairs.Items(i).AsString()))
          Print(FromDataSet(*row), options_.Format);
    }
  }

  void Listen(const std::string& provider, const std::string& filter) {
    // The request goes with its own id, so only broadcasts answering it are printed.
    const int32_t id = client_.NextRequestId();
    Send(ProviderBroadCast, {int32_t{1}, int32_t{0}, provider, filter}, id);
    std::cerr << "listening for changes of " << provider << " (Ctrl-C ends)\n";
    for (;;) {
      TVornStringLine line;
      // A quiet minute just starts another wait; only an SQLError or an interrupt ends the loop.
      if (!client_.Receive(line, 60000)) continue;
      if (line.Token() == SQLError) throw EClientError(Display(line.ReadString()));
      if (line.Token() != ProviderBroadCast || line.RequestId() != id) continue;
      if (auto rows = DataSetFromString(line.ReadString())) Print(FromDataSet(*rows), options_.Format);
      // Flushed after each broadcast, so the rows show up at once even when the output is piped.
      std::cout.flush();
    }
  }

  Options options_;
  QztClient client_;
};

Options ParseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value, throwing when the option is the last one.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw EClientError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage();
      std::exit(0);
    } else if (a == "--host") {
      o.Host = value();
    } else if (a == "--port") {
      // A value that isn't a number gives -1 and fails the range check.
      const int64_t p = StrToInt64Def(value(), -1);
      if (p < 1 || p > 65535) throw EClientError("--port needs a number from 1 to 65535");
      o.Port = static_cast<uint16_t>(p);
    } else if (a == "--zlib") {
      o.Client.Compression = acVornZLib;
    } else if (a == "--des") {
      o.Client.DesKey = value();
    } else if (a == "--timeout") {
      // Text that isn't a number gives the default 10000, and 0 or below becomes 1.
      o.Client.TimeoutMs = static_cast<int>(std::max<int64_t>(1, StrToInt64Def(value(), 10000)));
    } else if (a == "--user") {
      o.User = value();
    } else if (a == "--password") {
      o.Password = value();
    } else if (a == "--app") {
      o.App = value();
    } else if (a == "--database") {
      o.Database = value();
    } else if (a == "--rows") {
      o.Rows = static_cast<int32_t>(StrToInt64Def(value(), -1));
    } else if (a == "--java") {
      o.Kind = ClientKind::Java;
    } else if (a == "--pda") {
      o.Kind = ClientKind::Pda;
    } else if (a == "--no-procedure-rows") {
      o.ProcedureRows = false;
    } else if (a == "--format") {
      o.Format = value();
      if (o.Format != "table" && o.Format != "csv" && o.Format != "json")
        throw EClientError("--format is table, csv or json");
    } else if (a == "--key" && !o.Args.empty()) {
      o.Args.push_back(a);  // an argument of the change commands
    } else if (a.rfind("--", 0) == 0) {
      throw EClientError("Unknown option " + a + " (see --help)");
    } else {
      o.Args.push_back(a);
    }
  }
  if (o.Args.empty()) throw EClientError("No command given (see --help)");
  return o;
}

}  // namespace

// Parse, connection, login and server errors all end here as "qzt-cli: message" on stderr with
// exit status 1; a finished command returns 0.
int main(int argc, char** argv) {
  try {
    Options options = ParseArguments(argc, argv);
    Session session(options);
    return session.Run();
  } catch (const std::exception& e) {
    std::cerr << "qzt-cli: " << e.what() << "\n";
    return 1;
  }
}
