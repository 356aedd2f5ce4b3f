// The blocking HTTP downloader: name lookup, connect, send the GET built by
// the message processor, feed the answer to the processor and pass the body
// on to a file or to the owner.
//
// How a transfer ends:
//   - the processor completes the response and closes the connection
//     (the request asked for "Connection: close"): success for a 200;
//   - the server closes in order: success only when the body was complete,
//     or when it had neither Content-Length nor chunked coding;
//   - the connection breaks, nothing arrives for stall_limit_ms, the
//     answer falls below the low-speed limit (a trickle), or the owner's
//     deadline passes: failure,
//     and in file mode the file is kept only when the byte count matches.
#include "http/http_downloader.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "client/debug_log.h"
#include "http/http_text.h"
#include "net/network_socket.h"

using namespace zarn_http_text;

namespace {

const int kConnectTimeoutMs = 5000;
const int kWaitMs = 5000;
const int kPiece = 8192;
const int kFileBuffer = 128 * 1024;

const char kDownload[] = "Error in zarn_http_downloader::download(), ";

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

zarn_http_downloader::zarn_http_downloader()
    : use_ssl(0),
      port(0),
      output_file(nullptr),
      expected_length(-1),
      received_length(0),
      data_callback(nullptr),
      progress_callback(nullptr),
      user_data(nullptr),
      stall_limit_ms(30000),
      deadline_ms(0),
      response_accepted(0),
      response_complete(0),
      response_until_close(0),
      file_opened(0),
      request_path(nullptr),
      output_buffer(nullptr) {
  std::memset(&address, 0, sizeof address);
}

long long zarn_http_downloader::clock_ms() { return now_ms(); }

zarn_http_downloader::~zarn_http_downloader() {
  close_output_file();
  if (socket.get_descriptor() >= 0) socket.disconnect_close();
}

int zarn_http_downloader::set_connection(const char* host, int port_number, int ssl_flag) {
  std::memset(&address, 0, sizeof address);
  if (!host) {
    notify(kMisuse, kDownloaderModule, "Error in zarn_http_downloader::set_connection(), NULL host name.");
    return 0;
  }
  use_ssl = ssl_flag;
  port = port_number;
  socket.set_ssl_host_name(host);
  if (zarn_dns_blocking_lookup(host, &address)) return 1;
  std::memset(&address, 0, sizeof address);
  return 0;
}

int zarn_http_downloader::download(const char* host, const char* path, const char* destination) {
  if (!host) {
    notify(kMisuse, kDownloaderModule, kDownload, "NULL host.");
    return 0;
  }
  if (!path) {
    notify(kMisuse, kDownloaderModule, kDownload, "NULL path.");
    return 0;
  }
  if (!destination) {
    notify(kMisuse, kDownloaderModule, kDownload, "NULL destination file name.");
    return 0;
  }
  if (data_callback) {
    notify(kMisuse, kDownloaderModule, kDownload,
           "attempt to do file based download after setting data callback.");
    return 0;
  }
  destination_file_name.clear();
  destination_file_name.append(destination);
  return download(host, path);
}

int zarn_http_downloader::download(const char* host, const char* path) {
  if (destination_file_name.length() == 0 && !data_callback) {
    notify(kMisuse, kDownloaderModule, kDownload,
           "NULL destination file name and NULL download data callback.");
    return 0;
  }
  if (use_ssl) {
    if (!socket.is_ssl_enabled()) socket.enable_ssl();
  } else {
    socket.disable_ssl();
  }
  // An address that was never resolved is all zero, and a connect to
  // 0.0.0.0 would reach whatever listens on this machine.
  int connect_ms = kConnectTimeoutMs;
  if (deadline_ms > 0) {
    long long left = deadline_ms - now_ms();
    if (left < connect_ms) connect_ms = left > 1 ? static_cast<int>(left) : 1;
  }
  int unresolved = address.sin_addr.s_addr == htonl(INADDR_ANY);
  if (unresolved || socket.blocking_connect(&address, port, connect_ms) != 1) {
    notify(kProtocol, kDownloaderModule, kDownload, "connect failed.");
    char line[600];
    connect_failure_line(line, sizeof line, host, &address, port, unresolved ? 0 : socket.get_last_write_error(),
                         unresolved ? nullptr : &socket);
    library_code_notify(line, kProtocol, kDownloaderModule);
    return 0;
  }

  response_accepted = 0;
  response_complete = 0;
  response_until_close = 0;
  file_opened = 0;
  expected_length = -1;
  received_length = 0;

  int ok;
  {
    zarn_http_data_processor<zarn_http_downloader> processor(this);
    processor.set_connection_close<&zarn_http_downloader::callback_connection_close>();
    processor.set_message_received<&zarn_http_downloader::callback_message_received>();
    processor.set_content_body_received<&zarn_http_downloader::callback_content_body_received>();
    processor.set_content_data_received<&zarn_http_downloader::callback_content_data_received>();
    processor
        .set_content_body_get_tx_data<&zarn_http_downloader::callback_content_body_get_tx_data>();
    processor.send_connection_close = 1;

    if (!processor.start_http_GET(host, path)) {
      notify(kFailed, kDownloaderModule, kDownload, "unable to start HTTP GET?");
      ok = 0;
    } else {
      request_path = path;
      ok = transfer(processor);
      request_path = nullptr;
    }
  }
  close_output_file();
  // A failed transfer does not keep its connection.
  if (!ok && socket.get_descriptor() >= 0) socket.disconnect_close();
  return ok;
}

// Sends the request and receives the answer; 1 when the response was
// complete, else 0 after one report.
int zarn_http_downloader::transfer(zarn_http_data_processor<zarn_http_downloader>& processor) {
  stall_clocks clocks;
  clocks.last_progress = now_ms();
  if (!send_request(processor, clocks)) return 0;
  clocks.rate_mark = clocks.last_progress;
  clocks.bytes_since_mark = 0;
  receive_end end = receive_response(processor, clocks);
  if (end == receive_failed) return 0;
  return finish_transfer(processor, end == receive_closed_in_order);
}

// Hands the processor's request to the socket, block by block. 1 when all
// of it was written (or the connection closed meanwhile); 0 after one
// report.
int zarn_http_downloader::send_request(zarn_http_data_processor<zarn_http_downloader>& processor,
                                       stall_clocks& clocks) {
  unsigned char block[kPiece];
  while (socket.get_connection_status() & tcp_state_connected) {
    int n = processor.get_tx_data_block(block, kPiece);
    if (n <= 0) break;
    if (!write_block(block, n, clocks)) return 0;
  }
  return 1;
}

// Writes length bytes, waiting up to kWaitMs at a time; gives up when
// nothing could be written for stall_limit_ms or the owner's deadline
// passed. 1 written; 0 after one report.
int zarn_http_downloader::write_block(const unsigned char* block, int length, stall_clocks& clocks) {
  int written = 0;
  while (written < length) {
    int w = socket.blocking_write(reinterpret_cast<const char*>(block) + written, length - written,
                                  kWaitMs);
    if (w < 0) {
      notify(kFailed, kDownloaderModule, kDownload, "blocking write failed.");
      return 0;
    }
    if (w > 0) {
      written += w;
      clocks.last_progress = now_ms();
    } else if (now_ms() - clocks.last_progress >= stall_limit_ms ||
               (deadline_ms > 0 && now_ms() >= deadline_ms)) {
      notify(kFailed, kDownloaderModule, kDownload,
             "request could not be sent, the server accepts nothing.");
      return 0;
    }
  }
  return 1;
}

// Receives the answer and feeds it to the processor until the processor is
// done, the server closes, or the transfer is abandoned (reported). After
// a piece arrived the next one is first taken without waiting: while data
// streams in, each piece costs one read.
zarn_http_downloader::receive_end zarn_http_downloader::receive_response(
    zarn_http_data_processor<zarn_http_downloader>& processor, stall_clocks& clocks) {
  unsigned char block[kPiece];
  int streaming = 0;
  while (socket.get_connection_status() != tcp_state_unconnected) {
    int n;
    if (streaming) {
      n = socket.nonblocking_read(reinterpret_cast<char*>(block), kPiece);
    } else {
      int wait_ms = read_wait_ms(clocks);
      if (wait_ms < 0) return receive_failed;
      n = socket.blocking_read(reinterpret_cast<char*>(block), kPiece, wait_ms);
    }
    streaming = n > 0 && (deadline_ms <= 0 || now_ms() < deadline_ms);
    if (n == 0) continue;
    if (n < 0) {
      if (socket.get_last_read_error() == 0) return receive_closed_in_order;
      abandon_transfer("blocking read failed");  // the connection broke
      return receive_failed;
    }
    int result = feed_piece(processor, block, n, clocks);
    if (result == -1) return receive_failed;
    if (result == 0) break;
  }
  return receive_ended;
}

// How long the next read may wait: the least of kWaitMs and what is left
// of the stall limit, of the low-speed window and of the owner's deadline.
// A server that trickles a byte now and then would hold the transfer
// forever: besides the stall rule, the low-speed limit holds.
// -1 once one of them has run out (the transfer is abandoned, reported).
int zarn_http_downloader::read_wait_ms(const stall_clocks& clocks) {
  long long left = stall_limit_ms - (now_ms() - clocks.last_progress);
  if (left <= 0) {
    char reason[80];
    std::snprintf(reason, sizeof reason, "no data received for %d seconds",
                  (stall_limit_ms + 999) / 1000);
    abandon_transfer(reason);
    return -1;
  }
  long long rate_left = low_speed.time_ms - (now_ms() - clocks.rate_mark);
  if (rate_left <= 0) {
    char reason[120];
    low_speed.reason(reason, sizeof reason);
    abandon_transfer(reason);
    return -1;
  }
  if (rate_left < left) left = rate_left;
  if (deadline_ms > 0) {
    long long deadline_left = deadline_ms - now_ms();
    if (deadline_left <= 0) {
      abandon_transfer("the time allowed for the transfer ran out");
      return -1;
    }
    if (deadline_left < left) left = deadline_left;
  }
  return left < kWaitMs ? static_cast<int>(left) : kWaitMs;
}

// Counts a received piece on the stall clocks and hands it to the
// processor. The processor's answer: 1 wants more, 0 done, -1 failed (then
// reported here, and a body file left incomplete is deleted).
int zarn_http_downloader::feed_piece(zarn_http_data_processor<zarn_http_downloader>& processor,
                                     const unsigned char* block, int length,
                                     stall_clocks& clocks) {
  clocks.last_progress = now_ms();
  low_speed.count(clocks.last_progress, length, &clocks.rate_mark, &clocks.bytes_since_mark);
  int result = processor.process_rx_data_block(block, length);
  if (result == -1) {
    notify(kFailed, kDownloaderModule, kDownload, "http data fetch failed.");
    if (file_opened && !response_complete) discard_partial_file();
  }
  return result;
}

// The completion rules, once the reading has ended: a 200 succeeds when its
// body was complete, or when it had neither Content-Length nor chunked
// coding and the server closed in order. Otherwise 0 after one report, and
// the file this download opened is deleted.
int zarn_http_downloader::finish_transfer(zarn_http_data_processor<zarn_http_downloader>& processor,
                                          int orderly_close) {
  if (orderly_close) processor.indicate_connection_closed();
  if (response_accepted && (response_complete || (response_until_close && orderly_close))) return 1;
  if (file_opened) {
    notify(kFailed, kDownloaderModule, kDownload,
           "connection closed before the response was complete.  Deleting file.");
    discard_partial_file();
  } else {
    notify(kFailed, kDownloaderModule, kDownload,
           "connection closed before the response was complete.");
  }
  return 0;
}

// A transfer that broke or stalled (reason: "blocking read failed", ...):
// one report; in file mode the file this download opened is kept when the
// byte count matches and deleted otherwise. A destination this download
// never opened is not touched.
int zarn_http_downloader::abandon_transfer(const char* reason) {
  if (data_callback || !file_opened) {
    notify(kFailed, kDownloaderModule, kDownload, reason,
           received_length == expected_length ? " but all data received." : ", not all bytes read.");
    return 0;
  }
  close_output_file();
  if (received_length == expected_length) {
    notify(kFailed, kDownloaderModule, kDownload, reason, " but file seems ok.  Keeping file.");
  } else {
    notify(kFailed, kDownloaderModule, kDownload, reason, ", unknown file state.  Deleting file.");
    discard_partial_file();
  }
  return 0;
}

// Closes the body file this download was writing and deletes it.
void zarn_http_downloader::discard_partial_file() {
  close_output_file();
  std::remove(destination_file_name.text());
}

void zarn_http_downloader::close_output_file() {
  if (output_file) {
    std::fclose(output_file);
    output_file = nullptr;
  }
  delete[] output_buffer;
  output_buffer = nullptr;
}

void zarn_http_downloader::report_progress() {
  if (progress_callback) progress_callback(user_data, received_length, expected_length);
}

// ---------------------------------------------------------------------------
// The processor's callbacks

void zarn_http_downloader::callback_connection_close(zarn_http_data_processor_oline*,
                                                     zarn_http_downloader* d) {
  d->socket.disconnect_close();
}

int zarn_http_downloader::callback_message_received(zarn_http_data_processor_oline* processor,
                                                    zarn_http_downloader* d) {
  const char* name = d->destination_file_name.text();
  if (d->destination_file_name.length() == 0 && !d->data_callback) {
    notify(kMisuse, kDownloaderModule,
           "Error in zarn_http_downloader::callback_message_received(), NULL destination file name "
           "and NULL download data callback.");
    return 0;
  }
  // An interim answer (100 Continue, 103 Early Hints) is skipped; the final
  // response follows (RFC 9110 section 15.2). 101 would switch protocols,
  // which this request never asked for.
  if (processor->status >= 100 && processor->status <= 199 && processor->status != 101) return 1;
  // A body coded other than by chunked alone would reach the file still
  // coded: refused (the request offered no coding).
  if (processor->status == 200 && processor->rx_te_codings > 0 &&
      !(processor->rx_te_codings == 1 && processor->rx_chunked)) {
    notify(kFailed, kDownloaderModule,
           "Warning in zarn_http_downloader::callback_message_received(), unsupported transfer coding '",
           processor->transfer_encoding, "'.  Aborting download.");
    return 0;
  }
  d->received_length = 0;
  d->expected_length = processor->content_length;

  if (d->data_callback) {
    if (processor->status == 200) {
      d->response_accepted = 1;
      d->response_until_close = processor->content_length < 0 && !processor->rx_chunked;
      return 1;
    }
    notify(kFailed, kDownloaderModule,
           "Warning in zarn_http_downloader::callback_message_received(), download failed in "
           "callback mode.");
    d->report_status(processor);
    return 0;
  }

  if (processor->status != 200) {
    notify(kFailed, kDownloaderModule,
           "Warning in zarn_http_downloader::callback_message_received(), download failed for file '",
           name, "'.  Aborting download.");
    d->report_status(processor);
    return 0;
  }
  d->close_output_file();
  d->output_file = std::fopen(name, "wb");
  if (!d->output_file) {
    int err = errno;
    notify(kFailed, kDownloaderModule,
           "Warning in zarn_http_downloader::callback_message_received(), unable to open output "
           "file '",
           name, "'.  Aborting download.");
    report_file_failure("opening", name, err);
    return 0;
  }
  // A large stream buffer of our own (the C library would ignore the size
  // without one): the body reaches the disk in few big writes.
  if (!d->output_buffer) d->output_buffer = new char[kFileBuffer];
  std::setvbuf(d->output_file, d->output_buffer, _IOFBF, kFileBuffer);
  d->file_opened = 1;
  d->response_accepted = 1;
  d->response_until_close = processor->content_length < 0 && !processor->rx_chunked;
  return 1;
}

int zarn_http_downloader::callback_content_data_received(zarn_http_data_processor_oline*,
                                                         zarn_http_downloader* d,
                                                         const unsigned char* data, int length) {
  if (length <= 0) return 0;
  if (d->received_length == 0) {
    int64_t total = d->expected_length;
    if (d->progress_callback) d->progress_callback(d->user_data, 0, total);
  }
  int result;
  if (d->data_callback) {
    result = d->data_callback(d->user_data, data, length);
  } else {
    if (!d->output_file) {
      notify(kFailed, kDownloaderModule,
             "Warning in zarn_http_downloader::callback_content_data_received(), attempt to "
             "download data via callback, only no callback set.");
      return 0;
    }
    if (std::fwrite(data, 1, static_cast<size_t>(length), d->output_file) !=
        static_cast<size_t>(length)) {
      int err = errno;
      notify(kFailed, kDownloaderModule,
             "Warning in zarn_http_downloader::callback_content_data_received(), unable to write all "
             "data to disk.  Bailing.");
      report_file_failure("writing", d->destination_file_name.text(), err);
      return 0;
    }
    result = 1;
  }
  d->received_length =
      d->received_length > INT64_MAX - length ? INT64_MAX : d->received_length + length;
  d->report_progress();
  return result;
}

int zarn_http_downloader::callback_content_body_received(zarn_http_data_processor_oline* processor,
                                                         zarn_http_downloader* d) {
  if (processor->status >= 100 && processor->status <= 199) return 1;  // an interim answer
  if (d->output_file && std::fclose(d->output_file) != 0) {
    int err = errno;
    d->output_file = nullptr;
    d->close_output_file();
    notify(kFailed, kDownloaderModule,
           "Warning in zarn_http_downloader::callback_content_body_received(), unable to write all "
           "data to disk.  Bailing.");
    report_file_failure("writing", d->destination_file_name.text(), err);
    return 0;
  }
  d->output_file = nullptr;
  d->close_output_file();  // releases the stream buffer
  d->response_complete = 1;
  return 1;
}

int zarn_http_downloader::callback_content_body_get_tx_data(zarn_http_data_processor_oline*,
                                                            zarn_http_downloader*, unsigned char*,
                                                            int) {
  notify(kMisuse, kDownloaderModule,
         "Error in zarn_http_downloader::callback_content_body_get_tx_data(), this callback should "
         "never be invoked.");
  return -1;
}

void zarn_http_downloader::report_status(const zarn_http_data_processor_oline* processor) {
  char line[1000];
  status_failure_line(line, sizeof line, request_path, processor->status, processor->reason);
  if (line[0]) library_code_notify(line, kFailed, kDownloaderModule);
}
