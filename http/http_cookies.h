// zarn_http_cookie: one cookie record of the HTTP message processor's two
// cookie lists (received cookies and cookies to announce with Set-Cookie).
//
// A record is a heap object owned by the list that holds it; the processor
// frees its lists on reset and destruction. The cookie operations of the
// processor itself (create, destroy, look up, extract from a Cookie field,
// print as Set-Cookie lines, basic-authentication credentials) are declared
// with the processor in http/http_processor.h.
#ifndef VANDREL_HTTP_HTTP_COOKIES_H
#define VANDREL_HTTP_HTTP_COOKIES_H

struct zarn_http_cookie {
  zarn_http_cookie* next;  // next record of the same list
  int secure;              // 1 adds "; Secure" when the cookie is printed
  int max_age;             // seconds, printed as Max-Age
  char key[64];            // name without the cookie prefix, at most 63 characters
  char domain[64];         // Domain attribute, at most 63 characters
  char value[256];         // cookie value, at most 255 characters

  // A record with empty texts, max-age 0, not secure, no successor.
  zarn_http_cookie();

  // Setters: return 1 when stored, 0 when the text is too long (reported;
  // the field then keeps its old contents). A null text stores an empty text.
  int set_key(const char* text);
  int set_domain(const char* text);
  int set_value(const char* text);

  // Frees every record of a list and sets the head to null.
  static void free_list(zarn_http_cookie*& head);
};

#endif
