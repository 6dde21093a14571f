// Environment.ini as the server reads it from disk (every setting it takes from the file), and the same
// bytes as the user keys' client update list.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/environment.h"
#include "platform/exceptions.h"
#include "platform/update_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = "/tmp/fuzz_ini_file." + std::to_string(getpid());
  static const bool made =
      mkdir(folder.c_str(), 0700) == 0 && setenv("QZT_USER_SETTINGS_DIR", folder.c_str(), 1) == 0;
  (void)made;
  for (const char* name : {"/Environment.ini", "/Vorn.ini"})
    if (FILE* f = std::fopen((folder + name).c_str(), "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
  qzt::ReadUpdateList();
  const qzt::EnvironmentSettings env = qzt::Environment(folder);
  try {
    env.ClientPort();
    env.DBSession();
    env.SystemInteger("MaxWorkerThreads");
    env.DBSvrIP();
    env.DBPathDB();
    env.DBSvrID();
    env.DBSvrPW();
  } catch (const qzt::Exception&) {
  }
  return 0;
}
