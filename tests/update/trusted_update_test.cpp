// Signed updates against nginx serving a tree published and signed by
// vandrel-publish with keys the tests generate: the accepted list, every
// refusal of the list (nothing is then downloaded), a file changed after
// signing, the serial, expiry and lowest-serial rules, key rotation, the
// publisher's refusal to serve a private key, HTTPS with a test CA through
// vandrel-update, and the unsigned form without a key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/log_capture.h"
#include "tests/common/test_servers.h"
#include "tests/update/update_test_util.h"
#include "update/file_updater.h"
#include "update/trusted_update.h"
#include "update/update_server.h"

namespace {

// Each test runs nginx on port 80 of its own address, so that the tests
// can run in parallel.
std::string address_of_test() {
  static const std::map<std::string, std::string> addresses = {
      {"KeysAreWrittenPrivateAndNeverOverwritten", "127.0.0.124"},
      {"SignedListAndFilesAreAccepted", "127.0.0.125"},
      {"RefusedListsDownloadNothing", "127.0.0.126"},
      {"ReplayedOlderListIsRefusedAndTheSerialKept", "127.0.0.127"},
      {"FileChangedAfterSigningIsDiscardedAndTheOldVersionStays", "127.0.0.128"},
      {"UnsignedServerWorksUnchangedWithoutAKey", "127.0.0.129"},
      {"AnyOfSeveralKeysVerifies", "127.0.0.140"},
      {"ALinkAtTheSerialFileIsNotFollowed", "127.0.0.141"},
      {"ListsPublishedWithinOneSecondCannotBeReplayed", "127.0.0.234"},
      {"PublisherNeverReusesASerial", "127.0.0.235"},
  };
  auto it = addresses.find(::testing::UnitTest::GetInstance()->current_test_info()->name());
  return it == addresses.end() ? "127.0.0.120" : it->second;
}
const char kTlsAddress[] = "127.0.0.121";     // HTTPS, named by the certificate
const char kTlsOtherAddress[] = "127.0.0.122";  // same server, not named
const std::string kList = "manifest_macos_executables.txt.gz";

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

vtest::RunResult publish_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{utest::program_path("vandrel-publish")};
  argv.insert(argv.end(), args.begin(), args.end());
  return vtest::run_program(argv);
}

// A key pair made by vandrel-publish --generate-key.
class KeyPair {
 public:
  explicit KeyPair(const std::string& name) : dir_("vandrel-key") {
    prefix_ = dir_.file(name);
    vtest::RunResult r = publish_tool({"--generate-key", prefix_});
    ok_ = r.exit_status == 0;
    EXPECT_TRUE(ok_) << r.out << r.err;
    public_key_ = trim(vtest::read_file(prefix_ + ".pub"));
  }
  std::string private_file() const { return prefix_ + ".key"; }
  const std::string& public_key() const { return public_key_; }
  bool ok() const { return ok_; }

 private:
  vtest::TempDir dir_;
  std::string prefix_, public_key_;
  bool ok_ = false;
};

