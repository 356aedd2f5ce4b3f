// zarn_http_low_speed: the low-speed limit every transfer of the downloader
// and of the connection pool obeys, with the meaning of curl's
// CURLOPT_LOW_SPEED_LIMIT and CURLOPT_LOW_SPEED_TIME: a transfer whose
// bytes, counted from the start of its answer or from the last moment it
// had kept up, fall below `limit` bytes per second for `time_ms` is
// stalled, however steadily the bytes trickle in.
//
// The defaults, 1024 bytes per second over 60 seconds, sit well under the
// slowest link a player still downloads on (a dial-up modem moves about
// 5 KiB/s), so only a server or path that has all but stopped trips them;
// a 1 KiB trickle every 25 s is cut after a minute. The environment's
// VANDREL_LOW_SPEED_LIMIT (bytes per second) and VANDREL_LOW_SPEED_TIME
// (seconds), when set to positive whole numbers, replace them (tests use a
// short window). Plain values, no ownership.
#ifndef VANDREL_HTTP_HTTP_LOW_SPEED_H
#define VANDREL_HTTP_HTTP_LOW_SPEED_H

struct zarn_http_low_speed {
  enum { default_limit = 1024, default_time_ms = 60000 };

  int limit;    // bytes per second, at least 1
  int time_ms;  // the window, at least 1 ms

  // The defaults, or the environment's values.
  zarn_http_low_speed();

  // Bytes due in each window: limit per second of time_ms (at least 1).
  long long window_bytes() const;
  // Counts n received bytes at `now` on a window that began at *mark with
  // *bytes in it; once the window holds window_bytes() a new one begins.
  void count(long long now, long long n, long long* mark, long long* bytes) const;
  // 1 when the window that began at mark is over (count() did not renew it).
  int ran_out(long long now, long long mark) const { return now - mark >= time_ms; }
  // The stall reason for a window that ran out ("fewer than 61440 bytes
  // received in 60 seconds, below 1024 bytes per second"), into text.
  void reason(char* text, int size) const;
};

#endif
