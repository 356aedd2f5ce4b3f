// TLS: the context set-up (files, cipher policy, Diffie-Hellman groups) and
// TLS connections to a real peer (openssl s_server) with a test CA made
// here: a verified handshake works; a wrong host name, an untrusted
// certificate and a peer that never answers all fail in bounded time.
#include "net/ssl_context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/record_file.h"
#include "net/tcp_socket.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"

namespace {

using vtest::ScriptStep;

// Each test sets up the process-wide TLS context, connects sockets to a peer in another process or
// thread, and compares results, error codes and captured log text. Start-up has to come before a
// connect, because a socket makes its TLS object from the global context. File settings and cipher
// policy are global too, so tests set them again instead of relying on what ran before. The
// certificates are made once with the openssl program and shared. The last tests look at the
// context itself: its suites, its key exchange groups and its use as a server.
const char* kAddress = "127.0.0.43";
// The name needs no DNS entry: tests connect by address, and the name serves for the certificate
// check alone.
const char* kHost = "vandrel.test";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A test CA and a server certificate for kHost and kAddress signed by it,
// made once for the test executable.
class TestCertificates {
 public:
  static TestCertificates& get() {
    // A local static is built at the first call and kept until exit, so the openssl runs happen
    // once and the files outlive the single tests.
    static TestCertificates certificates;
    return certificates;
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  TestCertificates() : dir_("vandrel-tls") {
    // Written first, because signing the server certificate reads this file. It carries both the
    // DNS name and the address, so either form of host can be verified.
    vtest::write_file(dir_.file("server.ext"),
                      "subjectAltName=DNS:" + std::string(kHost) + ",IP:" + kAddress + "\n"
                      "basicConstraints=CA:FALSE\n");
    // The && stops at the first failed command, and the order matters: the CA's key and
    // certificate must exist before they can sign. -nodes leaves the key without a passphrase, so
    // nothing waits for input.
    ok_ = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", file("ca.key"), "-out", file("ca.pem"), "-subj", "/CN=Vandrel Test CA", "-days", "2"}) &&
          make_server_certificate("server", "ec");
  }

 public:
  // A key of the given kind ("ec" or "rsa") and a certificate for kHost and
  // kAddress signed by the test CA: <name>.key, <name>.pem.
  bool make_server_certificate(const std::string& name, const std::string& kind) {
    // The elliptic curve arguments are the default; a kind other than "rsa" ends up with them.
    std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
    if (kind == "rsa") key = {"-newkey", "rsa:2048"};
    std::vector<std::string> request = {"openssl", "req"};
    request.insert(request.end(), key.begin(), key.end());
    // The key and the signing request are made in one step. The subject is given on the command
    // line because openssl would otherwise ask for it.
    request.insert(request.end(), {"-nodes", "-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-subj",
                                   std::string("/CN=") + kHost});
    // openssl does not carry extensions over from a request unless told to, so the names come in
    // through the extension file at signing.
    return run(request) && run({"openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"),
                                "-CAkey", file("ca.key"), "-CAcreateserial", "-out", file(name + ".pem"), "-days",
                                "2", "-extfile", file("server.ext")});
  }

