// Test helpers: temporary directories, nginx, Python's http.server, a scripted
// TCP server and program runs. See test_servers.h.
#include "tests/common/test_servers.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vtest {

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Creates path and its missing parents. For "/tmp/a/b" it tries "/tmp", "/tmp/a" and "/tmp/a/b";
// the empty prefix before the first slash is skipped. Results of mkdir are ignored because
// existing directories fail there too, and the final stat decides whether the path is a directory.
bool make_dirs(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty()) mkdir(cur.c_str(), 0755);
        pos = next + 1;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The address must be numeric IPv4 text, since inet_pton resolves no host names.
sockaddr_in make_addr(const std::string& address, int port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// A listening TCP socket on address:port (0: a free port, stored in
// *bound_port when given); -1 when it cannot bind.
int listen_on(const std::string& address, int port, int* bound_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a test bind a port again while connections of an earlier server on it are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = make_addr(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    // With port 0 the kernel chooses the port at bind, so the real number has to be asked for
    // afterwards.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (bound_port) *bound_port = ntohs(sa.sin_port);
    return fd;
}

// The next connection on listen_fd, waiting at most 50 ms; -1 when none.
int accept_within_50ms(int listen_fd) {
    // The short wait brings the server loops back to their stopping flag, so a stop is noticed
    // within about 50 ms while they are idle.
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Ends a server thread (it watches stopping) and closes its socket.
void stop_server_thread(volatile bool& stopping, std::thread& thread, int& listen_fd) {
    // The order matters: the thread uses listen_fd until it has been joined, so the socket is
    // closed only afterwards. Setting it to -1 lets stop() be called by a test and again by the
    // destructor.
    stopping = true;
    if (thread.joinable()) thread.join();
    if (listen_fd >= 0) {
        close(listen_fd);
        listen_fd = -1;
    }
}

// fork + exec with environment changes; stdout/stderr to fds (or /dev/null).
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          int out_fd, int err_fd, const std::string& cwd) {
    if (argv.empty()) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The child leads its own process group, so kill(-pid) also reaches processes it starts,
        // such as the workers of nginx.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        // A negative descriptor sends the stream to /dev/null. Copies made by dup2 do not carry
        // the close-on-exec flag, so 0, 1 and 2 survive the exec.
        dup2(out_fd >= 0 ? out_fd : devnull, 1);
        dup2(err_fd >= 0 ? err_fd : devnull, 2);
        // Drops inherited descriptors. A long-running program that kept a pipe's write end would
        // stop the reader from seeing end of file, and an inherited listening socket would keep
        // its port taken.
        for (int fd = 3; fd < 1024; fd++) close(fd);
        for (const auto& kv : env) {
            // An empty value means that the variable is removed, so a variable cannot be passed on
            // set but empty.
            if (kv.second.empty()) unsetenv(kv.first.c_str());
            else setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // 127 for a program that cannot be executed and 126 above for a bad working directory.
        // _exit is used so that the forked copy neither runs the parent's exit handlers nor
        // flushes its buffered output a second time.
        _exit(127);
    }
    return pid;
}

// A connection to address:port for a proxy's client: -1, with client
// closed, when the connect fails.
int connect_upstream(const std::string& address, int port, int client) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = make_addr(address, port);
    if (connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(server);
        close(client);
        return -1;
    }
    return server;
}

// Sends all n bytes; false when the peer is gone.
bool send_all(int fd, const char* data, size_t n) {
    for (size_t done = 0; done < n;) {
        ssize_t k = send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// A proxy's connection: copies both ways between client and server until
// a side closes, a hook returns false or stopping is set, then closes both.
// to_server and to_client get each piece one side sent (n <= 0: that side
// closed) and pass it on; they may hold it back, cut it or end the relay.
template <class ToServer, class ToClient>
void relay_both_ways(int client, int server, const volatile bool& stopping, ToServer to_server,
                     ToClient to_client) {
    bool open = true;
    while (open && !stopping) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, 50) <= 0) continue;
        char buf[16384];
        if (p[0].revents) open = to_server(buf, recv(client, buf, sizeof buf, 0));
        if (open && p[1].revents) open = to_client(buf, recv(server, buf, sizeof buf, 0));
    }
    shutdown(client, SHUT_RDWR);
    close(client);
    close(server);
}

}  // namespace

