// The service log with its global line positions.
#include "quillet/base/servlogfile.h"

#include "quillet/base/memman.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>

servlogfile::servlogfile(const char *n, int32_t limit, int32_t g)
    : name(n), generations(g), file(n, limit, g), opensize(file.byteswritten()), firstbase(opensize)
{
    starts.push_back(0);
}

servlogfile::~servlogfile() = default;

void *servlogfile::operator new(size_t size)
{
    return memman::getspace(size, "servlogfile");
}

void servlogfile::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "servlogfile");
}

int64_t servlogfile::position() const
{
    // Bytes of the files rotated away plus what this object wrote to the current one.
    return starts.back() + (int64_t)(file.byteswritten() - opensize);
}

void servlogfile::writeline(const ustring &line)
{
    std::string text = line.c_str();
    if (text.empty() || text.back() != '\n') text += '\n';
    uint64_t before = file.byteswritten();
    int64_t at = position();
    file.writebytes(text.data(), text.size());
    // A rotation restarts the byte count at 0 with this line first.
    if (file.byteswritten() < before + text.size()) {
        starts.push_back(at);
        opensize = 0;
    }
}

void servlogfile::write(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ustring line = ustring::sprintfva(fmt, ap);
    va_end(ap);
    writeline(line);
}

void servlogfile::flush()
{
    file.flush();
}

bool servlogfile::find(int64_t pos, int64_t &linepos, ustring &filename) const
{
    if (pos < 0 || pos >= position()) return false;
    size_t segment = starts.size() - 1;
    while (starts[segment] > pos)
        segment--;
    size_t age = starts.size() - 1 - segment; // 0: the current file
    if (age > (size_t)(generations > 0 ? generations : 0)) return false;
    ustring path = age == 0 ? name : ustring::sprintf("%s.%03zu", name.c_str(), age);
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // The first file may hold bytes from before this object: its positions
    // start after them.
    int64_t base = segment == 0 ? (int64_t)firstbase : 0;
    int64_t offset = pos - starts[segment] + base;
    int64_t start = offset;
    // Back to the start of the line.
    while (start > base) {
        if (fseeko(f, start - 1, SEEK_SET) != 0) break;
        int c = fgetc(f);
        if (c == '\n' || c == EOF) break;
        start--;
    }
    fclose(f);
    linepos = starts[segment] + (start - base);
    filename = path;
    return true;
}