 private:
  bool run(const std::vector<std::string>& argv) {
    vtest::RunResult r = vtest::run_program(argv, {}, 60000, dir_.path());
    // Errors are added up under the openssl subcommand, such as "req" or "x509", so a failed
    // assertion shows which step went wrong. argv therefore needs at least two entries.
    if (r.exit_status != 0) error_ += argv[1] + ": " + r.err;
    return r.exit_status == 0;
  }
  vtest::TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

// Sets the three files (empty: none) and starts TLS.
int start_tls(const std::string& chain, const std::string& cert = "", const std::string& key = "") {
  // All three files are set at every call, because the settings outlast it: a certificate left
  // from an earlier test would otherwise be loaded again. An empty string is turned into null,
  // meaning no file.
  zarn_ssl_set_rsa_chain_file(chain.empty() ? nullptr : chain.c_str());
  zarn_ssl_set_rsa_cert_file(cert.empty() ? nullptr : cert.c_str());
  zarn_ssl_set_rsa_key_file(key.empty() ? nullptr : key.c_str());
  return zarn_ssl_startup();
}

// openssl s_server answering every line with the line reversed, on
// `at` with the extra options given (protocol versions, cipher lists).
class TlsPeer {
 public:
  explicit TlsPeer(std::vector<std::string> options = {}, const char* at = kAddress) {
    TestCertificates& c = TestCertificates::get();
    // The port is chosen here and handed to s_server on its command line, which is how the test
    // knows where to connect.
    port_ = vtest::free_port(at);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::string(at) + ":" + std::to_string(port_),
                                     "-cert", c.file("server.pem"), "-key", c.file("server.key"), "-rev"};
    // The extra options follow the fixed ones, so a test can narrow the protocol or the ciphers
    // without repeating the certificate.
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = vtest::spawn_program(argv, {}, c.file("s_server.out"), c.file("s_server.err"));
    // Waits up to ten seconds for the port to open. Connecting before s_server listens would be
    // refused and look like a TLS failure.
    ready_ = pid_ > 0 && vtest::wait_for_port(at, port_, 10000);
  }
  ~TlsPeer() {
    // If the program was not started there is no process to end.
    if (pid_ > 0) vtest::kill_program(pid_);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  int pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a peer that has gone would otherwise raise SIGPIPE and end the whole test
    // program.
    signal(SIGPIPE, SIG_IGN);
    // A fatal failure in SetUp() makes the framework skip the test body, so missing certificates
    // are reported once with openssl's own text.
    ASSERT_TRUE(TestCertificates::get().ok()) << TestCertificates::get().error();
    // The cipher policy is global, so each test starts from the authenticated one.
    zarn_ssl_disable_null_auth();
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(kAddress);
  }
  std::string ca() { return TestCertificates::get().file("ca.pem"); }
  sockaddr_in address;
};

// Connects with TLS; returns blocking_connect's result.
int tls_connect(zarn_tcp_socket& s, const sockaddr_in& address, int port, const char* host, int timeout_ms = 5000) {
  // The host name and the TLS switch are set before connecting, since the connect call also runs
  // the handshake. A null host has the certificate checked against the address connected to.
  s.set_ssl_host_name(host);
  s.enable_ssl();
  return s.blocking_connect(&address, port, timeout_ms);
}

TEST_F(TlsTest, VerifiedHandshakeCarriesData) {
  ASSERT_EQ(1, start_tls(ca()));
  TlsPeer peer;
  ASSERT_TRUE(peer.ready());
  // Once with the host name, once with the address the certificate names.
  for (const char* host : {kHost, static_cast<const char*>(nullptr)}) {
    zarn_tcp_socket s;
    ASSERT_EQ(1, tls_connect(s, address, peer.port(), host)) << (host ? host : "(address)");
    EXPECT_EQ(tcp_state_connected, s.get_connection_status());
    const char line[] = "hello tls\n";
    int written = 0;
    // A write may take part of the line or nothing yet, so the loop goes on from the offset
    // reached. Fifty rounds bound it.
    for (int i = 0; i < 50 && written < (int)strlen(line); i++) {
      int n = s.blocking_write(line + written, (int)strlen(line) - written, 5000);
      ASSERT_GE(n, 0);
      written += n;
    }
    std::string answer;
    char buf[256];
    // A read of 0 bytes is taken as "nothing yet" and tried again; a negative result fails the
    // test. Reading goes on until the line feed that ends the answer.
    for (int i = 0; i < 50 && !contains(answer, "\n"); i++) {
      int n = s.blocking_read(buf, sizeof(buf), 5000);
      ASSERT_GE(n, 0) << s.last_read_error;
      answer.append(buf, n);
    }
    EXPECT_EQ("slt olleh\n", answer);
    s.disconnect_close();
    EXPECT_EQ(-1, s.get_descriptor());
  }
}

// Only TLS 1.2 and later, only forward-secret AEAD suites: a TLS 1.1-only
// and a CBC-only server are refused, a TLS 1.2 ECDHE-AEAD server accepted.
TEST_F(TlsTest, ProtocolVersionsAndSuitesOfTheServer) {
  vtest::LogCapture log;
  ASSERT_EQ(1, start_tls(ca()));
  // The TLS 1.1 row lowers the peer's security level to 0, because OpenSSL 3 does not offer that
  // version at its default level. The refusal then comes from the client, not from a peer unable
  // to speak it.
  struct Row {
    const char* name;
    std::vector<std::string> options;
    int result;
  } rows[] = {
      {"TLS 1.1 only", {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, -1},
      {"TLS 1.2, CBC suites only", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA"}, -1},
      {"TLS 1.2, static RSA key exchange only", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, -1},
      {"TLS 1.2, ECDHE with AES-GCM", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, 1},
      {"TLS 1.2, ECDHE with ChaCha20-Poly1305", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, 1},
  };
  for (const Row& r : rows) {
    // The options are fixed when s_server starts, so each row gets its own peer, which the
    // destructor ends with the loop round.
    TlsPeer peer(r.options);
    ASSERT_TRUE(peer.ready()) << r.name;
    zarn_tcp_socket s;
    EXPECT_EQ(r.result, tls_connect(s, address, peer.port(), kHost)) << r.name;
    if (r.result == 1) {
      // The accepted rows come from servers limited to TLS 1.2, so the version must be exactly
      // that. The TLS object is looked at only after a successful connect.
      EXPECT_STREQ("TLSv1.2", SSL_get_version(s.ssl)) << r.name;
      EXPECT_EQ(1, SSL_CIPHER_is_aead(SSL_get_current_cipher(s.ssl))) << r.name;
    }
    s.disconnect_close();
  }
}

// A host given as a dotted quad is checked as the address connected to. The
// name lookup reads "127.0.0.043" as 127.0.0.35 (octal 043): a server there
// whose certificate names 127.0.0.43 (the decimal reading) is refused;
// "127.0.0.053" reaches 127.0.0.43, whose certificate names it, and passes.
TEST_F(TlsTest, DottedQuadCheckedAgainstTheConnectedAddress) {
  vtest::LogCapture log;
  ASSERT_EQ(1, start_tls(ca()));
  struct Row {
    const char* host;
    const char* server_at;
    int result;
  } rows[] = {{"127.0.0.043", "127.0.0.35", -1}, {"127.0.0.053", kAddress, 1}};
  for (const Row& r : rows) {
    TlsPeer peer({}, r.server_at);
    ASSERT_TRUE(peer.ready()) << r.host;
    sockaddr_in resolved;
    memset(&resolved, 0, sizeof(resolved));
    ASSERT_EQ(1, zarn_dns_blocking_lookup(r.host, &resolved));
    // Confirms that the system reads a leading zero as octal before the TLS check relies on it:
    // 043 is 4 * 8 + 3 = 35, and 053 is 5 * 8 + 3 = 43.
    ASSERT_EQ(inet_addr(r.server_at), resolved.sin_addr.s_addr) << r.host;
    zarn_tcp_socket s;
    EXPECT_EQ(r.result, tls_connect(s, resolved, peer.port(), r.host)) << r.host;
    s.disconnect_close();
  }
  EXPECT_TRUE(contains(log.text(), "server certificate not accepted: IP address mismatch.")) << log.text();
}

TEST_F(TlsTest, NonBlockingHandshakePolledToTheEnd) {
  ASSERT_EQ(1, start_tls(ca()));
  TlsPeer peer;
  ASSERT_TRUE(peer.ready());
  zarn_tcp_socket s;
  s.set_ssl_host_name(kHost);
  s.enable_ssl();
  // The result is 0 while the connect or the handshake is still under way, 1 when both are done
  // and -1 on failure.
  int result = s.start_nonblocking_connect(&address, peer.port());
  // A thousand rounds with a sleep of 5 ms each give the handshake about five seconds.
  for (int i = 0; i < 1000 && result == 0; i++) {
    usleep(5000);
    result = s.retry_nonblocking_connect();
  }
  ASSERT_EQ(1, result);
  EXPECT_EQ(tcp_state_connected, s.get_state());
  // A call after the end is an error, with code -43 for "already is connected", so a polling loop
  // has to stop at the first 1.
  EXPECT_EQ(-1, s.retry_nonblocking_connect());  // nothing left to do
  EXPECT_EQ(-43, s.last_write_error);
  s.disconnect_close();
}

TEST_F(TlsTest, WrongHostNameFails) {
  vtest::LogCapture log;
  ASSERT_EQ(1, start_tls(ca()));
  TlsPeer peer;
  ASSERT_TRUE(peer.ready());
  for (const char* host : {"other.test", "127.0.0.44", "test"}) {
    zarn_tcp_socket s;
    EXPECT_EQ(-1, tls_connect(s, address, peer.port(), host)) << host;
    // A refused certificate is reported with the same code as an aborted connection; the reason is
    // found in the log.
    EXPECT_EQ(-21, s.last_write_error);
    EXPECT_NE(tcp_state_connected, s.get_state());
    s.disconnect_close();
  }
  std::string text = log.text();
  // The log holds all three attempts. The two names lead to the hostname message and the dotted
  // quad to the one about the address.
  EXPECT_TRUE(contains(text, "SSL connect failed in zarn_tcp_socket::ssl_retry_connect().")) << text;
  EXPECT_TRUE(contains(text, "server certificate not accepted: hostname mismatch.")) << text;
  EXPECT_TRUE(contains(text, "server certificate not accepted: IP address mismatch.")) << text;
}

TEST_F(TlsTest, UntrustedCertificateFails) {
  vtest::LogCapture log;
  ASSERT_EQ(1, start_tls(""));  // only the system's trusted certificates
  TlsPeer peer;
  ASSERT_TRUE(peer.ready());
  zarn_tcp_socket s;
  // Peer and host are the ones that pass in the verified handshake; the test CA missing from the
  // context is the one difference.
  EXPECT_EQ(-1, tls_connect(s, address, peer.port(), kHost));
  EXPECT_EQ(-21, s.last_write_error);
  s.disconnect_close();
  EXPECT_TRUE(contains(log.text(), "server certificate not accepted: unable to get local issuer certificate."))
      << log.text();
}

TEST_F(TlsTest, PeerThatNeverAnswersTheHandshake) {
  vtest::LogCapture log;
  ASSERT_EQ(1, start_tls(ca()));
  // The TCP connection succeeds and then no TLS answer comes, so the time limit has to cover the
  // handshake and not just the connect.
  vtest::ScriptedServer silent(kAddress, 0, {ScriptStep::hold()});
  zarn_tcp_socket s;
  EXPECT_EQ(-1, tls_connect(s, address, silent.port(), kHost, 1000));
  EXPECT_EQ(-41, s.last_write_error);
  EXPECT_EQ(tcp_state_unconnected, s.get_state());
  // A timeout has already closed the descriptor and reset the state, so no disconnect is needed
  // before the object is used again.
  EXPECT_EQ(-1, s.get_descriptor());
  EXPECT_TRUE(contains(log.text(), "Warning in zarn_tcp_socket::ssl_try_connect(), SSL handshake timed out."));
  silent.stop();

  // A peer that closes at once, and one that answers with plain text.
  vtest::ScriptedServer closing(kAddress, 0, {ScriptStep::close()});
  // The same socket object is used for the next two peers, which also shows that it recovers from
  // a timeout and from a failed handshake.
  EXPECT_EQ(-1, tls_connect(s, address, closing.port(), kHost, 5000));
  EXPECT_EQ(-21, s.last_write_error);
  s.disconnect_close();
  // An HTTP reply is not a valid TLS record, so the handshake fails with the code of an aborted
  // connection instead of waiting for more.
  vtest::ScriptedServer chatter(kAddress, 0, {ScriptStep::send("HTTP/1.0 400 Bad request\r\n\r\n"), ScriptStep::close()});
  EXPECT_EQ(-1, tls_connect(s, address, chatter.port(), kHost, 5000));
  EXPECT_EQ(-21, s.last_write_error);
  s.disconnect_close();
}

// A TLS peer in Python that sends "data" and then ends the connection with
// a close alert ("alert") or by closing the descriptor without one ("cut").
const char kPythonPeer[] = R"(
import os, socket, ssl, sys
address, port, cert, key, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(1)
print("ready", flush=True)
raw, _ = listener.accept()
conn = ctx.wrap_socket(raw, server_side=True)
conn.sendall(b"data")
if mode == "alert":
    conn.unwrap()
    raw.close()
else:
    os.close(conn.fileno())
    os._exit(0)
)";

TEST_F(TlsTest, EndOfStreamWithAndWithoutCloseAlert) {
  TestCertificates& c = TestCertificates::get();
  ASSERT_EQ(1, start_tls(ca()));
  vtest::write_file(c.file("peer.py"), kPythonPeer);
  struct Row {
    const char* mode;
    int read_error;  // last_read_error once the stream is over
  } rows[] = {{"alert", 0}, {"cut", -21}};
  for (const Row& r : rows) {
    int port = vtest::free_port(kAddress);
    // Emptied before the start, so that the "ready" of the previous mode is not taken for this
    // one's.
    vtest::write_file(c.file("peer.out"), "");
    int pid = vtest::spawn_program({"python3", c.file("peer.py"), kAddress, std::to_string(port), c.file("server.pem"),
                                    c.file("server.key"), r.mode},
                                   {}, c.file("peer.out"));
    bool ready = false;
    // Polls the script's output for up to ten seconds (200 times 50 ms). Trying the port instead
    // would use up the single connection the script accepts.
    for (int i = 0; i < 200 && !ready; i++) {
      ready = contains(vtest::read_file(c.file("peer.out")), "ready");
      if (!ready) usleep(50000);
    }
    ASSERT_TRUE(ready);
    zarn_tcp_socket s;
    ASSERT_EQ(1, tls_connect(s, address, port, kHost)) << r.mode;
    std::string got;
    char buf[64];
    // Reads until a negative result. The end of the stream comes back as a negative count in both
    // modes, so the cause has to be taken from last_read_error.
    for (int i = 0; i < 20; i++) {
      int n = s.blocking_read(buf, sizeof(buf), 5000);
      if (n < 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ("data", got) << r.mode;
    // A close alert leaves the error at 0, while a cut connection sets -21. This lets a caller
    // tell complete data from data that was cut off, although the bytes received are the same.
    EXPECT_EQ(r.read_error, s.last_read_error) << r.mode;
    EXPECT_EQ(tcp_state_unconnected, s.get_state());
    vtest::kill_program(pid);
  }
}

TEST_F(TlsTest, WithoutStartupNoTlsObjectCanBeMade) {
  // A context that is not there: simulated by a null global.
  ssl_ctx_st* saved = global_ssl_context;
  // The checks up to the restoring line are EXPECTs: a failed ASSERT would return at once and
  // leave the null context to the tests that follow.
  global_ssl_context = nullptr;
  vtest::LogCapture log;
  vtest::ScriptedServer server(kAddress, 0, {ScriptStep::hold()});
  zarn_tcp_socket s;
  // The result is 0, not -1, and the state stays "connecting": no TLS object could be made, so the
  // handshake has not begun.
  EXPECT_EQ(0, tls_connect(s, address, server.port(), kHost));
  EXPECT_EQ(tcp_state_connecting, s.get_state());
  EXPECT_TRUE(contains(log.text(), "Unable to allocate SSL struct in zarn_tcp_socket::ssl_try_connect(), did you "
                                   "run zarn_ssl_startup()?"));
  s.disconnect_close();
  global_ssl_context = saved;
}

TEST_F(TlsTest, StartupDefaultsAndCipherPolicies) {
  int calls = 0;
  static int* counter = nullptr;
  // A lambda without captures can be passed as a plain function pointer, so it reaches the local
  // count through a static pointer.
  counter = &calls;
  zarn_ssl_set_entropy_function([] { (*counter)++; });
  ASSERT_EQ(1, start_tls(""));
  // Taken out again before the local count goes out of scope, because a later start-up would call
  // the function with a dangling pointer.
  zarn_ssl_set_entropy_function(nullptr);
  EXPECT_EQ(1, calls);
  ASSERT_NE(nullptr, global_ssl_context);
  EXPECT_STREQ(zarn_ssl_default_cipher_list, global_ssl_cipher_parms);
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(global_ssl_context));
  // Every suite of the context authenticates, exchanges keys with forward
  // secrecy and encrypts with an AEAD.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(global_ssl_context);
  ASSERT_NE(nullptr, ciphers);
  // Without a minimum the loop below would pass on an empty list and prove nothing.
  ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 3);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    EXPECT_NE(NID_auth_null, SSL_CIPHER_get_auth_nid(c)) << SSL_CIPHER_get_name(c);
    EXPECT_EQ(1, SSL_CIPHER_is_aead(c)) << SSL_CIPHER_get_name(c);
    int kx = SSL_CIPHER_get_kx_nid(c);
    // TLS 1.3 suites report "any" here, because that version settles the key exchange apart from
    // the suite.
    EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_any) << SSL_CIPHER_get_name(c);
  }

