// Whole request-and-answer exchanges with the appliance's REST interface for
// the fuzz targets of the virtual-disk library's operations. An input is the
// request side (which operation of the target, and two texts for its
// arguments) and then the answers, each a 32-bit status and two pieces (the
// header text as received and the body), handed out in the order the
// operation sends its requests; a request beyond the last answer gets no
// status and no body, as from an appliance that went away. Every request must go to the session's host and
// port, be one line and have a method; every record the operation fills is
// checked and then released as its owner releases it.
#pragma once

#include "ZQVDiskSDK/ZQRestapi/ZQRestApi.h"
#include "fuzz/fuzzinput.h"

#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace zqfuzz
{

// A caller's argument made of the input: letters, digits, '-' and '_'.
inline std::string word(kpfuzz::input &in)
{
    std::string s = in.text();
    for (char &c : s)
        c = "abcdefghijklmnopqrstuvwxyz0123456789-_"[(unsigned char)c % 38];
    return s.substr(0, 60);
}

struct answer {
    int64_t status;
    std::string headers, body;
};

// The exchange of the running input: its answers and what was asked.
struct exchange {
    std::mutex lock; // a listing's detail workers ask at once
    std::vector<answer> answers;
    size_t next = 0;
    size_t asked = 0;
};

inline exchange *&current()
{
    static exchange *x = nullptr;
    return x;
}

inline void answer_request(CurlWrapper &w)
{
    exchange *x = current();
    kpfuzz::check(w.url.compare(0, 22, "https://zq1.test:8443/") == 0,
                  "a request goes to the session's host");
    kpfuzz::check(w.url.find_first_of(" \r\n") == std::string::npos,
                  "a request line holds no blank or break");
    kpfuzz::check(w.request_type >= CURL_GET && w.request_type <= CURL_DELETE, "a request has a method");
    std::lock_guard<std::mutex> g(x->lock);
    x->asked++;
    // past the last answer the appliance is gone: no status, no body
    if (x->next >= x->answers.size()) return;
    const answer &a = x->answers[x->next++];
    w.response_code = a.status;
    w.response_headers = a.headers;
    w.response_body = a.body;
}

// Reads the answers from the rest of in and answers the requests while it lives.
struct scope {
    exchange x;
    explicit scope(kpfuzz::input &in)
    {
        // a login answered "busy" is retried at once, not after a minute
        setenv(ZQREST_RETRY_PAUSE_ENV, "0", 1);
        while (in.left() > 0 && x.answers.size() < 64) {
            answer a;
            a.status = in.u32() % 1000;
            std::vector<std::string> p = in.pieces(2);
            p.resize(2);
            a.headers = p[0];
            a.body = p[1];
            x.answers.push_back(a);
        }
        current() = &x;
        zqrest_set_transport(answer_request);
    }
    ~scope()
    {
        zqrest_set_transport(nullptr);
        current() = nullptr;
    }
};

// A session logged in to the stand-in host.
inline void logged_in(ZQRestSession &s)
{
    s.host = "zq1.test";
    s.port = "8443";
    s.username = "vdisk";
    s.password = "pw";
    s.token = "tok";
    s.uuid = "uuid-1";
}

// One input of an operation's target: its first byte picks the operation and
// the two texts after it are the arguments; the rest are the answers the
// exchange hands out while body(op, a, b, api, session) runs, the session
// logged in to the stand-in host.
template <typename Body> int run(const uint8_t *data, size_t size, Body body)
{
    kpfuzz::input in(data, size);
    uint8_t op = in.byte();
    std::string a = word(in), b = word(in);
    scope exchange(in);
    ZQRestApi api;
    ZQRestSession s;
    logged_in(s);
    body(op, a, b, api, s);
    return 0;
}

// Runs an operation; true when it returned, false when it threw its refusal, which must carry a code.
template <class Call> bool refused_has_code(Call call)
{
    try {
        call();
    } catch (const errfailure &x) {
        kpfuzz::check(x.code() != 0, "a refused operation carries a code");
        return false;
    }
    return true;
}

template <size_t N> void terminated(const char (&field)[N])
{
    kpfuzz::check(memchr(field, '\0', N) != nullptr, "a text field is terminated within its size");
}

inline void sane(const zqv_vdisk_kvmdata_list *l)
{
    if (l == nullptr) return;
    kpfuzz::check(l->count == 0 || l->entries != nullptr, "a metadata list with entries has its array");
    for (uint32_t i = 0; l->entries != nullptr && i < l->count; i++) {
        const zqv_vdisk_kvmdata &d = l->entries[i];
        if (d.key == nullptr) continue;
        kpfuzz::check(d.value != nullptr && d.value[d.value_len] == '\0',
                      "a read entry has a terminated value");
    }
}

// An id record of one layout with name and guid from the input's texts.
template <typename Id> Id id_of(const std::string &name, const std::string &guid)
{
    Id id;
    memset(&id, 0, sizeof id);
    snprintf(id.name, sizeof id.name, "%s", name.c_str());
    snprintf(id.guid, sizeof id.guid, "%s", guid.c_str());
    return id;
}

// A metadata list of two entries made of the input's texts.
struct kvlist {
    std::string k, v;
    zqv_vdisk_kvmdata e[2];
    zqv_vdisk_kvmdata_list l;
    kvlist(const std::string &key, const std::string &value) : k(key), v(value)
    {
        memset(e, 0, sizeof e);
        e[0].kind = 2;
        e[0].key = &k[0];
        e[0].value = &v[0];
        e[0].value_len = (uint32_t)v.size();
        e[1] = e[0];
        l.entries = e;
        l.count = 2;
    }
};

} // namespace zqfuzz
