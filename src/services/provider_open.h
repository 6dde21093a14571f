// Opening what a client asks to read by name: a provider's select, a server method's or a declared
// dataset's, on a query the plug-in supplies (the worker's session's, or without threads the server's),
// and the data text that carries the result in one item of a parameter list.
#pragma once

#include <string>

#include "server/server_socket.h"
#include "services/provider.h"

namespace qzt {

// Runs `sql` with `params` on a select query supplied for the request and answers it open; the plug-in's
// failure is raised.
TDataSet& OpenSelect(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                     const std::string& db, const std::string& sql, TVornParamList& params);

// `declared` with the values of the same names in `given` over them (outputs of `given` excepted).
void MergeParams(const TVornParamList& declared, const TVornParamList& given, TVornParamList& into);

// Opens the provider's select: BeforeOpen, the client's values over the declared parameters, the
// select, AfterOpen; the parameters it ran with are copied back into the client's list (outputs too).
TDataSet& OpenProvider(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                       TVornProvider& provider, TVornParamList& clientParams);

// Params (the list), DataSet (at most `rows` rows of `data` from its first; -1: all) and, when asked,
// FieldProperties: the text ExpressWay answers for each provider or method.
std::string DataText(const TVornParamList& params, TDataSet& data, int32_t rows, bool fieldProperties);

}  // namespace qzt