  // The null-authentication policies are refused and change nothing.
  vtest::LogCapture log;
  zarn_ssl_require_null_auth();
  zarn_ssl_allow_null_auth();
  // Compared after both calls, so neither of them may have changed the policy.
  EXPECT_STREQ(zarn_ssl_default_cipher_list, global_ssl_cipher_parms);
  for (const char* name : {"zarn_ssl_require_null_auth", "zarn_ssl_allow_null_auth"})
    EXPECT_TRUE(contains(log.text(), std::string("Error in ") + name +
                                         "(), anonymous cipher suites are refused at the TLS library's security "
                                         "level; the cipher policy stays as it is.\n"))
        << log.text();
  zarn_ssl_disable_null_auth();
  EXPECT_STREQ(zarn_ssl_default_cipher_list, global_ssl_cipher_parms);
}

TEST_F(TlsTest, StartupFileFailures) {
  TestCertificates& c = TestCertificates::get();
  // The rows follow the loading steps: chain, certificate, then key. Each gives good files for the
  // earlier steps, so that the step named in the message is the one that fails.
  struct Row {
    std::string chain, cert, key;
    const char* message;    // the step's message
    const char* lib_text;   // part of the TLS library's text that follows it
  } rows[] = {
      {c.file("missing.pem"), "", "", "Error in init_ssl(), unable to load server certificate chain from file '",
       "system library"},
      {"", c.file("missing.pem"), "", "Error in init_ssl(), unable to load server certificate from file '",
       "system library"},
      {"", c.file("server.pem"), c.file("missing.key"),
       "Error in init_ssl(), unable to load server private key from file '", "system library"},
      // The CA's key does not belong to the server's certificate.
      {"", c.file("server.pem"), c.file("ca.key"), "Error in init_ssl(), unable to load server private key from file '",
       "key values mismatch"},
  };
  for (const Row& r : rows) {
    vtest::LogCapture log;
    EXPECT_EQ(0, start_tls(r.chain, r.cert, r.key)) << r.message;
    std::string text = log.text();
    size_t at = text.find(r.message);
    ASSERT_NE(std::string::npos, at) << text;
    // The search starts at the step's message, so the library's text has to come after it and
    // cannot be matched earlier in the log.
    EXPECT_NE(std::string::npos, text.find(r.lib_text, at)) << text;
  }
  // A failed start-up leaves nothing behind that blocks a later one. The last call then goes back
  // to a context without files.
  EXPECT_EQ(1, start_tls(ca(), c.file("server.pem"), c.file("server.key")));
  EXPECT_EQ(1, start_tls(""));
}

