// Captures the debug log (and so every library_code_notify report) into a
// private temporary file for the life of the object, for tests that check
// messages. Header-only; the test executable links vandrel_client.
#pragma once

#include <string>

#include "client/debug_log.h"
#include "tests/common/test_servers.h"

namespace vtest {

class LogCapture {
public:
    // Closes an open sink and points the log at a fresh file.
    LogCapture() : dir_("vandrel-log") {
        if (zarn_client_is_debug_logfile_open()) zarn_client_debug_logfile_close();
        zarn_client_set_debug_logfile_name(dir_.file("log.txt").c_str());
    }
    // Closes the sink; later messages go to standard output.
    ~LogCapture() {
        if (zarn_client_is_debug_logfile_open()) zarn_client_debug_logfile_close();
        zarn_client_set_debug_logfile_name(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged since construction or the last clear().
    std::string text() const { return read_file(dir_.file("log.txt")); }
    // Forgets what was logged so far.
    void clear() { write_file(dir_.file("log.txt"), ""); }

private:
    TempDir dir_;
};

}  // namespace vtest
