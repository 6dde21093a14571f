/*
 * Parses the JSON declaration of data modules and registers each module with a
 * TVornBusinessObjects registry as a factory that copies a prototype built from the file.
 * LoadBusinessObjects reads the whole text and builds every module and its alias list before
 * registering anything, so a fault found while reading registers nothing; after that, modules are
 * registered in file order and then the aliases. TDeclarationReader keeps a forward-moving
 * position in the raw text so that messages can name a line, because the parsed json keeps no
 * positions. LoadBusinessObjectsFile adds the size and read checks for the file in the program
 * folder.
 */
#include "services/business_objects_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/text_utils.h"

namespace qzt {

namespace {

using nlohmann::json;

// 16u << 20 is 16 × 1048576 = 16777216 bytes; both the file size and the text length are checked
// against it.
constexpr size_t kMaxFileBytes = 16u << 20;  // far above any real declaration

// Where the messages point: the file, and the line of a property: its first appearance as a key after
// the name of the module or provider being read (the reader gives no positions of its own).
class TDeclarationReader {
 public:
  // text_ is held by reference, so the text must outlive the reader; in LoadBusinessObjects it is
  // the caller's argument.
  TDeclarationReader(const std::string& text, std::string fileName)
      : text_(text), file_(std::move(fileName)) {}

  // The module or provider of this name is read from here on (they appear in the file's order).
  void Enter(const std::string& name) const {
    // Only moves forward: from_ becomes the first quoted occurrence of the name at or after the
    // current position and stays put when there is none. Later property lines are then looked up
    // from there, so "SQL" inside provider "Items" is found after "Items", not in an earlier
    // provider.
    if (const size_t at = text_.find("\"" + name + "\"", from_); at != std::string::npos) from_ = at;
  }

  [[noreturn]] void Fail(const std::string& property, const std::string& what) const {
    throw EBusinessObjectsFile(file_ + " line " + std::to_string(LineOf(property)) + ": property \"" +
                               property + "\" " + what);
  }
  [[noreturn]] void FailAt(size_t byte, const std::string& what) const {
    throw EBusinessObjectsFile(file_ + " line " + std::to_string(LineAt(byte)) + ": " + what);
  }

  // Refuses keys outside `known`.
  void OnlyKnown(const json& object, std::initializer_list<const char*> known,
                 const std::string& where) const {
    // `where` stands in as the property name, so a non-object is reported at the line of its
    // enclosing list's key.
    if (!object.is_object()) Fail(where, "must be an object");
    for (const auto& item : object.items()) {
      const std::string& key = item.key();
      // Keys must match exactly, case included, unlike the value lookups that use SameText.
      if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; }))
        Fail(key, "is not known here");
    }
  }
  std::string String(const json& o, const char* key, bool required = false) const {
    if (!o.contains(key)) {
      if (required) Fail(key, "is missing");
      // An absent optional string reads as "", so callers cannot tell it from an empty one and
      // treat both as not set.
      return {};
    }
    if (!o[key].is_string()) Fail(key, "must be a string");
    return o[key].get<std::string>();
  }
  bool Boolean(const json& o, const char* key, bool fallback) const {
    if (!o.contains(key)) return fallback;
    if (!o[key].is_boolean()) Fail(key, "must be true or false");
    return o[key].get<bool>();
  }
  std::vector<std::string> Names(const json& o, const char* key) const {
    std::vector<std::string> out;
    if (!o.contains(key)) return out;
    if (!o[key].is_array()) Fail(key, "must be a list of names");
    for (const json& v : o[key]) {
      if (!v.is_string()) Fail(key, "must be a list of names");
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  const json& List(const json& o, const char* key) const {
    // A missing list iterates as empty; the static keeps the returned reference valid.
    static const json empty = json::array();
    if (!o.contains(key)) return empty;
    if (!o[key].is_array()) Fail(key, "must be a list");
    return o[key];
  }

 private:
  size_t LineAt(size_t byte) const {
    // Clamping lets an offset past the end report the last line.
    byte = std::min(byte, text_.size());
    return 1 + static_cast<size_t>(
                   std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(byte), '\n'));
  }
  size_t LineOf(const std::string& property) const {
    size_t at = text_.find("\"" + property + "\"", from_);
    if (at == std::string::npos) at = text_.find("\"" + property + "\"");
    return at == std::string::npos ? 1 : LineAt(at);
  }
  const std::string& text_;
  std::string file_;
  mutable size_t from_ = 0;
};

