// The process-wide TLS context: set-up from the pem directory, the strength
// table of cipher lists, verify modes, and the message trace.
#include "quillet/io/sslcontext.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/mtex.h"
#include "quillet/base/xslots.h"
#include "quillet/io/sslcertificate.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

sslcontext::verifyfn sslcontext::verifycallback = sslcertificate::verify_callback;

namespace
{

struct strengthrow {
    const char *name;
    const char *list;
};

const strengthrow strengths[6] = {
    {"cleartext", "NULL-SHA"},
    {"insecure", "ALL:NULL-SHA"},
    {"legacy", "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-GCM-SHA384"},
    {"low", "EDH-DSS-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:DES-CBC3-SHA"},
    {"medium",
     "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-GCM-"
     "SHA256:ECDHE-RSA-AES128-SHA256:AES128-SHA:AECDH-AES128-SHA"},
    {"high",
     "ECDHE-ECDSA-AES256-GCM-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-GCM-"
     "SHA384:AES256-SHA"},
};

// Appended to every list: a connection without encryption or without
// authentication is never negotiated, whatever the strength asks for.
const char *const refuseplain = ":!eNULL:!aNULL";

const uint64_t optionbits = 0x96000850ull;

sslcontext *global_sslctx = nullptr;
SSL_CTX *referencectx = nullptr;
bool refswitch = true;
bool traceswitch = false;
bool owncert = false;
bool chainloaded = false;
bool verify = false;
bool recursivelocks = false;
int dataindex = -1;

ustring &pemdirtext()
{
    static ustring s;
    return s;
}
ustring &strengthtext()
{
    static ustring s;
    return s;
}

mtex *mut = nullptr;
int mutcount = 0;
struct lockrecord {
    int32_t count;
    int32_t holder;
};
lockrecord *records = nullptr;
bool latch = false;

bool exists(const ustring &p)
{
    return access(p.c_str(), F_OK) == 0;
}

} // namespace

void *sslcontext::operator new(size_t size)
{
    return memman::getspace(size, "sslcontext");
}

void sslcontext::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "sslcontext");
}

ustring sslcontext::pemdir()
{
    return pemdirtext();
}

ustring sslcontext::strength()
{
    return strengthtext();
}

bool sslcontext::verifypeer()
{
    return verify;
}

void sslcontext::init(sslcontext *holder)
{
    holder->ctx = SSL_CTX_new(TLS_method());
    if (!holder->ctx) {
        debug::error("sslcontext::init  failed to create SSL context");
        return;
    }
    SSL_CTX_set_msg_callback(holder->ctx, tracemessage);
    SSL_CTX_set_mode(holder->ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_AUTO_RETRY);
}

SSL_CTX *sslcontext::gctx()
{
    if (!global_sslctx) return nullptr;
    if (!global_sslctx->ctx) {
        debug::print("%s: global_sslctx->ctx==NULL!", KP_FUNC);
        return nullptr;
    }
    return global_sslctx->ctx;
}