// ---------------------------------------------------------------- TempDir

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* p = mkdtemp(buf.data());
    // An empty path records the failure; the destructor then removes nothing.
    path_ = p ? p : "";
    // mkdtemp creates the directory with mode 0700; 0755 lets programs under other accounts read
    // from it.
    if (p) chmod(p, 0755);
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_tree(path_);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string read_file(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    // The flag tells a file that cannot be opened from an empty one, since both return an empty
    // string.
    if (ok) *ok = static_cast<bool>(in);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& data, int mode) {
    size_t slash = path.rfind('/');
    // Missing parent directories are created as well. A slash at position 0 means the root
    // directory, which needs no creating.
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data, so the loop goes on from where the last one
        // ended.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) { close(fd); return false; }
        done += static_cast<size_t>(n);
    }
    // The mode given to open is reduced by the umask and ignored for a file that already exists;
    // fchmod sets it exactly in both cases.
    fchmod(fd, mode);
    return close(fd) == 0;
}

// Repeatable pseudo-random bytes: the same seed gives the same sequence, so a shorter pattern is a
// prefix of a longer one. The unsigned arithmetic is meant to wrap.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short
        // periods.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link with a missing target still counts as
    // existing.
    return lstat(path.c_str(), &st) == 0;
}

bool remove_tree(const std::string& path) {
    struct stat st;
    // A path that is already gone counts as removed. Because of lstat, a symbolic link is unlinked
    // below and its target directory is not entered.
    if (lstat(path.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
    // Results of the single removals are not checked; anything left inside makes rmdir fail, and
    // that shows here.
    return !file_exists(path);
}

// Each attempt uses a new socket. A successful probe is a real connection to the server: on a
// ScriptedServer it would use up the first script and be counted, and on a CuttingProxy it would
// be the one that is cut.
bool wait_for_port(const std::string& address, int port, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = make_addr(address, port);
        int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        close(fd);
        if (r == 0) return true;
        sleep_ms(50);
    }
    return false;
}

int free_port(const std::string& address) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = make_addr(address, 0);
    int port = -1;
    // Binding to port 0 makes the kernel pick an unused port. The socket is closed again before
    // returning, so that the caller's server can bind it; -1 means the bind failed.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    close(fd);
    return port;
}

// ---------------------------------------------------------------- NginxServer

