// vandrel-update: runs one list-driven update of a directory from the update
// server, without the launcher's window. Every message of the updater goes to
// standard output, one per line; a progress bar goes to standard error when
// that is a terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "client/debug_log.h"
#include "os/file_ops.h"
#include "update/destination_dir.h"
#include "update/file_updater.h"
#include "update/manifest.h"
#include "update/remote_manifest.h"
#include "update/trusted_update.h"
#include "update/update_server.h"
#include "vandrel_settings.h"

namespace {

// The name this tool gives itself in its usage text, its version line and the command line errors
// on standard error; it does not depend on argv[0].
const char* const program = "vandrel-update";
const int status_failures = 6;  // the update finished but a file failed
const int status_busy = 7;      // another updater holds the destination's lock
// Lies outside the statuses 0 to 8 that the usage text gives to an update run, so a caller can
// tell a bad command line from a failed update. An unreadable exclude file ends with it too.
const int usage_status = 64;

// Prints to standard output for --help, and to standard error after an unknown option. The text is
// one printf format, so the arguments at its end must keep the order of the placeholders: program,
// host, root path, list name, connections, usage status. The host and the connection count come
// from function calls, so the help shows the values in force for this run.
void usage(FILE* out) {
  fprintf(out,
          "Usage: %s --host HOST --dest DIR [OPTION]...\n"
          "\n"
          "Brings the directory DIR up to date from the update server: fetches the\n"
          "gzip-compressed list ROOT/NAME over HTTP (port 80), downloads every listed file\n"
          "that the local manifest does not record with the same size and hash, checks its\n"
          "size, moves it into place and records it in the manifest. The names of files\n"
          "that may replace recorded ones stand in the manifest's name + \".pending\" until\n"
          "the manifest records them; a later run fetches those files again.\n"
          "\n"
          "Files the list marks executable (\"# vandrel-executable: NAME\" lines) get\n"
          "execute permission where they have read permission (0644 becomes 0755) once\n"
          "they are in place, on every run (from the list kept beside the manifest; at\n"
          "--connections 0 without a key, where none is kept, the list is fetched once\n"
          "more for that).\n"
          "\n"
          "  --host HOST      update server: HOST or http://HOST (HTTP, port 80) or\n"
          "                   https://HOST (TLS, port 443, verified certificate); default:\n"
          "                   the VANDREL_UPDATE_HOST environment variable, else the\n"
          "                   build's setting, now \"%s\"\n"
          "  --dest DIR       destination directory (created when missing)\n"
          "  --root PATH      root path on the server (default \"%s\")\n"
          "  --list NAME      name of the list below the root (default\n"
          "                   \"%s\")\n"
          "  --manifest FILE  local manifest (default DIR/update_manifest.lst)\n"
          "  --tmp FILE       temporary download file (default DIR/download.tmp)\n"
          "  --exclude FILE   file of names never to download, one per line\n"
          "  --delay MS       pause after each file, in milliseconds\n"
          "  --connections N  0: one request per connection, as the update protocol\n"
          "                   says; 1 to 16: up to N persistent connections, N files at\n"
          "                   once, cut downloads resumed, the list fetched only when\n"
          "                   it changed (default: VANDREL_UPDATE_CONNECTIONS from the\n"
          "                   environment, else the build's setting, now %d)\n"
          "  --resume-min BYTES  the smallest download (or compressed object or patch)\n"
          "                   whose first bytes a cut or killed run keeps for the next\n"
          "                   (with --connections 1 or more; default 1048576)\n"
          "  --wait SECONDS   when another updater (a launcher or vandrel-update) holds\n"
          "                   DIR's lock (DIR/lock.tmp), wait up to SECONDS for it\n"
          "                   (default 0: stop at once with status 7)\n"
          "  -v, --verbose    print every step\n"
          "  --help           show this text\n"
          "  --version        show the version\n"
          "\n"
          "Signed updates: when VANDREL_UPDATE_PUBKEY (environment, else the build's\n"
          "setting) holds the publisher's public key, the list is taken only with a valid\n"
          "signature (NAME.sig), a serial not older than the last accepted one (kept in\n"
          "the manifest's name + \".serial\") and before its expiry, and every file must\n"
          "have its listed SHA-256; a refused list ends the run with status 4.\n"
          "\n"
          "Messages go to standard output, one per line. When standard error is a\n"
          "terminal, a progress bar (percentage, bytes, rate) is drawn there.\n"
          "\n"
          "Exit status:\n"
          "  0  finished; every selected file arrived (or nothing to do)\n"
          "  1  no temporary file name, or the manifest could not be saved (the old one\n"
          "     stays)\n"
          "  2  no destination directory\n"
          "  3  no manifest file name\n"
          "  4  the remote list could not be fetched\n"
          "  5  the temporary file, the destination directory or its lock file is not\n"
          "     writable\n"
          "  6  finished, but at least one file failed (the summary names each, and\n"
          "     whether it failed on this machine or at the server or on the network)\n"
          "  7  another updater holds the destination's lock\n"
          "  8  too little free space for the update on the destination's file system\n"
          "     (nothing fetched)\n"
          " %d  command line error, or the exclude file cannot be read\n",
          program, zarn_update_server_host(), zarn_update_server_root_path,
          zarn_update_server_list_name, zarn_update_connections(), usage_status);
}

// Progress bar on standard error, redrawn at most ten times a second.
struct progress_bar {
  bool enabled = false;
  // True while the bar counts as being on the terminal. clear() leaves it set, which is how
  // print_message knows that it must draw the bar again below the message; only finish() resets
  // it.
  bool drawn = false;
  // main sets start once, so the rate shown is the average over the whole run and not the current
  // speed. last is the time of the latest draw made through update(); redraws from print_message
  // and finish() leave it alone.
  std::chrono::steady_clock::time_point start, last;
  double done = 0, total = 0;

