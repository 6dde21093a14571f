#include "extras/pda_requests.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "extras/pda_data_list.h"
#include "extras/pda_plugin.h"
#include "platform/date_time.h"
#include "platform/result_limit.h"
#include "platform/text_utils.h"
#include "platform/whole_file.h"
#include "services/data_services.h"
#include "services/method_requests.h"
#include "services/request_runner.h"

namespace qzt {

namespace fs = std::filesystem;

namespace {

// A select that did not open: a data error with the plug-in's text.
QZT_EXCEPTION(EPdaSelectFailed);

constexpr int32_t kDefaultDataListRows = 5;
constexpr int32_t kErrorFieldShortest = 25, kErrorFieldLongest = 200;
constexpr const char* kFileParamsText =
    "File Save Requires 2 Params: FileName and the File as a blob in index 1";

struct TPdaAnswer {
  int32_t Code = kPdaOk;
  TVornParamList List;
};

// Only a request that came in an extended frame is answered.
void Answer(TVornServerSocket& s, const TUserRecord& to, const TPdaAnswer& a) {
  if (to.ExtendedFrame) SendPdaReply(s, to, a.Code, a.List.SaveToPdaString());
}

TPdaAnswer ErrorAnswer(int32_t code, const std::string& text) {
  TPdaAnswer a;
  a.Code = code;
  a.List.PutValue("Error", Variant(text));
  return a;
}

// A field's value in the list forms: "NULL" for null, " " for an empty text, the raw bytes of blobs.
void AddFieldValue(TVornParamList& list, const std::string& name, const TField& f) {
  if (f.IsNull()) {
    list.AddTyped(name, ftString, Variant("NULL"));
  } else if (f.IsBlob() && f.DataType != ftMemo && f.DataType != ftFmtMemo) {
    list.AddTyped(name, ftBlob, Variant(f.AsString()));
  } else {
    const std::string text = f.AsString();
    list.AddTyped(name, ftString, Variant(text.empty() ? std::string(" ") : text));
  }
}

// The rows form: "Fields" (the field names as "0", "1", ...), then rows "1" to `limit`, each a list of
// field name = value. The dataset is closed afterwards.
void RowsForm(TDataSet& ds, int32_t limit, TVornParamList& out) {
  TVornParamList fields;
  for (int i = 0; i < ds.FieldCount(); ++i) {
    const std::string& name = ds.Fields(i).FieldName;
    fields.AddTyped(std::to_string(i), ftString, Variant(name.empty() ? std::string(" ") : name));
  }
  out.AddTyped("Fields", ftBlob, Variant(fields.SaveToPdaString()));
  size_t bytes = 0;
  for (int32_t n = 1; n <= limit && !ds.Eof(); ++n, ds.Next()) {
    TVornParamList row;
    for (int i = 0; i < ds.FieldCount(); ++i) AddFieldValue(row, ds.Fields(i).FieldName, ds.Fields(i));
    std::string text = row.SaveToPdaString();
    bytes += text.size() + sizeof(TVornParamItem);  // the row's text and the list item holding it
    CheckResultSize(bytes);
    out.AddTyped(std::to_string(n), ftBlob, Variant(std::move(text)));
  }
  ds.Close();
}

// A one-row dataset of a string field "Error" holding the message: how a failed select is shaped.
std::unique_ptr<TVornDataSet> ErrorDataSet(const std::string& message) {
  const auto size = std::clamp(static_cast<int32_t>(message.size()), kErrorFieldShortest, kErrorFieldLongest);
  auto ds = std::make_unique<TVornDataSet>();
  ds->AddFastField("Error", ftString, size);
  ds->Open();
  ds->AppendRecord({Variant(message)});
  ds->First();
  return ds;
}

int32_t IntegerItem(TVornParamList& list, const char* name, int32_t fallback) {
  TVornParamItem* item = list.LookupParam(name);
  return item ? item->AsInteger() : fallback;
}

// The DataList options of a request; `rowCount` is its row count. Wide strings go as 8-bit text when the
// list says so, or, when it says nothing, to every client but those of kind 1.
TDataListOptions DataListOptions(TVornParamList& list, const TUserRecord& client, int32_t rowCount) {
  TDataListOptions o;
  o.RowCount = rowCount;
  o.StartRow = IntegerItem(list, "StartRow", 1);
  o.MaxStringLength = IntegerItem(list, "MaxStringLength", -1);
  o.MaxTotalLength = IntegerItem(list, "MaxTotalLength", -1);
  TVornParamItem* convert = list.LookupParam("ConvertUnicode");
  o.ConvertUnicode = convert ? convert->AsBoolean() : !(client.ClientFlags & cfPdaKind1);
  return o;
}

// Whether a statement is a select: by its first word (a select may open with "(" or a "with" clause).
bool IsSelect(const std::string& sql) {
  std::string_view text = Trim(sql);
  while (!text.empty() && text.front() == '(') text = Trim(text.substr(1));
  const std::string_view word = text.substr(0, text.find_first_of(" \t\r\n("));
  return SameText(word, "select") || SameText(word, "with");
}

std::string FirstValue(TVornParamList& list) {
  return list.Count() == 0 ? std::string() : list.Items(0).AsString();
}

// ---- database requests ----

struct PdaDatabaseRequest {
  int32_t Code;
  std::shared_ptr<TVornParamList> List;
  // A failure's answer as Run shaped it, shared by the copies the runner makes of the request: it goes
  // out once the request's work is rolled back.
  std::shared_ptr<std::optional<TPdaAnswer>> FailedAnswer = std::make_shared<std::optional<TPdaAnswer>>();