NginxServer::NginxServer(const std::string& address, int port, const std::string& root,
                         const std::string& extra, bool listen_ssl, const std::string& extra_http)
    : dir_("vandrel-nginx") {
    const std::string d = dir_.path();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  access_log " << d << "/access.log;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n" << extra_http << "\n"
         << "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_timeout 5;\n"
         << "  server {\n    listen " << address << ":" << port << (listen_ssl ? " ssl" : "")
         << ";\n    server_name _;\n    root " << root << ";\n" << extra << "\n"
         << "    location / { }\n  }\n}\n";
    write_file(d + "/nginx.conf", conf.str());
    pid_ = spawn({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, {}, -1, -1, "");
    ok_ = pid_ > 0 && wait_for_port(address, port, 10000);
    if (!ok_) stop();
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() {
    // The pid is reset after the kill, so a second call, for instance from the destructor, does
    // not signal a pid that may have been reused.
    if (pid_ > 0) {
        kill_program(pid_);
        pid_ = -1;
    }
}

std::string NginxServer::error_log() const { return read_file(dir_.file("error.log")); }
std::string NginxServer::access_log() const { return read_file(dir_.file("access.log")); }

// ---------------------------------------------------------------- PythonHttpServer

PythonHttpServer::PythonHttpServer(const std::string& address, int port, const std::string& root) {
    pid_ = spawn({"python3", "-m", "http.server", std::to_string(port), "--bind", address,
                  "--directory", root},
                 {}, -1, -1, "");
    // The program's output goes to /dev/null, so readiness is again judged by the port, here with
    // up to 15 seconds for the interpreter to start.
    ok_ = pid_ > 0 && wait_for_port(address, port, 15000);
    if (!ok_) stop();
}

PythonHttpServer::~PythonHttpServer() { stop(); }

void PythonHttpServer::stop() {
    if (pid_ > 0) {
        kill_program(pid_);
        pid_ = -1;
    }
}

// ---------------------------------------------------------------- CuttingProxy

CuttingProxy::CuttingProxy(const std::string& address, int port,
                           const std::string& upstream_address, int upstream_port,
                           long long cut_after)
    : upstream_address_(upstream_address), upstream_port_(upstream_port), cut_after_(cut_after) {
    listen_fd_ = listen_on(address, port, nullptr);
    // Without a listening socket no thread is started, and the connection count stays at 0.
    if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

CuttingProxy::~CuttingProxy() { stop(); }

void CuttingProxy::stop() { stop_server_thread(stopping_, thread_, listen_fd_); }

int CuttingProxy::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool CuttingProxy::cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_;
}

void CuttingProxy::run() {
    while (!stopping_) {
        int fd = accept_within_50ms(listen_fd_);
        if (fd < 0) continue;
        bool cutting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the first connection is cut; a client that retries gets a full relay.
            // Connections are handled one after the other on this thread, so a second client waits
            // in the listen queue until the first relay ends.
            cutting = connections_++ == 0;
        }
        relay(fd, cutting);
    }
}

// Copies both ways until either side closes (or, when cutting, until
// cut_after bytes went to the client), then closes both.
void CuttingProxy::relay(int client, bool cutting) {
    signal(SIGPIPE, SIG_IGN);
    int server = connect_upstream(upstream_address_, upstream_port_, client);
    if (server < 0) return;
    long long downstream = 0;
    relay_both_ways(
        client, server, stopping_,
        [&](const char* buf, ssize_t n) { return n > 0 && send_all(server, buf, static_cast<size_t>(n)); },
        [&](const char* buf, ssize_t n) {
            if (n > 0 && cutting && downstream + n >= cut_after_) {
                send_all(client, buf, static_cast<size_t>(cut_after_ - downstream));
                std::lock_guard<std::mutex> lock(mutex_);
                cut_ = true;
                return false;
            }
            downstream += n > 0 ? n : 0;
            return n > 0 && send_all(client, buf, static_cast<size_t>(n));
        });
}

// ---------------------------------------------------------------- HoldingProxy

HoldingProxy::HoldingProxy(const std::string& address, int port, const std::string& upstream_address,
                           int upstream_port, std::vector<std::string> hold_on)
    : upstream_address_(upstream_address), upstream_port_(upstream_port), hold_on_(std::move(hold_on)) {
    listen_fd_ = listen_on(address, port, nullptr);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

HoldingProxy::~HoldingProxy() { stop(); }

void HoldingProxy::stop() {
    stop_server_thread(stopping_, thread_, listen_fd_);
    std::vector<std::thread> relays;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        relays.swap(relays_);
    }
    for (std::thread& t : relays) t.join();
}

bool HoldingProxy::seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

bool HoldingProxy::wait_seen(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (seen()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen();
}

long long HoldingProxy::to_clients_when_seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return to_clients_when_seen_;
}

void HoldingProxy::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
}

void HoldingProxy::run() {
    while (!stopping_) {
        int fd = accept_within_50ms(listen_fd_);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        relays_.emplace_back([this, fd] { relay(fd); });
    }
}

// Copies both ways until either side closes; bytes from the client that
// hold one of hold_on_ wait for release() first.
void HoldingProxy::relay(int client) {
    signal(SIGPIPE, SIG_IGN);
    int server = connect_upstream(upstream_address_, upstream_port_, client);
    if (server < 0) return;
    relay_both_ways(
        client, server, stopping_,
        [&](const char* buf, ssize_t n) {
            const std::string chunk(buf, n > 0 ? static_cast<size_t>(n) : 0);
            if (std::any_of(hold_on_.begin(), hold_on_.end(),
                            [&](const std::string& h) { return chunk.find(h) != std::string::npos; })) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!seen_) to_clients_when_seen_ = to_clients_;
                    seen_ = true;
                }
                while (!stopping_) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        if (released_) break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            return n > 0 && send_all(server, buf, static_cast<size_t>(n));
        },
        [&](const char* buf, ssize_t n) {
            if (n <= 0 || !send_all(client, buf, static_cast<size_t>(n))) return false;
            std::lock_guard<std::mutex> lock(mutex_);
            to_clients_ += n;
            return true;
        });
}

