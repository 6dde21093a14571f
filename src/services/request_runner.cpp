#include "services/request_runner.h"

namespace qzt {

void RunWithoutThreads(TVornServerSocket& s, TUserRecord& client, TThreadDbAction action,
                       const std::string& db, TComponent* fallback,
                       const std::function<void(TComponent* query)>& run, const TFailureAnswer& answer) {
  TClientConnection* conn = client.Connection.get();
  TComponent* session = MainDataModule(s);
  const uint8_t token = client.Line.Token();
  const auto arrived = std::chrono::steady_clock::now();
  const TDbResult result = ResultOf([&] { run(SupplyQuery(s, nullptr, conn, action, db, fallback)); });
  // A failure is answered once its work is rolled back: an error answer means nothing was stored. A
  // request that answered without ending (a read) ends here; its reply is out, so a failure is logged.
  const TDbResult ended = s.EndDatabaseRequest(conn, session, result.Failed(), false);
  if (result.Failed())
    s.AnswerFailure(client, result, answer);
  else if (ended.Failed())
    s.LogMessage(conn, "Ending the request after its answer: " + ended.Message);
  s.CountRequestEnd(action, token, arrived, result);
}

}  // namespace qzt
