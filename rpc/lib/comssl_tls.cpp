/*
** The OpenSSL wrapper's TLS half: contexts for one named partner, methods,
** connections, BIOs, the verification callback that records a peer's chain
** and the retrieval of a server's certificate chain.
*/
#include "liblocal/debug.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_msgprint.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/comssl_internal.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace
{

/*
** Forward-secret AES-GCM suites first; "AES128-SHA" stays last so that an
** older partner that speaks only it still connects. TLS 1.3 keeps its own list.
*/
const char comssl_cipher_list[] = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                  "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                  "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:AES128-SHA";

// Turns OpenSSL's SSL_get_error numbers into the wrapper's own COMSSL_ constants, so callers
// compare against those and not against OpenSSL's. A result without a case of its own falls to
// COMSSL_SSL_ERROR_OTHER; SSL_ERROR_WANT_ASYNC, for instance, ends there.
int comssl_kind_of(int result)
{
    switch (result) {
    case SSL_ERROR_NONE:
        return COMSSL_SSL_ERROR_NONE;
    case SSL_ERROR_SSL:
        return COMSSL_SSL_ERROR_SSL;
    case SSL_ERROR_WANT_READ:
        return COMSSL_SSL_ERROR_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return COMSSL_SSL_ERROR_WANT_WRITE;
    case SSL_ERROR_WANT_X509_LOOKUP:
        return COMSSL_SSL_ERROR_WANT_X509_LOOKUP;
    case SSL_ERROR_SYSCALL:
        return COMSSL_SSL_ERROR_SYSCALL;
    case SSL_ERROR_ZERO_RETURN:
        return COMSSL_SSL_ERROR_ZERO_RETURN;
    case SSL_ERROR_WANT_CONNECT:
        return COMSSL_SSL_ERROR_WANT_CONNECT;
    case SSL_ERROR_WANT_ACCEPT:
        return COMSSL_SSL_ERROR_WANT_ACCEPT;
    default:
        return COMSSL_SSL_ERROR_OTHER;
    }
}

/* A failed TLS call: err_set(13, kind), the queue shown at debug level 1 and then cleared. */
errinfo *comssl_ssl_failure(SSL *ssl, int ret)
{
    // The kind is read before anything else touches the error queue, because SSL_get_error looks
    // at this thread's queue as well as at ret. For the same reason this function has to run
    // straight after the failed call, on the same thread.
    int kind = comssl_kind_of(SSL_get_error(ssl, ret));
    if (KP_DEBUG_ON(1)) {
        char text[256] = "UKNOWN";
        // Peeking leaves the entry in place, so ERR_print_errors_fp still prints it; that call
        // empties the queue as it prints, so the text has to be taken first.
        unsigned long code = ERR_peek_error();
        if (code != 0) ERR_error_string_n(code, text, sizeof(text));
        ERR_print_errors_fp(stderr);
        debugprintf("Encountered OpenSSL SSL error: %s\n", text);
    }
    // Entries left behind would make SSL_get_error report SSL_ERROR_SSL for a later, unrelated
    // call on this thread.
    ERR_clear_error();
    return err_set(ERR_TYPE_SSL, kind);
}

/* A file-based context call's failure: the queue to standard error, then the converted error. */
errinfo *comssl_printed_error(void)
{
    // The code is peeked before printing, since printing empties the queue and the returned
    // message still needs the code.
    unsigned long code = ERR_peek_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof(text));
    ERR_print_errors_fp(stderr);
    if (code == 0) return msg_create(4753, 145000, "unknown error");
    // The message's code is 145000 plus the low 32 bits of OpenSSL's code: 0x0A000086 (167772294)
    // becomes 167917294. The sum is made in unsigned arithmetic, so a large code wraps and does
    // not overflow a signed int.
    return msg_create(34245, (int)(uint32_t)(145000u + (uint32_t)code), "%s", STX_KIND_TEXT, text);
}

/* The chain store's certificates as PEM, depth 0 first, into a zeroed area of COMSSL_CHAIN_PEM_MAX bytes. */
errinfo *comssl_chain_to_pem(const comssl_chain *chain, char **out)
{
    // The zeroed area supplies the terminating null, so nothing has to be appended after the last
    // certificate. On success the area passes to the caller, who frees it; on failure out is left
    // untouched.
    char *area = (char *)calloc(1, COMSSL_CHAIN_PEM_MAX);
    if (area == nullptr) return comssl_x_errno();
    size_t used = 0;
    for (int depth = 0; depth < chain->count && depth < COMSSL_CHAIN_MAX; depth++) {
        // Slots below count can be empty, because the verification callback raises count to depth
        // + 1 before the certificate is stored and clears a slot that it could not fill.
        if (chain->certs[depth] == nullptr) continue;
        char *pem = nullptr;
        errinfo *e = comssl_cert_to_pem(chain->certs[depth], &pem);
        if (e != nullptr) {
            free(area);
            return e;
        }
        size_t n = strlen(pem);
        // One byte is held back for the terminator, so an area of N bytes takes at most N - 1
        // bytes of text. A chain that does not fit is refused whole and never returned cut short.
        if (used + n > COMSSL_CHAIN_PEM_MAX - 1) {
            free(pem);
            free(area);
            return msg_create(0, 53000, "Not enough memory to store certificate data.");
        }
        memcpy(area + used, pem, n);
        used += n;
        free(pem);
    }
    *out = area;
    return nullptr;
}

