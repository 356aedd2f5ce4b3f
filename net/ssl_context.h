// The process-wide TLS context and cipher policy from which every TLS
// connection (zarn_tcp_socket) draws its TLS object, with the setters that
// choose certificate, key and chain files and the built-in Diffie-Hellman
// groups offered to TLS peers.
//
// Order: call the setters, then zarn_ssl_startup() once (on one thread,
// before any connection); afterwards the globals are only read. Trusted
// certificates for verifying servers are OpenSSL's default verify paths (the
// system's CA store) plus the chain files. Nothing is torn down at exit.
//
// Reports go through library_code_notify with code 5.
#ifndef VANDREL_NET_SSL_CONTEXT_H
#define VANDREL_NET_SSL_CONTEXT_H

struct ssl_st;
struct ssl_ctx_st;
struct evp_pkey_st;
struct extra_desc;

// The context made by zarn_ssl_startup(); null before.
extern ssl_ctx_st* global_ssl_context;
// The cipher list applied to the context and to every new TLS object
// (TLS 1.2 suites; the protocol is at least TLS 1.2).
extern const char* global_ssl_cipher_parms;
// The default list: forward-secret (ECDHE, DHE) AEAD suites only.
extern const char zarn_ssl_default_cipher_list[];
// Certificate, private key and chain files (PEM); "" for none. At most 511
// characters.
extern char zarn_ssl_rsa_key_filename[512];
extern char zarn_ssl_rsa_cert_filename[512];
extern char zarn_ssl_rsa_chain_filename[512];
// Further chain files, newest first (records hold owned copies in s_string).
extern extra_desc* zarn_ssl_rsa_extra_cert_filnames;
// Called once during start-up to add entropy; may be null.
extern void (*zarn_ssl_extra_entropy_function)();

// Initialises the TLS library and creates the context: version-flexible
// method with TLS 1.2 as the lowest version, the cipher list, the 2048-bit built-in Diffie-Hellman group for
// DHE suites, the default trusted certificates, then the chain files (the
// extra ones only with a chain file), the certificate and the private key.
// 1 ready; 0 failed, after reporting the failing step and the TLS library's
// error text (flags 1). Calling it again replaces the context.
int zarn_ssl_startup();

// Cipher policies: only the list in force for new TLS objects changes after
// start-up. Anonymous suites cannot work at the TLS library's security
// level: the two null-authentication policies are refused with a report
// (flags 4) and change nothing.
void zarn_ssl_require_null_auth();
void zarn_ssl_allow_null_auth();
void zarn_ssl_disable_null_auth();  // zarn_ssl_default_cipher_list (initial)

// File setters: copy at most 511 characters; null clears.
void zarn_ssl_set_rsa_key_file(const char* name);
void zarn_ssl_set_rsa_cert_file(const char* name);
void zarn_ssl_set_rsa_chain_file(const char* name);
// Adds a copy of name at the front of the extra chain list (loaded first);
// null is ignored.
void zarn_ssl_set_rsa_extra_chain_file(const char* name);
void zarn_ssl_set_entropy_function(void (*function)());

// The Diffie-Hellman parameters for a key length: the built-in group of
// 512, 768, 1024, 1536, 2048, 3072 or 4096 bits, else null (with a warning,
// flags 64). Lengths below 1024 warn (flags 128) and are served. The result
// belongs to the group cache (do not free; take a reference to keep it).
evp_pkey_st* get_tmp_dh_callback(ssl_st* ssl, int is_export, int key_length);

// Each built-in group, made on first use and kept for the life of the
// process (not locked: first use belongs to one thread). Null when it
// cannot be made (the next call tries again). Owned by the cache.
evp_pkey_st* ssl_get_dh0512();
evp_pkey_st* ssl_get_dh0768();
evp_pkey_st* ssl_get_dh1024();
evp_pkey_st* ssl_get_dh1536();
evp_pkey_st* ssl_get_dh2048();
evp_pkey_st* ssl_get_dh3072();
evp_pkey_st* ssl_get_dh4096();

#endif
