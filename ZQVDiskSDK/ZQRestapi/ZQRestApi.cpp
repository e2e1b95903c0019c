// The REST client of the virtual-disk library: the request frame with its
// status and error-body rules, the header parser, the login with its retries
// and the logout, and the system queries.
#include "ZQVDiskSDK/ZQRestapi/ZQRestApi.h"

#include "ZQVDiskSDK/ZQRestapi/ZQRestJson.h"
#include "ZQVDiskSDK/zqvlog.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"

#include <atomic>
#include <functional>
#include <jansson.h>
#include <limits.h>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Builds each request from a session, runs it through a CurlWrapper and turns the answer into
// response fields or an errfailure. The operations go through zqrest_send_request, which guards
// send; send passes the answer to zqrest_judge_response, and only a 200 or 201 with a loadable
// body gets as far as parse_response_headers. The operations then look for error codes carried
// inside such a body themselves. Login comes first, because it stores the token that send adds to
// later requests. Shared state beyond the session is the process-wide Transport and the per-thread
// worker_marker.
const char *ZQVDISK_RETRY_ENV_VAR1 = "ZQVDISK_RETRY";

static const char SOURCE[] = "ZQVDiskSDK/ZQRestapi/ZQRestApi";
// Every path names the appliance system "0".
static const char SYSTEM_ID[] = "0";

// A new thread starts unmarked, so its requests set up libcurl's global environment until it marks
// itself. The mark lasts until it is cleared or the thread ends.
static thread_local bool worker_marker = false;

void zqrest_set_worker_marker(bool worker)
{
    worker_marker = worker;
}

ZQRestSession::~ZQRestSession()
{
    wipe_text(password);
    wipe_text(token);
}

ZQRestResponse::~ZQRestResponse()
{
    for (auto &h : headers)
        wipe_text(h.second);
    wipe_text(body);
}

using namespace zqrest;

namespace
{
// An appliance code as an error code. A failure must never read as success,
// so a body that names no code (or 0) is the library's own failure code.
int failure_code(json_int_t code)
{
    // A code outside int would change its value in the cast below, so it is replaced as well:
    // 3000000000 becomes 13000, while 408 stays 408.
    if (code == 0 || code < INT_MIN || code > INT_MAX) return 13000;
    return static_cast<int>(code);
}

// Cuts text to size - 1 bytes and always ends it with a NUL. Passing it through "%s" keeps percent
// signs in the appliance's text from being read as a format.
void copy_field(char *field, size_t size, const char *text)
{
    snprintf(field, size, "%s", text);
}

std::atomic<zqrest_transport> Transport{nullptr};

// Fills response only after the transfer has returned, so a failed transfer leaves it as the
// caller passed it. The wrapper is a local, and its destructor wipes its copies of the token line
// and the body on return and on a throw.
void send(ZQRestSession &session, curl_request_type method, const char *path, const char *ca,
          const char *body, ZQRestResponse &response)
{
    if (path == nullptr)
        return errfailure::raise(msg_create(189734, 13000, "Request URI can not be NULL.\n"));
    char url[1024];
    int n = snprintf(url, sizeof url, "https://%s:%s/%s", session.host.c_str(), session.port.c_str(), path);
    // snprintf returns the length it needed, so a result of 1024 or more means the URL was cut. A
    // cut URL would address something else and is refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof url)
        return errfailure::raise(msg_create(160568, 13000, "Unable to create a valid URL.\n"));

    CurlWrapper w;
    if (!session.token.empty()) {
        std::string line = "X-ZQ-AUTH-TOKEN: " + session.token;
        // The limit covers the whole line. The name with its colon and space takes 17 characters,
        // which leaves 2030 for the token.
        if (line.size() > 2047) {
            wipe_text(line);
            return errfailure::raise(msg_create(
                160570, 13000,
                "Unable to create an authentication header because the header has too many characters.\n"));
        }
        w.header_lines.insert(std::move(line));
    }
    w.header_lines.insert("Content-Type: application/json");
    w.url = url;
    w.request_type = method;
    if (ca != nullptr) w.ca_file = ca;
    if (body != nullptr) w.request_body = body;
    // Loaded once, so that the test and the call use the same pointer even if another thread
    // changes the transport in between. An installed transport takes precedence over the worker
    // mark.
    zqrest_transport own = Transport.load();
    if (own != nullptr)
        own(w);
    else if (worker_marker)
        w.threadExecuteRequest();
    else
        w.executeRequest();

    response.body = w.response_body;
    response.http_code = w.response_code;
    return zqrest_judge_response(response, w.response_headers, w.error_text);
}
} // namespace