TEST_F(TlsTest, ExtraChainFilesLoadNewestFirst) {
  // The extra list cannot be emptied again: change it in a child process.
  std::string chain = ca();
  std::string missing_a = TestCertificates::get().file("a-missing.pem");
  std::string missing_b = TestCertificates::get().file("b-missing.pem");
  // The body runs in the child, so its additions to the list end with it. An empty string means
  // success; other text describes what failed.
  vtest::ChildResult child = vtest::run_in_child([&]() -> std::string {
    vtest::LogCapture log;
    // Neither file exists, so the first one tried stops the loading and its name in the log shows
    // the order.
    zarn_ssl_set_rsa_extra_chain_file(missing_a.c_str());
    zarn_ssl_set_rsa_extra_chain_file(missing_b.c_str());
    zarn_ssl_set_rsa_extra_chain_file(nullptr);  // ignored
    // Without a chain file the extra files are not loaded.
    if (start_tls("") != 1) return "start-up without a chain file failed";
    // This time a chain file is set, so the extra files are reached and the start-up fails on the
    // newest.
    if (start_tls(chain) != 0) return "start-up with missing extra chain files succeeded";
    std::string expect = "Error in init_ssl(), unable to load server extra certificate chain from file '" +
                         missing_b + "'.";
    if (!contains(log.text(), expect)) return "expected the newest file first, got: " + log.text();
    if (contains(log.text(), missing_a)) return "the older file was tried after a failure";
    return "";
  });
  EXPECT_TRUE(child.finished);
  EXPECT_EQ("", child.failure);
}