/* One TLS handshake on a connected socket, recording the peer's chain into chain. */
errinfo *comssl_pull_from(int fd, comssl_chain *chain)
{
    /*
    ** A peer that closes first would make the close_notify a SIGPIPE that ends
    ** the calling program: the signal is held for this thread and a pending
    ** one consumed before it is released again.
    */
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t already;
    // A SIGPIPE that was pending before this call belongs to the program. It is noted here so that
    // the clean-up below leaves it pending and does not swallow it.
    sigpending(&already);
    bool was_pending = sigismember(&already, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    const SSL_METHOD *method = nullptr;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    errinfo *e = comssl_ssl_client_method(11, &method);
    // From here each step runs only while e is null, so the first failure skips the rest and falls
    // through to the shared release and signal clean-up below.
    if (e == nullptr) e = comssl_ssl_ctx_create(method, &ctx);
    // SSL_VERIFY_NONE makes the callback accept what it sees, so a chain can be fetched from a
    // server whose issuer is not yet known. The connection carries no application data.
    if (e == nullptr) e = comssl_ssl_ctx_set_verify_cb(ctx, SSL_VERIFY_NONE);
    /* OpenSSL's default of 100 KiB would refuse a chain long before the PEM area is full. */
    if (e == nullptr) SSL_CTX_set_max_cert_list(ctx, 4 * COMSSL_CHAIN_PEM_MAX);
    if (e == nullptr) e = comssl_ssl_new(ctx, &ssl);
    // The chain must be attached before the handshake, because the callback finds it through the
    // connection while comssl_ssl_connect runs.
    if (e == nullptr) e = comssl_ssl_set_ex_data(ssl, chain);
    if (e == nullptr) e = comssl_ssl_set_fd(ssl, fd);
    if (e == nullptr) e = comssl_ssl_connect(ssl);
    if (e == nullptr) {
        (void)SSL_shutdown(ssl);
        // SSL_shutdown is called once, which sends our close_notify without waiting for the
        // peer's. Its result is ignored, so whatever it queued is cleared here to keep it out of
        // the next call's error.
        ERR_clear_error();
    }
    // Both frees accept null, which covers a failure before either object existed. SSL_set_fd
    // attaches the socket without close-on-free, so fd stays open and the caller closes it.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (!was_pending) {
        struct timespec zero = {0, 0};
        sigset_t now;
        sigpending(&now);
        // The zero timeout makes sigtimedwait take the pending signal without waiting. This must
        // come before the mask is restored, or the signal would be delivered at that moment.
        if (sigismember(&now, SIGPIPE)) sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return e;
}

} // namespace

