// Streaming rebuild of a file from a compressed object or a patch.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: decode straight into the mapping
#include "update/patch_apply.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/debug_log.h"
#include "update/bsdiff_patch.h"
#include "update/trusted_update.h"

namespace {

const int notify_code = 12;  // manifests and update

}  // namespace

zarn_patch_apply::zarn_patch_apply() = default;

zarn_patch_apply::~zarn_patch_apply() {
  release();
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

int zarn_patch_apply::fail(const char* why) {
  if (!failed_) {
    error_ = why;
    std::string text = std::string("Error in zarn_patch_apply::") + stage_ + "(), ";
    text += why;
    text += ".";
    library_code_notify(text.c_str(), ZARN_NOTIFY_MALFORMED, notify_code);
  }
  failed_ = 1;
  release();
  return 0;
}

// A refusal of this machine's: the system's error text follows the reason,
// and the report is a failure, not malformed input.
int zarn_patch_apply::fail_system(const char* why, int err) {
  if (!failed_) {
    error_ = why;
    system_error_ = err;
    std::string text = std::string("Error in zarn_patch_apply::") + stage_ + "(), ";
    text += why;
    text += ": ";
    text += strerror(err);
    text += ".";
    library_code_notify(text.c_str(), ZARN_NOTIFY_FAILED, notify_code);
  }
  failed_ = 1;
  release();
  return 0;
}

// Gives the output file its listed size with the room reserved (a full
// disk fails here, never as a fault in the mapping). 0 with errno.
static int reserve_output(int fd, int64_t size) {
  if (ftruncate(fd, 0) != 0) return 0;
  int rc = size > 0 ? posix_fallocate(fd, 0, size) : 0;
  if (rc != 0) {
    errno = rc;
    return 0;
  }
  return 1;
}

void zarn_patch_apply::release() {
  if (out_ && out_size_ > 0) munmap(out_, static_cast<size_t>(out_size_));
  if (base_ && base_size_ > 0) munmap(const_cast<unsigned char*>(base_), static_cast<size_t>(base_size_));
  out_ = nullptr;
  base_ = nullptr;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(hash_));
  hash_ = nullptr;
  active_ = 0;
}

int zarn_patch_apply::begin(int out_fd, int64_t out_size, int base_fd, int max_window_log) {
  stage_ = "begin";
  release();
  error_.clear();
  system_error_ = 0;
  write_errno_ = 0;
  failed_ = 0;
  frame_ended_ = 0;
  header_checked_ = 0;
  header_length_ = 0;
  max_window_log_ = max_window_log < 10 ? 10 : max_window_log > 31 ? 31 : max_window_log;
  produced_ = 0;
  out_size_ = out_size;
  base_size_ = 0;
  active_ = 1;
  if (out_size < 0 || static_cast<uint64_t>(out_size) > SIZE_MAX / 2)
    return fail("the listed size cannot be rebuilt");
  if (!dctx_ && !(dctx_ = ZSTD_createDCtx())) return fail("no memory for the decoder");
  ZSTD_DCtx* dctx = static_cast<ZSTD_DCtx*>(dctx_);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  // The output buffer is the whole mapped file and never moves, so the
  // decoder needs no window buffer of its own.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, max_window_log)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1)))
    return fail("the decoder refuses its settings");
  if (base_fd >= 0) {
    struct stat st;
    if (fstat(base_fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("the base cannot be read");
    base_size_ = st.st_size;
    if (base_size_ > 0) {
      void* m = mmap(nullptr, static_cast<size_t>(base_size_), PROT_READ, MAP_PRIVATE, base_fd, 0);
      if (m == MAP_FAILED) return fail("the base cannot be mapped");
      base_ = static_cast<const unsigned char*>(m);
      if (ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, base_, static_cast<size_t>(base_size_))))
        return fail("the decoder refuses the base");
    }
  }
  if (format == difference) {
    if (base_fd < 0) return fail("a difference patch needs a base");
    if (!difference_) difference_.reset(new zarn_bsdiff_decoder);
    difference_->begin(base_, static_cast<uint64_t>(base_size_), static_cast<uint64_t>(out_size),
                       [this](const unsigned char* data, size_t length) { return emit(data, length); });
    if (!reserve_output(out_fd, out_size)) return fail_system("no room for the rebuilt file", errno);
  } else if (out_size > 0) {
    // Space first: a full disk fails here, never as a fault in the mapping.
    if (!reserve_output(out_fd, out_size)) return fail_system("no room for the rebuilt file", errno);
    // Private: the decoder's stores stay in this process until they are
    // written (below), and pages already written are dropped again.
    void* m = mmap(nullptr, static_cast<size_t>(out_size), PROT_READ | PROT_WRITE, MAP_PRIVATE,
                   out_fd, 0);
    if (m == MAP_FAILED) return fail("the rebuilt file cannot be mapped");
    out_ = static_cast<unsigned char*>(m);
  }
  out_fd_ = out_fd;
  dropped_ = 0;
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  hash_ = hash;
  if (!hash || EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1)
    return fail("no memory for the hash");
  stage_ = "feed";
  return 1;
}