// The Base64 Ed25519 signature of a file by a PEM private key, made with
// the openssl tool (lists the publisher would not write).
std::string openssl_signature(const std::string& key_file, const std::string& file) {
  vtest::RunResult r = vtest::run_program(
      {"sh", "-c", "openssl pkeyutl -sign -inkey '" + key_file + "' -rawin -in '" + file +
                       "' | base64 -w0"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

int64_t clock_value = 0;
int64_t test_clock() { return clock_value; }

class TrustedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok() && other_key_.ok());
    tree_.put("client_105", std::string(3000, '5'));
    tree_.put("data/pack.bin", std::string(1000, 'p'));
    address_ = address_of_test();
    server_ = std::make_unique<vtest::NginxServer>(address_, 80, tree_.root());
    ASSERT_TRUE(server_->running()) << server_->error_log();
    clock_value = (int64_t)time(nullptr);
  }

  std::string list_file() const { return tree_.files_dir() + "/" + kList; }
  std::string sig_file() const { return list_file() + ".sig"; }

  // Publishes the tree signed by key with extra options.
  void sign(const KeyPair& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--sign", key.private_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(tree_.files_dir());
    vtest::RunResult r = publish_tool(args);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  }

  // One list-driven update of dest_ with key (null: none). Returns the
  // updater's result; the log and counters are kept.
  int update(const char* key) {
    vtest::LogCapture capture;
    zarn_file_updater updater;
    updater.trusted_public_key = key;
    updater.clock = test_clock;
    EXPECT_EQ(updater.set_download_target_directory(dest_.path().c_str()), 1);
    EXPECT_EQ(updater.set_download_tmp_filename(dest_.file("download.tmp").c_str()), 1);
    updater.use_local_manifest(manifest().c_str());
    int result = updater.update(address_.c_str(), zarn_update_server_root_path, kList.c_str());
    files_updated_ = updater.files_updated;
    download_failures_ = updater.download_failures;
    log_ = capture.text();
    return result;
  }

  std::string manifest() const { return dest_.file("update_manifest.lst"); }
  std::string serial_file() const { return manifest() + ".serial"; }
  int requests_for(const std::string& name) const {
    std::string log = server_->access_log();
    int n = 0;
    for (size_t at = 0; (at = log.find("/" + name + " HTTP", at)) != std::string::npos; at++) n++;
    return n;
  }

  KeyPair key_{"publisher"};
  KeyPair other_key_{"intruder"};
  utest::server_tree tree_;
  vtest::TempDir dest_{"vandrel-dest"};
  std::string address_;
  std::unique_ptr<vtest::NginxServer> server_;
  std::string log_;
  int files_updated_ = 0;
  int download_failures_ = 0;
};

