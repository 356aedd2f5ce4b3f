// zarn_http_downloader: fetches one URL path from one server with a single
// blocking HTTP/1.1 GET over a fresh TCP connection (optionally TLS), and
// hands the response body to a file (file mode) or to the owner's data
// callback (data mode, in force when data_callback is set).
//
// Use: construct, set the callbacks and user_data if wanted, set_connection()
// (resolves the host), then one download(). Everything runs on the calling
// thread and blocks until the transfer has ended; every wait is bounded
// (connect 5000 ms, each read and write wait 5000 ms, and the whole transfer
// is abandoned after stall_limit_ms without a byte moving, and when it falls
// below the low-speed limit (http/http_low_speed.h: 1024 bytes per second
// over 60 s), so that a server trickling bytes cannot hold it); an owner
// may also set an overall deadline.
//
// Results: 1 success, 0 failure after one report through
// library_code_notify (code 11). Only a complete 200 response succeeds;
// interim answers (100, 103) before it are skipped, a 101 fails, and a body
// with a transfer coding other than chunked alone is refused (it would
// reach the file still coded). In
// file mode the destination is opened (truncated) only once a 200 header has
// arrived, so an earlier failure leaves an existing file untouched; a
// transfer that breaks with a byte count that does not match deletes the
// file it was writing.
//
// Ownership: the downloader owns its socket and, while a body is being
// written, its output stream; the destructor releases both. Not shared
// between threads.
#ifndef VANDREL_HTTP_HTTP_DOWNLOADER_H
#define VANDREL_HTTP_HTTP_DOWNLOADER_H

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>

#include "core/buffer.h"
#include "http/http_low_speed.h"
#include "http/http_processor.h"
#include "net/tcp_socket.h"

class zarn_http_downloader {
 public:
  // Data mode: receives each piece of the body (valid only for the call);
  // 0 aborts the download.
  typedef int (*data_callback_function)(void* context, const unsigned char* data, int length);
  // Progress: (0, total) before the first body byte, then the running count
  // after every piece; total is expected_length (-1 without Content-Length).
  typedef void (*progress_callback_function)(void* context, int64_t received, int64_t total);

  int use_ssl;                        // run TLS on the connection
  int port;                           // server port, host byte order
  sockaddr_in address;                // server address; all zero until resolved
  Buffer destination_file_name;       // file mode target; empty in data mode
  FILE* output_file;                  // open while a file-mode body is written
  int64_t expected_length;            // Content-Length of the response; -1 without
  int64_t received_length;            // body bytes passed on so far (saturates)
  zarn_tcp_socket socket;             // the connection
  data_callback_function data_callback;          // set by the owner: data mode
  progress_callback_function progress_callback;  // set by the owner, may be null
  void* user_data;                    // context of both callbacks
  int stall_limit_ms;                 // abandon after this long without bytes (30000)
  zarn_http_low_speed low_speed;      // abandon below this rate (1024 bytes/s over 60 s)
  // The moment (clock_ms()) by which the whole download, connect included,
  // must have ended; 0 for none. Past it the transfer is abandoned with the
  // reason "the time allowed for the transfer ran out".
  long long deadline_ms;

  // Milliseconds of a monotonic clock, the clock of deadline_ms.
  static long long clock_ms();

  zarn_http_downloader();
  // Closes an output file still open and the connection.
  ~zarn_http_downloader();
  zarn_http_downloader(const zarn_http_downloader&) = delete;
  zarn_http_downloader& operator=(const zarn_http_downloader&) = delete;

  // Resolves host into address (IPv4; a dotted quad without the resolver),
  // stores port and the TLS flag and names the host for the TLS handshake.
  // 1 resolved; 0 otherwise, and address stays all zero (a null host is
  // reported, a failed lookup is not).
  int set_connection(const char* host, int port, int use_ssl);
  // File mode: the body goes to destination. 1 success, 0 failure.
  int download(const char* host, const char* path, const char* destination);
  // Data mode (or file mode after the three-argument form set the
  // destination). host only goes into the Host field; the connection goes to
  // the address set_connection() resolved, and an unresolved address is
  // refused without a connection attempt.
  int download(const char* host, const char* path);

  // The processor's callbacks, installed by download().
  static void callback_connection_close(zarn_http_data_processor_oline* processor,
                                        zarn_http_downloader* downloader);
  static int callback_message_received(zarn_http_data_processor_oline* processor,
                                       zarn_http_downloader* downloader);
  static int callback_content_body_received(zarn_http_data_processor_oline* processor,
                                            zarn_http_downloader* downloader);
  static int callback_content_data_received(zarn_http_data_processor_oline* processor,
                                            zarn_http_downloader* downloader,
                                            const unsigned char* data, int length);
  static int callback_content_body_get_tx_data(zarn_http_data_processor_oline* processor,
                                               zarn_http_downloader* downloader,
                                               unsigned char* buffer, int size);

 private:
  int response_accepted;     // a 200 header arrived and the output is ready
  int response_complete;     // its body ended as announced
  int response_until_close;  // it has neither Content-Length nor chunked coding
  int file_opened;           // this download opened (and truncated) the destination
  const char* request_path;  // the path asked for, during download(); else null
  char* output_buffer;       // stream buffer of output_file (owned)

  // The two clocks a transfer is abandoned by: the last moment a byte
  // moved (stall_limit_ms), and the start of the low-speed window.
  struct stall_clocks {
    long long last_progress;     // clock_ms() when a byte last moved
    long long rate_mark;         // start of the current rate window
    long long bytes_since_mark;  // bytes received since rate_mark
  };
  // How the reading of an answer ended.
  enum receive_end {
    receive_ended,            // the processor is done, or the socket closed
    receive_closed_in_order,  // the server closed its side in order
    receive_failed            // abandoned or refused, already reported
  };

  // A transfer, step by step: send_request (write_block), receive_response
  // (read_wait_ms, feed_piece), finish_transfer (the completion rules).
  // Each returns 0 or receive_failed only after its one report.
  int transfer(zarn_http_data_processor<zarn_http_downloader>& processor);
  int send_request(zarn_http_data_processor<zarn_http_downloader>& processor, stall_clocks& clocks);
  int write_block(const unsigned char* block, int length, stall_clocks& clocks);
  receive_end receive_response(zarn_http_data_processor<zarn_http_downloader>& processor,
                               stall_clocks& clocks);
  int read_wait_ms(const stall_clocks& clocks);
  int feed_piece(zarn_http_data_processor<zarn_http_downloader>& processor,
                 const unsigned char* block, int length, stall_clocks& clocks);
  int finish_transfer(zarn_http_data_processor<zarn_http_downloader>& processor, int orderly_close);
  int abandon_transfer(const char* reason);
  void discard_partial_file();
  void close_output_file();
  void report_progress();
  // The line after a turned-down status: path, status, reason, what to do.
  void report_status(const zarn_http_data_processor_oline* processor);
};

#endif