  // Scales by 1024 until the value is below 1024 or the last unit is reached: 1536 becomes "1.5
  // KiB", while 500 stays "500 B". Plain bytes print without decimals.
  static void human(char* out, size_t size, double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // The limit of 4 is the index of the last unit; without it a huge value would read past the
    // end of the array.
    while (bytes >= 1024 && u < 4) {
      bytes /= 1024;
      u++;
    }
    snprintf(out, size, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
  }

  // Draws from the stored done and total without any time limit; the limit is in update(). The
  // carriage return rewrites the current line, and the escape sequence at the end erases what a
  // longer earlier line left behind.
  void draw() {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A total of zero, as before the size is known, would divide by zero, so 1 stands in for it.
    // The percentage can then be far above 100, which the limits on filled take care of.
    double percent = done * 100 / (total > 0 ? total : 1);
    char d[32], t[32], r[32];
    human(d, sizeof d, done);
    human(t, sizeof t, total);
    human(r, sizeof r, seconds > 0 ? done / seconds : 0);
    // With 50 of 200 bytes done, percent is 25 and filled is 7 (7.5 cut down), so 7 marks and 23
    // blanks are printed. The width must not exceed the number of marks in the string below, or a
    // full bar would come out short.
    int width = 30, filled = (int)(percent * width / 100);
    if (filled < 0) filled = 0;
    if (filled > width) filled = width;
    fprintf(stderr, "\r[%.*s%*s] %5.1f%%  %s / %s  %s/s\033[K", filled,
            "##############################", width - filled, "", percent, d, t, r);
    fflush(stderr);
    drawn = true;
  }

  void update(double new_done, double new_total) {
    if (!enabled) return;
    // The numbers are stored before the time check, so that a call which draws nothing still
    // leaves the newest values for the next redraw or for finish().
    done = new_done;
    total = new_total;
    auto now = std::chrono::steady_clock::now();
    // The first call passes because drawn is still false; after that, calls within 100 ms of the
    // last accepted one return here. The steady clock keeps this right when the system time is
    // changed.
    if (drawn && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    draw();
  }

  // Clears the bar's line before a message is printed.
  void clear() {
    if (!drawn) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
  }

  // Draws once more, since the time limit may have swallowed the last update, then ends the line
  // so that later output starts below the bar. With drawn reset, a second call does nothing.
  void finish() {
    if (!drawn) return;
    draw();
    fputc('\n', stderr);
    drawn = false;
  }
};

// Shared by the two callbacks below, which ignore their void* argument and reach the bar here;
// main enables it and sets its start time before the updater exists.
progress_bar bar;

// Takes the bar off its line, prints the message and puts the bar back. Standard output is flushed
// before the redraw, because on a terminal a message still in the buffer would otherwise land
// after the bar.
void print_message(void*, const char* text) {
  bar.clear();
  // A copy is needed because the next call works on the characters in place and the updater's text
  // is const. A null message prints as "(null)".
  std::string shown = text ? text : "(null)";
  zarn_client_make_printable(&shown[0]);
  printf("%s\n", shown.c_str());
  fflush(stdout);
  if (bar.drawn) bar.draw();
}

void overall_progress(void*, double done, double total) { bar.update(done, total); }

// One updater per destination: takes the lock a launcher takes for the
// directory it updates (DIR/lock.tmp; a POSIX record lock on the whole
// file, as lockf(3) takes it), trying every 200 ms for up to wait_seconds.
// Returns the descriptor that holds it until the process ends, or -1 after
// a message that names the holder's process and what to do; -2 after a
// message when the lock file itself cannot be opened (nobody holds it).
int take_destination_lock(const std::string& dest, int wait_seconds) {
  std::string path = dest + "/lock.tmp";
  // Opened for writing because lockf needs a writable descriptor. O_NOFOLLOW makes the open fail
  // when lock.tmp is a symbolic link, so no file elsewhere is created or locked through it. The
  // file is never removed here: its existence means nothing, only the lock on it counts.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    printf("%s\n", zarn_update_lock_file_problem(path.c_str(), errno).c_str());
    return -2;
  }
  // With a wait of 0 the deadline is already reached when the first attempt fails, so the function
  // gives up after one try.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  bool told = false;
  for (;;) {
    // The descriptor is at offset 0 and the length 0 reaches to the end of the file and beyond, so
    // this covers the whole file. The lock belongs to the process: closing this descriptor, or any
    // other one this process opens on the same file, would drop it.
    if (lockf(fd, F_TLOCK, 0) == 0) return fd;
    // These two errors mean that somebody else holds the lock; any other one would not go away by
    // waiting.
    if (errno != EACCES && errno != EAGAIN) {
      printf("Unable to lock '%s': %s.\n", path.c_str(), strerror(errno));
      close(fd);
      return -1;
    }
    struct flock holder;
    // Zero start and length ask about the whole file, the same range that lockf tries to take.
    memset(&holder, 0, sizeof holder);
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    char who[64] = "another process";
    // F_GETLK reports a lock that would stop ours. The holder may have let go since the failed
    // attempt, in which case l_type comes back as F_UNLCK and the message keeps the words "another
    // process".
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0)
      snprintf(who, sizeof who, "process %ld", (long)holder.l_pid);
    if (std::chrono::steady_clock::now() >= until) {
      printf("Another updater is working on '%s': %s holds its lock '%s' (a launcher or vandrel-update "
             "updating this directory). Nothing was changed. Let it finish and run again, or give "
             "--wait SECONDS to wait for it.\n", dest.c_str(), who, path.c_str());
      close(fd);
      return -1;
    }
    // Said once per wait and not at every retry, and flushed so that it shows while the process
    // sleeps.
    if (!told) {
      printf("Waiting up to %d s for %s, which holds the lock '%s'.\n", wait_seconds, who, path.c_str());
      fflush(stdout);
      told = true;
    }
    usleep(200 * 1000);
  }
}

// Gives execute permission to every file the list marks executable ("#
// vandrel-executable: NAME") whose file in dest is the listed file (the
// manifest records it with the listed size and hash, not as unknown, and
// the regular file there, reached without following a link, has that
// size): read permission gains the matching execute permission (0644
// becomes 0755). Run after every update, so that a run cut between a
// placement and this step is completed by the next. The marks are those of
// the list the update just took (the updater notes them as the list
// arrives), so no request is added. Returns the number of files it could
// not change, or -1 when the update did not take a list.
int place_executable_modes(const zarn_file_updater& updater, const std::string& dest,
                           const std::string& manifest, int verbose) {
  // Differs from an empty list of marks: -1 says that nothing is known about them, and main counts
  // it as no failure.
  if (!updater.listed_executables_known) return -1;
  if (updater.listed_executables.empty() || access(manifest.c_str(), F_OK) != 0) return 0;
  // Read afresh from disk, so the comparison below uses what the update really recorded, with the
  // journal loaded on top of the manifest file. If either of them or the directory cannot be
  // opened, the whole step counts as one failure.
  quv_file_manifest recorded;
  zarn_update_destination destination;
  int made_private = 0;
  if (recorded.load_file(manifest.c_str()) < 0 ||
      recorded.load_journal((manifest + quv_manifest_journal_suffix).c_str()) < 0 ||
      !destination.open(dest.c_str(), &made_private)) {
    printf("Unable to read the manifest '%s' or the directory '%s' to set execute permissions; "
           "the next run sets them.\n",
           manifest.c_str(), dest.c_str());
    return 1;
  }
  int failed = 0, changed = 0;
  for (const zarn_file_updater::listed_executable& marked : updater.listed_executables) {
    // The manifest is looked up by name; the entry borrows it for the call.
    quv_file_manifest_entry listed;
    listed.name = const_cast<char*>(marked.name.c_str());
    const quv_file_manifest_entry* r = recorded.get(&listed);
    // The entry does not own the string, so the pointer is taken back before the entry goes out of
    // scope.
    listed.name = nullptr;
    // Skips a marked file unless the manifest vouches for exactly the listed version, for example
    // when its download failed and an older one is still in place. The null check on r->hash must
    // come before the comparison, and an empty listed hash never matches. Skipped files are not
    // failures.
    if (!r || recorded.is_unknown(r) || r->size != marked.size || !r->hash || marked.hash.empty() ||
        marked.hash != r->hash)
      continue;
    int fd = destination.open_file(marked.name.c_str());
    struct stat st;
    // The checks and the later fchmod use the same descriptor, so the file that was checked is the
    // one whose mode changes, even if the name is replaced in between.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != marked.size) {
      if (fd >= 0) close(fd);
      continue;
    }
    // Each read bit moved down two places is the execute bit of the same class: 0644 gives 0444 >>
    // 2 = 0111 and so 0755, and 0640 becomes 0750. The other mode bits are kept.
    mode_t mode = (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2);
    // A file that already has the bits is left alone and not counted, so a repeated run reports no
    // change.
    if (mode != (st.st_mode & 07777)) {
      if (fchmod(fd, mode) == 0) {
        changed++;
        if (verbose) printf("Made '%s' executable.\n", marked.name.c_str());
      } else {
        printf("Unable to make '%s' executable: %s; the next run tries again.\n",
               marked.name.c_str(), strerror(errno));
        failed++;
      }
    }
    close(fd);
  }
  if (changed) printf("%d files made executable, as the list marks them.\n", changed);
  return failed;
}

