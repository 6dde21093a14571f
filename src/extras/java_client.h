// Java clients. Their messages come in the Java short form (token 43): after the Int32 -3, a 64-byte
// header and the Java data, a parameter list in the Java text form.
//
//   header offset 8   Int32 request id, echoed in the reply
//   header offset 28  Int32 message code: 1012 login, 1017 keep-alive, 1100 database request,
//                     1200 coded parameter list, 1201 the same wanting an answer; others are ignored
//   header offset 56  Int32 the database request (1100) or the coded list's message id (1200, 1201)
//
// Database requests (1100): 1000 tables, 1001 a table's columns, 1002 select, 1005 execute, 1010 and
// 1011 end the transaction, 1014 further results, 1020 auto-commit; any other is a keep-alive.
// Replies are Java reply frames written as they are (TVornServerSocket::SendJavaReply); errors are the
// reply 1102 with "Error". Result lists hold "MetaData" (column descriptors: DataType, IsNullAble,
// Precision, Scale, Name) and then one nested list per row. Database work runs like the data
// services' requests: on a worker with the request's session in the threaded models.
#pragma once

#include <cstdint>

#include "server/server_socket.h"

namespace qzt {

// Message codes and reply codes.
inline constexpr int32_t kJavaLogin = 1012, kJavaKeepAlive = 1017, kJavaDatabase = 1100,
                         kJavaCodedList = 1200, kJavaCodedListAnswer = 1201;
inline constexpr int32_t kJavaTables = 1000, kJavaColumns = 1001, kJavaSelect = 1002, kJavaExecute = 1005,
                         kJavaCommit = 1010, kJavaEndTransaction = 1011, kJavaMoreResults = 1014,
                         kJavaAutoCommit = 1020;
inline constexpr int32_t kJavaResultReply = 1101, kJavaExecReply = 1103, kJavaAutoCommitReply = 100;
inline constexpr size_t kJavaHeaderSize = 64;

// The handler of token 43.
void RegisterJavaClients(TVornServerSocket& server);

}  // namespace qzt
