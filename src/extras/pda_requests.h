// The requests of hand-held clients' parameter lists (tokens 53, 54, 56), by request code:
//
//   1001 server time            1003 a select's first row      1004 table names
//   1005 statements to execute  1006 a table's field names     1010 a select's rows, or statements
//   1011 a select as a DataList 1014 the server methods         1017 a server method's call
//   1050 a file of the program folder                           1051 a file written into it
//
// Database work runs like the data services' requests: on a worker with the request's session in the
// threaded models. A request that came in an extended frame is answered in the reply envelope with the
// list in the PDA binary form; one in a plain frame is not answered.
#pragma once

#include <cstdint>

#include "server/server_socket.h"

namespace qzt {

inline constexpr int32_t kPdaServerTime = 1001, kPdaSimpleSelect = 1003, kPdaTables = 1004,
                         kPdaExecute = 1005, kPdaFields = 1006, kPdaRows = 1010, kPdaSelect = 1011,
                         kPdaMethodList = 1014, kPdaMethodCall = 1017, kPdaGetFile = 1050,
                         kPdaSaveFile = 1051;

class TVornPdaDataBasePlugin {
 public:
  explicit TVornPdaDataBasePlugin(TVornServerSocket& server) : server_(server) {}
  // Runs the request (I/O thread); false for a request code it does not know (nothing is answered).
  bool HandleRequest(TUserRecord& client, int32_t code, TVornParamList& list);

 private:
  TVornServerSocket& server_;
};

}  // namespace qzt