// Accepts a whole decimal number from 0 to 3600000 and leaves *out untouched otherwise. Callers
// set narrower limits themselves; the upper bound here holds for every option that uses it.
bool parse_int(const char* s, int* out) {
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old value would look like an overflow.
  errno = 0;
  long v = strtol(s, &end, 10);
  // Rejects the empty string, trailing characters as in "12x", overflow, negative numbers and
  // values over the limit, which also keeps the cast to int exact.
  if (!*s || *end || errno || v < 0 || v > 3600000) return false;
  *out = (int)v;
  return true;
}

}  // namespace

// Reads the options, prepares the updater, takes the destination's lock, runs the update and then
// sets execute permissions. A status other than finished from update() becomes the exit status as
// it is; after a finished run, download, other and permission failures together decide between 0
// and status_failures.
int main(int argc, char** argv) {
  std::string host, dest, root = zarn_update_server_root_path, list = zarn_update_server_list_name;
  std::string manifest, tmp, exclude;
  // -1 marks connections and resume_min as not given. For connections this matters because 0 is a
  // real choice and must not fall back to the build's setting.
  int delay = 0, verbose = 0, connections = -1, resume_min = -1, wait_seconds = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option that needs a value but stands last matches none of the branches below and ends in
    // the final else, whose message therefore names both causes.
    bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      printf("%s %s\n", program, VANDREL_VERSION);
      return 0;
    } else if (a == "-v" || a == "--verbose") {
      verbose = 1;
    } else if (a == "--host" && has_value) {
      host = argv[++i];
    } else if (a == "--dest" && has_value) {
      dest = argv[++i];
    } else if (a == "--root" && has_value) {
      root = argv[++i];
    } else if (a == "--list" && has_value) {
      list = argv[++i];
    } else if (a == "--manifest" && has_value) {
      manifest = argv[++i];
    } else if (a == "--tmp" && has_value) {
      tmp = argv[++i];
    } else if (a == "--exclude" && has_value) {
      exclude = argv[++i];
    } else if (a == "--delay" && has_value) {
      if (!parse_int(argv[++i], &delay)) {
        fprintf(stderr, "%s: --delay needs a number of milliseconds\n", program);
        return usage_status;
      }
    } else if (a == "--connections" && has_value) {
      if (!parse_int(argv[++i], &connections) || connections > 16) {
        fprintf(stderr, "%s: --connections needs a number from 0 to 16\n", program);
        return usage_status;
      }
    } else if (a == "--wait" && has_value) {
      if (!parse_int(argv[++i], &wait_seconds) || wait_seconds > 86400) {
        fprintf(stderr, "%s: --wait needs a number of seconds from 0 to 86400\n", program);
        return usage_status;
      }
    } else if (a == "--resume-min" && has_value) {
      if (!parse_int(argv[++i], &resume_min) || resume_min < 1) {
        fprintf(stderr, "%s: --resume-min needs a number of bytes from 1 on\n", program);
        return usage_status;
      }
    } else {
      fprintf(stderr, "%s: unknown option or missing value: '%s'\n", program, a.c_str());
      usage(stderr);
      return usage_status;
    }
  }
  // An explicit --host wins; an empty one counts as not given. The result is parsed before
  // anything on disk is touched.
  if (host.empty()) host = zarn_update_server_host();
  zarn_update_endpoint server;
  if (!zarn_update_server_parse(host.c_str(), &server)) {
    fprintf(stderr, "%s: the host must be HOST, http://HOST or https://HOST: '%s'\n", program,
            host.c_str());
    return usage_status;
  }
  // A server that closes early must not end the process.
  signal(SIGPIPE, SIG_IGN);
  bar.enabled = isatty(2);
  bar.start = std::chrono::steady_clock::now();

  zarn_file_updater updater;
  updater.verbose = verbose;
  updater.delay_between_files = delay;
  updater.print_callback = print_message;
  updater.overall_progress_callback = overall_progress;
  updater.server_port = server.port;
  updater.server_use_tls = server.use_tls;
  updater.connections = connections >= 0 ? connections : zarn_update_connections();
  updater.trusted_public_key = zarn_update_server_public_key();
  // Without the option the updater keeps its own default.
  if (resume_min > 0) updater.resume_min_bytes = resume_min;

  if (!dest.empty()) {
    // Comes before the lock because the lock file lies inside this directory, which must exist by
    // then.
    if (!updater.set_download_target_directory(dest.c_str())) {
      printf("Unable to set download target directory, to '%s', aborting update.\n", dest.c_str());
      std::string problem = zarn_update_destination_problem(dest.c_str());
      if (!problem.empty()) printf("%s\n", problem.c_str());
      return zarn_update_unwriteable;
    }
    // Taken before the manifest is loaded, so that no other updater honouring the lock changes it
    // between reading and saving. The descriptor is deliberately never closed; the lock ends with
    // the process.
    int lock = take_destination_lock(dest, wait_seconds);
    if (lock == -2) return zarn_update_unwriteable;
    if (lock < 0) return status_busy;
    // The default names depend on --dest. Without it, no lock is taken and these stay empty unless
    // given, and the steps below skip whatever is empty.
    if (manifest.empty()) manifest = dest + "/update_manifest.lst";
    if (tmp.empty()) tmp = dest + "/download.tmp";
  }
  if (!tmp.empty() && !updater.set_download_tmp_filename(tmp.c_str())) {
    // Saved at once, because the printf that follows may change errno.
    int err = errno;
    printf("Unable to access temporary download file '%s', aborting update.\n", tmp.c_str());
    printf("%s\n", zarn_update_temporary_problem(tmp.c_str(), err).c_str());
    return zarn_update_unwriteable;
  }
  // Failing to load is not fatal, since a first run has no manifest. The check inside only picks
  // the message: a file that exists but cannot be loaded is always reported, a missing one only
  // with --verbose.
  if (!manifest.empty() && !updater.use_local_manifest(manifest.c_str())) {
    if (zarn_filename_in_use(manifest.c_str()))
      printf("Unable to load local manifest file '%s', creating new.\n", manifest.c_str());
    else if (verbose)
      printf("No local manifest file '%s' yet, creating new.\n", manifest.c_str());
  }
  // This one is fatal: going on without the list would download the very files the user wanted
  // left out.
  if (!exclude.empty() && !updater.use_local_exclude_manifest(exclude.c_str())) {
    fprintf(stderr, "%s: cannot read exclude file '%s'\n", program, exclude.c_str());
    return usage_status;
  }

  int result = updater.update(server.host, root.c_str(), list.c_str());
  bar.finish();
  if (result != zarn_update_finished) return result;
  int mode_failures = 0;
  if (!dest.empty()) {
    // Runs before the check for zero files, so a directory that is already up to date still gets
    // permissions that an interrupted run left unset.
    mode_failures = place_executable_modes(updater, dest, manifest, verbose);
    if (mode_failures < 0) mode_failures = 0;  // no list taken: nothing to mark
  }
  if (updater.files_to_update == 0) {
    if (!verbose) printf("Everything appears to be up to date already.\n");
    return mode_failures ? status_failures : 0;
  }
  printf("%d of %d files updated, %.0f bytes; %d download failures, %d other failures.\n",
         updater.files_updated, updater.files_to_update, updater.bytes_updated,
         updater.download_failures, updater.other_failures);
  // The files' size above; what moved over the network, on a line of its own.
  char moved[160];
  zarn_update_moved_line(updater, moved, sizeof moved);
  printf("%s\n", moved);
  // Files rebuilt from compressed objects or patches: the bytes that moved
  // for them.
  if (updater.files_rebuilt > 0)
    printf("%d of them rebuilt from compressed objects or patches, %lld bytes moved for them "
           "(%lld bytes of files).\n",
           updater.files_rebuilt, (long long)updater.route_bytes,
           (long long)updater.rebuilt_file_bytes);
  // Each failed file: whose fault and what to do.
  for (const std::string& line : zarn_update_failure_lines(updater)) printf("%s\n", line.c_str());
  // The sum is compared with zero before the choice is made, so a single failure of any of the
  // three kinds gives status 6. Permission failures are not in the summary's counts; their own
  // messages report them.
  return updater.download_failures + updater.other_failures + mode_failures > 0 ? status_failures
                                                                                : 0;
}