TFieldType ParamType(const TDeclarationReader& r, std::string name) {
  static const std::pair<const char*, TFieldType> kTypes[] = {
      {"String", ftString}, {"Integer", ftInteger},   {"SmallInt", ftSmallint}, {"LargeInt", ftLargeint},
      {"Float", ftFloat},   {"Currency", ftCurrency}, {"Boolean", ftBoolean},   {"Date", ftDate},
      {"Time", ftTime},     {"DateTime", ftDateTime}, {"Memo", ftMemo},         {"Blob", ftBlob},
  };
  // A leading "ft" is dropped first, so "ftInteger" and "Integer" give the same type; the error
  // message shows the name without that prefix.
  if (StartsText(name, "ft")) name.erase(0, 2);
  for (const auto& [text, type] : kTypes)
    if (SameText(name, text)) return type;
  // Fail is [[noreturn]], so no return is needed after the loop; the same holds in InputType,
  // Priority and UpdateMode.
  r.Fail("DataType", "names an unknown type \"" + name + "\"");
}

TVornParamType InputType(const TDeclarationReader& r, std::string name) {
  static const std::pair<const char*, TVornParamType> kKinds[] = {
      {"Input", ptInput}, {"Output", ptOutput}, {"InputOutput", ptInputOutput}, {"Result", ptResult}};
  // Same scheme as ParamType with a "pt" prefix: "ptOutput" and "Output" both give ptOutput.
  if (StartsText(name, "pt")) name.erase(0, 2);
  for (const auto& [text, kind] : kKinds)
    if (SameText(name, text)) return kind;
  r.Fail("ParamType", "must be Input, Output, InputOutput or Result");
}

TThreadPriority Priority(const TDeclarationReader& r, const std::string& name) {
  // Walks the enum from tpIdle to tpTimeCritical and accepts either the name ThreadPriorityName
  // gives or the input with "tp" put in front.
  for (int p = tpIdle; p <= tpTimeCritical; ++p)
    if (SameText(name, ThreadPriorityName(static_cast<TThreadPriority>(p))) ||
        SameText("tp" + name, ThreadPriorityName(static_cast<TThreadPriority>(p))))
      return static_cast<TThreadPriority>(p);
  r.Fail("ThreadPriority",
         "must be one of tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical");
}

void ReadParams(const TDeclarationReader& r, const json& dataSet, TVornParamList& params) {
  for (const json& p : r.List(dataSet, "Params")) {
    r.OnlyKnown(p, {"Name", "DataType", "ParamType", "Value"}, "Params");
    const std::string name = r.String(p, "Name", true);
    // Defaults are ftString and ptInput when DataType or ParamType is absent.
    TVornParamItem& item =
        params.NewParam(p.contains("DataType") ? ParamType(r, r.String(p, "DataType")) : ftString, name,
                        p.contains("ParamType") ? InputType(r, r.String(p, "ParamType")) : ptInput);
    // An absent or null Value leaves the parameter at whatever NewParam gave it.
    if (!p.contains("Value") || p["Value"].is_null()) continue;
    const json& v = p["Value"];
    std::string text;
    // Every JSON value becomes text for SetAsText: true gives "True", the number 0 gives "0", 1.5
    // gives "1.5".
    if (v.is_boolean())
      text = v.get<bool>() ? "True" : "False";
    else if (v.is_string())
      text = v.get<std::string>();
    else if (v.is_number())
      text = v.dump();
    else
      r.Fail("Value", "must be a string, a number, true or false");
    try {
      item.SetAsText(text);
    } catch (const std::exception&) {
      // The type's own conversion error is replaced by one naming the parameter and the text.
      r.Fail("Value", "of " + name + " cannot be read as its type: " + text);
    }
  }
}

