// The file index's metadata text and the backup row's files list, built and
// read with the JSON library.
#include "quillet/restore/file_metadata.h"

#include "quillet/base/output.h"

#include <algorithm>
#include <errno.h>
#include <jansson.h>
#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

file_metadata_error::~file_metadata_error() = default;

namespace
{

// Owns one JSON value.
struct jsonref {
    json_t *v;
    explicit jsonref(json_t *v) : v(v) {}
    ~jsonref() { json_decref(v); }
    jsonref(const jsonref &) = delete;
    jsonref &operator=(const jsonref &) = delete;
};

void setnumber(json_t *obj, const char *key, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

void setnumber(json_t *obj, const char *key, const char *fmt, ...)
{
    char buf[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    json_object_set_new(obj, key, json_string(buf));
}

ustring dump(json_t *root)
{
    char *text = json_dumps(root, JSON_COMPACT);
    if (text == nullptr) throw file_metadata_error("metadata text could not be made");
    ustring out(text);
    free(text);
    return out;
}

// The decimal text at key as an unsigned number of at most max; false when
// the member is absent or empty. A value that is not such a number throws.
bool readnumber(json_t *obj, const char *key, uint64_t max, bool sign, uint64_t &out)
{
    json_t *v = json_object_get(obj, key);
    if (v == nullptr) return false;
    if (!json_is_string(v))
        throw file_metadata_error(std::string("metadata member ") + key + " is not a text");
    const char *text = json_string_value(v);
    if (*text == '\0') return false;
    bool negative = sign && *text == '-';
    const char *digits = negative ? text + 1 : text;
    if (*digits < '0' || *digits > '9')
        throw file_metadata_error(std::string("metadata member ") + key + " is not a number");
    errno = 0;
    char *end = nullptr;
    unsigned long long n = strtoull(digits, &end, 10);
    if (errno != 0 || *end != '\0' || n > max + (negative ? 1 : 0))
        throw file_metadata_error(std::string("metadata member ") + key + " is out of range");
    out = negative ? (uint64_t)(-(int64_t)n) : (uint64_t)n;
    return true;
}

} // namespace

ustring file_metadata_to_json(const file_metadata &md, const std::vector<int32_t> &codes, bool withcodes,
                              int32_t statechange)
{
    jsonref root(json_object());
    json_t *m = json_object();
    json_object_set_new(root.v, "metadata", m);
    setnumber(m, "creationTime", "%u", md.creationTime);
    setnumber(m, "modificationTime", "%u", md.modificationTime);
    setnumber(m, "accessTime", "%u", md.accessTime);
    setnumber(m, "uid", "%u", md.uid);
    setnumber(m, "gid", "%u", md.gid);
    setnumber(m, "mode", "%u", md.mode);
    if (md.dataAtRecord) {
        setnumber(m, "dataAtRecord", "%d", 1);
    } else {
        setnumber(m, "dataContainerId", "%d", md.dataContainerId);
        setnumber(m, "dataOffset", "%llu", (unsigned long long)md.dataOffset);
    }
    setnumber(m, "dataCoverage", "%llu", (unsigned long long)md.dataCoverage);
    if (!md.securityHash.empty())
        json_object_set_new(m, "securityHash", json_string(md.securityHash.c_str()));
    if (withcodes && !codes.empty()) {
        json_t *list = json_array();
        for (int32_t code : codes) {
            char buf[16];
            snprintf(buf, sizeof buf, "%d", code);
            json_array_append_new(list, json_string(buf));
        }
        json_object_set_new(m, "skippedErrorCodes", list);
    }
    setnumber(m, "stateChange", "%d", statechange);
    ustring text = dump(root.v);
    if (text.length() > file_metadata_maxtext) text = text.substr(0, file_metadata_maxtext);
    return text;
}

namespace
{

// Cursor over a text in the plain form: every step either takes exactly what
// the form has next or reports false, and the caller then leaves the text to
// the JSON library.
struct plainreader {
    const char *p;
    const char *end;
    bool take(const char *lit)
    {
        size_t n = strlen(lit);
        if ((size_t)(end - p) < n || memcmp(p, lit, n) != 0) return false;
        p += n;
        return true;
    }
    // A quoted decimal of 1 to 20 digits no greater than max, "-" first
    // when sign allows it; the negative bound is max + 1 as the library
    // path reads it.
    bool number(uint64_t max, bool sign, uint64_t &out)
    {
        if (p == end || *p++ != '"') return false;
        bool negative = sign && p != end && *p == '-';
        if (negative) p++;
        uint64_t limit = max + (negative ? 1 : 0);
        uint64_t n = 0;
        int digits = 0;
        while (p != end && *p >= '0' && *p <= '9') {
            unsigned d = (unsigned)(*p++ - '0');
            if (++digits > 20 || n > (limit - d) / 10) return false;
            n = n * 10 + d;
        }
        if (digits == 0 || p == end || *p++ != '"') return false;
        out = negative ? (uint64_t)(-(int64_t)n) : n;
        return true;
    }
};

} // namespace

bool file_metadata_read_plain(const ustring &text, file_metadata &md)
{
    plainreader r{text.c_str(), text.c_str() + text.length()};
    file_metadata out;
    uint64_t n = 0;
    static const char *const keys[] = {"{\"metadata\":{\"creationTime\":",
                                       ",\"modificationTime\":",
                                       ",\"accessTime\":",
                                       ",\"uid\":",
                                       ",\"gid\":",
                                       ",\"mode\":"};
    uint32_t *fields[] = {&out.creationTime, &out.modificationTime, &out.accessTime, &out.uid, &out.gid,
                          &out.mode};
    for (int i = 0; i < 6; i++) {
        if (!r.take(keys[i]) || !r.number(UINT32_MAX, false, n)) return false;
        *fields[i] = (uint32_t)n;
    }
    if (r.take(",\"dataAtRecord\":\"1\"")) {
        out.dataAtRecord = true;
    } else {
        if (!r.take(",\"dataContainerId\":") || !r.number(INT32_MAX, true, n)) return false;
        out.dataContainerId = (int32_t)(int64_t)n;
        if (!r.take(",\"dataOffset\":") || !r.number(UINT64_MAX, false, out.dataOffset)) return false;
    }
    if (!r.take(",\"dataCoverage\":") || !r.number(UINT64_MAX, false, out.dataCoverage)) return false;
    if (r.take(",\"securityHash\":\"")) {
        const char *start = r.p;
        while (r.p != r.end &&
               ((*r.p >= '0' && *r.p <= '9') || (*r.p >= 'a' && *r.p <= 'z') || (*r.p >= 'A' && *r.p <= 'Z')))
            r.p++;
        if (r.p == r.end || *r.p != '"') return false;
        out.securityHash = ustring(std::string(start, (size_t)(r.p - start)).c_str());
        r.p++;
    }
    if (r.take(",\"skippedErrorCodes\":[")) {
        do {
            if (!r.number(INT32_MAX, true, n)) return false;
        } while (r.take(","));
        if (!r.take("]")) return false;
    }
    if (!r.take(",\"stateChange\":") || !r.number(UINT16_MAX, false, n)) return false;
    if (!r.take("}}") || r.p != r.end) return false;
    md = out;
    return true;
}

bool file_metadata_from_json(const ustring &text, file_metadata &md)
{
    return file_metadata_read_plain(text, md) || file_metadata_parse_json(text, md);
}

bool file_metadata_parse_json(const ustring &text, file_metadata &md)
{
    json_error_t err;
    jsonref root(json_loadb(text.c_str(), (size_t)text.length(), 0, &err));
    if (root.v == nullptr) throw file_metadata_error(std::string("metadata text is not JSON: ") + err.text);
    json_t *m = json_is_object(root.v) ? json_object_get(root.v, "metadata") : nullptr;
    if (!json_is_object(m)) return false;

    // Read everything first so that a bad member leaves md as it was.
    file_metadata out;
    uint64_t n = 0;
    const char *times[] = {"creationTime", "modificationTime", "accessTime"};
    uint32_t *timefields[] = {&out.creationTime, &out.modificationTime, &out.accessTime};
    for (int i = 0; i < 3; i++) {
        if (!readnumber(m, times[i], UINT32_MAX, false, n))
            throw file_metadata_error(std::string("metadata member ") + times[i] + " is missing");
        *timefields[i] = (uint32_t)n;
    }
    out.uid = readnumber(m, "uid", UINT32_MAX, false, n) ? (uint32_t)n : 0;
    out.gid = readnumber(m, "gid", UINT32_MAX, false, n) ? (uint32_t)n : 0;
    out.mode = readnumber(m, "mode", UINT32_MAX, false, n) ? (uint32_t)n : 0;
    // Where the data lie is named either way, never both: a text that does
    // both, or marks the record with any other value, is not one written here.
    bool named =
        json_object_get(m, "dataContainerId") != nullptr || json_object_get(m, "dataOffset") != nullptr;
    if (json_object_get(m, "dataAtRecord") != nullptr) {
        if (named || !readnumber(m, "dataAtRecord", 1, false, n) || n != 1)
            throw file_metadata_error("metadata member dataAtRecord is not 1 alone");
        out.dataAtRecord = true;
    }
    out.dataContainerId = readnumber(m, "dataContainerId", INT32_MAX, true, n) ? (int32_t)(int64_t)n : 0;
    out.dataOffset = readnumber(m, "dataOffset", UINT64_MAX, false, n) ? n : 0;
    out.dataCoverage = readnumber(m, "dataCoverage", UINT64_MAX, false, n) ? n : 0;
    if (json_t *h = json_object_get(m, "securityHash")) {
        if (!json_is_string(h)) throw file_metadata_error("metadata member securityHash is not a text");
        out.securityHash = json_string_value(h);
    }
    md = out;
    return true;
}

char *build_metadata_json(const FileIndexMetadata &md, const std::vector<int32_t> &codes, bool withcodes,
                          int32_t statechange)
{
    file_metadata m;
    static_cast<FileIndexMetadata &>(m) = md;
    ustring text = file_metadata_to_json(m, codes, withcodes, statechange);
    char *out = (char *)calloc(1, file_metadata_textbuffer);
    if (out == nullptr) throw std::bad_alloc();
    memcpy(out, text.c_str(), std::min<size_t>((size_t)text.length(), file_metadata_maxtext));
    return out;
}

void parse_metadata_json(const char *text, FileIndexMetadata &md)
{
    file_metadata m;
    if (!file_metadata_from_json(ustring(text != nullptr ? text : ""), m)) {
        if (output *o = output::global()) o->print(3, "Metadata JSON is partially constructed.");
        return;
    }
    md = m;
}

void parse_skipped_error_codes(const char *text, std::vector<int> &codes)
{
    json_error_t err;
    const char *t = text != nullptr ? text : "";
    jsonref root(json_loadb(t, strlen(t), 0, &err));
    if (root.v == nullptr) throw file_metadata_error(std::string("metadata text is not JSON: ") + err.text);
    json_t *m = json_is_object(root.v) ? json_object_get(root.v, "metadata") : nullptr;
    json_t *list = json_is_object(m) ? json_object_get(m, "skippedErrorCodes") : nullptr;
    if (list == nullptr) return;
    if (!json_is_array(list)) throw file_metadata_error("metadata member skippedErrorCodes is not a list");
    // Every code is read before any is appended: a bad one leaves the list as it was.
    std::vector<int> read;
    for (size_t i = 0; i < json_array_size(list); i++) {
        json_t *v = json_array_get(list, i);
        const char *s = json_is_string(v) ? json_string_value(v) : nullptr;
        char *end = nullptr;
        errno = 0;
        long long n = s != nullptr && *s != '\0' ? strtoll(s, &end, 10) : 0;
        if (s == nullptr || *s == '\0' || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX)
            throw file_metadata_error("metadata member skippedErrorCodes holds a code that is not a number");
        read.push_back((int)n);
    }
    codes.insert(codes.end(), read.begin(), read.end());
}

ustring catalogue_files_json(const std::vector<ustring> &paths, const ustring &prefix)
{
    jsonref root(json_object());
    json_t *list = json_array();
    json_object_set_new(root.v, "files", list);
    size_t plen = (size_t)prefix.length();
    for (size_t i = 0; i < paths.size(); i++) {
        const char *p = paths[i].c_str();
        size_t len = (size_t)paths[i].length();
        const char *name = p;
        if (len > plen && memcmp(p, prefix.c_str(), plen) == 0) name = p + plen + 1;
        json_t *file = json_object();
        size_t nlen = len - (size_t)(name - p);
        // Names are bytes; one that is not UTF-8 goes out as it is.
        json_t *jname = json_stringn(name, nlen);
        if (jname == nullptr) jname = json_stringn_nocheck(name, nlen);
        json_object_set_new(file, "name", jname);
        json_object_set_new(file, "type", json_string(i == 0 ? "stub" : i == 1 ? "metadata" : "data"));
        json_t *item = json_object();
        json_object_set_new(item, "file", file);
        json_array_append_new(list, item);
    }
    return dump(root.v);
}
