// BusinessObjects.json: the shipped demo file, and what a file that cannot be used says.
#include "services/business_objects_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qzt {
namespace {

TEST(BusinessObjectsFile, TheShippedDemoFileDeclaresItsProviders) {
  std::ifstream in(QZT_DEMO_OBJECTS);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TVornBusinessObjects registry;
  // The second argument is the name put at the head of every error message, as the next test shows
  // with "F".
  LoadBusinessObjects(text, "BusinessObjects.json", registry);
  EXPECT_EQ(registry.ModuleCount(), 1);
  EXPECT_EQ(registry.Providers()->RecordCount(), 4);
  TVornProvider* items = registry.FindProvider(nullptr, "Shop.Items");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->UpdateTableName, "ITEMS");
  EXPECT_EQ(items->AutoIncrementField, "ITEM_ID");
  EXPECT_EQ(items->RefetchOnInsert.size(), 5u);
  // The first dataset parameter's value is read from the file as an integer, here 0.
  EXPECT_EQ(items->DataSetParams.Items(0).AsInteger(), 0);
  // Both names resolve to one provider object, so the pointers compare equal.
  EXPECT_EQ(registry.FindProvider(nullptr, "saleLines"), registry.FindProvider(nullptr, "Shop.SaleLines"));
  EXPECT_TRUE(registry.FindProvider(nullptr, "Shop.Customers")->CompareCurrentServerValuesOnUpdates);
  EXPECT_EQ(registry.FindProvider(nullptr, "Shop.SaleLines")->ServerSideBroadCastFilter, "QTY > 0");

  EXPECT_EQ(registry.MethodAliases()->RecordCount(), 2);
  // ResolveMethodAlias maps the alias to a name that FindMethod accepts; the method found reports
  // its full name as module and method joined by a dot.
  TVornActionItem* points = registry.FindMethod(nullptr, registry.ResolveMethodAlias("Points"));
  ASSERT_TRUE(points);
  EXPECT_EQ(points->FullName(), "Shop.CustomerPoints");
  EXPECT_TRUE(points->UseNoDataSet);
  EXPECT_EQ(points->Params.Items(2).ParamType, ptOutput);
  // A bare method name, without its module prefix, is found as well.
  TVornActionItem* report = registry.FindMethod(nullptr, "StockReport");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->DelayedProcess);
  EXPECT_EQ(report->ThreadPriority, tpLower);
  // The method's Provider property is bound to the very provider object found above, so the
  // pointers match.
  EXPECT_EQ(registry.FindMethod(nullptr, "Shop.ItemsFrom")->VornProvider, items);
  EXPECT_TRUE(registry.FindDataSet(nullptr, "qTopItems"));
}

