// Applying a client's delta: the delta container (what a delta request carries) and the walk over its
// rows that writes each change with a generated statement or through a provider's events, re-reads rows
// the provider asks for and collects the applied rows for the change broadcast.
//
// The delta is a parameter list read by position:
//   0 update table name            5 auto-increment field name
//   1 key field names, one a line  6 field names, one a line (kept, not used)
//   2 the client's select options  7 update mode (0 where all, 1 where changed, 2 where key only)
//   3 original values: the change log in the dataset stream form (BookMark, Delta, the data fields)
//   4 current values: a dataset stream (BookMark, the data fields)
//   8 field names never written or compared, one a line
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/sql_generator.h"
#include "dataset/vorn_dataset.h"
#include "server/server_socket.h"
#include "services/provider.h"

namespace qzt {

struct TVornConflictList {
  std::string UpdateTableName;
  std::vector<std::string> KeyFields;
  TVornSelectSQLOptionSet Options = 0;
  std::unique_ptr<TVornDataSet> Original, Current;
  std::string AutoIncrementField;
  std::vector<std::string> FieldNames;
  TVornUpdateMode UpdateMode = upWhereKeyOnly;
  std::vector<std::string> ExcludedFields;

  // Raises EDatabaseError "Malformed delta: ..." when an item is missing or cannot be read.
  static TVornConflictList Parse(std::string_view text);
};

enum TDeltaResult : uint8_t { drWhole, drPartial, drFailed };

struct TDeltaOutcome {
  TDeltaResult Result = drWhole;
  // Partial: byte 4 and Errors in string form; failed: the error.
  std::string ErrorText;
  TVornParamList Errors;                        // the failed rows: "<row>.<error>" = the row's bookmark
  TVornParamList Refetched;                     // pairs: a re-read row (stream form) and its bookmark
  std::unique_ptr<TVornDataSet> BroadcastCopy;  // applied rows with VornChange, when a broadcast is wanted
};

// One apply on the session of a request (its worker thread, or none without threads).
class TVornDeltaApply {
 public:
  TVornDeltaApply(TVornServerSocket& s, TUserRecord& client, TVornThread* thread, TComponent* execQuery,
                  TVornSQLGenerator& generator)
      : s_(s), client_(client), thread_(thread), query_(execQuery), g_(generator) {}

  // Failures are collected and the walk goes on (~ProviderCommitAnySuccess in the login parameters).
  bool Collect = false;
  // Keep the applied rows for the change broadcast (a provider is applying and clients are registered).
  bool WantBroadcast = false;

  // Applies every row; an exception of a provider's event fails the apply (raised to the caller, which
  // ends the transaction).
  TDeltaOutcome Apply(TVornConflictList& delta, TVornProvider* provider);

 private:
  void Prepare(TVornConflictList& delta, TVornProvider* provider);
  // Raises, naming the field, for a field of the delta that could reach a statement and is not a field
  // of the provider's select.
  void CheckDataSetFields(TVornConflictList& delta, TVornProvider& provider);
  // Runs the row's statement; false with `error` when it failed, or when an update or delete found no
  // row (a conflict with another client's change).
  bool Run(TVornGeneratedSQL& statement, TDataSet& original, std::string& error);
  // Names the row by its keys (the fields compared when there are none).
  std::string ConflictText(TDataSet& original, const std::vector<std::string>& compared) const;
  // The row as the database holds it now (CompareCurrentServerValuesOnUpdates); `current` is the row's
  // current values for an update, none for a delete.
  std::unique_ptr<TVornDataSet> ServerValues(TDataSet& original, TDataSet* current, TVornProvider* provider);
  // Reads the current row again and stores it there; adds it with its bookmark to the outcome. The
  // fields read, none when nothing was.
  std::vector<std::string> Refetch(TVornProvider& provider, TDataSet& current, bool update,
                                   TDeltaOutcome& out);
  // Adds an applied row to the broadcast copy: of a written row only the fields `known` (written,
  // compared, read back); a row not written, whole, only when the provider's decision asks.
  void Record(TDeltaOutcome& out, TVornProvider* provider, TDataSet& row, TVornDeltaKind kind,
              const std::vector<std::string>& known, bool written);

  TVornServerSocket& s_;
  TUserRecord& client_;
  TVornThread* thread_;
  TComponent* query_;
  TVornSQLGenerator& g_;
};

// "Malformed delta: <what>"
std::string MalformedDelta(const std::string& what);

}  // namespace qzt
