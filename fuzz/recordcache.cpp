// The record-cache expiry over an asset folder whose entries come from the
// input, as the backups that wrote them left them: a 32-bit expiry in hours,
// then entries, each a kind byte (file, folder, folder with a file in it, a
// link to a file outside), a 64-bit modification time and a name ended by
// NUL. The expiry either throws std::system_error or leaves only entries of
// one record set; it never follows a link, so the file outside stays.
#include "agent/backup/main/RecordCache.h"
#include "fuzz/fuzzinput.h"

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace
{

std::string Root;

std::string stem(const std::string &name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

void clear(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            clear(p);
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
    closedir(d);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/fuzz-recordcache-XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder");
    Root = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int64_t hours = (int64_t)(int32_t)in.u32();
    clear(Root);
    std::string asset = Root + "/asset", victim = Root + "/outside";
    mkdir(asset.c_str(), 0755);
    kpfuzz::writefile(victim, "kept");
    std::set<std::string> made;
    while (in.left() > 0 && made.size() < 16) {
        uint8_t kind = in.byte() % 4;
        int64_t mtime = (int64_t)in.u64();
        std::string name = in.text().substr(0, 200);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            !made.insert(name).second)
            continue;
        std::string p = asset + "/" + name;
        if (kind == 0) kpfuzz::writefile(p, name);
        if (kind == 1 || kind == 2) mkdir(p.c_str(), 0755);
        if (kind == 2) kpfuzz::writefile(p + "/inner", "x");
        if (kind == 3 && symlink(victim.c_str(), p.c_str()) != 0) continue;
        struct timespec ts[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
        utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    try {
        expire_record_sets(asset, hours);
        std::set<std::string> stems;
        DIR *d = opendir(asset.c_str());
        kpfuzz::check(d != nullptr, "the asset folder stays");
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") stems.insert(stem(n));
        }
        closedir(d);
        kpfuzz::check(stems.size() <= 1, "only one record set stays");
    } catch (const std::system_error &) {
    }
    struct stat st;
    kpfuzz::check(lstat(victim.c_str(), &st) == 0 && S_ISREG(st.st_mode), "nothing outside is touched");
    return 0;
}