int sslcontext::libinit(bool verifypeer, const ustring &strength, const ustring &pemdir, bool recursive)
{
    debug::print("%s", KP_FUNC);
    if (global_sslctx) {
        debug::print("%s exiting since global_sslctx=%p", KP_FUNC, (void *)global_sslctx);
        return 0;
    }
    verify = verifypeer;
    pemdirtext() = pemdir;
    strengthtext() = strength;
    recursivelocks = recursive;
    if (debugslot(19) & 0x400) traceswitch = true;
    if (debugslot(6) & 0x10) refswitch = false;
    if (BIO_sock_init() != 1) {
        debug::error("sslcontext::libinit  Could not initialize socket module");
        exit(1);
    }
    initlocks(recursive);
    global_sslctx = new sslcontext;
    global_sslctx->ctx = nullptr;
    init(global_sslctx);
    debug::print("%s verifypeer=%d, encrypt_strength=\"%s\", global_sslctx=%p, global_sslctx->ctx=%p",
                 KP_FUNC, (int)verifypeer, strength.c_str(), (void *)global_sslctx,
                 (void *)global_sslctx->ctx);
    SSL_CTX *ctx = gctx();
    if (!ctx) {
        debug::error("sslcontext::libinit  No SSL_CTX pointer after sslcontext construction");
        exit(1);
    }
    SSL_CTX_set_cert_store(ctx, X509_STORE_new());
    ustring chain, cert, key;
    certfiles(cert, key, chain);
    owncert = false;
    chainloaded = false;
    if (!(debugslot(18) & 0x20)) {
        if (exists(cert) && exists(key)) {
            debug::print("%s load cert: %s", KP_FUNC, cert.c_str());
            debug::print("%s load key: %s", KP_FUNC, key.c_str());
            int rc = loadCert(global_sslctx, cert.c_str(), key.c_str());
            if (rc != 0) return rc;
            owncert = true;
        }
        if (exists(chain)) {
            debug::print("%s load chain: %s", KP_FUNC, chain.c_str());
            int rc = loadTrustCerts(global_sslctx, chain.c_str());
            if (rc != 0) return rc;
            chainloaded = true;
        } else if (verifypeer) {
            debug::error("ssl: verifypeer requested, yet CA chain file \"%s\" not found", chain.c_str());
            return 167;
        }
    }
    setverifymode(ctx, nullptr, verifypeer);
    setoptions(optionbits);
    EVP_PKEY *ec = EVP_EC_gen("secp384r1");
    if (!ec) {
        debug::print("%s unable to get ECDH curve", KP_FUNC);
    } else {
        if (SSL_CTX_set1_groups_list(ctx, "secp384r1") != 1)
            debug::print("%s unable to set ECDH parameters", KP_FUNC);
        EVP_PKEY_free(ec);
    }
    if (!setcipherlist(ctx, nullptr, strength)) {
        debug::error("SSL cipher list of strength \"%s\" has no usable cipher.", strength.c_str());
        return 167;
    }
    if (!(debugslot(13) & 0x40)) SSL_CTX_set_quiet_shutdown(ctx, 1);
    if (refswitch && !referencectx) referencectx = SSL_CTX_new(TLS_method());
    unsigned char scratch[1024];
    if (RAND_bytes(scratch, sizeof scratch) != 1) debug::print("%s OpenSSL is not well seeded.", KP_FUNC);
    return 0;
}

void sslcontext::libterm()
{
    if (global_sslctx) {
        SSL_CTX_free(global_sslctx->ctx);
        delete global_sslctx;
    }
    if (referencectx) {
        SSL_CTX_free(referencectx);
        referencectx = nullptr;
    }
    mutcount = 0;
    delete[] mut;
    delete[] records;
    mut = nullptr;
    records = nullptr;
    global_sslctx = nullptr;
}

