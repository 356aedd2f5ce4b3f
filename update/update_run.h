// The executable update run: what the launcher's background thread does.
// It fetches the server's list of client executables, picks what this
// machine needs (at most one new image of each kind: the first release entry
// and, in beta-test mode, the first beta entry; older entries only when the
// local copy has the wrong size), downloads the picks with the file updater
// and returns. All text goes to the debug log; overall progress goes to the
// launcher window through the progress hook the caller hands in.
//
// Threads: run_executable_updater and every callback run on the calling
// thread (the update thread). They never touch a window: the caller hands in
// its hooks (below), which must be safe to call from that thread (the
// launcher's progress hook stores a number and posts an event). The
// beta-test hook is asked on every entry, so a change made by the main
// thread during a run affects the entries not yet examined.
#ifndef VANDREL_UPDATE_UPDATE_RUN_H
#define VANDREL_UPDATE_UPDATE_RUN_H

#include <cstdint>

// Non-zero: verbose download messages (the "-v" option). Set at start-up
// before any update thread exists; read-only afterwards.
extern int downloader_verbose_level;
// Seconds (C time) of the last percentage log line; update thread only.
extern int last_progress_report_time;

// What a run needs from the program above it. Every member may be null.
struct executable_update_hooks {
  // Beta-test mode (non-zero), asked on every entry; null: never beta.
  int (*beta_test_enabled)(void* context);
  // Each overall progress percentage; null: progress is only logged.
  void (*progress)(void* context, double percent);
  void* context;  // passed to both
};

// One update run: list from host (a host setting: "HOST" or "http://HOST"
// on port 80, "https://HOST" over TLS on port 443) at root + "/" + list;
// with a trusted update key set (zarn_update_server_public_key) the list
// must be signed and current (see update/trusted_update.h; the accepted
// serial lives in local_manifest + ".serial", the accepted list in
// local_manifest + ".signed"), every image must have its listed SHA-256, and
// an image the boot may start counts as up to date only when its bytes on
// disk have that SHA-256 (else it is fetched again). Images go into
// destination through the temporary file, recorded in local_manifest.
// Returns 1 when the run reached its end (also with nothing to do), 0 when it
// gave up early (list not fetched, destination or temporary file unusable).
// A failure to save the local manifest ends the process with status 1.
// hooks: the caller's (null: none); kept by the caller for the run.
int run_executable_updater(const executable_update_hooks* hooks, const char* host, const char* root,
                           const char* list, const char* local_manifest,
                           const char* destination, const char* temporary);

// Callbacks handed to the list fetcher and the file updater.
void remote_manifest_download_progress_callback(void* context, int64_t received, int64_t total);
void print_callback(void* context, const char* text);
void file_download_progress_callback(void* context, int64_t received, int64_t total);
// context: the run's executable_update_hooks (or null).
void update_progress_callback(void* context, double done, double total);

#endif
