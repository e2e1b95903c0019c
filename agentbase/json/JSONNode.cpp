// The counted JSON value holder: parsing, rendering, file writing and queries.
#include "agentbase/json/JSONNode.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace libcpp
{

namespace
{

const size_t prettyFlags = JSON_INDENT(4) | JSON_PRESERVE_ORDER | JSON_ESCAPE_SLASH;

std::vector<const char *> keyList(const char *first, va_list rest)
{
    std::vector<const char *> keys;
    for (const char *k = first; k != nullptr; k = va_arg(rest, const char *))
        keys.push_back(k);
    return keys;
}

json_t *followPath(json_t *value, const std::vector<const char *> &keys)
{
    for (const char *k : keys) {
        if (!json_is_object(value)) return nullptr;
        value = json_object_get(value, k);
    }
    return value;
}

void collectPath(json_t *value, const std::vector<const char *> &keys, size_t at, std::list<json_t *> &out)
{
    if (value == nullptr) return;
    if (at == keys.size()) {
        out.push_back(value);
        return;
    }
    if (json_is_array(value)) {
        size_t i;
        json_t *elem;
        json_array_foreach(value, i, elem) collectPath(elem, keys, at, out);
        return;
    }
    collectPath(json_is_object(value) ? json_object_get(value, keys[at]) : nullptr, keys, at + 1, out);
}

void collectStrings(json_t *value, const std::list<const char *> &names, std::list<json_t *> &out);

void searchMember(const char *name, json_t *member, const std::list<const char *> &names,
                  std::list<json_t *> &out)
{
    if (json_is_array(member)) {
        size_t i;
        json_t *elem;
        json_array_foreach(member, i, elem) collectStrings(elem, names, out);
    } else if (json_is_string(member)) {
        for (const char *n : names)
            if (strcmp(n, name) == 0) out.push_back(member);
    } else if (json_is_object(member)) {
        collectStrings(member, names, out);
    }
}

void collectStrings(json_t *value, const std::list<const char *> &names, std::list<json_t *> &out)
{
    if (!json_is_object(value)) return;
    const char *name;
    json_t *member;
    json_object_foreach(value, name, member) searchMember(name, member, names, out);
}

std::list<json_t *> collectAll(json_t *value, const std::vector<const char *> &keys)
{
    std::list<json_t *> out;
    collectPath(value, keys, 0, out);
    return out;
}

} // namespace

JSONNode::JSONNode() : value_(nullptr) {}

JSONNode::JSONNode(json_t *value, bool steal) : value_(steal ? value : json_incref(value)) {}

JSONNode::JSONNode(const std::string &text) : value_(nullptr)
{
    if (text.empty()) throw JSONNodeException("Cannot convert empty string to JSON");
    json_error_t err;
    value_ = json_loads(text.c_str(), JSON_DECODE_ANY, &err);
    if (value_ == nullptr) throw JSONNodeException("String cannot be converted to JSON");
}

JSONNode::JSONNode(const JSONNode &other) : value_(json_incref(other.value_)) {}

JSONNode &JSONNode::operator=(const JSONNode &other)
{
    return *this = other.value_;
}

JSONNode &JSONNode::operator=(json_t *value)
{
    // The new reference first, so that assigning a node its own value keeps it.
    json_t *old = value_;
    value_ = json_incref(value);
    json_decref(old);
    return *this;
}

JSONNode::~JSONNode()
{
    json_decref(value_);
    value_ = nullptr;
}

std::string JSONNode::ToString(bool pretty) const
{
    std::ostringstream out;
    switch (value_ == nullptr ? -1 : (int)json_typeof(value_)) {
    case -1:
        return std::string();
    case JSON_STRING:
        return std::string(json_string_value(value_));
    case JSON_INTEGER:
        out << (int64_t)json_integer_value(value_);
        return out.str();
    case JSON_REAL:
        out << json_real_value(value_);
        return out.str();
    case JSON_TRUE:
        return "true";
    case JSON_FALSE:
        return "false";
    case JSON_NULL:
        return "null";
    default:
        break;
    }
    char *text = json_dumps(value_, pretty ? prettyFlags : JSON_COMPACT);
    if (text == nullptr) throw JSONNodeException("JSON conversion error");
    std::string s(text);
    free(text);
    return s;
}

int JSONReplaceFile(const std::string &path, json_t *value, size_t flags, bool ownerOnly)
{
    // The document goes to a new file beside the target, on disk before it
    // replaces the target, so that a failed write leaves no empty or cut file
    // behind and an earlier one stays whole.
    static std::atomic<unsigned> serial{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial++);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return -1;
    struct stat st;
    if (ownerOnly) {
        if (fchmod(fd, 0600) != 0) {
            close(fd);
            unlink(tmp.c_str());
            return -1;
        }
    } else if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        fchmod(fd, st.st_mode & 07777);
    }
    FILE *f = fdopen(fd, "w");
    bool written = f != nullptr && json_dumpf(value, f, flags) == 0 && fflush(f) == 0 && fsync(fd) == 0;
    if (f != nullptr) {
        if (fclose(f) != 0) written = false;
    } else {
        close(fd);
    }
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -2;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

void JSONNode::WriteToFile(const std::string &path, bool pretty, bool ownerOnly) const
{
    size_t flags = pretty ? prettyFlags : (JSON_PRESERVE_ORDER | JSON_ESCAPE_SLASH);
    if (JSONReplaceFile(path, value_, flags, ownerOnly) != 0)
        throw JSONNodeException("JSON error writing to a file");
}

bool JSONNode::GetBool(const char *key) const
{
    return json_is_true(json_is_object(value_) ? json_object_get(value_, key) : nullptr);
}

int64_t JSONNode::GetInteger(const char *key) const
{
    json_t *v = json_is_object(value_) ? json_object_get(value_, key) : nullptr;
    return json_is_integer(v) ? json_integer_value(v) : 0;
}

const char *JSONNode::GetString(const char *key) const
{
    json_t *v = json_is_object(value_) ? json_object_get(value_, key) : nullptr;
    return json_is_string(v) ? json_string_value(v) : "";
}

bool JSONNode::HasMember(const char *key) const
{
    return json_is_object(value_) && json_object_get(value_, key) != nullptr;
}

int JSONNode::ArraySize() const
{
    if (!json_is_array(value_)) return 0;
    size_t n = json_array_size(value_);
    return n > (size_t)INT_MAX ? INT_MAX : (int)n;
}

json_t *JSONNode::ArrayElement(int index) const
{
    if (!json_is_array(value_) || index < 0) return nullptr;
    return json_array_get(value_, (size_t)index);
}

json_t *JSONNode::GetPath(const char *key, ...) const
{
    va_list ap;
    va_start(ap, key);
    json_t *r = followPath(value_, keyList(key, ap));
    va_end(ap);
    return r;
}

std::list<json_t *> JSONNode::GetPathAll(const char *key, ...) const
{
    va_list ap;
    va_start(ap, key);
    std::list<json_t *> r = collectAll(value_, keyList(key, ap));
    va_end(ap);
    return r;
}

std::list<json_t *> JSONNode::FindStringMembers(const std::list<const char *> &names) const
{
    return JSONFindStringMembers(value_, names);
}

std::list<JSONNode> JSONNode::Children() const
{
    std::list<JSONNode> out;
    if (!json_is_object(value_)) return out;
    const char *name;
    json_t *member;
    json_object_foreach(value_, name, member) out.emplace_back(member, false);
    return out;
}

json_t *JSONGetPath(json_t *start, const char *key, ...)
{
    va_list ap;
    va_start(ap, key);
    json_t *r = followPath(start, keyList(key, ap));
    va_end(ap);
    return r;
}

std::list<json_t *> JSONGetPathAll(json_t *start, const char *key, ...)
{
    va_list ap;
    va_start(ap, key);
    std::list<json_t *> r = collectAll(start, keyList(key, ap));
    va_end(ap);
    return r;
}

std::list<json_t *> JSONFindStringMembers(json_t *start, const std::list<const char *> &names)
{
    std::list<json_t *> out;
    collectStrings(start, names, out);
    return out;
}

void JSONSetObjectValue(json_t *object, const char *key, json_t *value)
{
    if (key == nullptr) {
        json_decref(value);
        throw JSONNode::JSONNodeException("Unable to set JSON object's value");
    }
    if (json_object_set_new(object, key, value) != 0)
        throw JSONNode::JSONNodeException("Unable to set JSON object's value");
}

void JSONArrayAppend(json_t *array, json_t *value)
{
    if (json_array_append_new(array, value) != 0)
        throw JSONNode::JSONNodeException("Unable to append to JSON array");
}

} // namespace libcpp
