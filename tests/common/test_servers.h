// Test helpers shared by the test executables: temporary directories, real
// HTTP peers (nginx, Python's http.server), a scripted TCP server for what
// real servers rarely send, and running a program with captured output.
//
// Every server is started by its constructor (or start()) and stopped by its
// destructor; nothing is left running. Every wait is bounded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtest {

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vandrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
private:
    std::string path_;
};

// File helpers: whole-file read and write (parents created for write_file).
std::string read_file(const std::string& path, bool* ok = nullptr);
bool write_file(const std::string& path, const std::string& data, int mode = 0644);
bool file_exists(const std::string& path);
// n bytes of a fixed pseudo-random pattern chosen by seed (file contents
// that no shift or mix-up of parts can pass for).
std::string pattern(size_t n, unsigned seed);
// Removes a path recursively (like rm -rf); returns true when it is gone.
bool remove_tree(const std::string& path);

// Waits until a TCP connect to address:port succeeds, at most timeout_ms.
bool wait_for_port(const std::string& address, int port, int timeout_ms = 10000);
// A free TCP port on address (bind to port 0 and release it).
int free_port(const std::string& address = "127.0.0.1");

// nginx serving `root` on address:port, with a generated configuration in a
// private directory. `extra_server_directives` go inside the server block
// (for TLS: "ssl_certificate ...;" with listen_ssl = true).
class NginxServer {
public:
    // `extra_http_directives` go into the http block (a log_format).
    NginxServer(const std::string& address, int port, const std::string& root,
                const std::string& extra_server_directives = "", bool listen_ssl = false,
                const std::string& extra_http_directives = "");
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    bool running() const { return pid_ > 0 && ok_; }
    std::string error_log() const;   // contents of nginx's error log
    std::string access_log() const;  // contents of nginx's access log
    void stop();
private:
    TempDir dir_;
    int pid_ = -1;
    bool ok_ = false;
};

// python3 -m http.server serving `root` on address:port (HTTP/1.0 answers).
class PythonHttpServer {
public:
    PythonHttpServer(const std::string& address, int port, const std::string& root);
    ~PythonHttpServer();
    PythonHttpServer(const PythonHttpServer&) = delete;
    PythonHttpServer& operator=(const PythonHttpServer&) = delete;
    bool running() const { return pid_ > 0 && ok_; }
    void stop();
private:
    int pid_ = -1;
    bool ok_ = false;
};

// One step of a scripted connection.
struct ScriptStep {
    enum Kind {
        READ_REQUEST,  // read until the end of the request head ("\r\n\r\n" or "\n\n"), at most 5 s;
                       // bytes after it are kept for the next READ_REQUEST
        SEND,          // send `data`
        SEND_BYTEWISE, // send `data` one byte at a time, `delay_ms` between bytes
        DELAY,         // sleep delay_ms (in steps of 50 ms, ended early by stop())
        CLOSE,         // orderly close (shutdown + close)
        RESET,         // close with SO_LINGER 0: the peer sees a reset
        HOLD,          // keep the connection open without sending, until stop()
        SERVE_FILE     // answer the request last read with the file below the directory `data`
                       // that its path (escapes decoded) names: 200 with Content-Length, else 404
    };
    Kind kind;
    std::string data;
    int delay_ms = 0;

    static ScriptStep read_request() { return {READ_REQUEST, "", 0}; }
    static ScriptStep send(const std::string& d) { return {SEND, d, 0}; }
    static ScriptStep send_bytewise(const std::string& d, int ms) { return {SEND_BYTEWISE, d, ms}; }
    static ScriptStep delay(int ms) { return {DELAY, "", ms}; }
    static ScriptStep close() { return {CLOSE, "", 0}; }
    static ScriptStep reset() { return {RESET, "", 0}; }
    static ScriptStep hold() { return {HOLD, "", 0}; }
    static ScriptStep serve_file(const std::string& root) { return {SERVE_FILE, root, 0}; }
};

// A TCP server on its own thread: every accepted connection runs the script
// (connections are served one after another). A script that does not end
// with CLOSE/RESET/HOLD closes the connection after its last step. The bytes
// of every request read by READ_REQUEST are kept.
class ScriptedServer {
public:
    // port 0 picks a free port (see port()).
    ScriptedServer(const std::string& address, int port, std::vector<ScriptStep> script);
    // One script per connection: the first connection runs scripts[0], the
    // second scripts[1], ...; the last script serves every later one.
    ScriptedServer(const std::string& address, int port, std::vector<std::vector<ScriptStep>> scripts);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    int port() const { return port_; }
    bool running() const { return listen_fd_ >= 0; }
    std::vector<std::string> requests();  // request heads read so far
    int connections();                    // connections accepted so far
    void stop();
private:
    void run();
    void serve(int fd, const std::vector<ScriptStep>& script);
    std::vector<std::vector<ScriptStep>> scripts_;
    int listen_fd_ = -1;
    int port_ = 0;
    volatile bool stopping_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    int connections_ = 0;
};

