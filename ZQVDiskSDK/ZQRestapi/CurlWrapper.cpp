// The HTTPS transfer of the virtual-disk library: one libcurl easy transfer
// per wrapper, its failures thrown as errfailure of code 13000.
#include "ZQVDiskSDK/ZQRestapi/CurlWrapper.h"

#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// The source name of message 189725 and 189726: fixed, so that the text does not depend on the build folder.
static const char SOURCE[] = "ZQVDiskSDK/ZQRestapi/CurlWrapper.cpp";

void wipe_text(std::string &text)
{
    // The wipe must come before clear(), which sets the size to 0. explicit_bzero is used because
    // a plain memset here could be dropped as a dead store.
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

// Gives fallback when the variable is unset, empty, not positive or followed by other characters.
// With a fallback of 30, "45" gives 45, while "45s", "0" and "-5" give 30.
static long timeout_setting(const char *name, long fallback)
{
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    return *end == '\0' && n > 0 ? n : fallback;
}

// Loads the TLS library's own default store (which honours SSL_CERT_FILE and
// SSL_CERT_DIR) in place of the bundle libcurl was built with.
static CURLcode default_store(CURL *, void *ctx, void *)
{
    // libcurl calls this while it sets up TLS inside curl_easy_perform, so a failure here surfaces
    // as message 189730, not as a refused option.
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX *>(ctx)) == 1 ? CURLE_OK
                                                                              : CURLE_SSL_CACERT_BADFILE;
}

CurlWrapper::CurlWrapper() : request_type(CURL_GET), response_code(-1)
{
    // Failure messages print this text even when libcurl wrote nothing to it, so it must start as
    // an empty string.
    memset(error_text, 0, sizeof error_text);
}

CurlWrapper::~CurlWrapper()
{
    wipe_text(request_body);
    wipe_text(response_headers);
    wipe_text(response_body);
    for (auto it = header_lines.begin(); it != header_lines.end();) {
        // Set elements are const in place, so each line is taken out of its node to become
        // writable. it++ steps on before the node is detached, which keeps the iterator valid.
        std::string line = std::move(header_lines.extract(it++).value());
        wipe_text(line);
    }
}

// Serves both headers and body. libcurl ends the transfer when the result differs from the byte
// count it offered. The data has no terminating NUL, so it is appended by length.
size_t CurlWrapper::WriteCallback(void *data, size_t size, size_t count, void *target)
{
    size_t n = size * count;
    static_cast<std::string *>(target)->append(static_cast<const char *>(data), n);
    return n;
}

void CurlWrapper::executeRequest()
{
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK)
        return errfailure::raise(msg_create(
            189726, 13000, "%s(%d): Unable to set up the curl global environment: %s.\n", STX_KIND_TEXT,
            SOURCE, STX_KIND_INT, std::to_string(__LINE__).c_str(), STX_KIND_TEXT, curl_easy_strerror(rc)));
    // The environment is torn down on every road out of the transfer.
    struct Global {
        // held exists only after a successful set-up, so a failed one is not cleaned up. The easy
        // handle is already released when this runs, also after a throw.
        ~Global() { curl_global_cleanup(); }
    } held;
    threadExecuteRequest();
}

namespace
{
// The easy handle and header list of one transfer, released on every road.
struct Transfer {
    CURL *curl = curl_easy_init();
    curl_slist *headers = nullptr;
    ~Transfer()
    {
        // The handle goes first because it still refers to the header list, which libcurl does not
        // copy.
        if (curl != nullptr) curl_easy_cleanup(curl);
        // The list holds copies of the header lines, the token line among them.
        for (curl_slist *l = headers; l != nullptr; l = l->next)
            explicit_bzero(l->data, strlen(l->data));
        curl_slist_free_all(headers);
    }
};
} // namespace

