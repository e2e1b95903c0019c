// A coding-keys settings file for one test: written into the test's folder
// with the mode asked for and named by BXR_KEYS_FILE, the reader's cache
// forgotten so the next key read sees it; gone again with the object.
#pragma once

#include "bxr/lib/rap/bxr_keysettings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kptest
{

class keyfile
{
  public:
    // Writes text (when write is true) to dir/"coding.keys" with mode and names it.
    keyfile(const std::string &dir, const std::string &text, mode_t mode = 0600, bool write = true)
        : path_(dir + "/coding.keys")
    {
        if (write) {
            int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ssize_t n = ::write(fd, text.data(), text.size());
                (void)n;
                fchmod(fd, mode);
                close(fd);
            }
        }
        setenv(BXR_KEYS_FILE_ENV, path_.c_str(), 1);
        bxr_key_settings_reset();
    }
    ~keyfile()
    {
        unsetenv(BXR_KEYS_FILE_ENV);
        bxr_key_settings_reset();
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

} // namespace kptest