TEST_F(TrustedUpdate, KeysAreWrittenPrivateAndNeverOverwritten) {
  vtest::TempDir dir("vandrel-keygen");
  vtest::RunResult r = publish_tool({"--generate-key", dir.file("k")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(dir.file("k.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(has(vtest::read_file(dir.file("k.key")), "-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(trim(vtest::read_file(dir.file("k.pub"))).size(), 44u);  // 32 bytes in Base64
  std::string before = vtest::read_file(dir.file("k.key"));
  r = publish_tool({"--generate-key", dir.file("k")});
  EXPECT_NE(r.exit_status, 0);
  EXPECT_EQ(vtest::read_file(dir.file("k.key")), before);
  // Signing needs an Ed25519 private key; the public file is refused.
  r = publish_tool({"--sign", dir.file("k.pub"), tree_.files_dir()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(has(r.err, "is not an Ed25519 private key")) << r.err;
  EXPECT_FALSE(vtest::file_exists(list_file()));
}

TEST_F(TrustedUpdate, SignedListAndFilesAreAccepted) {
  sign(key_, {"--serial", "999", "--expires", "30"});
  // The signature is not itself listed, and a second publish keeps it out.
  sign(key_, {"--serial", "1000", "--expires", "30"});
  vtest::RunResult listed = vtest::run_program({"gzip", "-dc", list_file()});
  EXPECT_EQ(listed.out.rfind("# vandrel-hashes: sha256\n# vandrel-serial: 1000\n# vandrel-expires: ", 0), 0u) << listed.out;
  EXPECT_FALSE(has(listed.out, ".sig"));

  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_finished) << log_;
  EXPECT_EQ(files_updated_, 2) << log_;
  EXPECT_EQ(vtest::read_file(dest_.file("client_105")), std::string(3000, '5'));
  EXPECT_EQ(vtest::read_file(dest_.file("data/pack.bin")), std::string(1000, 'p'));
  EXPECT_EQ(trim(vtest::read_file(serial_file())), "1000");
  EXPECT_FALSE(has(log_, "Update refused")) << log_;
  EXPECT_FALSE(has(log_, "not verified")) << log_;

  // The same list again is not a replay: nothing to do, still accepted.
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_finished) << log_;
  EXPECT_FALSE(has(log_, "Update refused")) << log_;
}

TEST_F(TrustedUpdate, RefusedListsDownloadNothing) {
  struct refusal {
    const char* label;
    std::function<void()> prepare;
    std::string message;
  };
  std::string garbage_signature(88, 'A');
  garbage_signature[86] = garbage_signature[87] = '=';
  const std::vector<refusal> refusals = {
      {"changed list",
       [&] {
         sign(key_, {"--serial", "1000"});
         std::string text = vtest::run_program({"gzip", "-dc", list_file()}).out;
         text += utest::sha256_hex("evil") + " 4 evil_tool\n";
         tree_.put_list(utest::gzip(text));
       },
       "the list's signature does not verify with the trusted update key"},
      {"missing signature",
       [&] {
         sign(key_, {"--serial", "1000"});
         ASSERT_EQ(unlink(sig_file().c_str()), 0);
       },
       "Update refused: the list's signature '/downloads/ferrow_v3/" + kList + ".sig' could not be fetched."},
      {"signature not in Base64 form",
       [&] {
         sign(key_, {"--serial", "1000"});
         vtest::write_file(sig_file(), "not a signature\n");
       },
       "the list's signature file does not hold a Base64 Ed25519 signature"},
      {"wrong signature",
       [&] {
         sign(key_, {"--serial", "1000"});
         vtest::write_file(sig_file(), garbage_signature + "\n");
       },
       "the list's signature does not verify with the trusted update key"},
      {"signed by another key",
       [&] { sign(other_key_, {"--serial", "1000"}); },
       "the list's signature does not verify with the trusted update key"},
      {"expired",
       [&] {
         sign(key_, {"--serial", "1000", "--expires", "1"});
         clock_value += 2 * 86400;
       },
       "Update refused: the list expired at "},
      {"list without serial",
       [&] {
         // The right key signs a list that a plain publish wrote.
         tree_.publish();
         vtest::write_file(sig_file(), openssl_signature(key_.private_file(), list_file()) + "\n");
       },
       "Update refused: the signed list has no \"# vandrel-serial\" line."},
      {"list without expiry",
       [&] {
         // A list that would be good forever, signed by the right key.
         tree_.publish();
         std::string text = vtest::run_program({"gzip", "-dc", list_file()}).out;
         tree_.put_list(utest::gzip("# vandrel-serial: 1000\n" + text));
         vtest::write_file(sig_file(), openssl_signature(key_.private_file(), list_file()) + "\n");
       },
       "Update refused: the signed list has no \"# vandrel-expires\" line (a list that never "
       "expires is not taken)."},
      {"serial below the build's lowest",
       [&] {
         sign(key_, {"--serial", "1000"});
         setenv("VANDREL_UPDATE_MIN_SERIAL", "5000", 1);
       },
       "Update refused: the list's serial 1000 is below 5000, the lowest serial this launcher "
       "takes (VANDREL_UPDATE_MIN_SERIAL)."},
      {"list over 16 MiB",
       [&] {
         sign(key_, {"--serial", "1000"});
         std::string big(16 * 1024 * 1024 + 1, 'x');
         for (size_t i = 0; i < big.size(); i += 4096) big[i] = (char)(i * 7);
         tree_.put_list(big);
       },
       "Update refused: the list '/downloads/ferrow_v3/" + kList + "' is larger than 16777216 bytes."},
  };
  for (const refusal& c : refusals) {
    SCOPED_TRACE(c.label);
    vtest::remove_tree(dest_.path());
    clock_value = (int64_t)time(nullptr);
    unsetenv("VANDREL_UPDATE_MIN_SERIAL");
    unlink(list_file().c_str());  // each case publishes afresh
    c.prepare();
    if (HasFatalFailure()) return;
    std::string before = server_->access_log();
    EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_fetch_failed) << log_;
    EXPECT_TRUE(has(log_, c.message)) << log_;
    EXPECT_EQ(files_updated_, 0);
    EXPECT_FALSE(vtest::file_exists(dest_.file("client_105")));
    EXPECT_FALSE(vtest::file_exists(serial_file()));
    std::string requests = server_->access_log().substr(before.size());
    EXPECT_FALSE(has(requests, "client_105")) << requests;
    EXPECT_FALSE(has(requests, "pack.bin")) << requests;
  }
  unsetenv("VANDREL_UPDATE_MIN_SERIAL");
}

TEST_F(TrustedUpdate, ReplayedOlderListIsRefusedAndTheSerialKept) {
  sign(key_, {"--serial", "100"});
  std::string old_list = vtest::read_file(list_file());
  std::string old_sig = vtest::read_file(sig_file());
  tree_.put("client_105", std::string(3000, '6'));
  sign(key_, {"--serial", "200"});
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_finished) << log_;
  EXPECT_EQ(files_updated_, 2);
  EXPECT_EQ(trim(vtest::read_file(serial_file())), "200");

  // An attacker serves the older, validly signed list (and its old file).
  tree_.put("client_105", std::string(3000, '5'));
  tree_.put_list(old_list);
  vtest::write_file(sig_file(), old_sig);
  vtest::remove_tree(dest_.file("client_105"));  // even a missing file is not fetched
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_fetch_failed) << log_;
  EXPECT_TRUE(has(log_, "Update refused: the list's serial 100 is older than the serial 200 already "
                        "accepted (a replayed list)."))
      << log_;
  EXPECT_FALSE(vtest::file_exists(dest_.file("client_105")));
  EXPECT_EQ(trim(vtest::read_file(serial_file())), "200");

  // A damaged serial file refuses too, naming the file; nothing is lost.
  vtest::write_file(serial_file(), "two hundred\n");
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_fetch_failed) << log_;
  EXPECT_TRUE(has(log_, "the accepted-serial file '" + serial_file() + "' cannot be read or is damaged."))
      << log_;
  EXPECT_EQ(vtest::read_file(serial_file()), "two hundred\n");
}

