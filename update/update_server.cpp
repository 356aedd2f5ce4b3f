// The update server's host, trusted key, deadline and serial settings.
#include "update/update_server.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "vandrel_settings.h"

// An empty variable counts as unset. The result may point into the environment, so it holds only
// until that variable is changed.
const char* zarn_update_server_host() {
  const char* host = getenv("VANDREL_UPDATE_HOST");
  if (host && host[0]) return host;
  return VANDREL_UPDATE_HOST_DEFAULT;
}

// Setting the variable to an empty string does not switch a built-in key off: the build's key is
// then returned.
const char* zarn_update_server_public_key() {
  const char* key = getenv("VANDREL_UPDATE_PUBKEY");
  if (key && key[0]) return key;
  return VANDREL_UPDATE_PUBKEY_DEFAULT;
}

namespace {

// A plain decimal number from 0 to max (at most 15 digits), or -1.
int64_t decimal_setting(const char* text, int64_t max) {
  // The length limit keeps the value below 10^15, so the multiplication below cannot overflow.
  // Leading zeros count towards the 15.
  if (!text || !text[0] || strlen(text) > 15) return -1;
  int64_t value = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
  }
  return value <= max ? value : -1;
}

// The environment's value of a numeric setting, else the build's, else
// fallback; a value outside min..max is reported and passed over.
int64_t numeric_setting(const char* name, const char* build_value, int64_t min, int64_t max,
                        int64_t fallback) {
  const char* sources[2] = {getenv(name), build_value};
  for (const char* text : sources) {
    if (!text || !text[0]) continue;
    int64_t value = decimal_setting(text, max);
    // Malformed and too large values both come back as -1, so this one comparison refuses them
    // along with values that are too small. It relies on min being 0 or more.
    if (value >= min) return value;
    char message[300];
    snprintf(message, sizeof message,
             "Error in the update settings: %s '%.100s' is not a whole number from %" PRId64
             " to %" PRId64 "; it is not used.",
             name, text, min, max);
    // The loop goes on after the report: with VANDREL_UPDATE_CONNECTIONS=20 (maximum 16) the
    // build's value is tried next, then the fallback.
    library_code_notify(message, ZARN_NOTIFY_MISUSE, 12);
  }
  return fallback;
}

}  // namespace

// The setting is read again on each call, so a bad value is reported each time. The maximum fits
// an int, so the cast loses nothing.
int zarn_update_deadline_seconds() {
  return (int)numeric_setting("VANDREL_UPDATE_DEADLINE", VANDREL_UPDATE_DEADLINE_DEFAULT, 1,
                              1000000, 300);
}

int zarn_update_connections() {
  return (int)numeric_setting("VANDREL_UPDATE_CONNECTIONS", VANDREL_UPDATE_CONNECTIONS_DEFAULT, 0,
                              16, 0);
}

int64_t zarn_update_min_serial() {
  return numeric_setting("VANDREL_UPDATE_MIN_SERIAL", VANDREL_UPDATE_MIN_SERIAL_DEFAULT, 0,
                         999999999999999LL, 0);
}

// On a 0 return the port and TLS flag may already be set, but host is still empty.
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
  // Only length shrinks, not the string, so later steps must go by length. A second trailing slash
  // stays and is refused below.
  if (length > 0 && host[length - 1] == '/') length--;
  const char* problem = nullptr;
  if (!host || length == 0)
    problem = "names no host";
  else if (length >= sizeof endpoint->host)
    problem = "is too long";
  else if (memchr(host, '/', length))  // another scheme, or a path
    problem = "is not \"HOST\", \"http://HOST\" or \"https://HOST\"";
  const char* colon = problem ? nullptr : static_cast<const char*>(memchr(host, ':', length));
  if (colon) problem = "names a port, and ports are not supported";
  if (problem) {
    Buffer text;
    text.append("Error in zarn_update_server_parse(), update host setting '");
    text.append(setting ? setting : "(null)");
    text.append("' ");
    text.append(problem);
    text.append(".");
    library_code_notify(text, ZARN_NOTIFY_MISUSE, 12);
    if (colon) {
      // What to write instead: the same host without its port.
      std::string bare(host, static_cast<size_t>(colon - host));
      std::string line = "The setting is at fault, not the server: the update server is always reached on port 80 "
                         "(HOST or http://HOST) or on port 443 (https://HOST); write '" +
                         std::string(setting, static_cast<size_t>(host - setting)) + bare +
                         "' and serve the updates on that port.";
      library_code_notify(line.c_str(), ZARN_NOTIFY_MISUSE, 12);
    }
    return 0;
  }
  memcpy(endpoint->host, host, length);
  endpoint->host[length] = '\0';
  return 1;
}