int sslcontext::loadCert(sslcontext *holder, const char *cert, const char *key)
{
    if (!cert || !key) {
        debug::error("sslcontext::loadCert  invalid parameters");
        exit(1);
    }
    if (SSL_CTX_use_certificate_file(holder->ctx, cert, SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(holder->ctx, key, SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(holder->ctx) == 1)
        return 0;
    ERR_clear_error();
    debug::error("sslcontext::loadCert  certificate/key not found or invalid cert=%s key=%s", cert, key);
    debug::error("SSL certificate/key not found or invalid.");
    return 167;
}

int sslcontext::loadTrustCerts(sslcontext *holder, const char *chain)
{
    if (SSL_CTX_load_verify_locations(holder->ctx, chain, nullptr) == 1 &&
        SSL_CTX_set_default_verify_paths(holder->ctx) == 1)
        return 0;
    ERR_clear_error();
    debug::error("sslcontext::loadTrustCerts verify paths not found or invalid chain in %s.", chain);
    debug::error("SSL Verify paths not found or invalid chain in %s.", chain);
    return 167;
}

void sslcontext::setverify(int mode)
{
    SSL_CTX *ctx = gctx();
    if (mode == 0) {
        verify = false;
        if (ctx) SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return;
    }
    verify = true;
    if (ctx) SSL_CTX_set_verify(ctx, mode | SSL_VERIFY_PEER, verifycallback);
}

uint64_t sslcontext::setoptions(uint64_t bits)
{
    SSL_CTX *ctx = gctx();
    if (!ctx) return 0;
    return SSL_CTX_set_options(ctx, bits);
}

bool sslcontext::setciphers(const ustring &list)
{
    SSL_CTX *ctx = gctx();
    return ctx && SSL_CTX_set_cipher_list(ctx, ustring::concat(list, refuseplain).c_str()) == 1;
}

ustring sslcontext::getciphers(const ustring &name, bool cumulative)
{
    for (int i = 0; i < 6; i++) {
        if (!name.equalnocase(ustring(strengths[i].name))) continue;
        if (cumulative && i > 2) {
            ustring out;
            for (int j = 5; j >= i; j--)
                out = out.empty() ? ustring(strengths[j].list)
                                  : ustring::concat_sep(out, strengths[j].list, ':');
            return out;
        }
        if (cumulative && i == 0) return ustring();
        return ustring(strengths[i].list);
    }
    if (cumulative) return ustring();
    debug::print("%s cipherlist %s not found use default %s", KP_FUNC, name.c_str(), strengths[5].name);
    return ustring(strengths[5].list);
}

bool sslcontext::setcipherlist(SSL_CTX *ctx, SSL *ssl, const ustring &strength)
{
    ustring list = strength == ustring("defaultserver") ? getciphers(ustring(strengths[2].name), true)
                                                        : getciphers(strength, false);
    ustring guarded = ustring::concat(list, refuseplain);
    bool ok = true;
    if (ctx && SSL_CTX_set_cipher_list(ctx, guarded.c_str()) != 1) ok = false;
    if (ssl && SSL_set_cipher_list(ssl, guarded.c_str()) != 1) ok = false;
    if (!ok) {
        ERR_clear_error();
        debug::print("%s no usable cipher in '%s'", KP_FUNC, list.c_str());
    }
    return ok;
}

void sslcontext::setverifymode(SSL_CTX *ctx, SSL *ssl, bool v)
{
    int mode = v ? (SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE) : SSL_VERIFY_NONE;
    verifyfn cb = v ? verifycallback : nullptr;
    if (ctx) SSL_CTX_set_verify(ctx, mode, cb);
    if (ssl) SSL_set_verify(ssl, mode, cb);
}

int sslcontext::exdataindex()
{
    if (dataindex < 0) dataindex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return dataindex;
}

void sslcontext::certfiles(ustring &cert, ustring &key, ustring &chain)
{
    cert = ustring::pathjoin(pemdirtext(), ustring("cert.pem"));
    key = ustring::pathjoin(pemdirtext(), ustring("key.pem"));
    chain = ustring::pathjoin(pemdirtext(), ustring("chain.pem"));
}

bool sslcontext::canreload()
{
    ustring cert, key, chain;
    certfiles(cert, key, chain);
    return (!owncert || (exists(cert) && exists(key))) && (!chainloaded || exists(chain));
}

bool sslcontext::reloadcerts()
{
    if (!canreload()) {
        debug::print("%s cannot find new cert, key or chain", KP_FUNC);
        return false;
    }
    debug::print("%s closing OpenSSL library", KP_FUNC);
    if (global_sslctx) libterm();
    debug::print("%s initializing OpenSSL library", KP_FUNC);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    debug::print("%s building sslcontext", KP_FUNC);
    bool keep = refswitch;
    refswitch = false;
    ustring dir = pemdirtext(), str = strengthtext();
    debug::print("%s calling sock::libinit pempath=%s, encryptstrength=%s", KP_FUNC, dir.c_str(),
                 str.c_str());
    // The verify setting in force stays: a reload never turns verification off.
    if (libinit(verify, str, dir, true) != 0) {
        debug::warning("sslcontext::reloadcerts cannot initialize new sslcontext");
        return false;
    }
    refswitch = keep;
    return true;
}

void sslcontext::refresh_ssl_ctx()
{
    debug::print("%s refresh SSL_CTX", KP_FUNC);
    if (SSL_CTX *ctx = gctx()) SSL_CTX_set_cert_store(ctx, X509_STORE_new());
}

void sslcontext::initlocks(bool recursive)
{
    if (mut) return;
    mut = new mtex[1];
    mut[0].init(recursive);
    records = new lockrecord[1]();
    mutcount = 1;
}

static int32_t threadnumber()
{
    return (int32_t)gettid();
}

void sslcontext::lock(int mode, int n, const char *file, int line)
{
    if (mut && n >= 0 && n < mutcount) {
        latch = true;
        if (mode & 1) {
            mut[n].lock();
            records[n].count++;
            records[n].holder = threadnumber();
        } else {
            records[n].count--;
            records[n].holder = 0;
            mut[n].unlock();
        }
        return;
    }
    if (latch) {
        debug::print("%s ERROR: mode=%d lockIdx=%d mutcount=%d mut=%p (%s:%d)", KP_FUNC, mode, n, mutcount,
                     (void *)mut, file ? file : "", line);
        latch = false;
    }
}

void sslcontext::releaselocks()
{
    debug::print("%s", KP_FUNC);
    int32_t me = threadnumber();
    for (int i = 0; i < mutcount; i++) {
        if (records[i].holder == me && records[i].count > 0) {
            debug::print("%s unlock count=%d threadnum=%d", KP_FUNC, records[i].count, me);
            records[i].count--;
            records[i].holder = 0;
            mut[i].unlock();
        }
    }
    debug::print("%s done", KP_FUNC);
}

unsigned long sslcontext::threadid()
{
    return (unsigned long)pthread_self();
}

void sslcontext::printerrors(FILE *f)
{
    ERR_print_errors_fp(f);
}

ustring sslcontext::defaultoptions()
{
    return ustring(
        "SSL_OP_ALL:SSL_OP_NO_SSLv2:SSL_OP_NO_SSLv3:SSL_OP_SINGLE_DH_USE:SSL_OP_NO_TLSv1:SSL_OP_NO_TLSv1_1");
}

uint64_t sslcontext::defaultoptionbits()
{
    return optionbits;
}

ustring sslcontext::legacystrength()
{
    return ustring(strengths[2].name);
}

bool sslcontext::islowstrength(const ustring &name)
{
    return name.equalnocase(ustring("low"));
}

static const char *alertname(int code)
{
    switch (code) {
    case 0:
        return "close_notify";
    case 10:
        return "unexpected_message";
    case 20:
        return "bad_record_mac";
    case 21:
        return "decryption_failed";
    case 22:
        return "record_overflow";
    case 30:
        return "decompression_failure";
    case 40:
        return "handshake_failure";
    case 42:
        return "bad_certificate";
    case 43:
        return "unsupported_certificate";
    case 44:
        return "certificate_revoked";
    case 45:
        return "certificate_expired";
    case 46:
        return "certificate_unknown";
    case 47:
        return "illegal_parameter";
    case 48:
        return "unknown_ca";
    case 49:
        return "access_denied";
    case 50:
        return "decode_error";
    case 51:
        return "decrypt_error";
    case 60:
        return "export_restriction";
    case 70:
        return "protocol_version";
    case 71:
        return "insufficient_security";
    case 80:
        return "internal_error";
    case 90:
        return "user_canceled";
    case 100:
        return "no_renegotiation";
    case 110:
        return "unsupported_extension";
    case 111:
        return "certificate_unobtainable";
    case 112:
        return "unrecognized_name";
    case 113:
        return "bad_certificate_status_response";
    case 114:
        return "bad_certificate_hash_value";
    case 115:
        return "unknown_psk_identity";
    }
    return nullptr;
}

ustring sslcontext::tracetext(int write_p, int version, int ct, const unsigned char *buf, size_t len)
{
    const char *dir = write_p ? "-->" : "<--";
    const char *ver = "SSL";
    switch (version) {
    case 0x0002:
        ver = "SSL 2.0";
        break;
    case 0x0300:
        ver = "SSL 3.0 ";
        break;
    case 0x0301:
        ver = "TLS 1.0 ";
        break;
    case 0x0302:
        ver = "TLS 1.1 ";
        break;
    case 0x0303:
        ver = "TLS 1.2 ";
        break;
    }
    bool tls = version >= 0x0300 && version <= 0x0303;
    const char *type = "";
    if (tls) type = ct == 20 ? "ChangeCipherSpec" : ct == 21 ? "Alert" : ct == 22 ? "Handshake" : "";
    const char *d1 = "";
    ustring d2;
    if (tls && ct == 21) {
        d1 = len == 2 ? (buf[0] == 1 ? ", warning" : buf[0] == 2 ? ", fatal" : ", ???") : ", ???";
        if (len == 2) {
            const char *n = alertname(buf[1]);
            d2 = ustring::sprintf(" %s", n ? n : "???");
        }
    } else if (tls && ct == 22) {
        d1 = "???";
        if (len > 0) {
            switch (buf[0]) {
            case 0:
                d1 = ", HelloRequest";
                break;
            case 1:
                d1 = ", ClientHello";
                break;
            case 2:
                d1 = ", ServerHello";
                break;
            case 4:
                d1 = ", NewSessionTicket";
                break;
            case 11:
                d1 = ", Certificate";
                break;
            case 12:
                d1 = ", ServerKeyExchange";
                break;
            case 13:
                d1 = ", CertificateRequest";
                break;
            case 14:
                d1 = ", ServerHelloDone";
                break;
            case 15:
                d1 = ", CertificateVerify";
                break;
            case 16:
                d1 = ", ClientKeyExchange";
                break;
            case 20:
                d1 = ", Finished";
                break;
            case 22:
                d1 = ", CertificateStatus";
                break;
            }
        }
    } else if (version == 0x0002) {
        static const char *const v2[] = {
            ", ERROR:",          ", CLIENT-HELLO",        ", CLIENT-MASTER-KEY",
            ", CLIENT-FINISHED", ", SERVER-HELLO",        ", SERVER-VERIFY",
            ", SERVER-FINISHED", ", REQUEST-CERTIFICATE", ", CLIENT-CERTIFICATE"};
        d1 = len > 0 && buf[0] <= 8 ? v2[buf[0]] : "???";
        if (len > 0 && buf[0] == 0) {
            if (len > 2) {
                int code = (buf[1] << 8) | buf[2];
                d2 = ustring(code == 1   ? " NO-CIPHER-ERROR"
                             : code == 2 ? " NO-CERTIFICATE-ERROR"
                             : code == 4 ? " BAD-CERTIFICATE-ERROR"
                             : code == 6 ? " UNSUPPORTED-CERTIFICATE-TYPE-ERROR"
                                         : " ???");
            } else {
                d2 = ustring(" ???");
            }
        }
    }
    return ustring::sprintf("%s %s%s%s%s", dir, ver, type, d1, d2.c_str());
}

void sslcontext::tracemessage(int write_p, int version, int ct, const void *buf, size_t len, SSL *, void *)
{
    if (!traceswitch) return;
    debug::print("%s\n", tracetext(write_p, version, ct, (const unsigned char *)buf, len).c_str());
}