TVornUpdateMode UpdateMode(const TDeclarationReader& r, const std::string& text) {
  // Exact, case-sensitive names only, with no prefix-less form as the type names have.
  if (text == "upWhereAll") return upWhereAll;
  if (text == "upWhereChanged") return upWhereChanged;
  if (text == "upWhereKeyOnly") return upWhereKeyOnly;
  r.Fail("UpdateMode", "must be upWhereAll, upWhereChanged or upWhereKeyOnly");
}

void ReadProvider(const TDeclarationReader& r, const json& o, TVornProvider& p) {
  r.OnlyKnown(o,
              {"Name", "DataSet", "UpdateTableName", "PrimeFields", "RefetchOnInsert", "AutoIncrementField",
               "OracleSequence", "NoSQLFields", "UpdateMode", "RefetchOnUpdates",
               "CompareCurrentServerValuesOnUpdates", "RetainCurrentValuesDataset", "SendFieldProperties",
               "BroadCastsToOriginalClient", "ServerSideBroadCastFilter"},
              "Providers");
  // Without a DataSet object the provider's dataset name, SQL and parameters keep the values
  // AddProvider gave them; inside it, SQL is required.
  if (o.contains("DataSet")) {
    const json& ds = o["DataSet"];
    r.OnlyKnown(ds, {"Name", "SQL", "Params"}, "DataSet");
    p.DataSetName = r.String(ds, "Name");
    p.SelectSQL = r.String(ds, "SQL", true);
    // An unnamed dataset takes "q" plus the provider's name: provider "Items" gets "qItems".
    if (p.DataSetName.empty()) p.DataSetName = "q" + p.Name;
    ReadParams(r, ds, p.DataSetParams);
  }
  // Every absent property below is reset to "", an empty list or the stated default; only
  // UpdateMode keeps its prior value when absent.
  p.UpdateTableName = r.String(o, "UpdateTableName");
  p.PrimeFields = r.Names(o, "PrimeFields");
  p.RefetchOnInsert = r.Names(o, "RefetchOnInsert");
  p.AutoIncrementField = r.String(o, "AutoIncrementField");
  p.OracleSequence = r.String(o, "OracleSequence");
  p.NoSQLFields = r.Names(o, "NoSQLFields");
  if (o.contains("UpdateMode")) p.UpdateMode = UpdateMode(r, r.String(o, "UpdateMode"));
  p.RefetchOnUpdates = r.Boolean(o, "RefetchOnUpdates", false);
  p.CompareCurrentServerValuesOnUpdates = r.Boolean(o, "CompareCurrentServerValuesOnUpdates", false);
  p.RetainCurrentValuesDataset = r.Boolean(o, "RetainCurrentValuesDataset", false);
  p.SendFieldProperties = r.Boolean(o, "SendFieldProperties", true);
  p.BroadCastsToOriginalClient = r.Boolean(o, "BroadCastsToOriginalClient", false);
  p.ServerSideBroadCastFilter = r.String(o, "ServerSideBroadCastFilter");
}