// ---------------------------------------------------------------- ScriptedServer

ScriptedServer::ScriptedServer(const std::string& address, int port, std::vector<ScriptStep> script)
    : ScriptedServer(address, port, std::vector<std::vector<ScriptStep>>{std::move(script)}) {}

ScriptedServer::ScriptedServer(const std::string& address, int port,
                               std::vector<std::vector<ScriptStep>> scripts)
    : scripts_(std::move(scripts)) {
    // An empty list becomes one empty script, so that the index of the last script is valid; such
    // a connection is accepted and closed straight away.
    if (scripts_.empty()) scripts_.emplace_back();
    // Stores the port really bound in port_, so a test may ask for port 0.
    listen_fd_ = listen_on(address, port, &port_);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::stop() { stop_server_thread(stopping_, thread_, listen_fd_); }

std::vector<std::string> ScriptedServer::requests() {
    // The copy is made under the lock because the server thread may be appending at the same time.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int ScriptedServer::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void ScriptedServer::run() {
    while (!stopping_) {
        int fd = accept_within_50ms(listen_fd_);
        if (fd < 0) continue;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = static_cast<size_t>(connections_++);
        }
        // Connections take the scripts in order and the last one repeats: with two scripts,
        // connections 0, 1, 2 and 3 run scripts 0, 1, 1 and 1. The next client is accepted only
        // when serve() has returned.
        serve(fd, scripts_[index < scripts_.size() ? index : scripts_.size() - 1]);
    }
}

