// The plex template's file form and its reader.
#include "agent/backup/vhdx/PlexTemplate.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t PATH_AT = 36;

// The path as UTF-16 units; false for a character no UTF-16 text can hold.
bool to_utf16(const std::wstring &w, std::vector<uint16_t> &units)
{
    for (wchar_t c : w) {
        uint32_t v = uint32_t(c);
        if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
        if (v < 0x10000) {
            units.push_back(uint16_t(v));
        } else {
            v -= 0x10000;
            units.push_back(uint16_t(0xD800 + (v >> 10)));
            units.push_back(uint16_t(0xDC00 + (v & 0x3FF)));
        }
    }
    return true;
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

bool EncodePlexTemplate(const PlexTemplate &t, uint8_t *out)
{
    std::vector<uint16_t> units;
    if (!to_utf16(t.path, units) || units.size() > PLEX_TEMPLATE_PATH_UNITS) return false;
    memset(out, 0, PLEX_TEMPLATE_SIZE);
    memcpy(out, &t.id, 16);
    memcpy(out + 16, &t.parentId, 16);
    uint32_t d = uint32_t(t.differencing);
    for (int i = 0; i < 4; i++)
        out[32 + i] = uint8_t(d >> (8 * i));
    for (size_t i = 0; i < units.size(); i++) {
        out[PATH_AT + 2 * i] = uint8_t(units[i]);
        out[PATH_AT + 2 * i + 1] = uint8_t(units[i] >> 8);
    }
    return true;
}

bool DecodePlexTemplate(const uint8_t *in, size_t size, PlexTemplate *out)
{
    if (in == nullptr || out == nullptr || size != PLEX_TEMPLATE_SIZE) return false;
    int32_t d =
        int32_t(uint32_t(in[32]) | uint32_t(in[33]) << 8 | uint32_t(in[34]) << 16 | uint32_t(in[35]) << 24);
    if (d != 0 && d != 1) return false;
    std::wstring path;
    size_t i = 0;
    for (; i < PLEX_TEMPLATE_PATH_UNITS; i++) {
        uint16_t u = uint16_t(in[PATH_AT + 2 * i] | in[PATH_AT + 2 * i + 1] << 8);
        if (u == 0) break;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (++i == PLEX_TEMPLATE_PATH_UNITS) return false;
            uint16_t low = uint16_t(in[PATH_AT + 2 * i] | in[PATH_AT + 2 * i + 1] << 8);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            path.push_back(wchar_t(0x10000 + ((uint32_t(u) - 0xD800) << 10) + (low - 0xDC00)));
        } else {
            path.push_back(wchar_t(u));
        }
    }
    // Whatever follows the path is zero: anything else is no template of ours.
    for (size_t at = PATH_AT + 2 * i; at < PLEX_TEMPLATE_SIZE; at++)
        if (in[at] != 0) return false;
    if (d == 0 && !path.empty()) return false;
    memcpy(&out->id, in, 16);
    memcpy(&out->parentId, in + 16, 16);
    out->differencing = d;
    out->path = path;
    return true;
}

bool WritePlexTemplateFile(const std::string &path, const PlexTemplate &t)
{
    uint8_t bytes[PLEX_TEMPLATE_SIZE];
    if (!EncodePlexTemplate(t, bytes)) return false;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, 0) == 0 && write_all(fd, bytes, sizeof bytes);
    ok = close(fd) == 0 && ok;
    return ok;
}

bool ReadPlexTemplateFile(const std::string &path, PlexTemplate *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    uint8_t bytes[PLEX_TEMPLATE_SIZE + 1];
    size_t have = 0;
    while (have < sizeof bytes) {
        ssize_t r = read(fd, bytes + have, sizeof bytes - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += size_t(r);
    }
    close(fd);
    return DecodePlexTemplate(bytes, have, out);
}
