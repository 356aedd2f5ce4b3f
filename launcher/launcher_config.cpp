// The launcher configuration file launcher.cfg.
#include "launcher/launcher_config.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "core/record_file.h"
#include "core/words.h"
#include "update/replacement_file.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

namespace {
// Loads and saves the launcher's two settings, the version that wrote the file and the beta-test
// value. A load consumes the header line, lets the XML reader walk the elements into the module's
// variables, and saves at once when the version found isn't this launcher's. A save takes the
// current beta-test value, so a setting loaded from another version's file survives the rewrite.
// Both get the path from one helper and give up after a log line when there is no configuration
// directory.
const char kLauncherVersion[] = "1.096-mac-rc5";
// Room for one tag name or one version text, including its terminator.
const int kTagSize = 1000;

// Read by the update thread while the B key may change it on the main thread.
std::atomic<int> beta_test_enable(0);
// The version text found in the file, or null when none was read.
char* old_launcher_version = nullptr;

// configuration directory + "/launcher.cfg" into path; without a directory
// logs that the file cannot be handled ("load" or "save") and gives 0.
int config_file_path(Buffer* path, const char* action) {
  // A null directory leaves path untouched, so callers must return on 0 before using it.
  const char* directory = zarn_client_get_config_directory_path();
  if (!directory) {
    if (zarn_client_debug_log_level > 0)
      zarn_client_debug_log_function("Unable to %s system config - no config file directory.\n", action);
    return 0;
  }
  path->append(directory);
  path->append("/launcher.cfg");
  return 1;
}
}  // namespace

const char* config_get_launcher_version() { return kLauncherVersion; }

const char* config_get_previous_launcher_version() { return old_launcher_version; }

int config_get_beta_test_enable() { return beta_test_enable.load(); }

void config_set_beta_test_enable(int value) {
  // The exchange stores the new value before the save, which reads the variable again and would
  // otherwise write the old one. Setting 1 over 1 writes nothing; setting 0 over 1 rewrites the
  // file.
  int old_value = beta_test_enable.exchange(value);
  if (old_value != value) save_system_config();
}

void config_forget_loaded_settings() {
  beta_test_enable.store(0);
  zarn_string_free(&old_launcher_version);
}

// Unknown elements are skipped together with their data, so a file with extra settings still
// loads; the next save drops them, as it writes just the two known ones.
void load_xml_system_config(zarn_xml_reader* reader) {
  char tag[kTagSize];
  while (reader->read_tag(tag, kTagSize)) {
    if (wordcmp(tag, "launcher_version")) {
      char version[kTagSize];
      version[0] = '\0';
      reader->read_data(version, kTagSize);
      // The earlier copy is freed first, so a repeated tag leaves the last version read and leaks
      // nothing.
      zarn_string_free(&old_launcher_version);
      old_launcher_version = zarn_string_dup(version);
    } else if (wordcmp(tag, "beta_test_enable")) {
      // Starting from the current value and storing only on success keeps the old setting when the
      // text can't be read as a number.
      int value = beta_test_enable.load();
      if (reader->read_data(&value)) beta_test_enable.store(value);
    } else {
      reader->skip_data();
    }
  }
}

void load_system_config() {
  Buffer path;
  if (!config_file_path(&path, "load")) return;
  if (zarn_client_debug_log_level > 2)
    zarn_client_debug_log_function(
        "load_system_config_file() - using core config file name '%s'.\n", path.text());

  FILE* file = std::fopen(path.text(), "r");
  if (!file) {
    if (zarn_client_debug_log_level > 0)
      zarn_client_debug_log_function(
          "Unable to load system config - cannot open config file '%s'.\n", path.text());
  } else {
    char line[1000];
    line[0] = '\0';
    // The XML header is taken off the stream before the reader starts, so the reader's first tag
    // comes from the second line. An empty file leaves line as an empty string for the header
    // check.
    fget_line(file, line, sizeof line);
    {
      // The inner scope ends the reader before fclose, so it never outlives the stream it reads
      // from.
      zarn_xml_file_reader reader(file);
      if (zarn_xml_reader::check_xml_header_string(line)) {
        char tag[kTagSize];
        while (reader.read_tag(tag, kTagSize)) {
          if (wordcmp(tag, "launcher_config")) {
            load_xml_system_config(&reader);
          } else {
            if (zarn_client_debug_log_level > 0)
              zarn_client_debug_log_function("load_system_config_file() got unknown tag '%s'\n", tag);
            reader.skip_data();
          }
        }
      } else if (zarn_client_debug_log_level > 0) {
        zarn_client_debug_log_function(
            "Warning in load_system_config_file() - bad XML header, bailing.\n");
      }
    }
    std::fclose(file);
  }

  // Runs after a failed open or a bad header too: with no version loaded, the file is written anew
  // with the current beta-test value. The comparison is for equality, so a newer version's file is
  // rewritten like an older one's. old_launcher_version keeps the text found, so the previous
  // version can still be asked for after the save.
  if (!old_launcher_version || std::strcmp(old_launcher_version, kLauncherVersion) != 0)
    save_system_config();
}

void save_system_config() {
  Buffer path;
  if (!config_file_path(&path, "save")) return;
  zarn_replacement_file replacement;
  FILE* file = replacement.open(path.text());
  if (!file) {
    if (zarn_client_debug_log_level > 0)
      zarn_client_debug_log_function(
          "Unable to save system config - cannot open config file '%s'.\n", path.text());
    return;
  }
  // Stays false when the header can't be written, which leads straight to abandon without trying a
  // commit.
  bool written = false;
  {
    // The writer's scope closes before commit, so nothing can still write through it while the
    // file is being put in place.
    zarn_xml_file_writer writer(file);
    if (writer.print_standard_header() > 0) {
      written = true;
      if (zarn_client_debug_log_level > 2)
        zarn_client_debug_log_function("Saving system config to file '%s'.\n", path.text());
      char value[32];
      std::snprintf(value, sizeof value, "%d", beta_test_enable.load());
      writer.start_tag("launcher_config", 1);
      writer.start_tag("launcher_version", 0);
      writer.write_string(kLauncherVersion);
      writer.end_tag(nullptr, 0);
      writer.start_tag("beta_test_enable", 0);
      writer.write_string(value);
      writer.end_tag(nullptr, 0);
      writer.end_tag(nullptr, 1);
      writer.print_blank_line();
    }
  }
  // The file only replaces the old one once all of it is on disk.
  if (written) written = replacement.commit() != 0;
  if (!written) {
    replacement.abandon();
    if (zarn_client_debug_log_level > 0)
      zarn_client_debug_log_function(
          "Error in save_system_config_file(), unable to write to system config file '%s'.\n",
          path.text());
  }
  // A null argument flushes every open C output stream, not just the one used here.
  std::fflush(nullptr);
}
