// The update server as the launcher sees it: where the client's files live
// (host, port, root path, name of the remote list) and the host setting.
//
// The server is any HTTP/1.0 or HTTP/1.1 web server that answers GET with
// status 200 and the file's exact bytes. The remote list lies at
// root + "/" + list name; each file at root + "/" + its listed name (no
// extra "/" when the name begins with one). Plain TCP, a fresh connection
// for every request.
#ifndef VANDREL_UPDATE_UPDATE_SERVER_H
#define VANDREL_UPDATE_UPDATE_SERVER_H

#include <cstdint>

// Root path of every file on the update server.
constexpr const char* zarn_update_server_root_path = "/downloads/ferrow_v3";
// Name of the gzip-compressed remote list, below the root path.
constexpr const char* zarn_update_server_list_name = "manifest_macos_executables.txt.gz";
// The server's port: plain HTTP.
constexpr int zarn_update_server_port = 80;

// The update server's host name: the environment variable
// VANDREL_UPDATE_HOST when it is set and not empty, else the build's
// default (VANDREL_UPDATE_HOST_DEFAULT). The string belongs to the
// environment or is a constant; never free it. It stays valid until the
// environment variable is changed.
const char* zarn_update_server_host();

// Where a host setting points: "https://HOST" is TLS on port 443 (the
// certificate must be trusted and name HOST); "http://HOST" and a bare
// "HOST" are plain HTTP on port 80. A trailing "/" is dropped.
struct zarn_update_endpoint {
  char host[256];  // the host name or address alone
  int port;        // 80 or 443
  int use_tls;     // 1 for https
};
// Fills endpoint from setting. 0 (with a report in the debug log) when the
// setting is null, names no host, is too long, names another scheme or a
// path, or names a port (then a second line says what to write instead);
// 1 otherwise.
int zarn_update_server_parse(const char* setting, zarn_update_endpoint* endpoint);

// The trusted public keys of signed updates (Base64 of the 32-byte Ed25519
// key; several separated by commas while a key is rotated): the environment
// variable VANDREL_UPDATE_PUBKEY when it is set and not empty, else the
// build's default (VANDREL_UPDATE_PUBKEY_DEFAULT). "" when updates are not
// verified. Same lifetime rule as the host.
const char* zarn_update_server_public_key();

// Seconds the fetch of the remote list (list and signature together) may
// take: VANDREL_UPDATE_DEADLINE from the environment, else the build's
// default, else 300. A value that is not a whole number from 1 to 1000000
// is reported and passed over.
int zarn_update_deadline_seconds();

// Connections to the update server: VANDREL_UPDATE_CONNECTIONS from the
// environment, else the build's default, else 0. 0 is the update protocol
// (a fresh connection per request, "Connection: close"); 1 to 16 let the
// updater keep that many persistent connections (see
// zarn_file_updater::connections). A value that is not a whole number from
// 0 to 16 is reported and passed over.
int zarn_update_connections();

// The lowest serial of a signed list that is taken where no higher serial
// was accepted before: VANDREL_UPDATE_MIN_SERIAL from the environment, else
// the build's default, else 0. A value that is not a plain decimal number is
// reported and passed over.
int64_t zarn_update_min_serial();

#endif