void ScriptedServer::serve(int fd, const std::vector<ScriptStep>& script) {
    signal(SIGPIPE, SIG_IGN);
    auto wait_ms = [this](int ms) {
        // Sleeps in slices of at most 50 ms so that a stop cuts a long delay short; 120 ms becomes
        // 50, 50 and 20.
        for (int left = ms; left > 0 && !stopping_; left -= 50) sleep_ms(left < 50 ? left : 50);
    };
    bool open_fd = true;
    std::string last_request;
    auto send_all = [&](const std::string& data) {
        size_t done = 0;
        while (done < data.size() && !stopping_) {
            ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            // A failed send ends this step only; the script goes on with the next one.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    };
    std::string pending;  // bytes read past the last request head (pipelined requests)
    for (const ScriptStep& step : script) {
        if (stopping_ || !open_fd) break;
        switch (step.kind) {
        case ScriptStep::READ_REQUEST: {
            std::string got;
            // Starts with what the previous read left over, so a pipelined request already
            // received is found without waiting for the socket.
            got.swap(pending);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Ends at a blank line in either line-end style, on end of file, after 5 seconds or on
            // stop. Whatever has arrived by then is still recorded as a request, even if it is
            // empty or incomplete.
            while (got.find("\r\n\r\n") == std::string::npos && got.find("\n\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline && !stopping_) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            size_t crlf = got.find("\r\n\r\n"), lf = got.find("\n\n");
            // npos is the largest size_t, so min picks the terminator that ends first, and npos is
            // left only when there is none. For "GET / HTTP/1.0" with two CRLFs and then "rest",
            // the match is at 14 and end is 18, so "rest" goes to pending. Bytes of a request body
            // end up there too.
            size_t end = std::min(crlf == std::string::npos ? crlf : crlf + 4,
                                  lf == std::string::npos ? lf : lf + 2);
            if (end < got.size()) {
                pending = got.substr(end);
                got.resize(end);
            }
            last_request = got;
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(got);
            break;
        }
        case ScriptStep::SEND:
            send_all(step.data);
            break;
        case ScriptStep::SERVE_FILE: {
            // "GET /path HTTP/1.1": the path between the first two spaces.
            size_t start = last_request.find(' ');
            // Without a request line both positions stay npos, the path stays empty and the answer
            // is 404.
            size_t end = start == std::string::npos ? start : last_request.find(' ', start + 1);
            std::string escaped = end == std::string::npos ? "" : last_request.substr(start + 1, end - start - 1);
            std::string path;
            for (size_t i = 0; i < escaped.size(); i++) {
                // A percent sign is decoded only when two hex digits follow, so stoi gets valid
                // input: "%20" becomes a space, while "%2" at the end is copied as it stands.
                if (escaped[i] == '%' && i + 2 < escaped.size() && isxdigit(static_cast<unsigned char>(escaped[i + 1])) &&
                    isxdigit(static_cast<unsigned char>(escaped[i + 2]))) {
                    path += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    path += escaped[i];
                }
            }
            bool found = false;
            std::string body;
            // The check runs on the decoded path, so "%2e%2e" is refused like "..". A refused path
            // leaves found false and gets the same 404 as a missing file.
            if (!path.empty() && path[0] == '/' && path.find("..") == std::string::npos)
                body = read_file(step.data + path, &found);
            // The header announces a close, but this step does not do it; that is left to a later
            // step or to the end of the script.
            send_all(found ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body
                           : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
            break;
        }
        case ScriptStep::SEND_BYTEWISE:
            for (char c : step.data) {
                // One send for each byte, so a client may see the data in many small reads. The
                // break leaves only this loop over the bytes.
                if (stopping_ || send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
                wait_ms(step.delay_ms);
            }
            break;
        case ScriptStep::DELAY:
            wait_ms(step.delay_ms);
            break;
        case ScriptStep::CLOSE:
            shutdown(fd, SHUT_WR);
            close(fd);
            // The rest of the script is skipped, and so is the close at the end, which could
            // otherwise hit a descriptor number reused in the meantime.
            open_fd = false;
            break;
        case ScriptStep::RESET: {
            // Lingering with a timeout of zero makes close drop unsent data and reset the
            // connection, so the client sees an error and not a normal end of file.
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(fd);
            open_fd = false;
            break;
        }
        // Keeps the connection open and silent until stop(). Steps after it do not run, because
        // the loop checks the stopping flag first, and no further client is accepted meanwhile.
        case ScriptStep::HOLD:
            while (!stopping_) sleep_ms(50);
            break;
        }
    }
    // A script that ends without CLOSE or RESET gets an orderly close.
    if (open_fd) {
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

// ---------------------------------------------------------------- TestCa

TestCa::TestCa(const std::string& ip, const std::string& common_name) : dir_("vandrel-ca") {
    auto run = [this](const std::vector<std::string>& argv) {
        return run_program(argv, {}, 60000, dir_.path()).exit_status == 0;
    };
    // Puts the IP address into the server certificate, where TLS clients look when they connect by
    // address. The file must exist before the last openssl command reads it.
    write_file(file("server.ext"), "subjectAltName=IP:" + ip + "\nbasicConstraints=CA:FALSE\n");
    // The chain stops at the first failure, and the order is fixed: the CA key and certificate
    // must exist before the server request is signed with them. The second, unrelated CA signs
    // nothing here, so the server certificate does not verify against it.
    ok_ = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"),
               "-out", file("ca.pem"), "-subj", "/CN=Vandrel Test CA", "-days", "2"}) &&
          run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("other.key"),
               "-out", file("other.pem"), "-subj", "/CN=Unrelated CA", "-days", "2"}) &&
          run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("server.key"), "-out",
               file("server.csr"), "-subj", "/CN=" + common_name}) &&
          run({"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
               file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "2", "-extfile",
               file("server.ext")});
}

// ---------------------------------------------------------------- programs

int spawn_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& out_file, const std::string& err_file, const std::string& cwd) {
    int out_fd = out_file.empty() ? -1 : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = err_file.empty() ? -1 : open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pid = spawn(argv, env, out_fd, err_fd, cwd);
    // The child has its own copies by now, so the parent's are closed whether or not the fork
    // succeeded.
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return pid;
}

// Polls every 10 ms and reaps the process on success, so a given pid can be waited for only once.
// False means either that the time ran out, with the process still to be reaped, or that waitpid
// failed. At least one check is made even with a timeout of 0.
bool wait_program(int pid, int timeout_ms, int* wait_status) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (wait_status) *wait_status = st;
            return true;
        }
        if (r < 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sleep_ms(10);
    }
}

