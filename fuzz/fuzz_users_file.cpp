// The users file as the login check reads it from disk, and a login's user name and password checked
// against it. The file always holds "anna" with a hash of the library's cheapest cost, so that checks
// that reach the hash stay fast; the rest of the input is the file's own text.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/login_check.h"
#include "host/users_file.h"

namespace {

std::string CheapHash() {
  char hash[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 ||
      crypto_pwhash_str(hash, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0)
    std::abort();
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = "/tmp/fuzz_users_file." + std::to_string(getpid()) + ".users";
  static const std::string anna = "anna:" + CheapHash() + ":admin\n";
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The reader alone: whatever it keeps, it writes back as a file that reads the same.
  std::vector<std::string> problems;
  const qzt::TUsersFile users = qzt::TUsersFile::Parse(input, &problems);
  if (qzt::TUsersFile::Parse(users.Text()).Text() != users.Text()) std::abort();

  // A login against the file on disk: the first line of the input is "user\tpassword".
  const size_t newline = input.find('\n');
  const std::string login = input.substr(0, newline);
  const size_t tab = login.find('\t');
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fputs(anna.c_str(), f);
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  qzt::TLoginCheck check(qzt::TLoginCheckMode::Users, file);
  const qzt::TLoginVerdict v =
      check.Check(login.substr(0, tab), tab == std::string::npos ? std::string() : login.substr(tab + 1));
  if (v.Verified && v.Why.size()) std::abort();
  return 0;
}