extern "C" {

/* ---- TLS contexts and methods ---- */

errinfo *comssl_ssl_ctx_new(SSL_CTX **out, const char *key_pem, const char *cert_pem, const char *peer_pem,
                            int server)
{
    // Builds a context that trusts exactly one partner certificate. The server argument chooses
    // the role: nonzero gives a server context, zero a client one. On success the caller owns the
    // context; on a failure after the argument check, out holds null.
    if (out == nullptr || key_pem == nullptr || cert_pem == nullptr || peer_pem == nullptr)
        return comssl_x_einval();
    *out = nullptr;
    comssl_evp *key = nullptr;
    comssl_cert *cert = nullptr, *peer = nullptr;
    SSL_CTX *ctx = nullptr;
    const SSL_METHOD *method = nullptr;
    // The three PEM texts are decoded first, each with its own message number, so the error tells
    // which of the inputs was bad. Later steps test e before running, and everything is released
    // in one place at the end.
    errinfo *e =
        comssl_x_wrap(comssl_pem_to_key(key_pem, &key), 101051, "Unable to PEM decode SSL private key: %s");
    if (e == nullptr)
        e = comssl_x_wrap(comssl_pem_to_cert(cert_pem, &cert), 101052,
                          "Unable to PEM decode SSL certificate: %s");
    if (e == nullptr)
        e = comssl_x_wrap(comssl_pem_to_cert(peer_pem, &peer), 101053,
                          "Unable to PEM decode SSL peer certificate: %s");
    if (e == nullptr)
        e = server ? comssl_ssl_server_method(14, &method) : comssl_ssl_client_method(11, &method);
    if (e == nullptr) e = comssl_ssl_ctx_create(method, &ctx);
    /* Nothing older than TLS 1.2: the older versions' weaknesses are public. */
    if (e == nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) e = comssl_openssl_error();
    if (e == nullptr) e = comssl_ssl_ctx_set_cipher_list(ctx, comssl_cipher_list);
    if (e == nullptr && server) {
        // SSL_VERIFY_PEER alone would let a client connect without sending a certificate. The
        // second flag turns that into a failed handshake. The null callback leaves the verdict to
        // OpenSSL.
        e = comssl_ssl_ctx_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        if (e == nullptr) e = comssl_ssl_ctx_set_options(ctx, SSL_OP_NO_SSLv3);
    } else if (e == nullptr) {
        e = comssl_ssl_ctx_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    if (e == nullptr) e = comssl_ssl_ctx_use_key(ctx, key);
    if (e == nullptr) e = comssl_ssl_ctx_use_cert(ctx, cert);
    /* A key that does not belong to the certificate would fail every handshake later, less clearly. */
    if (e == nullptr && SSL_CTX_check_private_key(ctx) != 1) e = comssl_openssl_error();
    // comssl_store_add_cert gets nothing but peer, so the context's store has to be placed in
    // peer->store first. The add then makes the partner's certificate a trust anchor of this
    // context.
    if (e == nullptr) e = comssl_ssl_ctx_get_store(ctx, peer);
    if (e == nullptr) e = comssl_store_add_cert(peer);
    // A server sends the subject names on this list in its certificate request, which helps the
    // client choose a matching certificate. The list grants no trust; the store entry above does
    // that.
    if (e == nullptr && server) e = comssl_ssl_ctx_add_client_ca(ctx, peer);
    // The store belongs to the context, and SSL_CTX_get_cert_store hands it out without adding a
    // reference. The borrowed pointer is therefore dropped before peer is released.
    if (peer != nullptr) peer->store = nullptr;
    // The context holds its own references to the key and the certificates, so the local holders
    // go on success as well as on failure. After an early error some of them are still null.
    comssl_cert_free(peer);
    comssl_cert_free(cert);
    comssl_evp_free(key);
    if (e != nullptr) {
        SSL_CTX_free(ctx);
        return e;
    }
    *out = ctx;
    return nullptr;
}

// Versions 10 and 11 both yield OpenSSL's version-flexible client method, so the number does not
// pin a protocol version. Limits are set on the context, as comssl_ssl_ctx_new does with its
// minimum. The method is static data of OpenSSL and is not freed.
errinfo *comssl_OpenSSL_ssl_client_method(int version, const SSL_METHOD **out)
{
    if (out == nullptr) return comssl_x_einval();
    *out = nullptr;
    if (version != 10 && version != 11)
        return msg_create(161820, 132000,
                          "Invalid SSL client method version. Only TLSv1_2 and TLSv1 are supported.");
    if (KP_DEBUG_ON(1)) debugprintf("%s() requesting TLSv1_2.\n", __func__);
    *out = TLS_client_method();
    return nullptr;
}

errinfo *comssl_ssl_client_method(int version, const SSL_METHOD **out)
{
    return comssl_OpenSSL_ssl_client_method(version, out);
}

// Accepts 14 alone and yields the version-flexible server method. For any other number out is null
// and the error carries code 132000.
errinfo *comssl_ssl_server_method(int version, const SSL_METHOD **out)
{
    if (out == nullptr) return comssl_x_einval();
    *out = nullptr;
    if (version != 14)
        return msg_create(141119, 132000, "Invalid SSL server method version. Only SSLv23 is supported");
    *out = TLS_server_method();
    return nullptr;
}

// The method from TLS_method serves either role, so a connection made from it needs accept or
// connect state, or a direct accept or connect call, before its handshake.
errinfo *comssl_ssl_method(int version, const SSL_METHOD **out)
{
    if (out == nullptr) return comssl_x_einval();
    *out = nullptr;
    if (version != 14 && version != 15) return msg_create(79324, 132000, "Invalid SSL method version");
    *out = TLS_method();
    return nullptr;
}

/* ---- certificate chains ---- */

int comssl_verify_callback(int preverify_ok, X509_STORE_CTX *store_ctx)
{
    // OpenSSL calls this while it checks a chain, possibly more than once for the same depth. The
    // connection is reached through the store context, and the chain through the slot that
    // comssl_ssl_set_ex_data filled. Without a chain, nothing is recorded and the verdict is
    // returned at once.
    SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx());
    int index = comssl_certstore_ex_index();
    comssl_chain *chain =
        ssl != nullptr && index >= 0 ? (comssl_chain *)SSL_get_ex_data(ssl, index) : nullptr;
    /*
    ** Recording accepts every certificate so that the whole chain is seen; that is
    ** only sound where the result is not used. Under any other verify mode
    ** OpenSSL's own verdict stands.
    */
    int verdict = ssl != nullptr && SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE ? 1 : preverify_ok;
    if (chain == nullptr) return verdict;
    int depth = X509_STORE_CTX_get_error_depth(store_ctx);
    if (depth < 0 || depth >= COMSSL_CHAIN_MAX) return verdict;
    // Depth 0 is the peer's own certificate and higher depths lead towards the root. OpenSSL
    // usually starts at the top, so a first call at depth 2 sets count to 3, and the calls for
    // depths 1 and 0 leave it there.
    if (chain->count < depth + 1) chain->count = depth + 1;
    errinfo *e = nullptr;
    // A holder from an earlier call at this depth is used again, so a repeated call replaces the
    // recorded certificate and does not leak the holder.
    if (chain->certs[depth] == nullptr) {
        e = comssl_cert_new(&chain->certs[depth]);
        if (e != nullptr) {
            if (KP_DEBUG_ON(2)) debugprintf("error encountered (cert new): err=%s\n", e->text ? e->text : "");
            err_free(e);
            return 0;
        }
    }
    X509 *current = X509_STORE_CTX_get_current_cert(store_ctx);
    e = current != nullptr ? comssl_cert_set_from(chain->certs[depth], current) : comssl_x_einval();
    // The old description is freed and nulled before the new one is made, so a failure in between
    // leaves no dangling pointer for comssl_chain_free.
    free(chain->info[depth]);
    chain->info[depth] = nullptr;
    if (e == nullptr) e = comssl_cert_info(chain->certs[depth], &chain->info[depth]);
    if (e != nullptr) {
        if (KP_DEBUG_ON(2))
            debugprintf("error encountered: err=%s, index = %d\n", e->text ? e->text : "", depth);
        err_free(e);
        // A half-recorded slot is emptied, while count keeps its value; comssl_chain_to_pem skips
        // the gap. Returning 0 tells OpenSSL to stop checking the chain, whatever the verify mode.
        comssl_cert_free(chain->certs[depth]);
        chain->certs[depth] = nullptr;
        return 0;
    }
    return verdict;
}

// Connects to host and port, runs one handshake and returns the chain the server showed as PEM
// text, which the caller frees. The chain is recorded and not judged, so deciding whether to trust
// it is left to the caller.
errinfo *comssl_pull_cacerts(const char *host, int port, char **pem)
{
    if (host == nullptr || pem == nullptr || port <= 0 || port > 65535) return comssl_x_einval();
    *pem = nullptr;
    // The library must be initialised first, since the chain travels through an ex-data index.
    // Checking here avoids a name lookup and a connection that could not succeed.
    errinfo *e = comssl_x_need_init();
    if (e != nullptr) return e;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *list = nullptr;
    // No service is passed, so the addresses come back without a port and the loop below fills it
    // in. The hints name no address family, so IPv4 and IPv6 addresses can both appear.
    int rc = kp_getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        // For EAI_SYSTEM the real cause is in errno. Other codes are negative on some platforms
        // and positive on others, so the sign is removed: -2 gives message code 13002.
        int err = rc == EAI_SYSTEM ? errno : (rc < 0 ? -rc : rc);
        return msg_create(90481, 13000 + err, "Cannot determine the address for host '%s': %s\n",
                          STX_KIND_TEXT, host, STX_KIND_TEXT, gai_strerror(rc));
    }
    // The chain must start zeroed: the callback takes a null slot as empty, and comssl_chain_free
    // frees whatever the slots hold.
    comssl_chain *chain = (comssl_chain *)calloc(1, sizeof(*chain));
    if (chain == nullptr) {
        kp_freeaddrinfo(list);
        return comssl_x_errno();
    }
    bool connected = false;
    // Addresses are tried in the resolver's order until one accepts a TCP connection. A failed
    // socket or connect moves on to the next address, and families other than IPv4 and IPv6 are
    // passed over.
    for (struct addrinfo *ai = list; ai != nullptr && !connected; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET)
            ((struct sockaddr_in *)ai->ai_addr)->sin_port = htons((uint16_t)port);
        else if (ai->ai_family == AF_INET6)
            ((struct sockaddr_in6 *)ai->ai_addr)->sin6_port = htons((uint16_t)port);
        else
            continue;
        // The resolver sets the canonical name on the first entry only, so the later ones show the
        // host as it was given.
        if (KP_DEBUG_ON(5))
            debugprintf("comssl pull cacerts, trying %s... ",
                        ai->ai_canonname != nullptr ? ai->ai_canonname : host);
        int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            errinfo *s = msg_create(164309, errno + 15000, "Failed to open a socket: %s\n", STX_KIND_TEXT,
                                    strerror(errno));
            if (KP_DEBUG_ON(2)) debugprintf("%s", s->text != nullptr ? s->text : "");
            err_free(s);
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (KP_DEBUG_ON(2)) debugprintf("comssl pull cacerts, failed to connect to socket.\n");
            close(fd);
            continue;
        }
        // The first TCP connection settles the matter: if the handshake then fails, its error is
        // returned and no further address is tried.
        connected = true;
        e = comssl_pull_from(fd, chain);
        close(fd);
    }
    if (!connected) {
        char number[16];
        snprintf(number, sizeof number, "%d", port);
        e = msg_create(164310, 53000, "Unable to retrieve certificate(s) from host '%s' and port '%d'",
                       STX_KIND_TEXT, host, STX_KIND_INT, number);
    } else if (e == nullptr)
        e = comssl_chain_to_pem(chain, pem);
    // comssl_chain_free empties the slots but not the structure, which is why a separate free
    // follows. The PEM text is an area of its own and survives both.
    comssl_chain_free(chain);
    free(chain);
    kp_freeaddrinfo(list);
    return e;
}

