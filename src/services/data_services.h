// The data services: the handlers of the data tokens (reads, changes, metadata), registered on a server
// socket whose database events a plug-in supplies.
#pragma once

#include "server/server_socket.h"
#include "services/business_objects.h"

namespace qzt {

void RegisterQueryRequests(TVornServerSocket& server);
void RegisterExecRequests(TVornServerSocket& server);
void RegisterMetaDataRequests(TVornServerSocket& server);
void RegisterDeltaRequests(TVornServerSocket& server);
void RegisterChangeBroadcast(TVornServerSocket& server);
void RegisterMethodRequests(TVornServerSocket& server);

// A database metadata answer of the plug-in (OnFetchMetaData), read by `read` while no other fetch can
// replace it; the plug-in's failure is raised.
void ReadDatabaseMetaData(TVornServerSocket& s, TClientConnection* conn, int kind, const std::string& db,
                          const std::string& arg1, const std::string& arg2,
                          const std::function<void(TDataSet&)>& read);

inline void RegisterDataServices(TVornServerSocket& server) {
  if (!server.BusinessObjects) server.BusinessObjects = std::make_shared<TVornBusinessObjects>();
  // Read from the server's registry at each request: a registry set later is the one answered.
  server.ServerObjectsText = [s = &server] {
    return s->BusinessObjects ? s->BusinessObjects->ServerObjectsText() : std::string();
  };
  RegisterQueryRequests(server);
  RegisterExecRequests(server);
  RegisterMetaDataRequests(server);
  RegisterDeltaRequests(server);
  RegisterChangeBroadcast(server);
  RegisterMethodRequests(server);
}

}  // namespace qzt
