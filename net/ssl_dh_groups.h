// The data of the seven built-in Diffie-Hellman groups: each a big-endian
// safe prime of the named size and the generator 2. Read by the group
// getters of net/ssl_context.h.
#ifndef VANDREL_NET_SSL_DH_GROUPS_H
#define VANDREL_NET_SSL_DH_GROUPS_H

extern const unsigned char dh0512_p[64];
extern const unsigned char dh0512_g[1];
extern const unsigned char dh0768_p[96];
extern const unsigned char dh0768_g[1];
extern const unsigned char dh1024_p[128];
extern const unsigned char dh1024_g[1];
extern const unsigned char dh1536_p[192];
extern const unsigned char dh1536_g[1];
extern const unsigned char dh2048_p[256];
extern const unsigned char dh2048_g[1];
extern const unsigned char dh3072_p[384];
extern const unsigned char dh3072_g[1];
extern const unsigned char dh4096_p[512];
extern const unsigned char dh4096_g[1];

#endif