void ReadMethod(const TDeclarationReader& r, const json& o, TVornActionItem& a,
                std::vector<std::string>& aliases) {
  r.OnlyKnown(o,
              {"Name", "Description", "SQL", "StoredProc", "Params", "Provider", "GetParamsFromProvider",
               "SendFieldProperties", "UseNoDataSet", "DelayedProcess", "ThreadPriority", "SoapService",
               "BroadCastChangesToConnectedClients", "CompareCurrentServerValuesOnUpdates", "Aliases"},
              "Methods");
  a.Description = r.String(o, "Description");
  a.SelectSQL = r.String(o, "SQL");
  a.StoredProcName = r.String(o, "StoredProc");
  // Both set is refused here; at least one of SQL, StoredProc or Provider is required further
  // down.
  if (!a.SelectSQL.empty() && !a.StoredProcName.empty())
    r.Fail("StoredProc", "cannot go with SQL: a method runs one");
  ReadParams(r, o, a.Params);
  a.ProviderName = r.String(o, "Provider");
  if (a.SelectSQL.empty() && a.StoredProcName.empty() && a.ProviderName.empty())
    r.Fail("Name", "of the method " + a.Method + ": it needs SQL, StoredProc or Provider");
  a.GetParamsFromProvider = r.Boolean(o, "GetParamsFromProvider", false);
  a.SendFieldProperties = r.Boolean(o, "SendFieldProperties", true);
  a.UseNoDataSet = r.Boolean(o, "UseNoDataSet", false);
  a.DelayedProcess = r.Boolean(o, "DelayedProcess", false);
  if (o.contains("ThreadPriority")) a.ThreadPriority = Priority(r, r.String(o, "ThreadPriority"));
  a.SoapService = r.Boolean(o, "SoapService", false);
  a.BroadCastChangesToConnectedClients = r.Boolean(o, "BroadCastChangesToConnectedClients", false);
  a.CompareCurrentServerValuesOnUpdates = r.Boolean(o, "CompareCurrentServerValuesOnUpdates", false);
  // Only a method that returns a dataset gets one to fill; UseNoDataSet leaves DataSet as
  // AddAction made it.
  if (!a.UseNoDataSet) a.DataSet = std::make_unique<TVornDataSet>();
  aliases = r.Names(o, "Aliases");
}

// A module made from the declared one: the same providers, methods and datasets, with state of its own.
std::unique_ptr<TVornBusinessModule> CopyModule(const TVornBusinessModule& prototype) {
  // Called by the factory for the server's instance and again for each session, each time building
  // new providers, actions and datasets from the shared prototype, so no instance state is shared.
  auto module = std::make_unique<TVornBusinessModule>(prototype.Name);
  for (const auto& p : prototype.Providers) module->AddProvider(p->Name).AssignProperties(*p);
  for (const auto& manager : prototype.Managers)
    for (const auto& a : manager->Actions) module->AddAction(a->Method).AssignProperties(*a);
  for (const auto& d : prototype.DataSets) {
    TVornServerDataSet& copy = module->AddDataSet(d->Name);
    copy.SQL = d->SQL;
    // Parameters are copied by CopyTo; the SQL is assigned directly.
    d->Params.CopyTo(copy.Params, true);
  }
  return module;
}

}  // namespace

