// What the status console reads itself from a request (a cookie, basic authentication) and its settings
// section, from the same bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/console_input.h"
#include "host/status_console.h"
#include "host/vorn_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = "/tmp/fuzz_console_input." + std::to_string(getpid());
  static const bool made =
      mkdir(folder.c_str(), 0700) == 0 && setenv("QZT_SETTINGS_DIR", folder.c_str(), 1) == 0;
  (void)made;
  const std::string text(reinterpret_cast<const char*>(data), size);
  qzt::CookieValue(text, "qzt_console");
  qzt::Base64Decoded(text);
  if (FILE* f = std::fopen((folder + "/Fuzz.ini").c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  qzt::TConsoleSettings::From(qzt::TVornRegistry("Fuzz"));
  return 0;
}
