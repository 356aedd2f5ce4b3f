// The update server's host setting.
#include "update/update_server.h"

#include <cstdlib>

#include "vandrel_settings.h"

const char* zarn_update_server_host() {
  const char* host = getenv("VANDREL_UPDATE_HOST");
  if (host && host[0]) return host;
  return VANDREL_UPDATE_HOST_DEFAULT;
}