void LoadBusinessObjects(const std::string& text, const std::string& fileName,
                         TVornBusinessObjects& registry) {
  TDeclarationReader r(text, fileName);
  if (text.size() > kMaxFileBytes)
    r.FailAt(0, "the file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    // e.byte is converted to a zero-based offset by subtracting one, held at zero so it cannot
    // wrap.
    r.FailAt(e.byte > 0 ? e.byte - 1 : 0, "not valid JSON (" + std::string(e.what()) + ")");
  } catch (const json::exception& e) {  // a number too large, say: the reader knows no position
    throw EBusinessObjectsFile(fileName + ": not valid JSON (" + e.what() + ")");
  }
  // The root must be an object whose only key is "DataModules"; an object without it declares no
  // modules.
  r.OnlyKnown(root, {"DataModules"}, "DataModules");
  std::vector<std::shared_ptr<const TVornBusinessModule>> prototypes;
  std::vector<std::pair<std::string, std::string>> aliases;  // alias, target
  for (const json& m : r.List(root, "DataModules")) {
    r.OnlyKnown(m, {"Name", "Providers", "Methods", "DataSets"}, "DataModules");
    auto module = std::make_shared<TVornBusinessModule>(r.String(m, "Name", true));
    r.Enter(module->Name);
    for (const json& p : r.List(m, "Providers")) {
      const std::string name = r.String(p, "Name", true);
      r.Enter(name);
      // Providers of one module are read before its datasets and methods, so any provider the
      // module declares exists when a method names it.
      if (module->ProviderNamed(name)) r.Fail("Name", "names the provider " + name + " twice");
      ReadProvider(r, p, module->AddProvider(name));
    }
    for (const json& d : r.List(m, "DataSets")) {
      r.OnlyKnown(d, {"Name", "SQL", "Params"}, "DataSets");
      const std::string name = r.String(d, "Name", true);
      r.Enter(name);
      // Dataset names are compared with SameText within the module.
      for (const auto& other : module->DataSets)
        if (SameText(other->Name, name)) r.Fail("Name", "names the dataset " + name + " twice");
      TVornServerDataSet& ds = module->AddDataSet(name);
      ds.SQL = r.String(d, "SQL", true);
      ReadParams(r, d, ds.Params);
    }
    for (const json& o : r.List(m, "Methods")) {
      const std::string name = r.String(o, "Name", true);
      r.Enter(name);
      TVornActionItem* a = nullptr;
      try {
        a = &module->AddAction(name);
      } catch (const std::exception& e) {
        // AddAction's own error is kept in the message, reported at the line of "Name".
        r.Fail("Name", "of the method " + name + ": " + e.what());
      }
      std::vector<std::string> names;
      ReadMethod(r, o, *a, names);
      // A method's Provider must be declared in the same module.
      if (!a->ProviderName.empty() && !module->ProviderNamed(a->ProviderName))
        r.Fail("Provider", "names " + a->ProviderName + ", which the data module " + module->Name + " lacks");
      for (const std::string& alias : names) {
        for (const auto& [other, target] : aliases)
          if (SameText(other, alias)) r.Fail("Aliases", "names the alias " + alias + " twice");
        if (!registry.ResolveMethodAlias(alias).empty())
          r.Fail("Aliases", "names the alias " + alias + ", which is taken");
        // The target is the method's full name as FullName gives it.
        aliases.emplace_back(alias, a->FullName());
      }
    }
    prototypes.push_back(std::move(module));
  }
  // Registration starts only after every module has been read; declared = true lets ClearDeclared
  // forget these modules later.
  for (const auto& prototype : prototypes) {
    try {
      registry.RegisterModule([prototype] { return CopyModule(*prototype); }, true);
    } catch (const std::exception& e) {
      // The module's error is reported at the first "Name" found from the reader's last position.
      r.Fail("Name", std::string("of a data module: ") + e.what());
    }
  }
  // Aliases are added only after all modules are registered.
  for (const auto& [alias, target] : aliases) {
    try {
      registry.AddMethodAlias(alias, target, true);
    } catch (const std::exception& e) {
      r.Fail("Aliases", e.what());
    }
  }
}

bool LoadBusinessObjectsFile(const std::string& programFolder, TVornBusinessObjects& registry) {
  const std::filesystem::path path = std::filesystem::path(programFolder) / kBusinessObjectsFileName;
  std::error_code ec;
  // With an error code, a path whose existence cannot be checked also counts as absent and returns
  // false.
  if (!std::filesystem::exists(path, ec)) return false;
  // On error, file_size with an error code returns the largest uintmax_t, so a size that cannot be
  // read is reported as too large.
  if (std::filesystem::file_size(path, ec) > kMaxFileBytes)
    throw EBusinessObjectsFile(path.string() + " line 1: the file is larger than " +
                               std::to_string(kMaxFileBytes) + " bytes");
  // Binary mode keeps the bytes as in the file, so byte offsets and line counts match it.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Catches a file that could not be opened, since the ifstream's state is tested after the copy.
  if (!in) throw EBusinessObjectsFile(path.string() + " line 1: the file cannot be read");
  LoadBusinessObjects(text.str(), path.string(), registry);
  return true;
}

}  // namespace qzt
