// What the REST client's operations share in reading an answer: the JSON
// document, the walk over its members with "details" and "code", and the
// checked forming of a request path.
#pragma once

#include "liblocal/kp_msgprint.h"
#include "quillet/base/errfailure.h"

#include <functional>
#include <jansson.h>
#include <memory>
#include <stdio.h>
#include <string>
#include <strings.h>

namespace zqrest
{
struct JsonFree {
    void operator()(json_t *j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

inline Json load_object(const std::string &text)
{
    json_error_t err;
    Json j(json_loadb(text.data(), text.size(), 0, &err));
    if (j && !json_is_object(j.get())) j.reset();
    return j;
}

// The members of an answer that every operation reads, and whether they came.
struct Status {
    std::string details;
    json_int_t code;
    bool has_code = false;
    size_t members = 0;
    explicit Status(json_int_t fallback) : code(fallback) {}
};

// Walks the members of obj in document order, names compared with case
// ignored: "details" and "code" go to st, the rest to own (which returns false
// for a value it cannot read). A value that cannot be read ends the walk.
inline void walk(json_t *obj, Status &st, const std::function<bool(const char *, json_t *)> &own = nullptr)
{
    const char *key;
    json_t *value;
    json_object_foreach(obj, key, value)
    {
        st.members++;
        if (strcasecmp(key, "details") == 0) {
            if (!json_is_string(value)) return;
            st.details = json_string_value(value);
        } else if (strcasecmp(key, "code") == 0) {
            if (!json_is_integer(value)) return;
            st.code = json_integer_value(value);
            st.has_code = true;
        } else if (own && !own(key, value)) {
            return;
        }
    }
}

// Throws the failure of an answer that is not a JSON object.
inline void unloadable()
{
    return errfailure::raise(msg_create(3, 13000, "Unable to load the response due to an internal error.\n"));
}

inline bool path_fits(char *buf, size_t size, const char *form, const char *a, const char *b = nullptr)
{
    int n = snprintf(buf, size, form, a, b);
    return n >= 0 && static_cast<size_t>(n) < size;
}

} // namespace zqrest
