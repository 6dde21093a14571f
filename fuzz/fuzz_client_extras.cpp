// The readers of the client extras; the first byte chooses one: a client's version text, a hand-held
// client's authentication block (the second byte sets the frame's flag and the plug-in's settings), a
// DataList as a client reads it, and a DataList built from a dataset stream with options from the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/data_list.h"
#include "dataset/vorn_dataset.h"
#include "extras/client_update.h"
#include "extras/pda_data_list.h"
#include "extras/pda_plugin.h"

namespace {

enum Target : uint8_t { kVersion, kAuthentication, kReadDataList, kBuildDataList, kTargets };

void Authenticate(std::string_view input) {
  if (input.empty()) return;
  const uint8_t flags = static_cast<uint8_t>(input[0]);
  qzt::TUserRecord record(nullptr, nullptr, nullptr, false);
  record.ExtFlag8 = flags & 1;
  record.ExtensionText = std::string(input.substr(1));
  qzt::TVornPdaServerPlugin plugin;
  plugin.AllowAnonymousPDAs = flags & 2;
  if (flags & 4)
    plugin.OnPDAValidateRegToken = [](qzt::TUserRecord&, const std::string& t, bool& ok) {
      ok = t.size() % 2;
    };
  if (flags & 8)
    plugin.OnPDAPasswordNeeded = [](qzt::TUserRecord&, bool& ok, std::string& password, const std::string&) {
      ok = true;
      password = "pw";
    };
  if (flags & 16)
    plugin.OnPDAValidatePassword = [](qzt::TUserRecord&, bool& ok, const std::string& p, const std::string&) {
      ok = p == "pw";
    };
  const int32_t result = plugin.Authenticate(record);
  if (result < qzt::kPdaAccepted || result > qzt::kPdaNoCheckValue) __builtin_trap();
}

void BuildFromStream(std::string_view input) {
  if (input.size() < 4) return;
  qzt::TDataListOptions o;
  o.RowCount = static_cast<int8_t>(input[0]);
  o.StartRow = static_cast<int8_t>(input[1]);
  o.MaxStringLength = static_cast<int8_t>(input[2]);
  o.MaxTotalLength = static_cast<uint8_t>(input[3]) * 16 - 1;
  std::unique_ptr<qzt::TVornDataSet> ds;
  try {
    ds = qzt::DataSetFromString(input.substr(4));
  } catch (const qzt::Exception&) {
    return;
  }
  if (!ds) return;
  try {
    const std::string bytes = qzt::BuildDataList(*ds, o);
    const qzt::TDataListView v = qzt::ReadDataList(bytes);  // what the server writes reads back
    for (const auto& row : v.Rows)
      if (row.size() != v.Fields.size()) __builtin_trap();
  } catch (const qzt::Exception&) {  // a DataList error, or a value the stream's dataset cannot give
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % kTargets) {
    case kVersion: {
      const size_t cut = input.find('|');
      qzt::IsNewerVersion(input.substr(0, cut), cut == std::string_view::npos ? "" : input.substr(cut + 1));
      break;
    }
    case kAuthentication:
      Authenticate(input);
      break;
    case kReadDataList:
      try {
        const qzt::TDataListView v = qzt::ReadDataList(input);
        for (size_t r = 0; r < v.Rows.size(); ++r)
          for (size_t i = 0; i < v.Rows[r].size(); ++i)
            if (v.Rows[r][i].second) qzt::DataListValueText(v.Fields[i][0], *v.Rows[r][i].second);
      } catch (const qzt::EReadError&) {
      }
      break;
    case kBuildDataList:
      BuildFromStream(input);
      break;
    default:
      break;
  }
  return 0;
}