// Reads PEM certificates one after another into chain, the first at depth 0. The chain must be
// zeroed or hold an earlier result, because old slot contents are freed as they are replaced.
// Certificates beyond COMSSL_CHAIN_MAX are not read.
errinfo *comssl_chain_parse(const char *pem, comssl_chain *chain)
{
    if (pem == nullptr || chain == nullptr) return comssl_x_einval();
    // The BIO reads straight from pem without copying it; -1 makes OpenSSL take the length from
    // the terminating null.
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr) return comssl_openssl_error();
    errinfo *e = nullptr;
    for (int depth = 0; depth < COMSSL_CHAIN_MAX; depth++) {
        comssl_cert *cert = nullptr;
        e = comssl_pem_read_cert_bio(bio, &cert);
        if (e != nullptr) {
            // After at least one certificate, a failed read counts as the end of the text. With
            // two certificates, the read at depth 2 fails, its error is dropped and count stays 2.
            // A failure at depth 0 is returned.
            if (depth > 0) {
                err_free(e);
                e = nullptr;
            }
            break;
        }
        comssl_cert_free(chain->certs[depth]);
        free(chain->info[depth]);
        chain->info[depth] = nullptr;
        // The certificate enters the chain before its description is made, so if comssl_cert_info
        // fails, the comssl_chain_free below releases it along with the rest.
        chain->certs[depth] = cert;
        chain->count = depth + 1;
        e = comssl_cert_info(cert, &chain->info[depth]);
        if (e != nullptr) break;
    }
    BIO_free(bio);
    if (e != nullptr) comssl_chain_free(chain);
    return e;
}

