// One HTTPS request against the appliance over libcurl's easy interface: the
// request frame fills a wrapper, runs it once and reads status, body and
// header text back. Every libcurl failure is thrown as an errfailure of code
// 13000; a non-2xx status is no failure here.
//
// A wrapper belongs to one thread. executeRequest() sets libcurl's global
// environment up and down around the transfer, so it is only used while no
// other transfer of the process runs; threads that run beside such a holder
// use threadExecuteRequest().
#pragma once

#include <set>
#include <stddef.h>
#include <stdint.h>
#include <string>

// Overwrites a text that held a password or a token, then empties it.
void wipe_text(std::string &text);

enum curl_request_type { CURL_GET = 0, CURL_POST = 1, CURL_PUT = 2, CURL_PATCH = 3, CURL_DELETE = 4 };

class CurlWrapper
{
  public:
    // Connect time-out and whole-transfer time-out, seconds, when their settings are absent.
    static constexpr long DEFAULT_CONNECT_TIMEOUT = 30;
    static constexpr long DEFAULT_TRANSFER_TIMEOUT = 300;
    // Settings (environment) that change the two time-outs; a value that is not a positive number is ignored.
    static constexpr const char *CONNECT_TIMEOUT_ENV = "ZQVDISK_CONNECT_TIMEOUT";
    static constexpr const char *TRANSFER_TIMEOUT_ENV = "ZQVDISK_TRANSFER_TIMEOUT";

    CurlWrapper();
    // Overwrites the texts that may hold the password or the token before they are freed.
    ~CurlWrapper();
    CurlWrapper(const CurlWrapper &) = delete;
    CurlWrapper &operator=(const CurlWrapper &) = delete;

    // Sets up libcurl's global environment, runs the transfer and tears the environment down.
    void executeRequest();
    // Runs the transfer without touching libcurl's global environment.
    void threadExecuteRequest();
    // Appends size * count bytes at data to the std::string target; returns that product.
    static size_t WriteCallback(void *data, size_t size, size_t count, void *target);

    std::string url;                    // complete request URL
    curl_request_type request_type;     // method
    std::set<std::string> header_lines; // "Name: value" lines, sent in byte order
    std::string request_body;           // body of a POST, PUT or PATCH; may be empty
    std::string ca_file;                // CA bundle; empty: the TLS library's default store
    std::string response_body;          // body chunks as received
    std::string response_headers;       // every header line of the exchange, CR LF included
    char error_text[256];               // libcurl's detailed error text
    int64_t response_code;              // final HTTP status; -1 until a transfer succeeded
};
