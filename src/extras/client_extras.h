// The client extras of a server: auto-update of client programs, the Java clients' handler and the
// hand-held clients' plug-in.
#pragma once

#include "extras/client_update.h"
#include "extras/java_client.h"
#include "extras/pda_plugin.h"
#include "server/server_socket.h"

namespace qzt {

// Registers them on a server before it starts; the server's hooks keep what they need alive.
inline void RegisterClientExtras(TVornServerSocket& server) {
  RegisterClientUpdate(server);
  RegisterJavaClients(server);
  EnablePdaSupport(server, true);
}

}  // namespace qzt
