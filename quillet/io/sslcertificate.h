// sslcertificate: the engine's handle on the certificate and key files of the
// pem directory ("cert.pem", "key.pem", "chain.pem", "federated.key"), and the
// verification of a TLS peer: the library's chain verdict, then the check
// that the certificate names the peer (its CN matches the name the caller
// dialled, with a one-label wild card, or a subject-alternative IP address
// equals the peer's address).
//
// Thread safety: the verify callback keeps no state and runs on the
// handshaking thread. File operations run under the certificate lock (one
// process-wide mutex and a lock file per pem directory); an object itself
// belongs to one thread.
#pragma once

#include "quillet/base/ipaddr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

class sslcertificate
{
  public:
    // Paths from the pem directory in force now.
    sslcertificate();
    ~sslcertificate();
    sslcertificate(const sslcertificate &) = delete;
    sslcertificate &operator=(const sslcertificate &) = delete;

    // ---- verification ----
    // The library's callback: 1 accept, 0 reject (a library rejection stands).
    static int verify_callback(int ok, X509_STORE_CTX *store);
    // 1 when cert names the peer hung on ssl, else 0.
    static int verify_certificate_ip(SSL *ssl, X509 *cert);
    // True when cn matches the dialled host name (wild card: the rest of the
    // first label); no name was dialled (an address): false.
    static bool verify_cnname(const ipaddress &address, const ustring &cn, const ustring &dialled);
    // Traces message, then every error queued in the library (emptying it).
    static void record_error(const ustring &message);
    static ustring serialtext(const ASN1_INTEGER *serial);
    static ustring timetext(const ASN1_TIME *t);
    // Hangs the dialled host name on a connection (null: none); the caller
    // keeps the text alive while the connection handshakes.
    static void setdialledname(SSL *ssl, const ustring *name);
    static int dialledindex();

    // ---- files ----
    void load_certificates(SSL *ssl, bool loadchain, bool loadcert, bool verify, const ustring &peername);
    static X509 *load_certificate(const ustring &path);
    static EVP_PKEY *load_key(const ustring &path, bool ispublic);
    static EVP_PKEY *load_public_key(const ustring &path) { return load_key(path, true); }
    static ustring get_certificate_key_type(const ustring &path);
    static bool write_certificate(X509 *cert, const ustring &path, const char *mode);
    static bool write_certificate(const ustring &pem, const ustring &path);
    bool save_certificates(const ustring &pem, bool chain);
    static bool write_key(EVP_PKEY *key, const ustring &path);
    static bool write_public_key(EVP_PKEY *key, const ustring &path);
    static bool write_public_key(const ustring &pem, const ustring &path);
    bool has_certificates(bool withfederated);
    void remove_certificates();
    static ustring get_serial(const ustring &path);
    void get_serials(ustring &chainserial, ustring &certserial);
    bool is_oq_certificate();

    // ---- enrolment ----
    static EVP_PKEY *generate_key(const ustring &keytype);
    bool create_csr(const ustring &certpath, const ustring &keytype, const ustring &commonname,
                    const stringlist &addresses);
    static bool write_certificate_request(X509_REQ *req, const ustring &path);
    // PKCS#12 file protected by password (never empty).
    static bool write_pkcs12(const ustring &certfile, const ustring &keyfile, const ustring &chainfile,
                             const ustring &outfile, const ustring &password);

    // The folder of the certificate lock files (root-owned, mode 0700).
    static ustring lockdir();
    static void setlockdir(const ustring &dir);
    // The lock file name of a pem directory (".certlock" for ".").
    static ustring lockname(const ustring &pemdir);

    ustring certfile;      // pem directory + "cert.pem"
    ustring keyfile;       // pem directory + "key.pem"
    ustring chainfile;     // pem directory + "chain.pem"
    ustring federatedfile; // pem directory + "federated.key"
    ustring pemdir;        // the pem directory the paths were made from
};