// The serial of the list the tree serves now (-1 without one).
long long served_serial(const std::string& list_file) {
  std::string text = vtest::run_program({"gzip", "-dc", list_file}).out;
  std::string::size_type at = text.find("# vandrel-serial: ");
  return at == std::string::npos ? -1 : atoll(text.c_str() + at + 18);
}

// Two lists published within one second get serials one apart; a client
// that took the newer refuses the older when it is replayed. A list with
// the serial already accepted is taken again only when it is the very list
// accepted: one with other bytes under that serial is refused.
TEST_F(TrustedUpdate, ListsPublishedWithinOneSecondCannotBeReplayed) {
  sign(key_);
  std::string older_list = vtest::read_file(list_file());
  std::string older_sig = vtest::read_file(sig_file());
  long long older = served_serial(list_file());
  tree_.put("client_106", std::string(3000, '6'));  // released beside 105 ...
  sign(key_);
  long long newer = served_serial(list_file());
  EXPECT_GT(newer, older);
  ASSERT_EQ(update(key_.public_key().c_str()), zarn_update_finished) << log_;
  EXPECT_EQ(files_updated_, 3);
  EXPECT_EQ(trim(vtest::read_file(serial_file())), std::to_string(newer));

  // ... and the older list replayed, however close in time it was made.
  tree_.put_list(older_list);
  vtest::write_file(sig_file(), older_sig);
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_fetch_failed) << log_;
  EXPECT_TRUE(has(log_, "Update refused: the list's serial " + std::to_string(older) +
                            " is older than the serial " + std::to_string(newer)))
      << log_;

  // Another list under the accepted serial, validly signed: refused, and
  // nothing of it is fetched.
  sign(key_);
  std::string text = vtest::run_program({"gzip", "-dc", list_file()}).out;
  std::string::size_type at = text.find("# vandrel-serial: ");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, text.find('\n', at) - at, "# vandrel-serial: " + std::to_string(newer));
  tree_.put("evil_tool", "evil");
  tree_.put_list(utest::gzip(text + utest::sha256_hex("evil") + " 4 evil_tool\n"));
  vtest::write_file(sig_file(), openssl_signature(key_.private_file(), list_file()) + "\n");
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_fetch_failed) << log_;
  EXPECT_TRUE(has(log_, "Update refused: the list's serial " + std::to_string(newer) +
                            " is the serial already accepted, but the list differs from the one "
                            "accepted (a replayed list)."))
      << log_;
  EXPECT_FALSE(vtest::file_exists(dest_.file("evil_tool")));
  EXPECT_EQ(trim(vtest::read_file(serial_file())), std::to_string(newer));

  // The accepted list itself, fetched again, is still taken.
  std::string kept = vtest::read_file(manifest() + ".signed");
  tree_.put_list(kept.substr(kept.find('\n') + 1));
  vtest::write_file(sig_file(), kept.substr(0, kept.find('\n') + 1));
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_finished) << log_;
  EXPECT_FALSE(has(log_, "Update refused")) << log_;
}

