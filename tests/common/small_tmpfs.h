// A small tmpfs mounted for the life of the object in a fresh temporary
// directory, for tests of what happens when the disk is full. Needs the
// right to mount (root); tests skip when mounted() is false. Header-only.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/common/test_servers.h"

namespace vtest {

class SmallTmpfs {
public:
    explicit SmallTmpfs(int kilobytes = 64) : dir_("vandrel-tmpfs") {
        path_ = dir_.file("mnt");
        if (dir_.path().empty() || mkdir(path_.c_str(), 0755) != 0) return;
        std::string options = "size=" + std::to_string(kilobytes) + "k";
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    // Unmounts before the temporary directory is removed.
    ~SmallTmpfs() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    // The mount point.
    const std::string& path() const { return path_; }
    // Takes every free byte with the file "filler"; true when the file
    // system reported that it is full.
    bool fill() {
        int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) return false;
        char block[4096] = {0};
        bool full = false;
        for (size_t chunk = sizeof block; chunk > 0 && !full;) {
            ssize_t n = write(fd, block, chunk);
            if (n < 0 && errno == ENOSPC) {
                if (chunk == 1) full = true;
                chunk /= 2;
            } else if (n <= 0) {
                break;
            }
        }
        close(fd);
        return full;
    }

private:
    TempDir dir_;
    std::string path_;
    bool mounted_ = false;
};

}  // namespace vtest
