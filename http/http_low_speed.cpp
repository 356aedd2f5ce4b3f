#include "http/http_low_speed.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// A positive whole number from the environment variable name, else fallback.
long long from_environment(const char* name, long long fallback, long long highest) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > highest) return fallback;
  return value;
}

}  // namespace

zarn_http_low_speed::zarn_http_low_speed()
    : limit(static_cast<int>(from_environment("VANDREL_LOW_SPEED_LIMIT", default_limit, INT_MAX))),
      time_ms(static_cast<int>(
          from_environment("VANDREL_LOW_SPEED_TIME", default_time_ms / 1000, INT_MAX / 1000) * 1000)) {}

long long zarn_http_low_speed::window_bytes() const {
  long long bytes = static_cast<long long>(limit) * time_ms / 1000;
  return bytes < 1 ? 1 : bytes;
}

void zarn_http_low_speed::count(long long now, long long n, long long* mark, long long* bytes) const {
  *bytes += n;
  if (*bytes >= window_bytes()) {
    *mark = now;
    *bytes = 0;
  }
}

void zarn_http_low_speed::reason(char* text, int size) const {
  std::snprintf(text, static_cast<size_t>(size), "fewer than %lld bytes received in %d seconds, below %d bytes per second",
                window_bytes(), (time_ms + 999) / 1000, limit);
}