  void Run(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    TPdaAnswer a;
    TDbResult failure = TDbResult::Failure("PDA request failed");
    try {
      a = Answered(s, to, thread, query);
    } catch (const EDataListError& e) {
      a = ErrorAnswer(kPdaDataError, e.what());
      failure.Message = e.what();
    } catch (const EPdaSelectFailed& e) {
      a = ErrorAnswer(kPdaDataError, e.what());
      failure.Message = e.what();
    } catch (const std::exception& e) {
      s.LogMessage(to.Connection.get(), std::string("Error ") + e.what());
      a = Shaped(e.what());
      // A failure of the database keeps what it says (an unknown outcome is counted as one).
      if (const auto* db = dynamic_cast<const EDbFailure*>(&e)) failure = db->Result;
      else failure.Message = e.what();
    }
    if (a.Code != kPdaOk) {
      *FailedAnswer = std::move(a);
      throw EDbFailure(failure);
    }
    EndBeforeReply(s, to, thread);  // what it wrote is committed before the client hears of it
    Answer(s, to, a);
  }

  void AnswerFailure(TVornServerSocket& s, TUserRecord& to, const TDbResult& failure) const {
    if (*FailedAnswer)
      Answer(s, to, **FailedAnswer);
    else
      Answer(s, to, Shaped(failure.Message));
  }

  // A failure as the request's kind answers it.
  TPdaAnswer Shaped(const std::string& message) const {
    TPdaAnswer a;
    a.Code = kPdaError;
    const auto ds = ErrorDataSet(message);
    if (Code == kPdaRows) {
      RowsForm(*ds, 1, a.List);
    } else if (Code == kPdaSelect || Code == kPdaMethodCall) {
      TDataListOptions all;
      all.RowCount = -1;
      a.List.AddTyped("DataList", ftBlob, Variant(BuildDataList(*ds, all)));
    } else {
      a.List.PutValue("Error", Variant(message));
    }
    return a;
  }

  TDataSet& OpenSelect(TVornServerSocket& s, TUserRecord& to, TComponent* query,
                       const std::string& sql) const {
    auto* ds = dynamic_cast<TDataSet*>(query);
    if (!ds || !s.OnSubmitSQLParams) throw EPdaSelectFailed("Server Error");
    TVornParamList none;
    const TDbResult result = s.OnSubmitSQLParams(to.Connection.get(), ds, "", sql, none);
    if (result.Failed() || !ds->Active()) throw EPdaSelectFailed(result.Message.empty() ? "Error" : result.Message);
    return *ds;
  }

  // Runs each item's statement, all in one transaction; the first failure ends the run with 5000 and
  // "Error", and nothing of the run is kept.
  TPdaAnswer Execute(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    TPdaAnswer a;
    TClientConnection* conn = to.Connection.get();
    if (!s.OnExecSQLParamList) return ErrorAnswer(kPdaError, "SQL Error");
    bool supplied = false;
    TComponent* session = BeginTransaction(s, thread, conn, "", "", supplied);
    for (int i = 0; i < List->Count(); ++i) {
      TVornParamList none;
      const TDbResult result = s.OnExecSQLParamList(conn, query, "", List->Items(i).AsString(), none);
      if (result.Failed()) return ErrorAnswer(kPdaError, result.Message);
    }
    if (s.OnTransactionEnd) Check(s.OnTransactionEnd(conn, session, true));
    a.List.PutValue("Success", Variant("Success"));
    return a;
  }

