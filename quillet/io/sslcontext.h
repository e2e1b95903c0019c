// sslcontext: the process's single TLS configuration over OpenSSL: the one
// library context every TLS socket makes its connections from, loaded from
// the pem directory ("cert.pem", "key.pem", "chain.pem") with fixed protocol
// options, curve, verify mode and the cipher list of an encryption strength.
//
// Thread safety: libinit, libterm and reloadcerts run while no other thread
// uses TLS (process start and end); afterwards the context is shared
// read-only by every thread.
#pragma once

#include "quillet/base/ustring.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

class sslcontext
{
  public:
    // Sets up the process-wide context: 0, or 167 when a certificate, key or
    // chain cannot be loaded (or peers are to be verified without a chain),
    // or when the strength's cipher list is refused. A second call changes
    // nothing and gives 0.
    static int libinit(bool verifypeer, const ustring &strength, const ustring &pemdir, bool recursive);
    // Frees everything libinit made.
    static void libterm();
    // Makes the holder's library context.
    static void init(sslcontext *holder);
    // The library context, or null before libinit.
    static SSL_CTX *gctx();
    static int loadCert(sslcontext *holder, const char *cert, const char *key);
    static int loadTrustCerts(sslcontext *holder, const char *chain);
    // Mode 0: no verification; else the mode with SSL_VERIFY_PEER and the
    // engine's verify callback.
    static void setverify(int mode);
    static uint64_t setoptions(uint64_t bits);
    static bool setciphers(const ustring &list);
    // The cipher list of a strength name ("high" for an unknown name unless
    // cumulative); cumulative joins the stronger lists in front.
    static ustring getciphers(const ustring &name, bool cumulative);
    // Sets the strength's list on ctx and/or ssl; false when the library
    // refuses it (no usable cipher).
    static bool setcipherlist(SSL_CTX *ctx, SSL *ssl, const ustring &strength);
    static void setverifymode(SSL_CTX *ctx, SSL *ssl, bool verify);
    // Index under which a TLS socket hangs its peer address on its connection.
    static int exdataindex();
    static void certfiles(ustring &cert, ustring &key, ustring &chain);
    // Rebuilds the context from the same pem directory, strength and verify setting.
    static bool reloadcerts();
    static bool canreload();
    static void refresh_ssl_ctx();
    static void initlocks(bool recursive);
    static void lock(int mode, int n, const char *file, int line);
    static void releaselocks();
    static unsigned long threadid();
    static void printerrors(FILE *f);
    static ustring defaultoptions();
    static uint64_t defaultoptionbits();
    static ustring legacystrength();
    static bool islowstrength(const ustring &name);
    // The context's message callback (prints only with the trace switch).
    static void tracemessage(int write_p, int version, int content_type, const void *buf, size_t len,
                             SSL *ssl, void *arg);
    // The line tracemessage prints for one message (without its line end).
    static ustring tracetext(int write_p, int version, int content_type, const unsigned char *buf,
                             size_t len);

    // The verify callback installed with peer verification; null uses the
    // library's own verdict.
    typedef int (*verifyfn)(int ok, X509_STORE_CTX *store);
    static verifyfn verifycallback; // sslcertificate::verify_callback

    // Process-wide state read by the TLS sockets and the certificate code.
    static ustring pemdir();
    static ustring strength();
    static bool verifypeer();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    SSL_CTX *ctx; // the library context, owned
};