// Every case loads its text under the file name "F" and expects EBusinessObjectsFile whose what()
// is exactly "F line N: ...", with N the line of the bad property.
TEST(BusinessObjectsFile, AFileThatCannotBeUsedNamesTheLineAndTheProperty) {
  const auto provider = [](const std::string& property) {
    return "{\n \"DataModules\": [\n  { \"Name\": \"M\",\n   \"Providers\": [\n    { \"Name\": \"P\",\n     "
           " " +
           property + " }\n   ]\n  }\n ]\n}";
  };
  // A module M with one method, its properties given.
  const auto method = [](const std::string& properties) {
    return "{ \"DataModules\": [ { \"Name\": \"M\", \"Methods\": [ { " + properties + " } ] } ] }";
  };
  // Names compare without regard to case: "P" and "p", "X" and "x", "A" and "a" each count as one
  // name given twice.
  const std::pair<std::string, std::string> cases[] = {
      {provider("\"Colour\": 1"), "F line 6: property \"Colour\" is not known here"},
      {provider("\"UpdateMode\": \"upWhereSome\""),
       "F line 6: property \"UpdateMode\" must be upWhereAll, upWhereChanged or upWhereKeyOnly"},
      {provider("\"PrimeFields\": \"ID\""), "F line 6: property \"PrimeFields\" must be a list of names"},
      {provider("\"RefetchOnUpdates\": 1"), "F line 6: property \"RefetchOnUpdates\" must be true or false"},
      {provider("\"DataSet\": { \"SQL\": \"select 1 from rdb$database\",\n \"Params\": [ { \"Name\": \"A\", "
                "\"DataType\": \"Money\" } ] }"),
       "F line 7: property \"DataType\" names an unknown type \"Money\""},
      {provider("\"DataSet\": { \"SQL\": \"x\", \"Params\": [ { \"Name\": \"A\", \"DataType\": \"Integer\",\n"
                "\"Value\": \"many\" } ] }"),
       "F line 7: property \"Value\" of A cannot be read as its type: many"},
      {"{ \"DataModules\": [ { \"Providers\": [] } ] }", "F line 1: property \"Name\" is missing"},
      {"{ \"DataModules\": [ { \"Name\": \"M\", \"Providers\": [ { \"Name\": \"P\" }, { \"Name\": \"p\" } ] "
       "} ] }",
       "F line 1: property \"Name\" names the provider p twice"},
      {"[]", "F line 1: property \"DataModules\" must be an object"},
      {method("\"Name\": \"X\", \"SQL\": \"s\" }, { \"Name\": \"x\", \"SQL\": \"s\""),
       "F line 1: property \"Name\" of the method x: Error: Duplicate Action Name"},
      {method("\"Name\": \"X\""),
       "F line 1: property \"Name\" of the method X: it needs SQL, StoredProc or Provider"},
      {method("\"Name\": \"X\", \"Provider\": \"Nope\""),
       "F line 1: property \"Provider\" names Nope, which the data module M lacks"},
      {method("\"Name\": \"X\", \"SQL\": \"s\", \"StoredProc\": \"P\""),
       "F line 1: property \"StoredProc\" cannot go with SQL: a method runs one"},
      {method("\"Name\": \"X\", \"SQL\": \"s\", \"ThreadPriority\": \"fast\""),
       "F line 1: property \"ThreadPriority\" must be one of tpIdle, tpLowest, tpLower, tpNormal, tpHigher, "
       "tpHighest, tpTimeCritical"},
      {method(
           "\"Name\": \"X\", \"SQL\": \"s\", \"Params\": [ { \"Name\": \"A\", \"ParamType\": \"Both\" } ]"),
       "F line 1: property \"ParamType\" must be Input, Output, InputOutput or Result"},
      {method("\"Name\": \"X\", \"SQL\": \"s\", \"Aliases\": [\"A\"] }, { \"Name\": \"Y\", \"SQL\": \"s\", "
              "\"Aliases\": [\"a\"]"),
       "F line 1: property \"Aliases\" names the alias a twice"},
  };
  const std::string second =
      "{ \"DataModules\": [ { \"Name\": \"M\", \"Providers\": [\n { \"Name\": \"P\", \"UpdateMode\": \"upWhereAll\" },\n"
      " { \"Name\": \"Q\",\n \"UpdateMode\": 7 } ] } ] }";
  // Copied into a vector so that the second-provider case can be appended to the fixed array.
  std::vector<std::pair<std::string, std::string>> all(std::begin(cases), std::end(cases));
  all.emplace_back(second, "F line 4: property \"UpdateMode\" must be a string");  // the second provider's
  for (const auto& [text, message] : all) {
    // A fresh registry for each case, so the module count below reflects that case alone.
    TVornBusinessObjects registry;
    try {
      LoadBusinessObjects(text, "F", registry);
      // Reached only when the load returned without throwing.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EBusinessObjectsFile& e) {
      EXPECT_EQ(e.what(), message);
    }
    // This holds even for the last case, where provider P was read without error before Q failed.
    EXPECT_EQ(registry.ModuleCount(), 0);  // nothing of a bad file is registered
  }
  TVornBusinessObjects registry;
  try {
    LoadBusinessObjects("{\n \"DataModules\": [\n  { \"Name\": \"M\", }\n ]\n}", "F", registry);
    ADD_FAILURE();
  } catch (const EBusinessObjectsFile& e) {
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with that text.
    EXPECT_EQ(std::string(e.what()).rfind("F line 3: not valid JSON", 0), 0u) << e.what();
  }
  // A number beyond the range of a double also ends in EBusinessObjectsFile; only the exception
  // type is checked.
  EXPECT_THROW(LoadBusinessObjects("{ \"DataModules\": 1e99999999999 }", "F", registry),
               EBusinessObjectsFile);
}

TEST(BusinessObjectsFile, AMissingFileDeclaresNothingAndCodeModulesOutliveTheFile) {
  // A directory under the system temp path, removed again at the end.
  const auto dir = std::filesystem::temp_directory_path() / "qzt-objects-file";
  std::filesystem::create_directories(dir);
  // Clears away any file a previous run left; std::filesystem::remove returns false without
  // throwing when there is none.
  std::filesystem::remove(dir / kBusinessObjectsFileName);
  TVornBusinessObjects registry;
  // A module built in code, named "Code", is registered before any file is read.
  registry.RegisterModule([] { return std::make_unique<TVornBusinessModule>("Code"); });
  // With no file the load returns false and declares nothing, and the code module stays.
  EXPECT_FALSE(LoadBusinessObjectsFile(dir.string(), registry));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the load reads it.
  std::ofstream(dir / kBusinessObjectsFileName) << "{ \"DataModules\": [ { \"Name\": \"File\" } ] }";
  EXPECT_TRUE(LoadBusinessObjectsFile(dir.string(), registry));
  // The code module plus the file's "File".
  EXPECT_EQ(registry.ModuleCount(), 2);
  std::ofstream(dir / kBusinessObjectsFileName) << "{ \"DataModules\": [ { \"Name\": \"code\" } ] }";
  // ClearDeclared drops what the file declared and keeps the code module, so the count goes from 2
  // to 1.
  registry.ClearDeclared();
  EXPECT_EQ(registry.ModuleCount(), 1);
  // The rewritten file declares "code", which matches "Code" when case is ignored, so the load
  // throws.
  EXPECT_THROW(LoadBusinessObjectsFile(dir.string(), registry),
               EBusinessObjectsFile);  // the code module's name
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qzt
