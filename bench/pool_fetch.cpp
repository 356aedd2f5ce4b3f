// vandrel-bench-pool: fetches a list of paths over the HTTP connection pool
// alone (no manifest, no update engine), to compare its transfer with
// curl's through the latency proxy, with and without pipelining.
//
//   vandrel-bench-pool --server ADDRESS:PORT --list FILE --dest DIR
//                      [--connections N] [--depth D]
//
// FILE holds one URL path a line ("/net/17"); each body goes to DIR under
// the path's last name, written as it arrives (no sync, like curl -o).
// Prints one line: seconds, files, failures, connections opened, requests
// sent and sent again. Exit status 0 when every file arrived with a 200, 1
// otherwise, 2 for a command line error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "http/http_connection_pool.h"

namespace {

struct File {
  std::string path;
  std::string output;
  FILE* out = nullptr;
  int status = 0;
  int result = -1;

  static int on_response(void* c, const zarn_http_pool_response* r) {
    File* f = static_cast<File*>(c);
    f->status = r->status;
    if (r->status != 200) return 0;
    f->out = std::fopen(f->output.c_str(), "wb");
    return f->out ? 1 : 0;
  }
  static int on_data(void* c, const unsigned char* data, int length) {
    File* f = static_cast<File*>(c);
    return std::fwrite(data, 1, static_cast<size_t>(length), f->out) == static_cast<size_t>(length);
  }
  static void on_done(void* c, int result, const char* reason) {
    File* f = static_cast<File*>(c);
    f->result = result;
    if (f->out && std::fclose(f->out) != 0) f->result = zarn_http_pool_refused;
    f->out = nullptr;
    if (result != zarn_http_pool_complete) std::fprintf(stderr, "%s: %s\n", f->path.c_str(), reason);
  }
};

int usage() {
  std::fprintf(stderr,
               "usage: vandrel-bench-pool --server ADDRESS:PORT --list FILE --dest DIR "
               "[--connections N] [--depth D]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string server, list, dest;
  int connections = 1, depth = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--server") server = argv[i + 1];
    else if (option == "--list") list = argv[i + 1];
    else if (option == "--dest") dest = argv[i + 1];
    else if (option == "--connections") connections = std::atoi(argv[i + 1]);
    else if (option == "--depth") depth = std::atoi(argv[i + 1]);
    else return usage();
  }
  size_t colon = server.rfind(':');
  if (argc % 2 == 0 || server.empty() || list.empty() || dest.empty() || colon == std::string::npos)
    return usage();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, server.substr(0, colon).c_str(), &address.sin_addr) != 1) return usage();
  const std::string host = server.substr(0, colon);
  int port = std::atoi(server.c_str() + colon + 1);

  std::vector<File> files;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    File f;
    f.path = line;
    f.output = dest + "/" + line.substr(line.rfind('/') + 1);
    files.push_back(f);
  }

  long long start = zarn_http_connection_pool::clock_ms();
  zarn_http_connection_pool pool;
  pool.pipeline_depth = depth;
  if (!pool.set_server(&address, port, 0, nullptr, connections)) return 2;
  for (File& f : files) {
    zarn_http_pool_request r{};
    r.path = f.path.c_str();
    r.host = host.c_str();
    r.on_response = &File::on_response;
    r.on_data = &File::on_data;
    r.on_done = &File::on_done;
    r.context = &f;
    if (!pool.submit(r)) return 1;
  }
  pool.run();
  double seconds = (zarn_http_connection_pool::clock_ms() - start) / 1000.0;
  int failures = 0;
  for (const File& f : files) failures += f.result != zarn_http_pool_complete || f.status != 200;
  std::printf("seconds %.3f files %zu failures %d connections %lld sent %lld resent %lld\n", seconds,
              files.size(), failures, pool.connections_opened(), pool.requests_sent(),
              pool.requests_resent());
  return failures ? 1 : 0;
}