// Stores the status last, so response_code keeps its -1 when a step before it fails. The callbacks
// append to response texts that are not emptied here, so a wrapper is good for one run.
void CurlWrapper::threadExecuteRequest()
{
    Transfer t;
    if (t.curl == nullptr)
        return errfailure::raise(msg_create(160546, 13000, "Unable to set up the connection environment.\n"));
    CURLcode rc = CURLE_OK;
    int line = 0;
    // Keeps the first refused option and its line; later options are still set but cannot replace
    // it. refused() reports that pair, so it is called only when rc is not CURLE_OK.
    auto set = [&](int at, CURLcode r) {
        if (rc == CURLE_OK && r != CURLE_OK) {
            rc = r;
            line = at;
        }
    };
    auto refused = [&]() {
        return errfailure::raise(
            msg_create(189725, 13000, "%s(%d): Unable to set up the connection environment: %s (%s).\n",
                       STX_KIND_TEXT, SOURCE, STX_KIND_INT, std::to_string(line).c_str(), STX_KIND_TEXT,
                       curl_easy_strerror(rc), STX_KIND_TEXT, error_text));
    };

    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, error_text));
    if (url.empty()) return errfailure::raise(msg_create(189727, 13000, "URL is empty.\n"));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str()));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYHOST, 2L));
    // With no bundle given, both built-in locations are cleared so that default_store alone
    // supplies the CA certificates.
    if (!ca_file.empty()) {
        set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_CAINFO, ca_file.c_str()));
    } else {
        set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_CAINFO, static_cast<char *>(nullptr)));
        set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_CAPATH, static_cast<char *>(nullptr)));
        set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_SSL_CTX_FUNCTION, default_store));
    }
    if (rc != CURLE_OK) return refused();

    switch (request_type) {
    case CURL_GET:
        set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_HTTPGET, 1L));
        break;
    case CURL_POST:
        set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_POST, 1L));
        break;
    case CURL_PUT:
        set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_CUSTOMREQUEST, "PUT"));
        break;
    case CURL_PATCH:
        set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_CUSTOMREQUEST, "PATCH"));
        break;
    case CURL_DELETE:
        set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_CUSTOMREQUEST, "DELETE"));
        break;
    default:
        return errfailure::raise(msg_create(189728, 13000, "Received unknown request type.\n"));
    }
    if (request_type == CURL_POST || request_type == CURL_PUT || request_type == CURL_PATCH) {
        // libcurl does not copy POSTFIELDS, so request_body must stay unchanged until the transfer
        // ends. An empty POST needs its own empty field, or libcurl would read the body from
        // standard input.
        if (!request_body.empty()) {
            set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                           static_cast<curl_off_t>(request_body.size())));
            set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_POSTFIELDS, request_body.c_str()));
        } else if (request_type == CURL_POST) {
            set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_POSTFIELDSIZE, 0L));
            set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_POSTFIELDS, ""));
        }
    }
    if (rc != CURLE_OK) return refused();

    for (const std::string &h : header_lines) {
        // A failed append returns null and leaves the old list alone. Assigning that straight to
        // t.headers would lose the earlier lines before ~Transfer could wipe and free them.
        curl_slist *l = curl_slist_append(t.headers, h.c_str());
        if (l == nullptr) {
            // The line may be the token's: name the header, not its value.
            std::string name = h.substr(0, h.find(':'));
            return errfailure::raise(msg_create(189729, 13000,
                                                "Unable to append the %s header in header list.\n",
                                                STX_KIND_TEXT, name.c_str()));
        }
        t.headers = l;
    }
    // Redirects are not followed, so a 3xx comes back as its own status and the token header is
    // not sent on to the redirect's target.
    if (t.headers != nullptr) set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, t.headers));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, WriteCallback));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &response_headers));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, WriteCallback));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &response_body));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 0L));
    // An appliance that takes the connection and never answers must not hold the caller for ever.
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT,
                                   timeout_setting(CONNECT_TIMEOUT_ENV, DEFAULT_CONNECT_TIMEOUT)));
    set(__LINE__, curl_easy_setopt(t.curl, CURLOPT_TIMEOUT,
                                   timeout_setting(TRANSFER_TIMEOUT_ENV, DEFAULT_TRANSFER_TIMEOUT)));
    if (rc != CURLE_OK) return refused();

    // An HTTP error status still gives CURLE_OK here, because CURLOPT_FAILONERROR is not set.
    rc = curl_easy_perform(t.curl);
    if (rc != CURLE_OK)
        return errfailure::raise(msg_create(189730, 13000, "Unable to send request: %s (%s).\n",
                                            STX_KIND_TEXT, curl_easy_strerror(rc), STX_KIND_TEXT,
                                            error_text));
    long code = 0;
    rc = curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK)
        return errfailure::raise(msg_create(189731, 13000, "Unable to get response code: %s (%s).\n",
                                            STX_KIND_TEXT, curl_easy_strerror(rc), STX_KIND_TEXT,
                                            error_text));
    response_code = code;
}
