// Environment.ini as the server reads it from disk: every setting it takes from the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/environment.h"
#include "platform/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = "/tmp/fuzz_ini_file." + std::to_string(getpid());
  static const bool made = mkdir(folder.c_str(), 0700) == 0;
  (void)made;
  if (FILE* f = std::fopen((folder + "/Environment.ini").c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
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
