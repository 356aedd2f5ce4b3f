// The process-wide TLS context, cipher policy and built-in Diffie-Hellman
// groups.
#include "net/ssl_context.h"

#include <stdio.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "core/record_file.h"
#include "net/ssl_dh_groups.h"

// Builds the one TLS context that the process shares and holds the settings it is made from. The
// setters only store file names, the cipher policy and an entropy hook in globals;
// zarn_ssl_startup reads them, so a later change does not reach the context until start-up runs
// again. Start-up goes through protocol floor, ciphers, Diffie-Hellman parameters, trusted
// certificates, and then the certificate and key, and a required step that fails ends it through
// startup_failed. Diffie-Hellman groups are built on demand and cached apart from the context, so
// they outlive its replacement.
ssl_ctx_st* global_ssl_context = nullptr;
// Forward-secret key exchange and authenticated encryption only; TLS 1.3
// suites (all of that kind) are OpenSSL's defaults.
const char zarn_ssl_default_cipher_list[] =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!DSS:@STRENGTH";
const char* global_ssl_cipher_parms = zarn_ssl_default_cipher_list;
// An empty first byte marks a name as not set, and start-up then skips the step for that file.
char zarn_ssl_rsa_key_filename[512] = "";
char zarn_ssl_rsa_cert_filename[512] = "";
char zarn_ssl_rsa_chain_filename[512] = "";
extra_desc* zarn_ssl_rsa_extra_cert_filnames = nullptr;
void (*zarn_ssl_extra_entropy_function)() = nullptr;

namespace {

const int kCode = 5;  // module code of TLS

// Reports the failing step's message (with the file name) and then the TLS
// library's text for its oldest pending error; returns 0.
int startup_failed(const char* format, const char* file_name) {
  // A null format skips this message, for steps that involve no file. With the formats used here a
  // name of 511 characters fits; snprintf cuts anything too long.
  if (format) {
    char message[700];
    snprintf(message, sizeof(message), format, file_name);
    library_code_notify(message, 1, kCode);
  }
  char text[256];
  // ERR_get_error takes the oldest entry, so start-up has to clear leftovers of tolerated
  // failures, or this text would describe the wrong step.
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  library_code_notify(text, 1, kCode);
  ERR_clear_error();
  return 0;
}

// `target` must have room for 512 bytes, as its size cannot be taken from the pointer; longer
// names are cut to 511 characters. A null name leaves the target empty, which unsets it.
void set_file_name(char* target, const char* name) {
  target[0] = 0;
  if (name) snprintf(target, 512, "%s", name);
}

// A Diffie-Hellman parameter set from a big-endian prime and generator, or
// null when it cannot be made.
EVP_PKEY* make_dh_group(const unsigned char* p, int p_length, const unsigned char* g, int g_length) {
  EVP_PKEY* group = nullptr;
  BIGNUM* prime = BN_bin2bn(p, p_length, nullptr);
  BIGNUM* generator = BN_bin2bn(g, g_length, nullptr);
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  // The chain stops at the first failure and leaves the later pointers null, which the free calls
  // below accept, so one clean-up serves both outcomes. The builder only refers to the two numbers
  // until OSSL_PARAM_BLD_to_param has run, so they must not be freed earlier.
  if (prime && generator && builder && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, prime) &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, generator) &&
      (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    // EVP_PKEY_KEY_PARAMETERS asks for the domain parameters alone; the result holds no public or
    // private key.
    if (EVP_PKEY_fromdata(ctx, &group, EVP_PKEY_KEY_PARAMETERS, params) != 1) group = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(prime);
  BN_free(generator);
  return group;
}

// The cache of one group: built on first use, kept for the process.
EVP_PKEY* cached_group(EVP_PKEY** cache, const unsigned char* p, int p_length, const unsigned char* g,
                       int g_length) {
  // A failed build leaves the cache null, so the next call tries again. The returned pointer still
  // belongs to the cache; a caller that gives it away must first take a reference of its own, as
  // zarn_ssl_startup does.
  if (!*cache) *cache = make_dh_group(p, p_length, g, g_length);
  return *cache;
}

EVP_PKEY* dh0512_cache = nullptr;
EVP_PKEY* dh0768_cache = nullptr;
EVP_PKEY* dh1024_cache = nullptr;
EVP_PKEY* dh1536_cache = nullptr;
EVP_PKEY* dh2048_cache = nullptr;
EVP_PKEY* dh3072_cache = nullptr;
EVP_PKEY* dh4096_cache = nullptr;

}  // namespace