void zqrest_set_transport(zqrest_transport transport)
{
    Transport.store(transport);
}

void zqrest_send_request(ZQRestSession &session, curl_request_type method, const char *path, const char *ca,
                         const char *body, ZQRestResponse &response)
{
    try {
        send(session, method, path, ca, body, response);
    } catch (const errfailure &) {
        // Must stand before the catch-all, which would otherwise replace the code and message of a
        // known failure with the generic 189736.
        throw;
    } catch (...) { // a failure of any other type of the request becomes the library's own
        errfailure::raise(msg_create(189736, 13000, "Unknown exception occurred.\n"));
    }
}

// The order of the tests decides which message wins. An empty or unloadable body fails whatever
// the status, then 200 and 201 succeed, then service_status is used before the plain details
// member, and the bare HTTP status comes last.
void zqrest_judge_response(ZQRestResponse &response, const std::string &header_text, const char *error_text)
{
    try {
        if (response.body.empty())
            return errfailure::raise(msg_create(189735, 13000, "Response is empty.\n"));
        Json obj = load_object(response.body);
        if (!obj)
            return errfailure::raise(
                msg_create(160576, 13000, "Unable to load the response due to an internal error.\n"));

        // Other 2xx statuses count as errors here. A service_status in a 200 or 201 body is not
        // looked at, so the operations check the body's code themselves.
        if (response.http_code == 200 || response.http_code == 201)
            return parse_response_headers(response, header_text);

        if (json_t *ss = json_object_get(obj.get(), "service_status")) {
            Status st(-1);
            if (json_is_object(ss)) walk(ss, st);
            return errfailure::raise(
                msg_create(37959, failure_code(st.code), "%s.\n", STX_KIND_TEXT, st.details.c_str()));
        }
        // A 404 with {"details":"no such item","code":7} is raised as code 7 with that text.
        // Without an integer code, c is 0 and failure_code makes it 13000. The same body with
        // status 500 gets the general message below.
        if (response.http_code >= 400 && response.http_code <= 415) {
            json_t *details = json_object_get(obj.get(), "details");
            if (details != nullptr) {
                json_t *code = json_object_get(obj.get(), "code");
                json_int_t c = json_is_integer(code) ? json_integer_value(code) : 0;
                return errfailure::raise(
                    msg_create(4690, failure_code(c), "%s\n", STX_KIND_TEXT,
                               json_is_string(details) ? json_string_value(details) : ""));
            }
        }
        return errfailure::raise(msg_create(160575, 13000, "HTTP response %d indicates an error: %s.\n",
                                            STX_KIND_INT, std::to_string(response.http_code).c_str(),
                                            STX_KIND_TEXT, error_text != nullptr ? error_text : ""));
    } catch (const errfailure &) {
        throw;
    } catch (...) { // the same again, whatever reading the response threw
        errfailure::raise(msg_create(189736, 13000, "Unknown exception occurred.\n"));
    }
}

// Takes the text by value so that it can wipe its own copy at the end. Names keep their case, and
// a name that occurs again replaces the earlier value.
void parse_response_headers(ZQRestResponse &response, std::string header_text)
{
    if (header_text.empty()) return errfailure::raise(msg_create(189733, 13000, "Header Data empty.\n"));
    size_t at = 0;
    while (at < header_text.size()) {
        size_t end = header_text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = header_text.size();
        if (end > at) {
            std::string line = header_text.substr(at, end - at);
            // The name ends at the first colon or space. "X-ZQ-UUID: ab12" gives "X-ZQ-UUID" and
            // "ab12"; the status line "HTTP/1.1 200 OK" is stored too, as "HTTP/1.1" and "200 OK".
            size_t cut = line.find_first_of(": ");
            if (cut == std::string::npos) {
                response.headers[line] = "";
            } else {
                size_t value = line.find_first_not_of(": ", cut);
                std::string &slot = response.headers[line.substr(0, cut)];
                // slot may hold the value of an earlier line of the same name, which is
                // overwritten before it is replaced.
                wipe_text(slot);
                slot = value == std::string::npos ? "" : line.substr(value);
            }
            wipe_text(line);
        }
        // Skips the whole run of CR and LF, so the blank line that ends a header block makes no
        // entry.
        at = header_text.find_first_not_of("\r\n", end);
        if (at == std::string::npos) break;
    }
    wipe_text(header_text);
}