// The p of a group as a number (owned by the caller), or null.
BIGNUM* prime_of(evp_pkey_st* group) {
  // Starting from null makes the library allocate the number, which is why the caller has to free
  // it.
  BIGNUM* p = nullptr;
  if (!group || EVP_PKEY_get_bn_param(group, OSSL_PKEY_PARAM_FFC_P, &p) != 1) return nullptr;
  return p;
}

TEST_F(TlsTest, BuiltInDiffieHellmanGroups) {
  struct Row {
    int bits;
    evp_pkey_st* (*getter)();
  } rows[] = {{512, ssl_get_dh0512},   {768, ssl_get_dh0768},   {1024, ssl_get_dh1024}, {1536, ssl_get_dh1536},
              {2048, ssl_get_dh2048}, {3072, ssl_get_dh3072}, {4096, ssl_get_dh4096}};
  vtest::LogCapture log;
  BN_CTX* ctx = BN_CTX_new();
  for (const Row& r : rows) {
    evp_pkey_st* group = r.getter();
    ASSERT_NE(nullptr, group) << r.bits;
    // Getting the same pointer twice shows that the group is kept by its getter, so the test does
    // not free it.
    EXPECT_EQ(group, r.getter()) << r.bits;  // made once, kept
    EXPECT_EQ(group, get_tmp_dh_callback(nullptr, 0, r.bits));
    BIGNUM* p = prime_of(group);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(r.bits, BN_num_bits(p));
    BIGNUM* g = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(group, OSSL_PKEY_PARAM_FFC_G, &g));
    EXPECT_TRUE(BN_is_word(g, 2));
    // A safe prime: p and (p - 1) / 2 are both prime.
    EXPECT_EQ(1, BN_check_prime(p, ctx, nullptr)) << r.bits;
    // Works on a copy, since both steps change the number in place. p is odd, so taking 1 off and
    // shifting right once halves it exactly: 23 gives 22 and then 11.
    BIGNUM* q = BN_dup(p);
    BN_sub_word(q, 1);
    BN_rshift1(q, q);
    EXPECT_EQ(1, BN_check_prime(q, ctx, nullptr)) << r.bits;
    BN_free(q);
    BN_free(g);
    BN_free(p);
  }
  BN_CTX_free(ctx);

  // The loop above asked for short keys as well, so the log is emptied to make sure the texts
  // checked below come from the next two calls.
  log.clear();
  // A short key with the export flag set is logged but still served.
  EXPECT_EQ(ssl_get_dh0512(), get_tmp_dh_callback(nullptr, 1, 512));
  // A length without a group of its own gives null; 2000 is not rounded up to 2048.
  EXPECT_EQ(nullptr, get_tmp_dh_callback(nullptr, 0, 2000));
  std::string text = log.text();
  EXPECT_TRUE(contains(text, "Warning in get_tmp_dh_callback(), requested short key length  512, export 1.")) << text;
  EXPECT_TRUE(contains(text, "Warning in get_tmp_dh_callback(), unsupported key length 2000, export 0.")) << text;
}

