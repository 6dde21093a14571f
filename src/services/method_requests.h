// Server methods called by clients (MetaData of kind mdBusinessObjects, ExpressWay, byte-2 names of
// delta requests), the datasets clients open by name (mdCustomDataSets), and the coded lists and custom
// objects that need the database (UserCodedDBParamList, CustomObject).
#pragma once

#include <functional>
#include <string>

#include "server/server_socket.h"
#include "services/business_objects.h"

namespace qzt {

// Runs the method `name` with the parameter list text of a MetaData request (whose last two items are
// the rows to return and the options) and answers it: on a worker thread with the request's session,
// or here without threads.
void AnswerServerMethod(TVornServerSocket& s, TUserRecord& client, const std::string& name,
                        const std::string& paramsText, const std::string& db, int32_t kindField);
// Opens the dataset `name`, or the provider the list's second-to-last item names, and answers it.
void AnswerCustomDataSet(TVornServerSocket& s, TUserRecord& client, const std::string& name,
                         const std::string& paramsText, const std::string& db);

// The method `name` (after its alias) of the thread's session, or the server's without threads, set
// up for a call from `conn`; none when there is no such method.
TVornActionItem* FindMethodFor(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                               const std::string& name, const std::string& db);
// The same; raises "Server Method <name> not found".
TVornActionItem& LookupMethod(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn,
                              const std::string& name, const std::string& db);
// Asks OnBeforeServerMethod whether the client may call `name`; raises "Requested Server Method Not
// Allowed" when not.
void CheckMethodAllowed(TVornServerSocket& s, TUserRecord& to, const std::string& name);
// Runs a method found so and hands `use` its dataset, open, or none when the method uses none; the
// dataset is closed afterwards.
void CallServerMethod(TVornServerSocket& s, TUserRecord& to, TVornThread* thread, TVornActionItem& item,
                      TVornParamList& params, const std::function<void(TDataSet* dataSet)>& use);
// Runs the method and gives its data text (ExpressWay).
// Asks OnBeforeServerMethod first ("Requested Server Method Not Allowed").
std::string MethodDataText(TVornServerSocket& s, TUserRecord& to, TVornThread* thread,
                           const std::string& name, TVornParamList& params, int32_t rows);
// A provider name that names a server method instead, by its provider.
constexpr char kServerMethodMark = '\x02';
// The provider a request names (the method's, after kServerMethodMark): the session's own instance, or
// the server's without a thread. Raises "No provider is registered under the name <name>", or for a
// method, "Server Method <name> not found" or "Server method <name> has no provider".
TVornProvider& NamedProvider(TVornServerSocket& s, TVornThread* thread, const std::string& name);

void RegisterMethodRequests(TVornServerSocket& server);

}  // namespace qzt