// A TCP proxy on its own thread that cuts one transfer: connections are
// served one after another, each relayed to upstream_address:upstream_port;
// the first connection is closed (both sides) once cut_after bytes went
// from the server to the client, every later one passes untouched.
class CuttingProxy {
public:
    CuttingProxy(const std::string& address, int port, const std::string& upstream_address,
                 int upstream_port, long long cut_after);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;
    bool running() const { return listen_fd_ >= 0; }
    int connections();  // connections accepted so far
    bool cut();         // true once the cut happened
    void stop();
private:
    void run();
    void relay(int client, bool cutting);
    std::string upstream_address_;
    int upstream_port_;
    long long cut_after_;
    int listen_fd_ = -1;
    volatile bool stopping_ = false;
    std::thread thread_;
    std::mutex mutex_;
    int connections_ = 0;
    bool cut_ = false;
};

// A TCP proxy on its own thread that holds back one request: every
// connection is relayed to upstream_address:upstream_port on a thread of
// its own; bytes from a client that hold one of the texts of `hold_on` are
// kept (and the connection waits) until release(). seen() tells the test that the
// request has come, so it can change the world before the server answers.
class HoldingProxy {
public:
    HoldingProxy(const std::string& address, int port, const std::string& upstream_address,
                 int upstream_port, std::vector<std::string> hold_on);
    ~HoldingProxy();
    HoldingProxy(const HoldingProxy&) = delete;
    HoldingProxy& operator=(const HoldingProxy&) = delete;
    bool running() const { return listen_fd_ >= 0; }
    bool seen();                       // the held request has come
    bool wait_seen(int timeout_ms);    // waits for it, at most timeout_ms
    void release();                    // lets it (and every later one) through
    // Bytes relayed to clients (all connections) when the held request
    // came; -1 before.
    long long to_clients_when_seen();
    void stop();
private:
    void run();
    void relay(int client);
    std::string upstream_address_;
    int upstream_port_;
    std::vector<std::string> hold_on_;
    long long to_clients_ = 0;
    long long to_clients_when_seen_ = -1;
    int listen_fd_ = -1;
    volatile bool stopping_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;
    bool seen_ = false;
    bool released_ = false;
};

// A test certificate authority made with the openssl tool in a private
// directory: ca.pem and ca.key; a server certificate server.pem and
// server.key signed by it for the IP address `ip` (subjectAltName) with
// common name `common_name`; and an unrelated CA, other.pem and other.key.
// ok() is false when any openssl step failed.
class TestCa {
public:
    TestCa(const std::string& ip, const std::string& common_name);
    std::string file(const std::string& name) const { return dir_.file(name); }
    bool ok() const { return ok_; }
private:
    TempDir dir_;
    bool ok_ = false;
};

// Runs argv[0] (looked up on PATH when it has no "/") with the environment
// changes in `env` (an empty value unsets the variable), in `cwd` when not
// empty, feeding nothing on standard input. Kills it after timeout_ms.
struct RunResult {
    int exit_status = -1;   // exit status, or -1 when killed by a signal
    int signal = 0;         // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;        // standard output
    std::string err;        // standard error
};
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {},
                      int timeout_ms = 60000, const std::string& cwd = "");

// Starts a program in the background (same argument rules as run_program,
// output to the given files when not empty); returns its pid or -1.
int spawn_program(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env = {},
                  const std::string& out_file = "", const std::string& err_file = "",
                  const std::string& cwd = "");
// Waits for a spawned pid at most timeout_ms; returns true when it ended and
// stores its wait status; on time-out returns false (the caller may kill it).
bool wait_program(int pid, int timeout_ms, int* wait_status);
// Kills a spawned program (SIGTERM, then SIGKILL after 2 s) and reaps it.
void kill_program(int pid);

// Runs body in a forked child, for tests that change process-wide state
// (HOME, the current directory, the debug log's sink). body returns "" when
// its checks pass, else a description of what failed. The child's standard
// output is captured; it is killed after timeout_ms.
struct ChildResult {
    bool finished = false;  // the child ended by itself within the time-out
    int exit_status = -1;   // exit status, or -1 when a signal ended it
    std::string failure;    // what body returned
    std::string out;        // the child's standard output
};
ChildResult run_in_child(const std::function<std::string()>& body, int timeout_ms = 30000);

}  // namespace vtest
