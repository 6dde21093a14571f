// The command-line client against a running server: rows as CSV and JSON, statements, procedure outputs,
// and a readable error with a failing exit status.
#include <cstdio>
#include <fstream>

#include "extras/client_extras.h"
#include "host/host_methods.h"
#include "services/business_objects_file.h"
#include "services/service_fixture.h"

namespace qzt {
namespace {

// Runs the command-line client as a child process against the fixture's server, one process for
// each call; each test loads or registers what it needs on that server first.
class Cli : public ServiceFixture {
 protected:
  // The tool's standard output and exit status for these arguments.
  std::pair<std::string, int> Run(const std::string& args) {
    // The client is pointed at the port the server actually bound, and 2>&1 sends its error output
    // into the same pipe, so messages starting "qzt-cli: " appear in the returned text.
    const std::string command =
        std::string(QZT_CLI) + " --port " + std::to_string(server.BoundPort()) + " " + args + " 2>&1";
    // popen runs the command through the shell, so the double-quoted SQL in the arguments stays
    // one argument.
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    // Reads until the child closes its output, that is, until it ends.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    // pclose returns a wait status; WEXITSTATUS takes the exit code from it, 0 on success and 1 on
    // the errors below.
    return {out, WEXITSTATUS(status)};
  }
};

TEST_P(Cli, SelectsStatementsProceduresAndErrors) {
  // N=2 binds the statement's :N parameter, so customers 1 and 2 come back as CSV under a header
  // line.
  auto [out, status] = Run("--format csv select \"select cust_no, name from customers where cust_no <= :N\" N=2");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "CUST_NO,NAME\n1,김민준\n2,이민준\n");

  std::tie(out, status) = Run("--format json select \"select item_id, code from items where item_id = 1\"");
  // JSON output gives every value as a string, the integer ITEM_ID included.
  EXPECT_EQ(out, "[\n  {\n    \"ITEM_ID\": \"1\",\n    \"CODE\": \"P1000\"\n  }\n]\n");  // in column order

  // The update writes points to itself, so the data stays as it was while the one row it touched
  // is still counted.
  std::tie(out, status) = Run("exec \"update customers set points = points where cust_no = 1\"");
  EXPECT_EQ(out, "OK 1\n");
  // A value of ? marks NEW_STOCK as an output; only the prefix is compared, and the new stock
  // value is left unchecked.
  std::tie(out, status) = Run("--format csv --no-procedure-rows proc ADD_STOCK ITEM_ID=3 QTY=1 NEW_STOCK=?");
  EXPECT_EQ(out.rfind("Parameter,Value\nITEM_ID,3\nQTY,1\nNEW_STOCK,", 0), 0u) << out;

  std::tie(out, status) = Run("select \"select nothing from nowhere\"");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.rfind("qzt-cli: ", 0), 0u) << out;
  // The server's error names the unknown table in upper case.
  EXPECT_NE(out.find("NOWHERE"), std::string::npos) << out;
  std::tie(out, status) = Run("frobnicate");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "qzt-cli: Unknown command 'frobnicate' (see --help)\n");
}

// The demo file is loaded into the server's registry here because the insert, update and delete
// below go through its Shop.Items provider.
TEST_P(Cli, ChangesThroughAProviderAndTheirBroadcast) {
  std::ifstream in(QZT_DEMO_OBJECTS);
  LoadBusinessObjects(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                      "BusinessObjects.json", *server.BusinessObjects);
  auto [out, status] = Run("--format csv insert Shop.Items CODE=CLI-1 NAME=새상품 STOCK=3");
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(out.rfind("OK\nITEM_ID,CODE,NAME,PRICE,STOCK\n", 0), 0u) << out;
  // 6 is the length of "STOCK\n", so row holds the single data line after the header.
  const std::string row = out.substr(out.find("STOCK\n") + 6);
  // The key the database assigned is the text before the first comma; the update, the notice and
  // the delete below use it.
  const std::string id = row.substr(0, row.find(','));
  // PRICE was not given, so its column is empty.
  EXPECT_EQ(row, id + ",CLI-1,새상품,,3\n");

  // A listener in a process of its own sees the next change.
  const std::string listen = "timeout -s INT 4 " + std::string(QZT_CLI) + " --port " +
                             std::to_string(server.BoundPort()) +
                             " --format csv listen Shop.Items \"STOCK > 0\"";
  // timeout sends SIGINT after 4 seconds, so the listener ends by itself and the read below
  // reaches end of file.
  FILE* listener = ::popen(listen.c_str(), "r");
  // Waits up to 400 rounds of 5 ms, 2 seconds in all, for the listener's registration to reach the
  // server, so the update is not missed.
  for (int i = 0; i < 400 && server.BroadCastList().Count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::tie(out, status) = Run("update Shop.Items --key ITEM_ID=" + id + " NAME=renamed STOCK=4");
  EXPECT_EQ(out, "OK\n");
  std::string heard;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, listener)) > 0;) heard.append(buffer, n);
  ::pclose(listener);
  // The notice tells the key and what the update wrote, not the values the client merely held.
  EXPECT_EQ(heard, "ITEM_ID,CODE,NAME,PRICE,STOCK,VornChange\n" + id + ",,renamed,,4,0\n");

  std::tie(out, status) = Run("delete Shop.Items --key ITEM_ID=" + id);
  EXPECT_EQ(out, "OK\n");
  EXPECT_EQ(Value("select count(*) from items where item_id = " + id), "0");
  // A key that no row has makes the delete fail with exit status 1.
  std::tie(out, status) = Run("delete Shop.Items --key ITEM_ID=-5");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "qzt-cli: Shop.Items has no row with that key\n");
}

