// The host's settings store: registry keys as INI files under a root the test points at a temporary
// folder, the INI mode beside the program, the defaults, booleans, and whole-file writes.
#include "host/vorn_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/exceptions.h"
#include "platform/update_list.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

class VornRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qzt-registry-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "program");
    ::setenv("QZT_SETTINGS_DIR", (dir / "etc").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QZT_SETTINGS_DIR");
    fs::remove_all(dir);
  }
  static std::string Text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
};

TEST_F(VornRegistry, DefaultsAreWrittenInOrderAndReadBack) {
  {
    TVornRegistry r("QZTServer");
    EXPECT_FALSE(r.IniMode());
    EXPECT_EQ(r.FileName(), (dir / "etc" / "QZTServer.ini").string());
    EXPECT_TRUE(r.ReadBool("Server", "ShowTrayIcon", true));  // nothing yet: the default
    r.WriteDefaults();
  }
  const std::string text = Text(dir / "etc" / "QZTServer.ini");
  size_t at = 0;
  for (const char* line : {"AutoStart = 0", "Logging = 0", "Compression = 0", "Port = 9000",
                           "IpAddress = 127.0.0.1", "DatabaseSessions = 3", "RemoteControl = 0",
                           "RemotePort = 0", "Encryption = 0", "DESKey =", "ShowTrayIcon = 1"}) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << text;
    at = found;
  }
  TVornRegistry again("QZTServer");  // a later object reads what the first wrote
  EXPECT_TRUE(again.ReadBool("Server", "ShowTrayIcon", false));
  EXPECT_EQ(again.ReadString("Server", "Port", ""), "9000");
  again.WriteString("Server", "ShowTrayIcon", "7");  // any integer text other than 0 is true
  EXPECT_TRUE(TVornRegistry("QZTServer").ReadBool("Server", "ShowTrayIcon", false));
  again.WriteString("Server", "ShowTrayIcon", "yes");  // not an integer: the default
  EXPECT_FALSE(TVornRegistry("QZTServer").ReadBool("Server", "ShowTrayIcon", false));
  again.WriteBool("Server", "ShowTrayIcon", false);
  EXPECT_FALSE(TVornRegistry("QZTServer").ReadBool("Server", "ShowTrayIcon", true));
  for (const auto& entry : fs::directory_iterator(dir / "etc"))  // no temporary file is left
    EXPECT_EQ(entry.path().filename(), "QZTServer.ini");
}

TEST_F(VornRegistry, IniModeUsesTheFileBesideTheProgramInAnyCase) {
  EXPECT_EQ(IniModeFile((dir / "program").string(), "QZTServer"), "");
  std::ofstream(dir / "program" / "qztserver.ini") << "[Server]\nShowTrayIcon=0\n";
  const std::string file = IniModeFile((dir / "program").string(), "QZTServer");
  EXPECT_EQ(file, (dir / "program" / "qztserver.ini").string());
  EXPECT_EQ(IniModeFile((dir / "program").string(), "QZTServer.bin"), file);  // the extension replaced
  TVornRegistry r("QZTServer", file);
  EXPECT_TRUE(r.IniMode());
  EXPECT_FALSE(r.ReadBool("Server", "ShowTrayIcon", true));
  r.WriteInteger("Server", "Port", 9100);
  EXPECT_NE(Text(file).find("Port = 9100"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "etc"));  // the machine keys were not touched
}

TEST_F(VornRegistry, UserKeysAndAFolderThatCannotBeWritten) {
  ::setenv("QZT_USER_SETTINGS_DIR", (dir / "user").c_str(), 1);
  EXPECT_EQ(UserSettingsRoot(), (dir / "user").string());
  ::unsetenv("QZT_USER_SETTINGS_DIR");
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string savedConfig = config ? config : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (dir / "no-such-home").c_str(), 1);  // a service account whose home does not exist
  EXPECT_EQ(UserSettingsRoot(), (dir / "etc" / "users" / std::to_string(::getuid())).string());
  if (savedHome.empty())
    ::unsetenv("HOME");
  else
    ::setenv("HOME", savedHome.c_str(), 1);
  if (!savedConfig.empty()) ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);

  std::ofstream(dir / "etc") << "a file where the folder should be";
  TVornRegistry r("QZTServer");
  EXPECT_THROW(r.WriteDefaults(), EInOutError);
}

TEST_F(VornRegistry, TheUpdateListInTheUserKeys) {
  ::setenv("QZT_USER_SETTINGS_DIR", (dir / "user").c_str(), 1);
  EXPECT_TRUE(ReadUpdateList().empty());  // no file yet
  WriteUpdateList({{"POS", "1.2.0.0", "/srv/pos/POS.exe"}, {"Office", "2.0", "/srv/a|b.exe"}});
  std::vector<TUpdateEntry> list = ReadUpdateList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ApplicationName, "POS");
  EXPECT_EQ(list[0].Version, "1.2.0.0");
  EXPECT_EQ(list[1].NewFileName, "/srv/a|b.exe");  // split at the first two "|" only
  const std::string text = Text(dir / "user" / "Vorn.ini");
  EXPECT_NE(text.find("UpdateParams1 = Office|2.0|/srv/a|b.exe"), std::string::npos) << text;

  // A shorter list leaves nothing of the longer one; entries written by hand read as far as they go.
  WriteUpdateList({{"POS", "1.3", "/srv/pos/POS.exe"}});
  EXPECT_EQ(Text(dir / "user" / "Vorn.ini").find("UpdateParams1"), std::string::npos);
  std::ofstream(dir / "user" / "Vorn.ini")
      << "[AutoUpdate]\nUpdateFileCount=3\nUpdateParams0=POS\nUpdateParams1=POS|9\n";
  list = ReadUpdateList();
  ASSERT_EQ(list.size(), 3u);  // the count decides; a missing entry is empty
  EXPECT_EQ(list[0].Version, "");
  EXPECT_EQ(list[1].Version, "9");
  EXPECT_EQ(list[2].ApplicationName, "");
  std::ofstream(dir / "user" / "Vorn.ini") << "[AutoUpdate]\nUpdateFileCount=-4\n";
  EXPECT_TRUE(ReadUpdateList().empty());
  // What would read back differently is refused, and nothing is written.
  for (const TUpdateEntry& bad :
       {TUpdateEntry{"POS\nUpdateFileCount=9", "1", "x"}, TUpdateEntry{"P|OS", "1", "x"},
        TUpdateEntry{"POS", "1|2", "x"}, TUpdateEntry{"POS", "1", "x\ry"}})
    EXPECT_THROW(WriteUpdateList({bad}), EConvertError) << bad.ApplicationName;
  EXPECT_TRUE(ReadUpdateList().empty());
  ::unsetenv("QZT_USER_SETTINGS_DIR");
}

}  // namespace
}  // namespace qzt
