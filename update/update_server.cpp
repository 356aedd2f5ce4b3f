// The update server's host and trusted key settings.
#include "update/update_server.h"

#include <cstdlib>
#include <cstring>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "vandrel_settings.h"

const char* zarn_update_server_host() {
  const char* host = getenv("VANDREL_UPDATE_HOST");
  if (host && host[0]) return host;
  return VANDREL_UPDATE_HOST_DEFAULT;
}

const char* zarn_update_server_public_key() {
  const char* key = getenv("VANDREL_UPDATE_PUBKEY");
  if (key && key[0]) return key;
  return VANDREL_UPDATE_PUBKEY_DEFAULT;
}

int zarn_update_server_parse(const char* setting, zarn_update_endpoint* endpoint) {
  memset(endpoint, 0, sizeof *endpoint);
  endpoint->port = 80;
  const char* host = setting;
  if (host && strncmp(host, "https://", 8) == 0) {
    host += 8;
    endpoint->port = 443;
    endpoint->use_tls = 1;
  } else if (host && strncmp(host, "http://", 7) == 0) {
    host += 7;
  }
  size_t length = host ? strlen(host) : 0;
  if (length > 0 && host[length - 1] == '/') length--;
  const char* problem = nullptr;
  if (!host || length == 0)
    problem = "names no host";
  else if (length >= sizeof endpoint->host)
    problem = "is too long";
  else if (memchr(host, '/', length))  // another scheme, or a path
    problem = "is not \"HOST\", \"http://HOST\" or \"https://HOST\"";
  if (problem) {
    Buffer text;
    text.append("Error in zarn_update_server_parse(), update host setting '");
    text.append(setting ? setting : "(null)");
    text.append("' ");
    text.append(problem);
    text.append(".");
    library_code_notify(text, ZARN_NOTIFY_MISUSE, 12);
    return 0;
  }
  memcpy(endpoint->host, host, length);
  endpoint->host[length] = '\0';
  return 1;
}
