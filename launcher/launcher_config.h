// The launcher's persistent settings in the configuration directory's file
// "launcher.cfg": whether beta-test mode is on, and which launcher version
// wrote the file last.
//
// The file is XML in exactly six lines:
//   <?xml version="1.0" encoding="ISO-8859-1"?>
//   <launcher_config>
//     <launcher_version>1.096-mac-rc5</launcher_version>
//     <beta_test_enable>0</beta_test_enable>
//   </launcher_config>
//   (an empty line)
// It is loaded once at start-up and rewritten whole (through a temporary
// file, so a failed save keeps the old file) when it is missing or was
// written by another version, and whenever beta-test mode changes.
//
// Loading, saving and changing happen on the main thread; the beta-test
// value may be read from any thread.
#ifndef VANDREL_LAUNCHER_LAUNCHER_CONFIG_H
#define VANDREL_LAUNCHER_LAUNCHER_CONFIG_H

class zarn_xml_reader;

// Loads launcher.cfg and rewrites it when it held no version or another
// version than this launcher's. Problems are logged; defaults stay.
void load_system_config();
// Writes launcher.cfg with this launcher's version and the current
// beta-test value. Failures are logged and the old file stays.
void save_system_config();
// Reads the children of "launcher_config" (the reader is just inside it).
void load_xml_system_config(zarn_xml_reader* reader);

// This launcher's version, "1.096-mac-rc5".
const char* config_get_launcher_version();
// The version found in the file at load, or null when none was read. Owned
// by this module; kept for the life of the process.
const char* config_get_previous_launcher_version();
// The beta-test value; non-zero means on. Safe from any thread.
int config_get_beta_test_enable();
// Stores value and saves the file when it differs from the old value.
void config_set_beta_test_enable(int value);
// Returns the settings to their start values (beta-test mode off, no
// previous version) without touching the file, so that a load starts afresh.
void config_forget_loaded_settings();

#endif
