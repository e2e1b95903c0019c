// The rotating service log with its history of generation sizes.
#include "quillet/base/servlogfile.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/platerror.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

[[noreturn]] void throwerrno()
{
    throw unix_exception(errno);
}

uint64_t filesize(const char *p)
{
    struct stat st;
    return stat(p, &st) == 0 ? (uint64_t)st.st_size : 0;
}

ustring generationpath(const ustring &path, unsigned long n)
{
    return ustring::sprintf("%s.%03lu", path.c_str(), n);
}

} // namespace

std::vector<loggeneration> loggenerations(const ustring &path)
{
    std::string n = path.c_str();
    size_t slash = n.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : n.substr(0, slash));
    std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
    std::string prefix = slash == std::string::npos ? "" : (slash == 0 ? "/" : dir + "/");
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) throwerrno();
    std::vector<loggeneration> found;
    while (struct dirent *e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry.compare(0, base.size(), base) != 0) continue;
        size_t dot = entry.rfind('.');
        if (dot == std::string::npos || dot + 1 == entry.size()) continue;
        std::string digits = entry.substr(dot + 1);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        found.push_back({ustring(prefix + entry), strtoul(digits.c_str(), nullptr, 10)});
    }
    closedir(d);
    std::sort(found.begin(), found.end(),
              [](const loggeneration &a, const loggeneration &b) { return a.number < b.number; });
    return found;
}

void rotatelogfiles(const ustring &path, int32_t keep)
{
    std::vector<loggeneration> found = loggenerations(path);
    for (size_t i = found.size(); i-- > 0;) {
        const loggeneration &g = found[i];
        if (g.number < (unsigned long)(keep > 0 ? keep : 0)) {
            std::string p = g.path.c_str();
            std::string to = p.substr(0, p.rfind('.')) + ustring::sprintf(".%03lu", g.number + 1).c_str();
            if (::rename(p.c_str(), to.c_str()) != 0) throwerrno();
        } else if (unlink(g.path.c_str()) != 0) {
            throwerrno();
        }
    }
    if (chmod(path.c_str(), 0444) != 0) throwerrno();
    if (::rename(path.c_str(), generationpath(path, 1).c_str()) != 0) throwerrno();
}

servlogfile::servlogfile(const char *p, int32_t limit, int32_t g)
    : path(p), maxsize(limit), generations(g), file(nullptr), cursize(0), pos(0), linebuf(),
      keephistory(true), historytotal(0), rotating(true)
{
    swap();
    loadhistory();
}

servlogfile::servlogfile(const char *p)
    : path(p), maxsize(0), generations(1), file(nullptr), cursize(0), pos(0), linebuf(), keephistory(false),
      historytotal(0), rotating(true)
{
    swap();
    pos = cursize;
}

servlogfile::~servlogfile()
{
    if (file != nullptr) fclose(file);
}

void *servlogfile::operator new(size_t size)
{
    return memman::getspace(size, "servlogfile");
}

void servlogfile::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "servlogfile");
}

int servlogfile::swap()
{
    if (file != nullptr) {
        if (maxsize == 0) return 1;
        fclose(file);
        file = nullptr;
        rotatelog();
    }
    file = fopen(path.c_str(), "a+");
    if (file == nullptr) {
        debug::print("%s cannot open %s errno=%s", KP_FUNC, path.c_str(), strerror(errno));
        return 0;
    }
    setvbuf(file, nullptr, _IONBF, 0);
    struct stat st;
    cursize = fstat(fileno(file), &st) == 0 ? (uint64_t)st.st_size : 0;
    return 1;
}

void servlogfile::rotatelog()
{
    uint64_t rotated = cursize;
    rotatelogfiles(path, generations);
    if (keephistory) {
        history.insert(history.begin(), rotated);
        historytotal += rotated;
    }
}

void servlogfile::loadhistory()
{
    if (file == nullptr) return;
    history.clear();
    historytotal = 0;
    try {
        for (const loggeneration &g : loggenerations(path)) {
            uint64_t size = filesize(g.path.c_str());
            history.push_back(size);
            historytotal += size;
        }
    } catch (const unix_exception &) {
        // A directory that cannot be listed has no history to load.
    }
    pos = cursize + historytotal;
}