// Gives the pause in seconds. "0" and "3600" are accepted, while "3601", "12s" and "-1" give the
// default of 60; strtoul turns "-1" into a huge number, which the upper limit catches.
static unsigned retry_pause()
{
    const char *v = getenv(ZQREST_RETRY_PAUSE_ENV);
    if (v == nullptr || *v == '\0') return ZQREST_RETRY_PAUSE;
    char *end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    return *end == '\0' && n <= 3600 ? static_cast<unsigned>(n) : ZQREST_RETRY_PAUSE;
}

static std::string header_or_empty(const ZQRestResponse &r, const char *name)
{
    // Matches the name with its exact case. find is used because operator[] would insert an entry
    // and cannot be called on a const map.
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

// Posts the user and password as JSON and judges the login by the code inside the answer. A
// refused login is raised with code 5, while bad arguments and request failures of the library
// itself carry 13000. host, port, user and password are stored in session before the request, so
// they remain there when the login fails.
void ZQRestApi::zqrest_create_session(const char *host, const char *user, const char *password,
                                      const char *port, const char *ca, ZQRestSession &session)
{
    if (host == nullptr || user == nullptr || password == nullptr || port == nullptr)
        return errfailure::raise(msg_create(189737, 13000, "Invalid arguments received.\n"));
    session.host = host;
    session.port = port;
    session.username = user;
    wipe_text(session.password);
    session.password = password;

    std::string body;
    {
        Json obj(json_object());
        // json_string refuses a text that is not UTF-8; such a user or password has no login body.
        json_t *u = json_string(user);
        json_t *p = json_string(password);
        // u and p do not belong to obj yet, so they are released by hand here. json_decref accepts
        // null, which covers the one that could not be made.
        if (!obj || u == nullptr || p == nullptr) {
            json_decref(u);
            json_decref(p);
            return errfailure::raise(msg_create(189737, 13000, "Invalid arguments received.\n"));
        }
        if (json_object_set_new(obj.get(), "username", u) != 0 ||
            json_object_set_new(obj.get(), "password", p) != 0)
            return errfailure::raise(msg_create(189737, 13000, "Invalid arguments received.\n"));
        char *text = json_dumps(obj.get(), JSON_COMPACT | JSON_PRESERVE_ORDER);
        if (text == nullptr)
            return errfailure::raise(msg_create(189737, 13000, "Invalid arguments received.\n"));
        body = text;
        // jansson's text holds the password in clear and belongs to the caller, so it is wiped
        // before it is freed.
        explicit_bzero(text, strlen(text));
        free(text);
    }

    Status st(0);
    for (int attempt = 1; attempt <= ZQREST_LOGIN_ATTEMPTS; attempt++) {
        ZQRestResponse r;
        try {
            zqrest_send_request(session, CURL_POST, "rest/v1.0/auth", ca, body.c_str(), r);
        } catch (...) { // the login body holds the password: wiped on this road too
            wipe_text(body);
            throw;
        }
        wipe_text(session.token);
        // A missing header gives an empty string, and with an empty token send leaves the token
        // line out of later requests.
        session.token = header_or_empty(r, "X-ZQ-AUTH-TOKEN");
        session.uuid = header_or_empty(r, "X-ZQ-UUID");
        // Starts afresh for each attempt, so that the 408 of an earlier attempt cannot outlive it.
        st = Status(0);
        Json obj = load_object(r.body);
        if (!obj) {
            wipe_text(body);
            return unloadable();
        }
        walk(obj.get(), st);
        // This 408 is the code in the body of a 200 or 201 answer. An HTTP status of 408 has
        // already been thrown by zqrest_send_request and is not retried.
        if (st.code != 408) break;
        // Only the presence of the variable counts: set to "0" or to nothing, it still permits
        // retries.
        if (getenv(ZQVDISK_RETRY_ENV_VAR1) == nullptr) {
            zqvlog::debug(SOURCE, __LINE__, 0, "Call failed but retry is not set. Fail the function.");
            break;
        }
        zqvlog::debug(SOURCE, __LINE__, 0, "Call failed with time-out. Retry call after sleep.");
        kp_thread_sleep(retry_pause() * 1000);
    }
    wipe_text(body);
    if (st.code != 0)
        return errfailure::raise(
            msg_create(189738, 5, "Connecting to '%s' failed with username '%s' and port %s. ([%d] %s).",
                       STX_KIND_TEXT, host, STX_KIND_TEXT, user, STX_KIND_TEXT, port, STX_KIND_INT,
                       std::to_string(st.code).c_str(), STX_KIND_TEXT, st.details.c_str()));
}

// Other statuses than 200 and 201 have already been thrown by zqrest_send_request, so the check at
// the end is for a refusal carried in the body of an accepted answer.
void ZQRestApi::zqrest_delete_session(const char *ca, ZQRestSession &session)
{
    ZQRestResponse r;
    zqrest_send_request(session, CURL_DELETE, "rest/v1.0/auth", ca, nullptr, r);
    Json obj = load_object(r.body);
    if (!obj) return unloadable();
    Status st(0);
    walk(obj.get(), st);
    if (st.members > 0 && st.code != 0)
        return errfailure::raise(msg_create(189739, 13000, "Unable to delete a Dovrel session for %s.\n",
                                            STX_KIND_TEXT, st.details.c_str()));
}

void ZQRestApi::zqrest_path_verification(const char *host, const char *user, const char *password,
                                         const char *ztree, const char *ca, const char *port)
{
    ZQRestSession session;
    zqrest_create_session(host, user, password, port, nullptr, session);
    // Once logged in, the session is logged out on every road; a failed logout is not the answer.
    auto logout = [&] {
        try {
            zqrest_delete_session(ca, session);
        } catch (const errfailure &) {
        }
    };
    Status st(-1);
    try {
        // Tested inside the try block because the session is already logged in: the catch below
        // logs it out again.
        if (ztree == nullptr) errfailure::raise(msg_create(189740, 13000, "Ztree name can not be NULL.\n"));
        std::string encoded;
        // Slashes become %2F so that the whole name stays one path segment. The ztree "a/b" gives
        // "%2Fdata%2Fpool1%2Fa%2Fb".
        for (const char *c = "/data/pool1/"; *c != '\0'; c++)
            encoded += *c == '/' ? std::string("%2F") : std::string(1, *c);
        for (const char *c = ztree; *c != '\0'; c++)
            encoded += *c == '/' ? std::string("%2F") : std::string(1, *c);
        char path[1024];
        if (!path_fits(path, sizeof path, "rest/v2.0/zq-systems/%s/ztrees/%s", SYSTEM_ID, encoded.c_str()))
            errfailure::raise(msg_create(
                189742, 13000, "Unable to create a ztree url because the ztree has too many characters.\n"));
        ZQRestResponse r;
        zqrest_send_request(session, CURL_GET, path, ca, nullptr, r);
        Json obj = load_object(r.body);
        if (!obj) unloadable();
        walk(obj.get(), st);
    } catch (const errfailure &x) {
        msg_print(4690, 55000, 2, "%s\n", STX_KIND_TEXT, x.info()->text != nullptr ? x.info()->text : "");
        logout();
        // logout() has finished handling any failure of its own by now, so this rethrows x with
        // its code and message.
        throw;
    }
    logout();
    // An accepted answer that carries a code means the ztree was not found. It is raised after the
    // try block, since the catch there would log out a second time.
    if (st.has_code)
        errfailure::raise(msg_create(193231, 13000, "Unable to find ztree %s[%d:%s].\n", STX_KIND_TEXT, ztree,
                                     STX_KIND_INT, std::to_string(st.code).c_str(), STX_KIND_TEXT,
                                     st.details.c_str()));
}

void zqrest_read_system_info(const std::string &body, zqv_system_info *info)
{
    Json obj = load_object(body);
    if (!obj) return unloadable();
    Status st(-1);
    // Member names are compared without regard to case. A version, serialno or model that is not a
    // string leaves its field as it was.
    walk(obj.get(), st, [info](const char *key, json_t *value) {
        if (strcasecmp(key, "version") == 0 || strcasecmp(key, "serialno") == 0 ||
            strcasecmp(key, "model") == 0) {
            if (!json_is_string(value)) return true;
            const char *text = json_string_value(value);
            if (strcasecmp(key, "version") == 0)
                copy_field(info->version, sizeof info->version, text);
            else if (strcasecmp(key, "serialno") == 0)
                copy_field(info->serialno, sizeof info->serialno, text);
            else
                copy_field(info->model, sizeof info->model, text);
        } else if (strcasecmp(key, "license") == 0 && json_is_array(value)) {
            size_t i;
            json_t *item;
            json_array_foreach(value, i, item)
            {
                // Entries that are not objects or have no string feature are passed over.
                // json_is_string is false for null, so the missing member needs no test of its
                // own.
                json_t *feature = json_is_object(item) ? json_object_get(item, "feature") : nullptr;
                if (!json_is_string(feature)) continue;
                const char *f = json_string_value(feature);
                // The field receives the feature's own name and is not cleared when the feature is
                // absent, so the caller must pass info already emptied to tell the two cases
                // apart.
                if (strcmp(f, "REPLICATION") == 0)
                    copy_field(info->replication_license, sizeof info->replication_license, f);
                else if (strcmp(f, "BLOCK-SERVICES-AMBRISOL") == 0)
                    copy_field(info->block_services_license, sizeof info->block_services_license, f);
            }
        }
        return true;
    });
    if (st.has_code)
        return errfailure::raise(msg_create(189842, 13000, "Unable to retrieve ZQ system info , error - %s\n",
                                            STX_KIND_TEXT, st.details.c_str()));
}

// Adds up the write streams of every sample in statsPerformance. Without that member, or when it
// is not an array, counts is left untouched; an empty array gives 0 active streams.
void zqrest_read_stream_counts(const std::string &body, zqv_stream_counts *counts)
{
    Json obj = load_object(body);
    if (!obj) return unloadable();
    Status st(-1);
    walk(obj.get(), st, [counts](const char *key, json_t *value) {
        if (strcasecmp(key, "statsPerformance") != 0) return true;
        if (!json_is_array(value)) return false;
        long long sum = 0;
        size_t i;
        json_t *sample;
        json_array_foreach(value, i, sample)
        {
            json_t *streams = json_is_object(sample) ? json_object_get(sample, "streams") : nullptr;
            if (!json_is_object(streams)) continue;
            const char *name;
            json_t *n;
            json_object_foreach(streams, name, n)
            {
                if (!json_is_integer(n)) continue;
                // Other stream kinds are left out: writeSequential 3, writeRandom 2, writeReopened
                // 1 and readRandom 9 add up to 6.
                if (strcasecmp(name, "writeSequential") == 0 || strcasecmp(name, "writeRandom") == 0 ||
                    strcasecmp(name, "writeReopened") == 0) {
                    // Appliance counts are added in 64 bits and held to the field.
                    json_int_t v = json_integer_value(n);
                    // Holding each value to int first keeps the 64-bit sum from overflowing on
                    // huge counts.
                    if (v > INT_MAX) v = INT_MAX;
                    if (v < INT_MIN) v = INT_MIN;
                    sum += v;
                }
            }
        }
        // Two samples held to INT_MAX add up to 4294967294, which does not fit the 32-bit field
        // and is stored as 2147483647.
        counts->active_write_streams = static_cast<int32_t>(sum > INT_MAX   ? INT_MAX
                                                            : sum < INT_MIN ? INT_MIN
                                                                            : sum);
        // The limit is a constant and does not come from the answer.
        counts->write_stream_limit = 800;
        return true;
    });
    if (st.has_code)
        return errfailure::raise(msg_create(189842, 13000, "Unable to get ZQ stream count, error - %s\n",
                                            STX_KIND_TEXT, st.details.c_str()));
}

void ZQRestApi::zqrest_get_system_info(const char *ca, ZQRestSession &session, zqv_system_info *info)
{
    char path[1024];
    if (!path_fits(path, sizeof path, "rest/v2.0/zq-systems/%s/systems", SYSTEM_ID))
        return errfailure::raise(msg_create(
            189841, 13000, "Unable to create a vdisk url because the url has too many characters.\n"));
    ZQRestResponse r;
    zqrest_send_request(session, CURL_GET, path, ca, nullptr, r);
    return zqrest_read_system_info(r.body, info);
}

// The query asks for one sample with only its streams member. The reader adds up whatever samples
// arrive, so a larger size would report their total and not the current number.
void ZQRestApi::zqrest_zqv_get_stream_counts(const char *ca, ZQRestSession &session,
                                             zqv_stream_counts *counts)
{
    char path[1024];
    if (!path_fits(path, sizeof path, "rest/v3/zq-systems/%s/stats/performance?size=1&include_fields=streams",
                   SYSTEM_ID))
        return errfailure::raise(msg_create(
            189841, 13000, "Unable to get stream count url because the url has too many characters.\n"));
    ZQRestResponse r;
    zqrest_send_request(session, CURL_GET, path, ca, nullptr, r);
    return zqrest_read_stream_counts(r.body, counts);
}
