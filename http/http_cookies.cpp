// Cookie records, the processor's two cookie lists (received from Cookie
// fields, announced with Set-Cookie) and basic-authentication credentials.
//
// With the cookie prefix 'zq_' the field 'zq_sid=abc; other=1' yields one
// received cookie, key 'sid' and value 'abc'; the outgoing cookie 'sid' is
// announced as 'Set-Cookie: zq_sid=abc; Domain=...; Path=/; Max-Age=...;
// HttpOnly'.
#include <cstdio>
#include <cstring>

#include "core/words.h"
#include "http/http_cookies.h"
#include "http/http_processor.h"
#include "http/http_text.h"

using namespace zarn_http_text;

namespace {

// Stores text into a field of `size` bytes when it fits (and holds no line
// break, which would forge header lines when the cookie is printed);
// otherwise reports and leaves the field as it was.
int set_cookie_field(char* field, int size, const char* text, const char* operation) {
  // Null is a valid way to clear the field and counts as success, so set_cookie_prefix(nullptr)
  // switches prefix matching off.
  if (!text) {
    field[0] = '\0';
    return 1;
  }
  // The last byte is kept for the terminating NUL: a field of 8 bytes takes at most 7 characters.
  if (static_cast<int>(std::strlen(text)) > size - 1) {
    notify(kFailed, kHttpModule, operation, text, "' too long.");
    return 0;
  }
  if (has_line_break(text)) {
    notify(kFailed, kHttpModule, operation, text, "' holds a line break.");
    return 0;
  }
  copy_field(field, size, text);
  return 1;
}

// Returns the first record with this key, or null. wordcmp gives nonzero on a match, the reverse
// of strcmp. The record still belongs to the list, so callers must not delete it.
zarn_http_cookie* find_cookie(zarn_http_cookie* list, const char* key) {
  for (zarn_http_cookie* c = list; c; c = c->next)
    if (wordcmp(c->key, key)) return c;
  return nullptr;
}

}  // namespace

// The three texts start empty so that a new record can be compared and printed before any setter
// has run.
zarn_http_cookie::zarn_http_cookie() : next(nullptr), secure(0), max_age(0) {
  key[0] = '\0';
  domain[0] = '\0';
  value[0] = '\0';
}

int zarn_http_cookie::set_key(const char* text) {
  return set_cookie_field(key, sizeof key, text,
                          "Error in zarn_http_cookie::set_key() - incoming string '");
}

int zarn_http_cookie::set_domain(const char* text) {
  return set_cookie_field(domain, sizeof domain, text,
                          "Error in zarn_http_cookie::set_domain() - incoming string '");
}

int zarn_http_cookie::set_value(const char* text) {
  return set_cookie_field(value, sizeof value, text,
                          "Error in zarn_http_cookie::set_value() - incoming string '");
}

// Leaves the caller's head pointer null, so the list can be filled or freed again afterwards.
void zarn_http_cookie::free_list(zarn_http_cookie*& head) {
  while (head) {
    // Read before the delete, because the link is gone together with its record.
    zarn_http_cookie* next_record = head->next;
    delete head;
    head = next_record;
  }
}

// ---------------------------------------------------------------------------
// The processor's cookie operations

int zarn_http_data_processor_oline::set_cookie_prefix(const char* prefix) {
  return set_cookie_field(cookie_prefix, sizeof cookie_prefix, prefix,
                          "Error in zarn_http_cookie::set_cookie_prefix() - incoming string '");
}

// Updates the record with this key or adds one, which keeps a key from appearing twice in a list.
// New records go to the front and updated ones stay where they are: setting 'a', 'b', then 'a'
// again leaves the order 'b', 'a'.
void zarn_http_data_processor_oline::create_cookie_internal(zarn_http_cookie*& list,
                                                            const char* key, const char* value,
                                                            const char* domain, int max_age,
                                                            int secure) {
  zarn_http_cookie* cookie = find_cookie(list, key);
  if (!cookie) {
    cookie = new zarn_http_cookie;
    cookie->next = list;
    list = cookie;
    cookie->set_key(key);
  }
  cookie->set_value(value);
  cookie->set_domain(domain);
  cookie->max_age = max_age;
  cookie->secure = secure;
}

// The key is given without the cookie prefix, which print_outgoing_cookies() puts in front of it.
void zarn_http_data_processor_oline::create_outgoing_cookie(const char* key, const char* value,
                                                            const char* domain, int max_age,
                                                            int secure) {
  create_cookie_internal(outgoing_cookies, key, value, domain, max_age, secure);
}

void zarn_http_data_processor_oline::destroy_outgoing_cookie(const char* key, const char* domain) {
  // An empty value with Max-Age 0 tells the peer to drop the cookie.
  create_cookie_internal(outgoing_cookies, key, "", domain, 0, 0);
}

// Null means no record. A cookie passed to destroy_outgoing_cookie() stays in the list with an
// empty value, so it gives "" here instead. The pointer leads into the record and shows later
// changes to it.
const char* zarn_http_data_processor_oline::get_outgoing_cookie_value(const char* key) {
  zarn_http_cookie* cookie = find_cookie(outgoing_cookies, key);
  return cookie ? cookie->value : nullptr;
}

