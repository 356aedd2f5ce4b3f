// The downloader over TLS: nginx with a certificate from a test CA made in
// the test. The host given to set_connection is the name the certificate
// must carry; an untrusted certificate, a wrong name and a peer that never
// answers the handshake all fail in bounded time with "connect failed.".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_downloader.h"
#include "net/ssl_context.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"

namespace {

const char kAddress[] = "127.0.0.25";  // named by the certificate
const char kOtherAddress[] = "127.0.0.26";  // same server, not named

// A test CA and a server certificate naming kAddress.
struct Certificates : vtest::TestCa {
  Certificates() : vtest::TestCa(kAddress, "vandrel-download.test") {}
};

int fetch(const char* address, int port, const std::string& destination) {
  zarn_http_downloader d;
  if (!d.set_connection(address, port, 1)) return -1;
  return d.download(address, "/secret.txt", destination.c_str());
}

TEST(DownloaderTls, VerifiedServerOnly) {
  Certificates certs;
  ASSERT_TRUE(certs.ok());
  vtest::TempDir root("vandrel-www");
  vtest::TempDir out("vandrel-out");
  ASSERT_TRUE(vtest::write_file(root.file("secret.txt"), "over tls"));
  int port = vtest::free_port(kAddress);
  vtest::NginxServer nginx(kAddress, port, root.path(),
                           "    listen " + std::string(kOtherAddress) + ":" + std::to_string(port) +
                               " ssl;\n    ssl_certificate " + certs.file("server.pem") +
                               ";\n    ssl_certificate_key " + certs.file("server.key") + ";\n",
                           true);
  ASSERT_TRUE(nginx.running()) << nginx.error_log();
  vtest::LogCapture log;

  // Without the test CA the certificate is not trusted.
  zarn_ssl_set_rsa_chain_file(nullptr);
  ASSERT_EQ(zarn_ssl_startup(), 1);
  EXPECT_EQ(fetch(kAddress, port, out.file("a.txt")), 0);
  EXPECT_FALSE(vtest::file_exists(out.file("a.txt")));
  EXPECT_NE(log.text().find("Error in zarn_http_downloader::download(), connect failed.\n"), std::string::npos);
  EXPECT_NE(log.text().find("server certificate not accepted"), std::string::npos);

  // Trusted, and the name matches.
  zarn_ssl_set_rsa_chain_file(certs.file("ca.pem").c_str());
  ASSERT_EQ(zarn_ssl_startup(), 1);
  EXPECT_EQ(fetch(kAddress, port, out.file("b.txt")), 1);
  EXPECT_EQ(vtest::read_file(out.file("b.txt")), "over tls");

  // Trusted, but the certificate does not name the host asked for.
  log.clear();
  EXPECT_EQ(fetch(kOtherAddress, port, out.file("c.txt")), 0);
  EXPECT_FALSE(vtest::file_exists(out.file("c.txt")));
  EXPECT_NE(log.text().find("server certificate not accepted: IP address mismatch"), std::string::npos) << log.text();

  // A peer that accepts but never answers the handshake.
  vtest::ScriptedServer silent(kAddress, 0, {vtest::ScriptStep::hold()});
  ASSERT_TRUE(silent.running());
  EXPECT_EQ(fetch(kAddress, silent.port(), out.file("d.txt")), 0);
  silent.stop();
  EXPECT_FALSE(vtest::file_exists(out.file("d.txt")));
}

}  // namespace