// Pastes the size into the names of the getter, the cache and the byte arrays. The size is only
// ever pasted, so the leading zero of 0512 or 0768 is not read as octal. The sizeof lengths are
// right only while the group data are arrays, not pointers.
#define VANDREL_DH_GETTER(bits)                                                                       \
  evp_pkey_st* ssl_get_dh##bits() {                                                                   \
    return cached_group(&dh##bits##_cache, dh##bits##_p, (int)sizeof(dh##bits##_p), dh##bits##_g,     \
                        (int)sizeof(dh##bits##_g));                                                   \
  }
VANDREL_DH_GETTER(0512)
VANDREL_DH_GETTER(0768)
VANDREL_DH_GETTER(1024)
VANDREL_DH_GETTER(1536)
VANDREL_DH_GETTER(2048)
VANDREL_DH_GETTER(3072)
VANDREL_DH_GETTER(4096)
#undef VANDREL_DH_GETTER

evp_pkey_st* get_tmp_dh_callback(ssl_st* ssl, int is_export, int key_length) {
  char message[200];
  // This test only warns; 512 and 768 still get their groups. A length such as 600 is reported
  // here and again in the default case, and gives null.
  if (key_length < 1024) {
    snprintf(message, sizeof(message),
             "Warning in get_tmp_dh_callback(), requested short key length %4d, export %d.", key_length, is_export);
    library_code_notify(message, 128, kCode);
  }
  switch (key_length) {
    case 512: return ssl_get_dh0512();
    case 768: return ssl_get_dh0768();
    case 1024: return ssl_get_dh1024();
    case 1536: return ssl_get_dh1536();
    case 2048: return ssl_get_dh2048();
    case 3072: return ssl_get_dh3072();
    case 4096: return ssl_get_dh4096();
    default:
      snprintf(message, sizeof(message), "Warning in get_tmp_dh_callback(), unsupported key length %4d, export %d.",
               key_length, is_export);
      library_code_notify(message, 64, kCode);
      return nullptr;
  }
}

// Anonymous suites are refused at the TLS library's security level (1 and
// above), so a policy that needs them could never connect: refused.
static void refuse_null_auth(const char* name) {
  char message[300];
  snprintf(message, sizeof(message),
           "Error in %s(), anonymous cipher suites are refused at the TLS library's security level; the cipher "
           "policy stays as it is.",
           name);
  library_code_notify(message, 4, kCode);
}
void zarn_ssl_require_null_auth() { refuse_null_auth("zarn_ssl_require_null_auth"); }
void zarn_ssl_allow_null_auth() { refuse_null_auth("zarn_ssl_allow_null_auth"); }
// The only one of these three functions that writes the policy pointer; the other two report and
// leave it alone.
void zarn_ssl_disable_null_auth() { global_ssl_cipher_parms = zarn_ssl_default_cipher_list; }

void zarn_ssl_set_rsa_key_file(const char* name) { set_file_name(zarn_ssl_rsa_key_filename, name); }
void zarn_ssl_set_rsa_cert_file(const char* name) { set_file_name(zarn_ssl_rsa_cert_filename, name); }
void zarn_ssl_set_rsa_chain_file(const char* name) { set_file_name(zarn_ssl_rsa_chain_filename, name); }

void zarn_ssl_set_rsa_extra_chain_file(const char* name) {
  // Null is ignored here, while the other name setters take it as a reset. Names accumulate at the
  // front of the list, so adding A and then B makes start-up load B first.
  if (!name) return;
  extra_desc* record = get_extra_struct();
  record->s_string = zarn_string_dup(name);
  record->next = zarn_ssl_rsa_extra_cert_filnames;
  zarn_ssl_rsa_extra_cert_filnames = record;
}

void zarn_ssl_set_entropy_function(void (*function)()) { zarn_ssl_extra_entropy_function = function; }

int zarn_ssl_startup() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ERR_clear_error();

  // A repeated start-up replaces the context; connections keep their own
  // reference to the old one.
  if (global_ssl_context) SSL_CTX_free(global_ssl_context);
  global_ssl_context = SSL_CTX_new(TLS_method());
  if (!global_ssl_context) return startup_failed(nullptr, nullptr);
  SSL_CTX* ctx = global_ssl_context;
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2);
  // This is the floor that counts: it also rules out SSL 3.0, TLS 1.0 and TLS 1.1.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return startup_failed(nullptr, nullptr);
  // Fails when the policy string selects no cipher at all.
  if (!SSL_CTX_set_cipher_list(ctx, global_ssl_cipher_parms)) return startup_failed(nullptr, nullptr);

  if (zarn_ssl_extra_entropy_function) zarn_ssl_extra_entropy_function();

  // Temporary Diffie-Hellman parameters for DHE suites: the built-in group
  // of the size the security levels in use accept.
  EVP_PKEY* dh = get_tmp_dh_callback(nullptr, 0, 2048);
  // SSL_CTX_set0_tmp_dh_pkey takes over one reference on success, so an extra one is made first:
  // one for the cache, one for the context. Without it, freeing the context at the next start-up
  // would destroy the cached group. If the call fails, the extra reference is dropped here.
  if (dh && EVP_PKEY_up_ref(dh) == 1 && SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) EVP_PKEY_free(dh);
  // Missing parameters do not fail start-up, since ECDHE suites work without them; only the error
  // entries are discarded.
  ERR_clear_error();

  // Servers are verified against the system's trusted certificates and the
  // chain files.
  SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();

  // The extra files are loaded only when a main chain file is set; without one the list is not
  // looked at. Each load adds to the trusted certificates already there.
  if (zarn_ssl_rsa_chain_filename[0]) {
    if (SSL_CTX_load_verify_locations(ctx, zarn_ssl_rsa_chain_filename, nullptr) != 1)
      return startup_failed("Error in init_ssl(), unable to load server certificate chain from file '%s'.",
                            zarn_ssl_rsa_chain_filename);
    for (extra_desc* record = zarn_ssl_rsa_extra_cert_filnames; record; record = record->next) {
      const char* name = record->s_string ? record->s_string : "";
      if (SSL_CTX_load_verify_locations(ctx, name, nullptr) != 1)
        return startup_failed("Error in init_ssl(), unable to load server extra certificate chain from file '%s'.",
                              name);
    }
  }
  if (zarn_ssl_rsa_cert_filename[0] &&
      SSL_CTX_use_certificate_file(ctx, zarn_ssl_rsa_cert_filename, SSL_FILETYPE_PEM) != 1)
    return startup_failed("Error in init_ssl(), unable to load server certificate from file '%s'.",
                          zarn_ssl_rsa_cert_filename);
  // The key comes after the certificate because OpenSSL then checks that the two belong together
  // and refuses a mismatched key, which ends start-up here.
  if (zarn_ssl_rsa_key_filename[0] &&
      SSL_CTX_use_PrivateKey_file(ctx, zarn_ssl_rsa_key_filename, SSL_FILETYPE_PEM) != 1)
    return startup_failed("Error in init_ssl(), unable to load server private key from file '%s'.",
                          zarn_ssl_rsa_key_filename);
  return 1;
}
