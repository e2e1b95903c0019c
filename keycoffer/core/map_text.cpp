/*
** The sealed text form of the entry map. The reader takes outside bytes: it
** checks each line, count and length against the decoded text before using
** it, and never reads past the text's end.
*/
#include "keycoffer/core/map_text.h"

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/api/kcf_crypto.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace
{

void wipe(void *p, uint64_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (uint64_t i = 0; i < n; i++)
        v[i] = 0;
}

void free_wiped(void *p, uint64_t n)
{
    if (!p) return;
    wipe(p, n);
    free(p);
}

/* The printed length of a value: up to its first zero byte, within its length. */
uint64_t printed_length(const unsigned char *value, uint64_t length)
{
    if (!value) return 0;
    const void *nul = memchr(value, 0, length);
    return nul ? static_cast<uint64_t>(static_cast<const unsigned char *>(nul) - value) : length;
}

/* A cursor over the decoded text: lines end at a line feed or at the text's end. */
struct lines {
    char *at;
    char *end;
    /* The next line, terminated in place, or null when the text is used up. */
    char *next()
    {
        if (at >= end) return nullptr;
        char *line = at;
        char *lf = static_cast<char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
        if (lf) {
            *lf = '\0';
            at = lf + 1;
        } else {
            at = end;
        }
        return line;
    }
};

/* "%d,%d" that fills the whole line. */
bool two_numbers(const char *line, long *a, long *b)
{
    char *rest = nullptr;
    errno = 0;
    *a = strtol(line, &rest, 10);
    if (rest == line || *rest != ',' || errno) return false;
    const char *second = rest + 1;
    *b = strtol(second, &rest, 10);
    if (rest == second || *rest != '\0' || errno) return false;
    return *a >= INT_MIN && *a <= INT_MAX && *b >= INT_MIN && *b <= INT_MAX;
}

/* Reads the plain text's records into the map. */
int read_records(char *text, uint64_t length, kcf_map **map, encode_handle *encode, lib_handle *module,
                 hash_handle *hash)
{
    lines in{text, text + length};
    long capacity = 0, count = 0;
    if (!in.next()) return -39;
    char *counts = in.next();
    if (!counts || !two_numbers(counts, &capacity, &count)) return -39;
    for (long i = 0; i < count; i++) {
        long nameLength = 0, valueLength = 0;
        char *sizes = in.next();
        if (!sizes || !two_numbers(sizes, &nameLength, &valueLength)) return -39;
        char *record = in.next();
        if (!record) return -39;
        char *comma = strchr(record, ',');
        char *value = comma ? comma + 1 : record + strlen(record);
        if (comma) *comma = '\0';
        if (!*record) return -24;
        // The value is the rest of the line and its terminator: a declared
        // length beyond that would read into the next line or past the text.
        if (valueLength < 0 || static_cast<uint64_t>(valueLength) > strlen(value) + 1) return -39;
        int set = internal_kcf_mapSetEntry(map, record, value, static_cast<uint64_t>(valueLength), 1, encode,
                                           module, hash);
        if (set < 0) return set;
    }
    return 0;
}

/* The C locale's numbers, made once: the program's own locale may write a decimal comma. */
locale_t c_numbers()
{
    static locale_t numbers = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return numbers;
}

} // namespace

void kcf_formatVersion(double version, char *out, unsigned long size)
{
    locale_t numbers = c_numbers();
    locale_t previous = numbers ? uselocale(numbers) : nullptr;
    snprintf(out, size, "%f", version);
    if (previous) uselocale(previous);
}

double kcf_parseVersion(const char *text)
{
    locale_t numbers = c_numbers();
    return numbers ? strtod_l(text, nullptr, numbers) : strtod(text, nullptr);
}

