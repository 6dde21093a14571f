// Files of the program folder that clients read and store: where a client's name leads, which files are
// the server's own, who may read and who may store.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/text_utils.h"
#include "platform/whole_file.h"
#include "server/server_socket.h"

namespace qzt {

namespace fs = std::filesystem;

namespace {

// Kinds of file that are always the server's: settings, the database and its backups, locks, logs,
// libraries, users files. Compared in lower case.
constexpr const char* kServerExtensions[] = {".ini", ".fdb",  ".gdb", ".fbk",   ".gbk",
                                             ".nbk", ".lock", ".log", ".users", ".so"};
constexpr const char* kSharedLibraryMark = ".so.";
constexpr unsigned kStoredFileMode = 0640;

// A hidden name (the temporary files of stores among them) or a kind of file the server keeps.
bool ServerKindOfName(const std::string& lowerName) {
  if (lowerName.empty() || lowerName.front() == '.') return true;
  if (lowerName.find(kSharedLibraryMark) != std::string::npos) return true;
  const std::string ext = fs::path(lowerName).extension().string();
  return std::any_of(std::begin(kServerExtensions), std::end(kServerExtensions),
                     [&](const char* e) { return ext == e; });
}

}  // namespace

const char* const TVornServerSocket::kFilesNotLoggedIn = "File request refused: the client has not logged in";
const char* const TVornServerSocket::kFilesNotAdmin =
    "File request refused: storing files needs an administrator";

// Files named by clients stay inside the program folder: a relative name (either separator) is taken
// below it; absolute names, names that climb out with "..", and links that lead outside are refused, and
// so is every file of the server's own.
std::string TVornServerSocket::SafeFilePath(const std::string& name, std::string& error) const {
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  const bool drive = n.size() >= 2 && n[1] == ':';
  if (std::any_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < ' '; })) {
    error = "File name holds control characters: " + name;
    return {};
  }
  if (n.empty() || n[0] == '/' || drive) {
    error = "File name must be relative to the program folder: " + name;
    return {};
  }
  std::error_code ec;
  const fs::path root =
      fs::weakly_canonical(ProgramFolder.empty() ? fs::current_path() : fs::path(ProgramFolder), ec);
  const fs::path full = fs::weakly_canonical(root / fs::path(n), ec);
  const std::string r = root.string(), f = full.string();
  if (ec || f.size() <= r.size() || f.compare(0, r.size(), r) != 0 || f[r.size()] != '/') {
    error = "File name leaves the program folder: " + name;
    return {};
  }
  if (IsServerFile(full, f.substr(r.size() + 1))) {
    error = "File request refused: " + name + " is one of the server's own files";
    return {};
  }
  return f;
}

bool TVornServerSocket::IsServerFile(const fs::path& full, const std::string& relative) const {
  for (const fs::path& part : fs::path(relative))
    if (ServerKindOfName(LowerCase(part.string()))) return true;
  // A top-level name of the server's is neither its file nor a folder that would take its place.
  const std::string top = LowerCase(fs::path(relative).begin()->string());
  if (std::find(ServerFileNames.begin(), ServerFileNames.end(), top) != ServerFileNames.end()) return true;
  std::error_code ec;
  for (const std::string& p : ServerFilePaths)
    if (fs::weakly_canonical(p, ec) == full) return true;
  return false;
}

// A file goes out in one frame with the reply's line and list around it: a larger one is refused
// rather than sent in a frame no client would take.
size_t TVornServerSocket::FileReplyLimit(size_t around) const {
  constexpr size_t kReplyLineRoom = 256;
  const size_t frameRoom = static_cast<size_t>(MaxFrameLength) - kReplyLineRoom;
  return std::min(FileSizeLimit, around < frameRoom ? frameRoom - around : 0);
}

bool TVornServerSocket::MayUseFiles(const TUserRecord& client) const {
  return client.LoginVerified || IsTrustedClient(&client);
}

bool TVornServerSocket::MayAdminister(const TUserRecord& client) const {
  return (client.Admin && (client.LoginVerified || client.PdaAuthenticated)) || IsTrustedClient(&client);
}

std::string TVornServerSocket::StoreClientFile(const TUserRecord& client, const std::string& name,
                                               const std::string& contents) {
  TClientConnection* conn = client.Connection.get();
  if (!MayAdminister(client)) return kFilesNotAdmin;
  std::string error;
  const std::string path = SafeFilePath(name, error);
  if (path.empty()) return error;
  if (contents.size() > FileSizeLimit)
    return "Store file: " + std::to_string(contents.size()) + " bytes, over the limit of " +
           std::to_string(FileSizeLimit);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  try {
    WriteWholeFile(path, contents, kStoredFileMode);
  } catch (const std::exception& e) {
    LogMessage(conn, e.what());
    return "Unable to store " + name;
  }
  LogMessage(conn, "Stored file " + path + " (" + std::to_string(contents.size()) + " bytes, user \"" +
                       client.UserName + "\")");
  return "";
}

std::string TVornServerSocket::LoadPatcher(const TClientConnection* connection) {
  std::string why;
  const auto patcher = ReadWholeFile(fs::path(ProgramFolder) / "patcher.exe", FileReplyLimit(0), why);
  if (!why.empty()) LogMessage(connection, why);
  TVornParamList values;
  if (patcher)
    values.AddTyped("Patcher", ftBlob, Variant(*patcher));
  else
    values.AddValue(Variant("NoPatchFileFound"));
  return values.SaveToString();
}

}  // namespace qzt