int zarn_patch_apply::feed(const unsigned char* data, size_t length) {
  if (failed_ || !active_) return 0;
  if (length == 0) return 1;
  if (format == difference)
    return difference_->feed(data, length) ? 1
           : write_errno_ ? fail_system("the rebuilt file cannot be written", write_errno_)
                          : fail(difference_->error());
  if (header_checked_) return decode(data, length);
  // The frame's header is held until it is whole: its window is checked
  // before any byte is decoded (a frame that arrives whole would otherwise
  // be decoded in one pass without that check).
  size_t take = std::min(length, sizeof header_ - header_length_);
  memcpy(header_ + header_length_, data, take);
  header_length_ += take;
  ZSTD_frameHeader frame;
  size_t rc = ZSTD_getFrameHeader(&frame, header_, header_length_);
  if (ZSTD_isError(rc) || (rc > 0 && header_length_ == sizeof header_))
    return fail("the frame cannot be decoded (no frame header)");
  if (rc > 0) return 1;  // all of data is held; the header goes on
  if (frame.frameType != ZSTD_frame) return fail("the frame cannot be decoded (not a data frame)");
  if (frame.windowSize > (1ull << max_window_log_))
    return fail("the frame's window is larger than this client takes");
  header_checked_ = 1;
  return decode(header_, header_length_) && decode(data + take, length - take);
}

int zarn_patch_apply::decode(const unsigned char* data, size_t length) {
  if (length == 0) return 1;
  if (frame_ended_) return fail("bytes follow the end of the frame");
  ZSTD_DCtx* dctx = static_cast<ZSTD_DCtx*>(dctx_);
  ZSTD_inBuffer in = {data, length, 0};
  // The same output buffer every call (stable), with pos where it stopped.
  ZSTD_outBuffer out = {out_, static_cast<size_t>(out_size_), static_cast<size_t>(produced_)};
  while (in.pos < in.size) {
    size_t before = out.pos;
    size_t rc = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(rc)) {
      ZSTD_ErrorCode code = ZSTD_getErrorCode(rc);
      if (code == ZSTD_error_frameParameter_windowTooLarge)
        return fail("the frame's window is larger than this client takes");
      if (code == ZSTD_error_dstSize_tooSmall) return fail("the frame yields more than the listed size");
      std::string why = "the frame cannot be decoded (";
      why += ZSTD_getErrorName(rc);
      why += ")";
      return fail(why.c_str());
    }
    if (out.pos > before &&
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hash_), out_ + before, out.pos - before) != 1)
      return fail("the hash failed");
    if (out.pos > before && !write_out(before, out.pos))
      return fail_system("the rebuilt file cannot be written", errno ? errno : EIO);
    produced_ = static_cast<int64_t>(out.pos);
    if (rc == 0) {
      frame_ended_ = 1;
      if (in.pos < in.size) return fail("bytes follow the end of the frame");
      break;
    }
    if (out.pos == out.size && in.pos < in.size && out.pos == before)
      return fail("the frame yields more than the listed size");
  }
  return 1;
}

// A difference patch's next decoded bytes: hashed and written at the end of
// the output so far.
int zarn_patch_apply::emit(const unsigned char* data, size_t length) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hash_), data, length) != 1) return 0;
  for (size_t at = 0; at < length;) {
    ssize_t n = pwrite(out_fd_, data + at, length - at, static_cast<off_t>(produced_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_errno_ = n < 0 ? errno : EIO;
      return 0;
    }
    at += static_cast<size_t>(n);
    produced_ += n;
  }
  return 1;
}

// Writes the output bytes [from, to) from the mapping into the file (pwrite:
// every byte of the file is written by a call, none by a store into a
// shared mapping), then drops the private copies of the pages wholly
// written, every drop_bytes bytes: the kernel maps the file's own pages in
// their place when the decoder reads them again, so this process never
// holds more than about drop_bytes bytes of the output.
int zarn_patch_apply::write_out(size_t from, size_t to) {
  for (size_t at = from; at < to;) {
    ssize_t n = pwrite(out_fd_, out_ + at, to - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return 0;
    }
    at += static_cast<size_t>(n);
  }
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t whole = to / page * page;
  if (whole >= dropped_ + drop_bytes || (to == static_cast<size_t>(out_size_) && whole > dropped_)) {
    madvise(out_ + dropped_, whole - dropped_, MADV_DONTNEED);
    dropped_ = whole;
  }
  return 1;
}

int zarn_patch_apply::finish(char* hex) {
  hex[0] = '\0';
  if (failed_ || !active_) return 0;
  if (format == difference) {
    if (!difference_->finish())
      return write_errno_ ? fail_system("the rebuilt file cannot be written", write_errno_)
                          : fail(difference_->error());
  } else if (!frame_ended_) {
    return fail("the frame stops before its end");
  }
  if (produced_ != out_size_) return fail("the frame yields fewer bytes than the listed size");
  int ok = zarn_update_sha256_final_hex(hash_, hex);
  hash_ = nullptr;  // freed by the call above
  release();
  if (!ok) return fail("the hash failed");
  return 1;
}

void zarn_patch_apply::abandon() { release(); }

int zarn_patch_apply::data_callback(void* context, const unsigned char* data, int length) {
  zarn_patch_apply* self = static_cast<zarn_patch_apply*>(context);
  return length <= 0 ? 1 : self->feed(data, static_cast<size_t>(length));
}