// Goes through all COMSSL_CHAIN_MAX slots, not just those below count, and nulls what it frees, so
// a second call does no harm. The structure stays with the caller and can be filled again.
errinfo *comssl_chain_free(comssl_chain *chain)
{
    if (chain == nullptr) return nullptr;
    for (int depth = 0; depth < COMSSL_CHAIN_MAX; depth++) {
        comssl_cert_free(chain->certs[depth]);
        chain->certs[depth] = nullptr;
        free(chain->info[depth]);
        chain->info[depth] = nullptr;
    }
    chain->count = 0;
    return nullptr;
}

/* ---- TLS context wrappers ---- */

errinfo *comssl_ssl_ctx_create(const SSL_METHOD *method, SSL_CTX **out)
{
    if (method == nullptr || out == nullptr) return comssl_x_einval();
    *out = SSL_CTX_new(method);
    return *out == nullptr ? comssl_openssl_error() : nullptr;
}

errinfo *comssl_ssl_ctx_free(SSL_CTX *ctx)
{
    SSL_CTX_free(ctx);
    return nullptr;
}

errinfo *comssl_ssl_ctx_set_cipher_list(SSL_CTX *ctx, const char *list)
{
    if (ctx == nullptr || list == nullptr) return comssl_x_einval();
    return SSL_CTX_set_cipher_list(ctx, list) == 1 ? nullptr : comssl_openssl_error();
}

errinfo *comssl_ssl_ctx_set_verify(SSL_CTX *ctx, int mode, int (*cb)(int, X509_STORE_CTX *))
{
    if (ctx == nullptr) return comssl_x_einval();
    SSL_CTX_set_verify(ctx, mode, cb);
    return nullptr;
}

// Installs the recording callback. With SSL_VERIFY_NONE it accepts the certificates it records;
// with any other mode it passes on OpenSSL's verdict.
errinfo *comssl_ssl_ctx_set_verify_cb(SSL_CTX *ctx, int mode)
{
    return comssl_ssl_ctx_set_verify(ctx, mode, comssl_verify_callback);
}

errinfo *comssl_ssl_ctx_load_verify_file(SSL_CTX *ctx, const char *cafile)
{
    if (ctx == nullptr || cafile == nullptr) return comssl_x_einval();
    return SSL_CTX_load_verify_locations(ctx, cafile, nullptr) == 1 ? nullptr : comssl_openssl_error();
}

// This is the call behind OpenSSL's SSL_CTX_set_mode macro. Mode bits are added to those already
// set, so passing 0 clears nothing.
errinfo *comssl_ssl_ctx_set_mode(SSL_CTX *ctx, long mode)
{
    if (ctx == nullptr) return comssl_x_einval();
    SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, mode, nullptr);
    return nullptr;
}

errinfo *comssl_ssl_ctx_set_options(SSL_CTX *ctx, uint64_t options)
{
    if (ctx == nullptr) return comssl_x_einval();
    SSL_CTX_set_options(ctx, options);
    return nullptr;
}

errinfo *comssl_ssl_ctx_use_key(SSL_CTX *ctx, comssl_evp *key)
{
    if (ctx == nullptr || key == nullptr || key->pkey == nullptr) return comssl_x_einval();
    return SSL_CTX_use_PrivateKey(ctx, key->pkey) == 1 ? nullptr : comssl_openssl_error();
}