extern "C" {

char **internal_kcutils_tokenize(char *text, char delimiter, int *count)
{
    if (count) *count = 0;
    if (!text) return nullptr;
    uint64_t fields = 1;
    for (const char *p = text; *p; p++)
        if (*p == delimiter) fields++;
    if (fields > INT_MAX) return nullptr;
    auto **pieces = static_cast<char **>(calloc(fields, sizeof(char *)));
    if (!pieces) return nullptr;
    uint64_t filled = 0;
    char *p = text;
    while (*p) {
        char *stop = strchr(p, delimiter);
        if (stop) *stop = '\0';
        if (*p) pieces[filled++] = p;
        if (!stop) break;
        p = stop + 1;
    }
    if (count) *count = static_cast<int>(fields);
    return pieces;
}

int internal_kcutls_isBufferString(const char *bytes, uint64_t length)
{
    if (!bytes) return length == 0 ? 1 : 0;
    for (uint64_t i = 0; i < length; i++) {
        char c = bytes[i];
        if (!((c >= '0' && c <= '9') || c == ',' || c == '-' || c == '.' || c == 'e' || c == 'E')) return 0;
    }
    return 1;
}

int internal_kcf_storeMapToBuffer(encode_handle *encode, lib_handle *module, hash_handle *hash, kcf_map **map,
                                  char **buffer, const char *label, uint32_t *length, double version)
{
    if (!buffer || !length || !label || !*label || strchr(label, '\n')) return KCF_INVALID_ARGS;
    uint64_t entries = internal_kcf_mapGetUsedEntries(map);
    if (entries == 0) return -35;

    // Each number takes at most 20 characters; lines add their separators.
    uint64_t size = strlen(label) + 1 + 2 * 21 + 1;
    uint64_t cursor = 0;
    const unsigned char *value = nullptr;
    uint64_t valueLength = 0;
    while (const char *name = internal_kcf_mapWalk(map, &value, &valueLength, &cursor))
        size += 2 * 21 + 1 + strlen(name) + 1 + printed_length(value, valueLength) + 1;
    size += 1;
    auto *plain = static_cast<char *>(malloc(size));
    if (!plain) return KCF_NO_MEMORY;

    uint64_t at = static_cast<uint64_t>(snprintf(
        plain, size, "%s\n%d,%d\n", label, static_cast<int>((*map)->capacity), static_cast<int>(entries)));
    cursor = 0;
    while (const char *name = internal_kcf_mapWalk(map, &value, &valueLength, &cursor)) {
        uint64_t printed = printed_length(value, valueLength);
        at += static_cast<uint64_t>(snprintf(plain + at, size - at, "%d,%d\n", static_cast<int>(strlen(name)),
                                             static_cast<int>(valueLength)));
        at += static_cast<uint64_t>(snprintf(plain + at, size - at, "%s,", name));
        if (printed) memcpy(plain + at, value, printed);
        at += printed;
        plain[at++] = '\n';
        plain[at] = '\0';
    }

    int status = KCF_OK;
    uint32_t encodedLength = 0;
    char *encoded = internal_kcf_encode(encode, plain, static_cast<uint32_t>(at), &encodedLength, &status);
    free_wiped(plain, size);
    if (!encoded) return KCF_NO_MEMORY;
    char *digest = internal_hashKey(encode, module, hash, encoded);
    if (!digest) {
        free(encoded);
        return KCF_NO_MEMORY;
    }
    uint64_t total = strlen(encoded) + strlen(digest) + 33;
    char *out = static_cast<char *>(malloc(total));
    char versionText[64];
    kcf_formatVersion(version, versionText, sizeof versionText);
    int written = out ? snprintf(out, total, "%s|%s|%s", versionText, encoded, digest) : -1;
    free(encoded);
    free(digest);
    if (written < 0 || static_cast<uint64_t>(written) >= total) {
        free(out);
        return KCF_NO_MEMORY;
    }
    *buffer = out;
    *length = static_cast<uint32_t>(written);
    return KCF_OK;
}

int internal_kcf_loadMapFromBuffer(encode_handle *encode, lib_handle *module, hash_handle *hash,
                                   kcf_map **map, const char *buffer, int64_t length, double *version,
                                   double expected, double highest)
{
    if (length < 1 || !buffer) return -35;
    auto *work = static_cast<char *>(malloc(static_cast<uint64_t>(length) + 1));
    if (!work) return KCF_NO_MEMORY;
    memcpy(work, buffer, static_cast<uint64_t>(length));
    work[length] = '\0';
    int count = 0;
    char **fields = internal_kcutils_tokenize(work, '|', &count);
    if (!fields) {
        free(work);
        return KCF_NO_MEMORY;
    }

    int status = KCF_OK;
    double found = -1.0;
    const char *text = nullptr;
    if (count == 3) {
        const char *field = fields[0];
        if (!field || !internal_kcutls_isBufferString(field, strlen(field))) {
            status = -39;
        } else {
            found = kcf_parseVersion(field);
            if (found > highest)
                status = -59;
            else if (found != highest && expected != -1.0)
                status = -60;
        }
        if (status == KCF_OK) {
            if (!fields[1] || !fields[2]) {
                status = -60;
            } else {
                char *digest = internal_hashKey(encode, module, hash, fields[1]);
                if (!digest)
                    status = -39;
                else if (strcmp(digest, fields[2]) != 0)
                    status = -60;
                free(digest);
            }
        }
        text = fields[1];
    } else if (count == 1) {
        if (expected != -1.0) status = -60;
        text = fields[0];
    } else {
        status = -60;
    }

    if (status == KCF_OK) {
        uint32_t plainLength = 0;
        int decodeStatus = 0;
        unsigned char *plain =
            text ? internal_kcf_decode(encode, text, &plainLength, &decodeStatus) : nullptr;
        if (!plain) {
            status = -39;
        } else {
            status = read_records(reinterpret_cast<char *>(plain), plainLength, map, encode, module, hash);
            free_wiped(plain, plainLength);
        }
    }
    if (status == KCF_OK && version) *version = found;
    free(fields);
    wipe(work, static_cast<uint64_t>(length));
    free(work);
    return status;
}

} // extern "C"