void servlogfile::put(const char *text, size_t n, bool newline)
{
    size_t total = n + (newline ? 1 : 0);
    if (rotating && maxsize != 0 && (uint64_t)maxsize < cursize + total) swap();
    // Without an open file (a failed open) the line has nowhere to go.
    if (file == nullptr) return;
    size_t wrote = n > 0 ? fwrite(text, 1, n, file) : 0;
    if (newline) wrote += fwrite("\n", 1, 1, file);
    cursize += wrote;
    pos += wrote;
}

void servlogfile::printf(const char *fmt, va_list args)
{
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(linebuf, sizeof linebuf, fmt, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    const char *text = linebuf;
    char *big = nullptr;
    size_t bigsize = 0;
    if ((size_t)n >= sizeof linebuf) {
        bigsize = (size_t)n + 1;
        big = static_cast<char *>(memman::getspace(bigsize, "servlogfile_line"));
        vsnprintf(big, bigsize, fmt, again);
        text = big;
    }
    va_end(again);
    bool newline = n == 0 || text[n - 1] != '\n';
    put(text, (size_t)n, newline);
    if (big != nullptr) memman::freespace(big, bigsize, "servlogfile_line");
}

void servlogfile::print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf(fmt, ap);
    va_end(ap);
}

void servlogfile::writeline(const ustring &line)
{
    size_t n = (size_t)line.length();
    put(line.c_str(), n, n == 0 || line.c_str()[n - 1] != '\n');
}

void servlogfile::write(const ustring &text)
{
    if (file == nullptr || text.length() == 0) return;
    size_t wrote = fwrite(text.c_str(), 1, (size_t)text.length(), file);
    cursize += wrote;
    pos += wrote;
}

void servlogfile::flush()
{
    if (file != nullptr) fflush(file);
}

void servlogfile::finderror(uint64_t a, uint64_t &offset, ustring &genpath, uint64_t &gensize)
{
    if (!history.empty() && a < historytotal) {
        size_t k = history.size();
        uint64_t sum = 0;
        for (size_t i = 0; i < k; i++) {
            uint64_t b = history[k - 1 - i]; // oldest first
            if (a < sum + b) {
                offset = a - sum;
                gensize = b;
                genpath = generationpath(path, (unsigned long)(k - i));
                return;
            }
            sum += b;
        }
        debug::warning("servlogfile::finderror inconsistency between historylist and currhistoff=%lu",
                       (unsigned long)historytotal);
    }
    offset = a >= historytotal ? a - historytotal : a;
    genpath = ustring();
    gensize = cursize;
}

bool servlogfile::lineat(uint64_t a, uint64_t &next, ustring &line)
{
    next = a;
    line = ustring();
    if (file == nullptr) return false;
    uint64_t offset, size;
    ustring genpath;
    finderror(a, offset, genpath, size);
    if (offset >= size) {
        next = a + size - offset;
        return false;
    }
    FILE *f = file;
    if (!genpath.empty()) {
        f = fopen(genpath.c_str(), "r");
        if (f == nullptr) return false;
    }
    bool found = false;
    fpos_t saved;
    if (fgetpos(f, &saved) != 0) {
        debug::print("%s errno=%d errstr=%s", KP_FUNC, errno, strerror(errno));
    } else {
        if (fseeko(f, (off_t)offset, SEEK_SET) != 0) {
            debug::print("%s off=%s errno=%d errstr=%s", KP_FUNC,
                         ustring::sprintf("%llu", (unsigned long long)offset).c_str(), errno,
                         strerror(errno));
        } else {
            char buffer[4096];
            if (fgets(buffer, sizeof buffer, f) != nullptr) {
                off_t after = ftello(f);
                line = ustring(buffer);
                next = a + ((uint64_t)after - offset);
                found = true;
            }
        }
        fsetpos(f, &saved);
    }
    if (f != file) fclose(f);
    return found;
}

bool servlogfile::find(int64_t a, int64_t &linepos, ustring &filename)
{
    if (a < 0 || (uint64_t)a >= pos) return false;
    uint64_t offset, size;
    ustring genpath;
    finderror((uint64_t)a, offset, genpath, size);
    if (offset >= size) return false;
    ustring name = genpath.empty() ? path : genpath;
    FILE *f = fopen(name.c_str(), "rb");
    if (f == nullptr) return false;
    // Back to the start of the line.
    uint64_t start = offset;
    while (start > 0) {
        if (fseeko(f, (off_t)(start - 1), SEEK_SET) != 0) break;
        int c = fgetc(f);
        if (c == '\n' || c == EOF) break;
        start--;
    }
    fclose(f);
    linepos = a - (int64_t)(offset - start);
    filename = name;
    return true;
}