  TPdaAnswer Answered(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TComponent* query) const {
    TClientConnection* conn = to.Connection.get();
    TVornParamList& list = *List;
    TPdaAnswer a;
    switch (Code) {
      case kPdaSimpleSelect: {
        const std::string sql = FirstValue(list);
        s.LogMessage(conn, "SQL Simple PDASimpleSQLSelect: " + std::string(Trim(sql)));
        TDataSet& ds = OpenSelect(s, to, query, sql);
        ds.First();
        if (ds.Eof()) a.List.PutValue("No Data Found", Variant(" "));
        for (int i = 0; !ds.Eof() && i < ds.FieldCount(); ++i)
          AddFieldValue(a.List, ds.Fields(i).FieldName, ds.Fields(i));
        ds.Close();
        return a;
      }
      case kPdaTables:
      case kPdaFields: {
        const bool tables = Code == kPdaTables;
        s.LogMessage(conn, tables ? "DoPDATables" : "DoPDAFields");
        std::vector<std::string> names;
        ReadDatabaseMetaData(s, conn, tables ? mdTables : mdFields, "", tables ? std::string() : FirstValue(list), "",
                             [&](TDataSet& d) {
                               for (d.First(); !d.Eof(); d.Next()) names.push_back(d.Fields(0).AsString());
                             });
        for (size_t i = 0; i < names.size(); ++i)
          a.List.AddTyped(std::to_string(i + 1), ftString, Variant(names[i]));
        return a;
      }
      case kPdaExecute:
        return Execute(s, to, thread, query);
      case kPdaRows: {
        const std::string sql = FirstValue(list);
        if (!IsSelect(sql)) return Execute(s, to, thread, query);
        s.LogMessage(conn, "SQL Request :" + sql);
        int32_t limit = list.LookupParam("Rowcount") ? IntegerItem(list, "Rowcount", 1)
                        : list.Count() > 1           ? list.Items(1).AsInteger()
                                                     : 1;
        if (limit == 0) limit = 1;
        TDataSet& ds = OpenSelect(s, to, query, sql);
        ds.First();
        try {
          RowsForm(ds, limit, a.List);
        } catch (const std::exception& e) {
          throw EDataListError(e.what());
        }
        return a;
      }
      case kPdaSelect: {
        for (int i = 0; i < list.Count(); ++i)
          if (list.Items(i).DataType != ftBlob)
            s.LogMessage(conn, "DoPDASelect: " + list.Items(i).Name + ":" + list.Items(i).AsString());
        const int32_t rows = list.Count() >= 2 ? list.Items(1).AsInteger() : kDefaultDataListRows;
        const TDataListOptions o = DataListOptions(list, to, rows);
        if (o.RowCount <= 0 && o.RowCount != -1) throw EDataListError("RowCount must be > 0");
        TDataSet& ds = OpenSelect(s, to, query, FirstValue(list));
        a.List.AddTyped("DataList", ftBlob, Variant(BuildDataList(ds, o)));
        return a;
      }
      case kPdaMethodCall: {
        for (int i = 0; i < list.Count(); ++i) {
          TVornParamItem& item = list.Items(i);
          if (item.DataType != ftBlob)
            s.LogMessage(conn, "DoPDAServerMethod: " + item.Name + ":" + item.AsString());
          if (item.ParamType == ptUnknown) item.ParamType = ptInput;
        }
        TVornParamItem* method = list.LookupParam("ServerMethod");
        if (!method) throw EDatabaseError("ServerMethod Param not found");
        const std::string name = method->AsString();
        list.RemoveParam("ServerMethod");
        CheckMethodAllowed(s, to, name);
        TVornActionItem* item = FindMethodFor(s, thread, conn, name, "");
        if (!item) throw EDatabaseError(name + " not found!");
        // A method's own parameters are not a row count: its rows go as the list names them, else all.
        const TDataListOptions o = DataListOptions(list, to, IntegerItem(list, "RowCount", -1));
        std::optional<std::string> dataList;
        CallServerMethod(s, to, thread, *item, list, [&](TDataSet* ds) {
          if (ds) dataList = BuildDataList(*ds, o);
        });
        if (dataList) a.List.AddTyped("DataList", ftBlob, Variant(*dataList));
        list.CopyTo(a.List, false, OutputParamTypes);
        return a;
      }
      default:
        return ErrorAnswer(kPdaInvalidRequest, "Invalid request");
    }
  }
};

// ---- requests without the database ----

TPdaAnswer ServerTime(TVornServerSocket& s, TUserRecord& client) {
  const std::string now = FormatDateTime("hh:nn:ss", Now());
  s.LogMessage(client.Connection.get(), "DoPDAServerTime : " + now);
  TPdaAnswer a;
  a.List.PutValue("PalmServerTime", Variant(now));
  return a;
}

TPdaAnswer MethodList(TVornServerSocket& s, TUserRecord& client, TVornParamList& list) {
  s.LogMessage(client.Connection.get(), "DoPDAServerMethodList Request");
  TPdaAnswer a;
  list.CopyTo(a.List, true);
  if (!s.BusinessObjects) return a;
  const auto methods = s.BusinessObjects->ServerMethods();
  int n = 0;
  for (methods->First(); !methods->Eof(); methods->Next())
    a.List.AddTyped(std::to_string(++n), ftString,
                    Variant(methods->Fields(0).AsString() + "." + methods->Fields(1).AsString()));
  return a;
}

// Files: only inside the program folder and never the server's own; read by a client whose frame carried
// a password the server accepted, or that logged in (verified) or comes from a trusted address; stored
// only by an administrator.
TPdaAnswer FileRequest(TVornServerSocket& s, TUserRecord& client, int32_t code, TVornParamList& list) {
  TClientConnection* conn = client.Connection.get();
  const bool get = code == kPdaGetFile;
  if (list.Count() != (get ? 1 : 2)) return ErrorAnswer(kPdaError, kFileParamsText);
  const std::string name = list.Items(0).AsString();
  if (!client.PdaAuthenticated && !s.MayUseFiles(client)) {
    s.LogMessage(conn, "File request refused: the client has not authenticated");
    return ErrorAnswer(kPdaError, "File request refused: the client has not authenticated");
  }
  std::string error;
  const std::string path = s.SafeFilePath(name, error);
  if (path.empty()) {
    s.LogMessage(conn, error);
    return ErrorAnswer(kPdaError, error);
  }
  TPdaAnswer a;
  if (get) {
    s.LogMessage(conn, "File Get " + name);
    std::string why;
    const auto contents = ReadWholeFile(path, s.FileReplyLimit(0), why);
    if (!contents) return ErrorAnswer(kPdaError, why.empty() ? name + " not found" : why);
    a.List.AddTyped("FileName", ftBlob, Variant(*contents));
    return a;
  }
  const std::string data = list.Items(1).AsString();
  s.LogMessage(conn, "File Save " + name + " size is " + std::to_string(data.size()));
  if (const std::string why = s.StoreClientFile(client, name, data); !why.empty())
    return ErrorAnswer(kPdaError, why);
  a.List.PutValue("Success", Variant("Size is " + std::to_string(data.size())));
  return a;
}

}  // namespace

bool TVornPdaDataBasePlugin::HandleRequest(TUserRecord& client, int32_t code, TVornParamList& list) {
  TVornServerSocket& s = server_;
  const auto inline_ = [&](const std::function<TPdaAnswer()>& request) {
    TPdaAnswer a;
    try {
      a = request();
    } catch (const std::exception& e) {  // answered like a failed database request
      s.LogMessage(client.Connection.get(), std::string("Error ") + e.what());
      a = ErrorAnswer(kPdaError, e.what());
    }
    Answer(s, client, a);
    return true;
  };
  switch (code) {
    case kPdaServerTime:
      return inline_([&] { return ServerTime(s, client); });
    case kPdaMethodList:
      return inline_([&] { return MethodList(s, client, list); });
    case kPdaGetFile:
    case kPdaSaveFile:
      return inline_([&] { return FileRequest(s, client, code, list); });
    case kPdaSimpleSelect:
    case kPdaTables:
    case kPdaExecute:
    case kPdaFields:
    case kPdaRows:
    case kPdaSelect:
    case kPdaMethodCall:
      break;
    default:
      return false;  // not a request this server knows: no answer
  }
  auto shared = std::make_shared<TVornParamList>(std::move(list));
  const PdaDatabaseRequest r{code, shared};
  const bool executes = code == kPdaExecute || (code == kPdaRows && !IsSelect(FirstValue(*shared)));
  if (code == kPdaTables || code == kPdaFields)
    RunRequest(s, client, r, ttMetaData, "", 0, nullptr);
  else if (code == kPdaMethodCall)
    RunRequest(s, client, r, ttServerMethod, "", 0, nullptr);
  else
    RunRequest(s, client, r, executes ? ttExec : ttSelect, "", 0, s.DataSet);
  return true;
}

}  // namespace qzt
