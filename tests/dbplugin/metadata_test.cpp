// Metadata answers from the system catalogue of the demo database.
#include "dbplugin/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dbplugin/demo_folder.h"
#include "dbplugin/fibplus_plugin.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

// A single-session fixture: each test attaches to the shared demo database, and Ask turns one
// metadata answer into text.
class Metadata : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = MakeDemoFolder("qzt-meta");
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  void SetUp() override {
    server.ThreadingModel = tmSingleSession;
    server.OnShowServerMessage = [this](TVornServerSocket&, const std::string& l) { log.push_back(l); };
    ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird));
  }
  void TearDown() override { DetachFirebirdPlugin(server, firebird); }
  // The answer's rows as "a,b,c" lines joined by spaces.
  std::string Ask(TVornMetaData kind, const std::string& name = "") {
    // Cleared first, so the check that follows proves this call set the data set, not an earlier
    // one.
    server.MetaDataSet = nullptr;
    server.OnFetchMetaData(nullptr, kind, "", name, "");
    EXPECT_NE(server.MetaDataSet, nullptr);
    if (!server.MetaDataSet) return "";
    TDataSet& ds = *server.MetaDataSet;
    std::string out;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::string row;
      // A row of NAME, 1 and 60 becomes "NAME,1,60"; empty fields leave bare commas, as in
      // "ITEMS,,".
      for (int i = 0; i < ds.FieldCount(); ++i) row += (i ? "," : "") + ds.Fields(i).AsString();
      out += (out.empty() ? "" : " ") + row;
    }
    return out;
  }
  static fs::path dir;
  std::vector<std::string> log;
  TVornServerSocket server;
  TFirebirdPluginHolder firebird;  // after the server: it detaches first
};
fs::path Metadata::dir;

TEST_F(Metadata, TablesViewsProceduresAndSystemTables) {
  const std::string tables = Ask(mdTables);
  for (const char* t : {"ITEMS,,", "CUSTOMERS,,", "SALES,,", "SALE_LINES,,"})
    EXPECT_NE(tables.find(t), std::string::npos) << t;
  // Views are answered only under mdViews, never among the tables.
  EXPECT_EQ(tables.find("V_SALE_TOTALS"), std::string::npos);
  EXPECT_EQ(Ask(mdViews), "V_SALE_TOTALS,,");
  const std::string procs = Ask(mdStoredProcs);
  EXPECT_NE(procs.find("ADD_STOCK"), std::string::npos);
  EXPECT_NE(procs.find("SALES_BY_ITEM"), std::string::npos);
  EXPECT_NE(Ask(mdSystemTables).find("RDB$RELATIONS"), std::string::npos);
}

TEST_F(Metadata, FieldsKeysIndexesAndTriggers) {
  const std::string fields = Ask(mdFields, "CUSTOMERS");
  // A prefix check: fields come in column order, each as its name, a type code and a length.
  EXPECT_EQ(fields.rfind("CUST_NO,3,4 NAME,1,60 PHONE,1,20 ", 0), 0u) << fields;
  EXPECT_EQ(Ask(mdPrimeKeys, "ITEMS"), "ITEM_ID");
  const std::string fks = Ask(mdForeignKeys, "SALE_LINES");
  EXPECT_NE(fks.find("SALE_ID,SALE_LINES,"), std::string::npos) << fks;
  EXPECT_NE(fks.find("ITEM_ID,SALE_LINES,"), std::string::npos) << fks;
  EXPECT_FALSE(Ask(mdIndexes, "ITEMS").empty());
  EXPECT_EQ(Ask(mdIndexes, "items"), "");  // the catalogue name is compared upper-cased
  EXPECT_EQ(Ask(mdTriggers, "ITEMS"), "ITEMS_BI,ITEMS,1,");
  // The quote must not break the catalogue query: it returns no rows and logs no error, as the
  // next check confirms.
  EXPECT_EQ(Ask(mdFields, "IT'EMS"), "");  // a quote in the name finds nothing
  EXPECT_TRUE(log.empty() || log.back().find("MetaData Error") == std::string::npos);
}

TEST_F(Metadata, ProcedureColumnsAndOtherKinds) {
  TVornParamList none;
  const TDbResult created = server.OnExecSQLParamList(nullptr, &firebird.Main()->ExecQuery, "",
                                                      "create procedure one_each (x integer) "
                                                      "returns (y varchar(10)) as begin y = 'a'; end",
                                                      none);
  ASSERT_TRUE(created.Ok()) << created.Message;
  // X from the input list and Y from the returns list, each with two codes.
  EXPECT_EQ(Ask(mdStoredProcColumns, "ONE_EACH"), "X,1,3 Y,2,1");
  EXPECT_EQ(server.MetaDataSet, &firebird.Main()->VornStoredProcColumnDataSet);
  EXPECT_EQ(Ask(mdDBMSName), "");  // no alias table: no rows
  // Even an empty answer keeps its layout of 7 columns.
  EXPECT_EQ(server.MetaDataSet->FieldCount(), 7);
  EXPECT_EQ(Ask(mdVCLFields), "");
  EXPECT_EQ(Ask(mdServerDataSets), "");  // unknown here: the one-column default table
  EXPECT_EQ(server.MetaDataSet->Fields(0).FieldName, "Default");
}

TEST_F(Metadata, ErrorsAreHandedBackAndLogged) {
  // Closing the query and disconnecting makes the catalogue query fail.
  firebird.Main()->Query.Close();
  firebird.Main()->IBDatabase.Disconnect();
  server.MetaDataSet = nullptr;
  const TDbResult r = server.OnFetchMetaData(nullptr, mdTables, "", "", "");
  EXPECT_TRUE(r.Failed());
  // The returned message and the logged line carry the same prefix.
  EXPECT_EQ(r.Message.rfind("Stored MetaData Error: ", 0), 0u) << r.Message;
  EXPECT_EQ(server.MetaDataSet, nullptr);  // left as it was
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("Stored MetaData Error: ", 0), 0u) << log.back();
}

}  // namespace
}  // namespace qzt
