// The library's client of the appliance's REST interface. ZQRestApi holds no
// state: an export makes one on the stack and calls one operation, which
// builds a path, sends it through zqrest_send_request over a session and
// reads the JSON body of the answer. Every operation returns an error object
// (null for success) and never throws on its own account.
//
// zqrest_send_request keeps everything in locals and may run on several
// threads at once; a session belongs to one caller, the login and logout
// write it and the other operations only read it.
#pragma once

#include "ZQVDiskSDK/ZQRestapi/CurlWrapper.h"
#include "ZQVDiskSDK/libzqvdisk.h"
#include "liblocal/kp_errinfo.h"

#include <map>
#include <stdint.h>
#include <string>

// One login with the appliance; the texts are the session's own.
struct ZQRestSession {
    std::string host;     // appliance host name or address
    std::string port;     // decimal text
    std::string username; // login user
    std::string password; // login password
    std::string token;    // X-ZQ-AUTH-TOKEN of the login; empty before it
    std::string uuid;     // X-ZQ-UUID of the login
    // Overwrites the password and the token.
    ~ZQRestSession();
};

// One answer of the appliance.
struct ZQRestResponse {
    std::map<std::string, std::string> headers; // header name (case kept) to value
    std::string body;                           // response body
    int64_t http_code = 0;                      // status of the final response
    // Overwrites the header values and the body, which may carry the token.
    ~ZQRestResponse();
};

// Sends method path ("rest/v1.0/auth", no leading slash) to the session's
// host and port with the token header once logged in, ca (may be null: the
// TLS library's default store) and body (may be null), and judges the answer.
errinfo *zqrest_send_request(ZQRestSession &session, curl_request_type method, const char *path,
                             const char *ca, const char *body, ZQRestResponse &response);
// Cuts header_text into lines and stores each "name: value" in response.headers.
errinfo *parse_response_headers(ZQRestResponse &response, std::string header_text);
// Judges an answer whose body and http_code are in response: the status and
// error-body rules; on success the header text is parsed into response.headers.
errinfo *zqrest_judge_response(ZQRestResponse &response, const std::string &header_text,
                               const char *error_text);
// Reads a system answer's body into info (fields of absent members are left alone).
errinfo *zqrest_read_system_info(const std::string &body, zqv_system_info *info);
// Reads a stream-statistics answer's body into counts.
errinfo *zqrest_read_stream_counts(const std::string &body, zqv_stream_counts *counts);
// Marks the calling thread as a listing's detail worker (its requests leave libcurl's global set-up alone).
void zqrest_set_worker_marker(bool worker);

// Seconds of sleep after a login answered with code 408 while retries are
// permitted, when the setting below is absent.
constexpr unsigned ZQREST_RETRY_PAUSE = 60;
// Setting (environment) that changes that pause, in seconds (0 allowed).
constexpr const char *ZQREST_RETRY_PAUSE_ENV = "ZQVDISK_RETRY_PAUSE";
// At most this many login attempts.
constexpr int ZQREST_LOGIN_ATTEMPTS = 5;

class ZQRestApi
{
  public:
    // Logs session in to host:port (decimal text) with user and password.
    errinfo *zqrest_create_session(const char *host, const char *user, const char *password, const char *port,
                                   const char *ca, ZQRestSession &session);
    // Logs session out; the record itself is not changed.
    errinfo *zqrest_delete_session(const char *ca, ZQRestSession &session);
    // Logs in, checks that ztree exists below /data/pool1/, logs out.
    errinfo *zqrest_path_verification(const char *host, const char *user, const char *password,
                                      const char *ztree, const char *ca, const char *port);
    // Fills model, serial number, version and licences of info.
    errinfo *zqrest_get_system_info(const char *ca, ZQRestSession &session, zqv_system_info *info);
    // Sets the write-stream limit and the active write streams of counts.
    errinfo *zqrest_zqv_get_stream_counts(const char *ca, ZQRestSession &session, zqv_stream_counts *counts);
};