// Each signed list gets a serial above the one it replaces: without
// --serial one above it when the clock is not ahead of it; a --serial not
// above it, or a list there whose serial cannot be read, writes nothing.
TEST_F(TrustedUpdate, PublisherNeverReusesASerial) {
  long long future = (long long)time(nullptr) + 100000;
  sign(key_, {"--serial", std::to_string(future)});
  sign(key_);
  EXPECT_EQ(served_serial(list_file()), future + 1);
  const struct {
    const char* label;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {"--serial equal to the list's", [] {}, {"--serial", std::to_string(future + 1)},
       "--serial " + std::to_string(future + 1) + " is not above " + std::to_string(future + 1) +
           ", the serial of the list already in '" + list_file() + "'"},
      {"--serial below the list's", [] {}, {"--serial", "5"},
       "--serial 5 is not above " + std::to_string(future + 1)},
      {"a list that is not a list", [&] { tree_.put_list("not gzip"); }, {},
       "cannot read the list already in '" + list_file() + "', so its serial is unknown"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    r.prepare();
    std::string list_before = vtest::read_file(list_file());
    std::string sig_before = vtest::read_file(sig_file());
    std::vector<std::string> args{"--sign", key_.private_file()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back(tree_.files_dir());
    vtest::RunResult result = publish_tool(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(has(result.err, r.message)) << result.err;
    EXPECT_EQ(vtest::read_file(list_file()), list_before);
    EXPECT_EQ(vtest::read_file(sig_file()), sig_before);
  }
  // An unsigned list there has no serial to stay above.
  tree_.publish();
  sign(key_, {"--serial", "7"});
  EXPECT_EQ(served_serial(list_file()), 7);
}

TEST_F(TrustedUpdate, FileChangedAfterSigningIsDiscardedAndTheOldVersionStays) {
  sign(key_, {"--serial", "100"});
  ASSERT_EQ(update(key_.public_key().c_str()), zarn_update_finished) << log_;
  ASSERT_EQ(files_updated_, 2);

  // A new release is signed, then its file is swapped on the server for
  // one of the same size.
  tree_.put("client_105", std::string(3000, '7'));
  sign(key_, {"--serial", "200"});
  tree_.put("client_105", std::string(2999, '7') + "X");
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_finished) << log_;
  EXPECT_EQ(files_updated_, 0);
  EXPECT_EQ(download_failures_, 1);
  EXPECT_TRUE(has(log_, "Update refused: the SHA-256 of downloaded file 'client_105' does not match the "
                        "signed list; the download was discarded."))
      << log_;
  EXPECT_EQ(vtest::read_file(dest_.file("client_105")), std::string(3000, '5'));
  EXPECT_FALSE(vtest::file_exists(dest_.file("download.tmp")));
  // The manifest still records the old version, so the next run tries again.
  EXPECT_FALSE(has(vtest::read_file(manifest()), utest::sha256_hex(std::string(3000, '7'))));
}

// Key rotation: the setting names the old and the new key; a list signed
// by either is taken, one signed by neither is not, and a damaged key in
// the setting refuses everything.
TEST_F(TrustedUpdate, AnyOfSeveralKeysVerifies) {
  KeyPair third("third");
  const std::string both = key_.public_key() + ", " + other_key_.public_key();
  sign(key_, {"--serial", "100"});
  EXPECT_EQ(update(both.c_str()), zarn_update_finished) << log_;
  EXPECT_EQ(files_updated_, 2) << log_;
  tree_.put("client_105", std::string(3000, '6'));
  sign(other_key_, {"--serial", "200"});
  EXPECT_EQ(update(both.c_str()), zarn_update_finished) << log_;
  EXPECT_EQ(files_updated_, 1) << log_;
  EXPECT_EQ(vtest::read_file(dest_.file("client_105")), std::string(3000, '6'));

  sign(third, {"--serial", "300"});
  EXPECT_EQ(update(both.c_str()), zarn_update_fetch_failed) << log_;
  EXPECT_TRUE(has(log_, "the list's signature does not verify with the trusted update key")) << log_;
  const std::string damaged = key_.public_key() + ",AAAA," + third.public_key();
  EXPECT_EQ(update(damaged.c_str()), zarn_update_fetch_failed) << log_;
  EXPECT_TRUE(has(log_, "the trusted update key (VANDREL_UPDATE_PUBKEY) is not the Base64 of a 32-byte "
                        "Ed25519 public key."))
      << log_;
  EXPECT_EQ(trim(vtest::read_file(serial_file())), "200");
}

// A link planted at the serial file is never followed: the list is refused
// with a message naming the file, and the file it points to is untouched.
TEST_F(TrustedUpdate, ALinkAtTheSerialFileIsNotFollowed) {
  vtest::TempDir outside("vandrel-outside");
  ASSERT_TRUE(vtest::write_file(outside.file("victim"), "7\n"));
  ASSERT_EQ(symlink(outside.file("victim").c_str(), serial_file().c_str()), 0);
  sign(key_, {"--serial", "100"});
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_fetch_failed) << log_;
  EXPECT_TRUE(has(log_, "the accepted-serial file '" + serial_file() + "' cannot be read or is damaged"))
      << log_;
  EXPECT_EQ(vtest::read_file(outside.file("victim")), "7\n");
  EXPECT_FALSE(vtest::file_exists(dest_.file("client_105")));
}

// The publisher never serves a private key: the signing key inside the
// directory (as itself or through a link) or any PEM private key there
// refuses the signing, and nothing is written; the ".sig" is never listed.
// A private key in the served tree stops every publish, signed or not.
TEST_F(TrustedUpdate, PublisherRefusesToServeAPrivateKey) {
  const std::string key_text = vtest::read_file(key_.private_file());
  vtest::TempDir made;
  vtest::RunResult genpkey = vtest::run_program(
      {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
       made.file("rsa.pem")});
  ASSERT_EQ(genpkey.exit_status, 0) << genpkey.err;
  struct row {
    const char* label;
    std::function<std::string()> plant;  // returns the key file to sign with, "" unsigned
    std::string message;
  };
  const std::vector<row> rows = {
      {"the signing key inside DIR",
       [&] {
         tree_.put("keys/publisher.key", key_text);
         return tree_.files_dir() + "/keys/publisher.key";
       },
       "refusing to publish: the signing key '" + tree_.files_dir() + "/keys/publisher.key' lies inside"},
      {"a link inside DIR to the signing key",
       [&] {
         EXPECT_EQ(symlink(key_.private_file().c_str(), (tree_.files_dir() + "/k.pem").c_str()), 0);
         return key_.private_file();
       },
       "(as 'k.pem'), which is served; keep it outside DIR"},
      {"another PEM private key inside DIR, signed",
       [&] {
         tree_.put("backup/old.txt", "notes\n" + vtest::read_file(other_key_.private_file()));
         return key_.private_file();
       },
       "refusing to publish: 'backup/old.txt' inside '" + tree_.files_dir() +
           "' holds a PEM private key, which every player would download; move it out of DIR"},
      {"the studio's key, unsigned (it would sort highest)",
       [&] {
         tree_.put("zz_studio.key", key_text);
         return std::string();
       },
       "refusing to publish: 'zz_studio.key' inside"},
      {"an RSA key made by openssl, unsigned",
       [&] {
         tree_.put("keys/server.pem", vtest::read_file(made.file("rsa.pem")));
         return std::string();
       },
       "refusing to publish: 'keys/server.pem' inside"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string key_file = r.plant();
    vtest::RunResult result =
        publish_tool(key_file.empty() ? std::vector<std::string>{tree_.files_dir()}
                                      : std::vector<std::string>{"--sign", key_file, tree_.files_dir()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(has(result.err, r.message)) << result.err;
    EXPECT_TRUE(has(result.err, "nothing was published")) << result.err;
    EXPECT_FALSE(vtest::file_exists(list_file()));
    EXPECT_FALSE(vtest::file_exists(sig_file()));
    EXPECT_FALSE(vtest::file_exists(tree_.files_dir() + "/.vandrel")) << "nothing written";
    vtest::remove_tree(tree_.files_dir() + "/keys");
    vtest::remove_tree(tree_.files_dir() + "/backup");
    unlink((tree_.files_dir() + "/k.pem").c_str());
    unlink((tree_.files_dir() + "/zz_studio.key").c_str());
  }
  // A public key, or the word in a text, is no private key.
  tree_.put("notes.txt", "-----BEGIN PUBLIC KEY-----\nPRIVATE KEY-----\n");
  sign(key_);
  std::string listed = vtest::run_program({"gzip", "-dc", list_file()}).out;
  EXPECT_TRUE(has(listed, " notes.txt\n")) << listed;
  EXPECT_FALSE(has(listed, ".sig")) << listed;
  // Signed without --expires: 30 days.
  std::string::size_type at = listed.find("# vandrel-expires: ");
  ASSERT_NE(at, std::string::npos) << listed;
  long long expires = atoll(listed.c_str() + at + 19);
  long long now = (long long)time(nullptr);
  EXPECT_GE(expires, now + 30 * 86400 - 120);
  EXPECT_LE(expires, now + 30 * 86400 + 5);
}

TEST_F(TrustedUpdate, UnsignedServerWorksUnchangedWithoutAKey) {
  tree_.publish();
  ASSERT_FALSE(vtest::file_exists(sig_file()));
  EXPECT_EQ(update(nullptr), zarn_update_finished) << log_;
  EXPECT_EQ(files_updated_, 2);
  EXPECT_TRUE(has(log_, "Updates are not verified: no trusted update key is set (VANDREL_UPDATE_PUBKEY).\n"))
      << log_;
  EXPECT_EQ(requests_for(kList + ".sig"), 0);
  EXPECT_FALSE(vtest::file_exists(serial_file()));

  // With a key, the same unsigned server is refused.
  vtest::remove_tree(dest_.path());
  EXPECT_EQ(update(key_.public_key().c_str()), zarn_update_fetch_failed) << log_;
  EXPECT_TRUE(has(log_, "could not be fetched.")) << log_;
  EXPECT_FALSE(vtest::file_exists(dest_.file("client_105")));

  // A key that is no Ed25519 public key refuses before any file arrives.
  sign(key_, {"--serial", "1"});
  for (const char* bad : {"AAAA", "not base64 at all!!", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkw"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(update(bad), zarn_update_fetch_failed) << log_;
    EXPECT_TRUE(has(log_, "the trusted update key (VANDREL_UPDATE_PUBKEY) is not the Base64 of a 32-byte "
                          "Ed25519 public key."))
        << log_;
  }
}

TEST(TrustedUpdateSettings, HostSettingForms) {
  struct form {
    const char* setting;
    int ok;
    const char* host;
    int port;
    int tls;
  } forms[] = {
      {"updates.example", 1, "updates.example", 80, 0},
      {"http://updates.example", 1, "updates.example", 80, 0},
      {"https://updates.example", 1, "updates.example", 443, 1},
      {"https://127.0.0.1/", 1, "127.0.0.1", 443, 1},
      {"https://", 0, "", 0, 0},
      {"", 0, "", 0, 0},
      {"ftp://updates.example", 0, "", 0, 0},
      {"https://updates.example/path", 0, "", 0, 0},
  };
  vtest::LogCapture log;
  for (const form& f : forms) {
    SCOPED_TRACE(f.setting);
    zarn_update_endpoint e;
    ASSERT_EQ(zarn_update_server_parse(f.setting, &e), f.ok);
    if (!f.ok) continue;
    EXPECT_STREQ(e.host, f.host);
    EXPECT_EQ(e.port, f.port);
    EXPECT_EQ(e.use_tls, f.tls);
  }
  EXPECT_TRUE(has(log.text(), "Error in zarn_update_server_parse(), update host setting 'ftp://updates.example' "
                              "is not \"HOST\", \"http://HOST\" or \"https://HOST\"."))
      << log.text();
  zarn_update_endpoint e;
  EXPECT_EQ(zarn_update_server_parse(nullptr, &e), 0);
}

// The numeric settings: the environment first, then the build's value; a
// value that is no whole number in range is reported and passed over.
TEST(TrustedUpdateSettings, DeadlineAndLowestSerial) {
  struct row {
    const char* value;  // null: unset
    int deadline;
    int64_t lowest;
    bool reported;
  } rows[] = {
      {nullptr, 300, 0, false}, {"", 300, 0, false},         {"2", 2, 2, false},
      {"0", 300, 0, true},      {"12x", 300, 0, true},       {"-5", 300, 0, true},
      {"1000001", 300, 1000001, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    if (r.value) {
      setenv("VANDREL_UPDATE_DEADLINE", r.value, 1);
      setenv("VANDREL_UPDATE_MIN_SERIAL", r.value, 1);
    } else {
      unsetenv("VANDREL_UPDATE_DEADLINE");
      unsetenv("VANDREL_UPDATE_MIN_SERIAL");
    }
    vtest::LogCapture log;
    EXPECT_EQ(zarn_update_deadline_seconds(), r.deadline);
    EXPECT_EQ(zarn_update_min_serial(), r.lowest);
    EXPECT_EQ(has(log.text(), "Error in the update settings: VANDREL_UPDATE_DEADLINE '" +
                                  std::string(r.value ? r.value : "") +
                                  "' is not a whole number from 1 to 1000000; it is not used."),
              r.reported)
        << log.text();
  }
  unsetenv("VANDREL_UPDATE_DEADLINE");
  unsetenv("VANDREL_UPDATE_MIN_SERIAL");
}

// A test CA, and a server certificate naming kTlsAddress.
struct TestCa : vtest::TestCa {
  TestCa() : vtest::TestCa(kTlsAddress, "vandrel-update.test") {}
};

TEST(TrustedUpdateHttps, VandrelUpdateOverVerifiedTls) {
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  KeyPair key("publisher");
  utest::server_tree tree;
  tree.put("client_105", "release 105");
  vtest::RunResult r = publish_tool({"--sign", key.private_file(), tree.files_dir()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  vtest::NginxServer nginx(kTlsAddress, 443, tree.root(),
                           "    listen " + std::string(kTlsOtherAddress) +
                               ":443 ssl;\n    ssl_certificate " + ca.file("server.pem") +
                               ";\n    ssl_certificate_key " + ca.file("server.key") + ";\n",
                           true);
  ASSERT_TRUE(nginx.running()) << nginx.error_log();

  auto run_update = [&](const std::string& host, const std::string& trusted_ca,
                        const std::string& dest) {
    return vtest::run_program({utest::program_path("vandrel-update"), "--dest", dest},
                              {{"VANDREL_UPDATE_HOST", host},
                               {"VANDREL_UPDATE_PUBKEY", key.public_key()},
                               {"SSL_CERT_FILE", trusted_ca},
                               {"SSL_CERT_DIR", "/nonexistent"}});
  };
  vtest::TempDir dest("vandrel-dest");

  // The certificate is not trusted: nothing is fetched.
  r = run_update(std::string("https://") + kTlsAddress, ca.file("other.pem"), dest.file("a"));
  EXPECT_EQ(r.exit_status, zarn_update_fetch_failed) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "server certificate not accepted")) << r.out;
  EXPECT_FALSE(vtest::file_exists(dest.file("a/client_105")));

  // Trusted, but the certificate does not name the host asked for.
  r = run_update(std::string("https://") + kTlsOtherAddress, ca.file("ca.pem"), dest.file("b"));
  EXPECT_EQ(r.exit_status, zarn_update_fetch_failed) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "server certificate not accepted: IP address mismatch")) << r.out;
  EXPECT_FALSE(vtest::file_exists(dest.file("b/client_105")));

  // Trusted and named: the signed list and the file arrive over TLS.
  r = run_update(std::string("https://") + kTlsAddress, ca.file("ca.pem"), dest.file("c"));
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(vtest::read_file(dest.file("c/client_105")), "release 105");
  EXPECT_FALSE(has(r.out, "Update refused")) << r.out;
  EXPECT_TRUE(has(nginx.access_log(), "GET /downloads/ferrow_v3/client_105 HTTP/1.1\" 200"));
}

}  // namespace

// Times in messages: ISO 8601 in UTC beside the number.
TEST(UpdateTimes, UtcTextIsIso8601) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797303667, "2026-12-15T03:01:07Z"},
      {951782400, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(zarn_update_utc_text(c.first), c.second) << c.first;
}
