// TDbResult: what a piece of database work came to, as the database events hand it back to the request.
// The plug-in and the access layer never answer a client: they return this, and the request's handler
// answers once, with its reply or with the failure in the form of its request and client.
//
// A failure also says what became of the data: nothing of the request was stored (dbFailed), or the
// connection broke after a commit was sent and before the engine answered, so the change may or may not
// have been stored (dbOutcomeUnknown, answered with kOutcomeUnknownText).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/field.h"

namespace qzt {

// The answer to a request whose commit may or may not have reached the database.
inline constexpr const char* kOutcomeUnknownText =
    "The database connection was lost while committing; the change may have been stored";

enum TDbOutcome : uint8_t { dbDone, dbFailed, dbOutcomeUnknown };

struct TDbResult {
  TDbOutcome Outcome = dbDone;
  // A failure's text; on success a text the plug-in gives in place of the usual reply (rarely any).
  std::string Message;
  std::vector<intptr_t> StatusCodes;  // the engine's status codes of a failure, first first
  bool AttachmentLost = false;        // the failure broke the database connection
  int64_t RowsAffected = 0;           // rows a statement inserted, changed or deleted

  bool Ok() const { return Outcome == dbDone; }
  bool Failed() const { return Outcome != dbDone; }

  static TDbResult Done(int64_t rowsAffected = 0) {
    TDbResult r;
    r.RowsAffected = rowsAffected;
    return r;
  }
  static TDbResult Failure(std::string message) {
    TDbResult r;
    r.Outcome = dbFailed;
    r.Message = std::move(message);
    return r;
  }
  static TDbResult Unknown() {
    TDbResult r;
    r.Outcome = dbOutcomeUnknown;
    r.Message = kOutcomeUnknownText;
    r.AttachmentLost = true;
    return r;
  }
};

// Carries a failure through the services' own code, written with exceptions, up to the one place that
// answers the request.
class EDbFailure : public EDatabaseError {
 public:
  explicit EDbFailure(TDbResult result) : EDatabaseError(result.Message), Result(std::move(result)) {}
  TDbResult Result;
};

// Runs a request's work: the failure it raises, as a result (done when it raises nothing).
template <typename F>
TDbResult ResultOf(F&& work) {
  try {
    work();
    return TDbResult::Done();
  } catch (const EDbFailure& e) {
    return e.Result;
  } catch (const std::exception& e) {
    return TDbResult::Failure(e.what());
  } catch (...) {
    return TDbResult::Failure("Unknown error");
  }
}

// Raises a failed result; a successful one is handed back.
inline const TDbResult& Check(const TDbResult& result) {
  if (result.Failed()) throw EDbFailure(result);
  return result;
}

}  // namespace qzt