// A TLS server made from the process-wide context offers DHE with the
// built-in 2048-bit group: openssl s_client sees it as the temporary key.
TEST_F(TlsTest, ServerSideOffersTheBuiltInGroup) {
  // Some systems build or configure their libssl without finite-field DHE
  // suites: no peer there can be offered the group, so there is nothing to see.
  {
    SSL_CTX* probe = SSL_CTX_new(TLS_method());
    ASSERT_NE(probe, nullptr);
    const bool has_dhe = SSL_CTX_set_cipher_list(probe, "DHE-RSA-AES256-GCM-SHA384") == 1;
    SSL_CTX_free(probe);
    ERR_clear_error();
    if (!has_dhe) GTEST_SKIP() << "this system's libssl offers no DHE-RSA-AES256-GCM-SHA384 suite";
  }
  TestCertificates& c = TestCertificates::get();
  ASSERT_TRUE(c.make_server_certificate("rsa-server", "rsa")) << c.error();
  ASSERT_EQ(1, start_tls("", c.file("rsa-server.pem"), c.file("rsa-server.key")));
  int port = vtest::free_port(kAddress);
  zarn_network_socket listener;
  ASSERT_EQ(1, listener.open(AF_INET, SOCK_STREAM, 0));
  listener.set_reuse_port_mode();
  sockaddr_in bind_address = address;
  bind_address.sin_port = htons(port);
  ASSERT_EQ(1, listener.bind_port(reinterpret_cast<sockaddr*>(&bind_address), sizeof(bind_address)));
  ASSERT_EQ(1, listener.listen(3));
  std::thread server([&] {
    zarn_network_socket connection;
    if (listener.accept(&connection, nullptr, nullptr) != 1) return;
    SSL* ssl = SSL_new(global_ssl_context);
    SSL_set_fd(ssl, connection.socket_descriptor);
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "hi\n", 3);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    connection.close();
  });
  vtest::RunResult client = vtest::run_program(
      {"openssl", "s_client", "-connect", std::string(kAddress) + ":" + std::to_string(port), "-tls1_2", "-cipher",
       "DHE-RSA-AES256-GCM-SHA384", "-CAfile", ca(), "-verify_hostname", kHost, "-verify_return_error"},
      {}, 20000);
  listener.shutdown();  // ends a thread still waiting in accept
  server.join();
  listener.close();
  EXPECT_TRUE(contains(client.out, "Server Temp Key: DH, 2048 bits")) << client.out << client.err;
  EXPECT_TRUE(contains(client.out, "Verify return code: 0 (ok)")) << client.out;
}

}  // namespace
