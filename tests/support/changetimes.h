// Backups record times to the second, and an entry changed in the second a
// backup began is read again by the next one, which cannot tell whether the
// change came before or after the entry was read. A test that counts what a
// backup reuses keeps its changes and its backups in seconds of their own,
// by the file system's clock (read from the file system, not from a clock).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace kptest
{

// Waits until the file system's clock has passed the change times of path
// and, for a folder, of its entries.
inline void pass_change_times(const std::string &path)
{
    namespace fs = std::filesystem;
    time_t newest = 0;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) newest = st.st_ctime;
    std::error_code ec;
    if (fs::is_directory(path, ec))
        for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            if (::lstat(it->path().c_str(), &st) == 0) newest = std::max(newest, st.st_ctime);
    std::string probe = fs::path(path).parent_path().string() + "/.clockprobe." + std::to_string(::getpid());
    for (;;) {
        std::ofstream(probe) << "x";
        if (::stat(probe.c_str(), &st) != 0 || st.st_ctime > newest) break;
        usleep(50000);
    }
    ::unlink(probe.c_str());
    // A file's change time may be finer than the clock a program reads its
    // start from (time()), which can still be in the older second for a few
    // milliseconds: wait until that clock has passed it too.
    while (::time(nullptr) <= newest)
        usleep(5000);
}

// A backup of a folder in seconds of its own: made after the clock passed
// the folder's change times, and, once it is destroyed, the clock has
// passed the second the backup began in, so that a change made next falls
// in a later one.
class backupseconds
{
  public:
    explicit backupseconds(const std::string &folder)
        : mark(std::filesystem::path(folder).parent_path().string() + "/.backupstart." +
               std::to_string(::getpid()))
    {
        pass_change_times(folder);
        std::ofstream(mark) << "x";
    }
    ~backupseconds()
    {
        pass_change_times(mark);
        ::unlink(mark.c_str());
    }
    backupseconds(const backupseconds &) = delete;
    backupseconds &operator=(const backupseconds &) = delete;

  private:
    std::string mark;
};

} // namespace kptest