// A Cookie field carries only names and values, so the other attributes get neutral values. When a
// key arrives twice, the later value replaces the earlier one.
void zarn_http_data_processor_oline::create_received_cookie(const char* key, const char* value) {
  create_cookie_internal(received_cookies, key, value, "", 0, 0);
}

void zarn_http_data_processor_oline::destroy_received_cookie(const char* key) {
  // Walks the links rather than the records, so removing the first record needs no special case:
  // *link is then received_cookies itself.
  for (zarn_http_cookie** link = &received_cookies; *link; link = &(*link)->next) {
    if (wordcmp((*link)->key, key)) {
      zarn_http_cookie* gone = *link;
      *link = gone->next;
      delete gone;
      // Stopping at the first match is enough, since create_cookie_internal() keeps one record per
      // key.
      return;
    }
  }
}

const char* zarn_http_data_processor_oline::get_received_cookie_value(const char* key) {
  zarn_http_cookie* cookie = find_cookie(received_cookies, key);
  return cookie ? cookie->value : nullptr;
}

// Returns how many items were stored, counting a repeated key each time. With prefix 'zq_',
// 'zq_sid=abc; other=1' returns 1: the second item fails the prefix test and does not count
// towards the limit either.
int zarn_http_data_processor_oline::extract_received_cookies(const char* text) {
  if (!text) return 0;
  int taken = 0;
  int prefix_length = static_cast<int>(std::strlen(cookie_prefix));
  const char* p = text;
  Buffer name;
  Buffer value;
  while (*p) {
    // One item: the bytes up to a NUL, blank or ';'; the name ends at the
    // first '=' (later ones belong to the value).
    name.clear();
    value.clear();
    int in_value = 0;
    for (; *p && *p != ' ' && *p != ';'; p++) {
      if (!in_value && *p == '=')
        in_value = 1;
      else
        (in_value ? value : name).append_char(*p);
    }
    while (*p == ' ' || *p == ';') p++;

    if (prefix_length == 0 || is_abbrev(cookie_prefix, name.text())) {
      // The count is a member, so the limit spans successive calls and not just this text.
      if (rx_cookie_count >= rx_cookie_limit) {
        if (rx_cookie_count == rx_cookie_limit) {
          notify(kMalformed, kHttpModule,
                 "Warning in zarn_http_data_processor_oline::extract_received_cookies(), more than 50 "
                 "cookies in one message; the rest are ignored.");
          // Steps the count past the limit so that the warning comes once: with a limit of 50, the
          // 51st matching item warns and moves the count to 51, and the 52nd is dropped silently.
          rx_cookie_count++;
        }
        continue;
      }
      rx_cookie_count++;
      // Drops the prefix from the key: 'zq_' (3) cuts 'zq_sid' to 'sid'. The smaller length is
      // used so that the pointer cannot run past the end of the name.
      int cut = prefix_length < name.length() ? prefix_length : name.length();
      create_received_cookie(name.text() + cut, value.text());
      taken++;
    }
  }
  return taken;
}

// Appends one whole field line per record, in list order. The list is not emptied, so a second
// call would print the same cookies again.
void zarn_http_data_processor_oline::print_outgoing_cookies(Buffer& head) {
  Buffer field;
  for (zarn_http_cookie* c = outgoing_cookies; c; c = c->next) {
    field.clear();
    field.append("Set-Cookie: ");
    field.append(cookie_prefix);
    field.append(c->key);
    field.append("=");
    field.append(c->value);
    field.append(";");
    field.append(" Domain=");
    field.append(c->domain);
    field.append(";");
    field.append(" Path=/;");
    // The longest result is 9 characters of label, 11 for the lowest 32-bit int, a semicolon and
    // the NUL, 22 bytes in all.
    char age[40];
    std::snprintf(age, sizeof age, " Max-Age=%d;", c->max_age);
    field.append(age);
    field.append(" HttpOnly");
    if (c->secure) field.append("; Secure");
    field.append("\r\n");
    head.append(field.text());
  }
}

// Null counts as an empty text. Unlike set_cookie_field(), a text that is too long does not end
// the call: both texts are checked and handed to copy_field, and the result is 0 if either was too
// long.
int zarn_http_data_processor_oline::set_basic_authenticaion_credentials(const char* user,
                                                                        const char* password) {
  // Both old texts are cleared first, so a new user name is never paired with the previous
  // password.
  auth_user[0] = '\0';
  auth_password[0] = '\0';
  if (!user) user = "";
  if (!password) password = "";
  int ok = 1;
  if (std::strlen(user) >= sizeof auth_user) {
    notify(kFailed, kHttpModule,
           "Error in zarn_http_data_processor_oline::set_basic_authenticaion_credentials() - "
           "incoming string '",
           user, "' too long.");
    ok = 0;
  }
  copy_field(auth_user, sizeof auth_user, user);
  if (std::strlen(password) >= sizeof auth_password) {
    // The password itself is never logged.
    notify(kFailed, kHttpModule,
           "Error in zarn_http_data_processor_oline::set_basic_authenticaion_credentials() - "
           "incoming password too long.");
    ok = 0;
  }
  copy_field(auth_password, sizeof auth_password, password);
  return ok;
}