TEST_P(Cli, ServerMethodsDeclaredAndWrittenInCode) {
  std::ifstream in(QZT_DEMO_OBJECTS);
  LoadBusinessObjects(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                      "BusinessObjects.json", *server.BusinessObjects);
  // Both the demo file's methods and those written in code are registered, so the calls below can
  // reach either kind.
  RegisterHostMethods(*server.BusinessObjects);
  // Points is an alias that the server resolves; the output opens with an empty line before the
  // output parameters.
  auto [out, status] = Run("--format csv call Points CUST_NO=2");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "\nParameter,Value\nNAME,이민준\nPOINTS," +
                     Value("select points from customers where cust_no = 2") + "\n");
  // BELOW=0 matches no item, so only the header prints, followed by the output ITEMS as 0.
  std::tie(out, status) = Run("--format csv call Tools.LowStock BELOW=0 ITEMS=?");
  EXPECT_EQ(out, "ITEM_ID,CODE,NAME,STOCK\nParameter,Value\nITEMS,0\n");
  std::tie(out, status) = Run("--format csv call Shop.SalesByHour DAY=2026-01-01");  // text to a date
  EXPECT_EQ(out.rfind("SALE_HOUR,SALES,AMOUNT\n", 0), 0u) << out;
  std::tie(out, status) = Run("--format csv call Shop.StockReport");  // delayed: answered all the same
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("ITEM_ID,CODE,NAME,STOCK,STOCK_VALUE\n1,", 0), 0u) << out;
  std::tie(out, status) = Run("--format csv methods");
  // The method list prints module and name as CSV columns, and each pair is searched for anywhere
  // in it.
  for (const char* m : {"Shop,SalesByHour", "Shop,CustomerPoints", "Tools,LowStock", "Shop,Points"})
    EXPECT_NE(out.find(m), std::string::npos) << m << " in " << out;
  std::tie(out, status) = Run("call Nothing");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "qzt-cli: Server Method Nothing not found\n");
}

TEST_P(Cli, AsAJavaAndAHandHeldClient) {
  // The extras and host methods are registered on the server's I/O thread.
  server.RunOnIoThread([this] {
    RegisterClientExtras(server);
    RegisterHostMethods(*server.BusinessObjects);
  });
  const char* select = "select \"select cust_no, name from customers where cust_no <= 2 order by cust_no\"";
  // The same select, field list and error are checked through each of the two client kinds.
  for (const char* kind : {"--java", "--pda"}) {
    auto [out, status] = Run(std::string("--format csv ") + kind + " " + select);
    EXPECT_EQ(status, 0) << kind << out;
    EXPECT_EQ(out, "CUST_NO,NAME\n1,김민준\n2,이민준\n") << kind;
    std::tie(out, status) = Run(std::string("--format csv ") + kind + " fields CUSTOMERS");
    EXPECT_NE(out.find("CUST_NO"), std::string::npos) << kind << out;
    std::tie(out, status) = Run(std::string(kind) + " select \"select nothing from nowhere\"");
    EXPECT_EQ(status, 1) << kind;
    EXPECT_NE(out.find("NOWHERE"), std::string::npos) << kind << out;
  }
  auto [out, status] = Run("--java exec \"update customers set points = points where cust_no = 1\"");
  EXPECT_EQ(out, "OK 1\n");  // the rows the statement changed
  std::tie(out, status) = Run("--format csv --pda call Tools.LowStock BELOW=0");
  // With --pda the output parameter prints as "ITEMS = 0", not as the Parameter,Value table that
  // the plain client gives.
  EXPECT_EQ(out, "ITEM_ID,CODE,NAME,STOCK\nITEMS = 0\n");
}

// This suite runs under the pooled-sessions model only.
INSTANTIATE_TEST_SUITE_P(Pooled, Cli, ::testing::Values(tmPooledSessions), ModelName);

}  // namespace
}  // namespace qzt