errinfo *comssl_ssl_ctx_use_cert(SSL_CTX *ctx, comssl_cert *cert)
{
    if (ctx == nullptr || cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    return SSL_CTX_use_certificate(ctx, cert->cert) == 1 ? nullptr : comssl_openssl_error();
}

// Leaves a borrowed store pointer in cert->store. The context still owns the store, so the pointer
// must be cleared before cert is released, as comssl_ssl_ctx_new does.
errinfo *comssl_ssl_ctx_get_store(SSL_CTX *ctx, comssl_cert *cert)
{
    if (ctx == nullptr || cert == nullptr) return comssl_x_einval();
    cert->store = SSL_CTX_get_cert_store(ctx);
    return cert->store == nullptr ? comssl_openssl_error() : nullptr;
}

errinfo *comssl_ssl_ctx_add_client_ca(SSL_CTX *ctx, comssl_cert *cert)
{
    if (ctx == nullptr || cert == nullptr || cert->cert == nullptr) return comssl_x_einval();
    return SSL_CTX_add_client_CA(ctx, cert->cert) == 1 ? nullptr : comssl_openssl_error();
}

// Loads just the first certificate in the PEM file; intermediates after it are not picked up. This
// and the next two functions report failure through comssl_printed_error, which also writes to
// standard error.
errinfo *comssl_ssl_ctx_use_cert_file(SSL_CTX *ctx, const char *path)
{
    if (ctx == nullptr || path == nullptr) return comssl_x_einval();
    return SSL_CTX_use_certificate_file(ctx, path, SSL_FILETYPE_PEM) == 1 ? nullptr : comssl_printed_error();
}

errinfo *comssl_ssl_ctx_use_key_file(SSL_CTX *ctx, const char *path)
{
    if (ctx == nullptr || path == nullptr) return comssl_x_einval();
    return SSL_CTX_use_PrivateKey_file(ctx, path, SSL_FILETYPE_PEM) == 1 ? nullptr : comssl_printed_error();
}

errinfo *comssl_ssl_ctx_check_key(SSL_CTX *ctx)
{
    if (ctx == nullptr) return comssl_x_einval();
    return SSL_CTX_check_private_key(ctx) == 1 ? nullptr : comssl_printed_error();
}

/* ---- TLS connections ---- */

errinfo *comssl_ssl_new(SSL_CTX *ctx, SSL **out)
{
    if (ctx == nullptr || out == nullptr) return comssl_x_einval();
    *out = SSL_new(ctx);
    return *out == nullptr ? comssl_openssl_error() : nullptr;
}

errinfo *comssl_ssl_free(SSL *ssl)
{
    SSL_free(ssl);
    return nullptr;
}

errinfo *comssl_ssl_set_fd(SSL *ssl, int fd)
{
    if (ssl == nullptr || fd < 0) return comssl_x_einval();
    return SSL_set_fd(ssl, fd) == 1 ? nullptr : comssl_openssl_error();
}

// On a non-blocking socket an unfinished handshake also comes back as an error, of kind WANT_READ
// or WANT_WRITE. The caller waits for the socket and calls again with the same connection. The
// same holds for connect and handshake below.
errinfo *comssl_ssl_accept(SSL *ssl)
{
    if (ssl == nullptr) return comssl_x_einval();
    int r = SSL_accept(ssl);
    return r == 1 ? nullptr : comssl_ssl_failure(ssl, r);
}

errinfo *comssl_ssl_connect(SSL *ssl)
{
    if (ssl == nullptr) return comssl_x_einval();
    int r = SSL_connect(ssl);
    return r == 1 ? nullptr : comssl_ssl_failure(ssl, r);
}

// Unlike accept and connect, this does not choose a role: comssl_ssl_set_accept_state or
// comssl_ssl_set_connect_state must have been called first.
errinfo *comssl_ssl_handshake(SSL *ssl)
{
    if (ssl == nullptr) return comssl_x_einval();
    int r = SSL_do_handshake(ssl);
    return r == 1 ? nullptr : comssl_ssl_failure(ssl, r);
}

// Success means at least one byte, possibly fewer than len. An orderly close by the peer is
// reported as an error of kind COMSSL_SSL_ERROR_ZERO_RETURN with count 0, not as an empty success.
errinfo *comssl_ssl_read(SSL *ssl, void *buf, int len, int *count)
{
    if (ssl == nullptr || buf == nullptr || count == nullptr || len <= 0) return comssl_x_einval();
    *count = 0;
    int r = SSL_read(ssl, buf, len);
    if (r <= 0) return comssl_ssl_failure(ssl, r);
    *count = r;
    return nullptr;
}

// Without partial-write mode, success means that all len bytes were taken. After a WANT_READ or
// WANT_WRITE error the call must be repeated with the same data and length, and from the same
// buffer unless the moving-buffer mode is set.
errinfo *comssl_ssl_write(SSL *ssl, const void *buf, int len, int *count)
{
    if (ssl == nullptr || buf == nullptr || count == nullptr || len <= 0) return comssl_x_einval();
    *count = 0;
    int r = SSL_write(ssl, buf, len);
    if (r <= 0) return comssl_ssl_failure(ssl, r);
    *count = r;
    return nullptr;
}

errinfo *comssl_ssl_shutdown(SSL *ssl)
{
    if (ssl == nullptr) return comssl_x_einval();
    int r = SSL_shutdown(ssl);
    if (r == 1) return nullptr;
    // Zero means our close_notify went out but the peer's has not been seen yet. That is reported
    // as a message with code 133000, which a caller who need not wait for the peer can tell from a
    // real failure.
    if (r == 0) return msg_create(79325, 133000, "SSL shutdown is not yet finished");
    return comssl_ssl_failure(ssl, r);
}

// Meaningful only straight after a direct OpenSSL call on the same thread. The wrappers that fail
// through comssl_ssl_failure have already put the kind in their error and cleared the queue.
errinfo *comssl_ssl_get_error(SSL *ssl, int ret, int *kind)
{
    if (ssl == nullptr || kind == nullptr) return comssl_x_einval();
    *kind = comssl_kind_of(SSL_get_error(ssl, ret));
    return nullptr;
}

errinfo *comssl_ssl_set_accept_state(SSL *ssl)
{
    if (ssl == nullptr) return comssl_x_einval();
    SSL_set_accept_state(ssl);
    return nullptr;
}

errinfo *comssl_ssl_set_connect_state(SSL *ssl)
{
    if (ssl == nullptr) return comssl_x_einval();
    SSL_set_connect_state(ssl);
    return nullptr;
}

// On success the connection takes over the BIOs and SSL_free releases them, so the caller must not
// free them as well.
errinfo *comssl_ssl_set_bio(SSL *ssl, BIO *rbio, BIO *wbio)
{
    if (ssl == nullptr || rbio == nullptr || wbio == nullptr) return comssl_x_einval();
    SSL_set_bio(ssl, rbio, wbio);
    return nullptr;
}

errinfo *comssl_ssl_set_session(SSL *ssl, SSL_SESSION *session)
{
    if (ssl == nullptr || session == nullptr) return comssl_x_einval();
    return SSL_set_session(ssl, session) == 1 ? nullptr : comssl_openssl_error();
}

// Counts bytes already decrypted and waiting in the connection. Polling the socket does not show
// them, so a poll loop should check this before it sleeps.
errinfo *comssl_ssl_pending(SSL *ssl, int *count)
{
    if (ssl == nullptr || count == nullptr) return comssl_x_einval();
    *count = SSL_pending(ssl);
    return nullptr;
}

// The session is borrowed: it is not to be freed and may vanish with the connection.
// comssl_ssl_get1_session below adds a reference, which the caller gives back with
// SSL_SESSION_free.
errinfo *comssl_ssl_get_session(SSL *ssl, SSL_SESSION **out)
{
    if (ssl == nullptr || out == nullptr) return comssl_x_einval();
    *out = SSL_get_session(ssl);
    return *out == nullptr ? comssl_openssl_error() : nullptr;
}

errinfo *comssl_ssl_get1_session(SSL *ssl, SSL_SESSION **out)
{
    if (ssl == nullptr || out == nullptr) return comssl_x_einval();
    *out = SSL_get1_session(ssl);
    return *out == nullptr ? comssl_openssl_error() : nullptr;
}

errinfo *comssl_ssl_session_print(FILE *fp, SSL_SESSION *session)
{
    if (fp == nullptr || session == nullptr) return comssl_x_einval();
    return SSL_SESSION_print_fp(fp, session) == 1 ? nullptr : comssl_openssl_error();
}

errinfo *comssl_ssl_clear(SSL *ssl)
{
    if (ssl == nullptr) return comssl_x_einval();
    return SSL_clear(ssl) == 1 ? nullptr : comssl_openssl_error();
}

errinfo *comssl_ssl_get_shutdown(SSL *ssl, int *flags)
{
    if (ssl == nullptr || flags == nullptr) return comssl_x_einval();
    *flags = SSL_get_shutdown(ssl);
    return nullptr;
}

// The connection stores the bare pointer, so the chain must outlive it or at least its last
// handshake. A negative index is answered with the not-initialised error.
errinfo *comssl_ssl_set_ex_data(SSL *ssl, comssl_chain *chain)
{
    if (ssl == nullptr || chain == nullptr) return comssl_x_einval();
    int index = comssl_certstore_ex_index();
    if (index < 0) return comssl_x_not_init();
    return SSL_set_ex_data(ssl, index, chain) == 1 ? nullptr : comssl_openssl_error();
}

/* ---- BIOs ---- */

errinfo *comssl_bio_new(const BIO_METHOD *method, BIO **out)
{
    if (method == nullptr || out == nullptr) return comssl_x_einval();
    *out = BIO_new(method);
    return *out == nullptr ? comssl_openssl_error() : nullptr;
}

errinfo *comssl_bio_free(BIO *bio)
{
    if (bio != nullptr) BIO_free(bio);
    return nullptr;
}

errinfo *comssl_bio_s_mem(const BIO_METHOD **out)
{
    if (out == nullptr) return comssl_x_einval();
    *out = BIO_s_mem();
    return *out == nullptr ? comssl_openssl_error() : nullptr;
}

// With BIO_CLOSE as close_flag, freeing the BIO also closes fd; with BIO_NOCLOSE the caller keeps
// that duty.
errinfo *comssl_bio_new_socket(int fd, int close_flag, BIO **out)
{
    if (fd < 0 || out == nullptr) return comssl_x_einval();
    *out = BIO_new_socket(fd, close_flag);
    return *out == nullptr ? comssl_openssl_error() : nullptr;
}

errinfo *comssl_bio_get_mem_data(BIO *bio, char **data, long *len)
{
    if (bio == nullptr || data == nullptr || len == nullptr) return comssl_x_einval();
    *data = nullptr;
    // The pointer leads into the BIO's own buffer: it must not be freed, and it goes stale once
    // the BIO is written to or freed. The data has no terminator, so len has to be used.
    long n = BIO_ctrl(bio, BIO_CTRL_INFO, 0, data);
    // An empty BIO is treated as a failure: data is null and len keeps whatever the caller had in
    // it.
    if (n <= 0) {
        *data = nullptr;
        return comssl_openssl_error();
    }
    *len = n;
    return nullptr;
}

// The data is not copied, so it must stay in place and unchanged for as long as the BIO is used.
// The BIO is read-only, and a negative len means null-terminated text.
errinfo *comssl_bio_new_mem_buf(const void *data, int len, BIO **out)
{
    if (data == nullptr || out == nullptr) return comssl_x_einval();
    *out = BIO_new_mem_buf(data, len);
    return *out == nullptr ? comssl_openssl_error() : nullptr;
}

errinfo *comssl_bio_read(BIO *bio, void *buf, int len, int *count)
{
    if (bio == nullptr || buf == nullptr || count == nullptr || len <= 0) return comssl_x_einval();
    *count = 0;
    int r = BIO_read(bio, buf, len);
    if (r <= 0) return comssl_openssl_error();
    *count = r;
    return nullptr;
}

errinfo *comssl_bio_write(BIO *bio, const void *buf, int len, int *count)
{
    if (bio == nullptr || buf == nullptr || count == nullptr || len <= 0) return comssl_x_einval();
    *count = 0;
    int r = BIO_write(bio, buf, len);
    if (r <= 0) return comssl_openssl_error();
    *count = r;
    return nullptr;
}

// Sets what a read from an empty memory BIO returns. With 0 it looks like the end of the data;
// with -1 it also asks for a retry, which suits a BIO that will be filled again.
errinfo *comssl_bio_set_mem_eof_return(BIO *bio, int value)
{
    if (bio == nullptr) return comssl_x_einval();
    BIO_ctrl(bio, BIO_C_SET_BUF_MEM_EOF_RETURN, value, nullptr);
    return nullptr;
}

// The comparison turns the flag bit into 0 or 1, so a set bit of value 8 is reported as 1. The
// flags describe the latest operation on the BIO, so ask before starting another one. The three
// functions below work alike.
errinfo *comssl_bio_should_retry(BIO *bio, int *flag)
{
    if (bio == nullptr || flag == nullptr) return comssl_x_einval();
    *flag = BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY) != 0;
    return nullptr;
}