void kill_program(int pid) {
    // Zero and negative values address whole process groups in kill(), so they must not get
    // through.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    if (!wait_program(pid, 2000, &st)) {
        // The group is signalled first, then the process by itself, in case it has not yet moved
        // into its own group.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    kill(-pid, SIGKILL);  // whatever it left in its process group
}

// Reads both pipes into their strings until both reach end of file (true)
// or the deadline passes (false).
static bool read_two_pipes(int fd0, std::string* text0, int fd1, std::string* text1,
                    std::chrono::steady_clock::time_point deadline) {
    // Both pipes are read in one loop: draining one to its end first could block a program that
    // has filled the other. End of file comes only when the last holder of a write end has closed
    // it, including processes the program started.
    bool open0 = true, open1 = true;
    while (open0 || open1) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return false;
        // poll ignores negative descriptors, so a finished pipe drops out without changing the
        // array.
        pollfd p[2] = {{open0 ? fd0 : -1, POLLIN, 0}, {open1 ? fd1 : -1, POLLIN, 0}};
        if (poll(p, 2, left < 100 ? left : 100) <= 0) continue;
        char buf[8192];
        for (int i = 0; i < 2; i++) {
            // A hang-up also leads to read, which first returns the remaining data and then 0, the
            // sign that the pipe is finished.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? text0 : text1)->append(buf, static_cast<size_t>(n));
            else (i == 0 ? open0 : open1) = false;
        }
    }
    return true;
}

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      int timeout_ms, const std::string& cwd) {
    RunResult res;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return res;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return res;
    }
    int pid = spawn(argv, env, out_pipe[1], err_pipe[1], cwd);
    // The parent has to give up its write ends; while it held them, the reads below would never
    // reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (pid > 0 && !read_two_pipes(out_pipe[0], &res.out, err_pipe[0], &res.err, deadline)) res.timed_out = true;
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (pid <= 0) return res;
    int st = 0;
    // Reading and waiting share one deadline, with at least 1 ms left for the wait. A program may
    // close its output and go on running, so end of file alone does not prove that it has ended.
    if (res.timed_out || !wait_program(pid, std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count())), &st)) {
        res.timed_out = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    // After a timeout kill the signal is normally SIGKILL, and exit_status keeps its initial
    // value.
    if (WIFEXITED(st)) res.exit_status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) res.signal = WTERMSIG(st);
    return res;
}

// Forks without an exec, so body sees the parent's memory as it was, and its changes to
// process-wide state end with the child. Assertions made in the child would not reach the parent's
// test result; the returned text travels over a second pipe instead.
ChildResult run_in_child(const std::function<std::string()>& body, int timeout_ms) {
    ChildResult res;
    int out_pipe[2], fail_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return res;
    if (pipe2(fail_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return res;
    }
    // Output still buffered at the fork would exist in both processes, and the child would flush
    // its copy into the captured text.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out_pipe[1], 1);
        close(out_pipe[0]);
        close(fail_pipe[0]);
        std::string failure = body();
        // _exit does not flush stdio, so output that body left in the buffers has to be pushed
        // into the pipe here.
        fflush(nullptr);
        const char* p = failure.data();
        size_t left = failure.size();
        while (left > 0) {
            ssize_t n = write(fail_pipe[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        // The status is 0 even when body reports a failure; the text in the second pipe carries
        // the verdict. _exit keeps the child from running the parent's exit handlers and static
        // destructors.
        _exit(0);
    }
    close(out_pipe[1]);
    close(fail_pipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = pid > 0 && !read_two_pipes(out_pipe[0], &res.out, fail_pipe[0], &res.failure, deadline);
    close(out_pipe[0]);
    close(fail_pipe[0]);
    if (pid <= 0) return res;
    int st = 0;
    // Both pipes are at end of file by now, so the child should be exiting; the 5 seconds are
    // counted apart from timeout_ms.
    if (timed_out || !wait_program(pid, 5000, &st)) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        // The note is added to any text already received, so a killed child always has a non-empty
        // failure.
        res.failure += " [child killed after the time-out]";
        return res;
    }
    res.finished = true;
    if (WIFEXITED(st)) res.exit_status = WEXITSTATUS(st);
    return res;
}

}  // namespace vtest