errinfo *comssl_bio_should_read(BIO *bio, int *flag)
{
    if (bio == nullptr || flag == nullptr) return comssl_x_einval();
    *flag = BIO_test_flags(bio, BIO_FLAGS_READ) != 0;
    return nullptr;
}

errinfo *comssl_bio_should_write(BIO *bio, int *flag)
{
    if (bio == nullptr || flag == nullptr) return comssl_x_einval();
    *flag = BIO_test_flags(bio, BIO_FLAGS_WRITE) != 0;
    return nullptr;
}

errinfo *comssl_bio_should_io_special(BIO *bio, int *flag)
{
    if (bio == nullptr || flag == nullptr) return comssl_x_einval();
    *flag = BIO_test_flags(bio, BIO_FLAGS_IO_SPECIAL) != 0;
    return nullptr;
}

/* ---- constants ---- */

int comssl_verify_none(void)
{
    return SSL_VERIFY_NONE;
}

int comssl_verify_peer(void)
{
    return SSL_VERIFY_PEER;
}

// Has an effect only on a server and together with the SSL_VERIFY_PEER bit, so the two are
// combined with a bitwise or.
int comssl_verify_fail_if_no_peer_cert(void)
{
    return SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
}

int comssl_verify_client_once(void)
{
    return SSL_VERIFY_CLIENT_ONCE;
}

// With this mode a write may succeed with a count below len, and the caller has to send the rest
// itself.
long comssl_mode_enable_partial_write(void)
{
    return SSL_MODE_ENABLE_PARTIAL_WRITE;
}

long comssl_mode_accept_moving_write_buffer(void)
{
    return SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
}

long comssl_mode_auto_retry(void)
{
    return SSL_MODE_AUTO_RETRY;
}

uint64_t comssl_op_no_sslv2(void)
{
    return 0; /* the option is gone from OpenSSL 3 */
}

// OpenSSL 3 keeps this name and the next with the value 0, so setting either option there changes
// nothing.
uint64_t comssl_op_microsoft_sess_id_bug(void)
{
    return SSL_OP_MICROSOFT_SESS_ID_BUG;
}

uint64_t comssl_op_netscape_challenge_bug(void)
{
    return SSL_OP_NETSCAPE_CHALLENGE_BUG;
}

uint64_t comssl_op_no_sslv3(void)
{
    return SSL_OP_NO_SSLv3;
}

uint64_t comssl_op_no_tlsv1(void)
{
    return SSL_OP_NO_TLSv1;
}

} // extern "C"
