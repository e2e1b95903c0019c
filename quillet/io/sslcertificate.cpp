// Certificate verification of TLS peers, and the certificate and key files of
// the pem directory.
#include "quillet/io/sslcertificate.h"

#include "quillet/base/debug.h"
#include "quillet/base/xslots.h"
#include "quillet/io/sslcontext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <string.h>

namespace
{

ustring oneline(X509_NAME *n)
{
    char buf[256];
    buf[0] = 0;
    if (n) X509_NAME_oneline(n, buf, sizeof buf);
    return ustring(buf);
}

bool verbose()
{
    return (debugslot(30) & 0x2000) != 0;
}

} // namespace

sslcertificate::sslcertificate()
{
    pemdir = sslcontext::pemdir();
    certfile = ustring::pathjoin(pemdir, ustring("cert.pem"));
    keyfile = ustring::pathjoin(pemdir, ustring("key.pem"));
    chainfile = ustring::pathjoin(pemdir, ustring("chain.pem"));
    federatedfile = ustring::pathjoin(pemdir, ustring("federated.key"));
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

sslcertificate::~sslcertificate() {}

void sslcertificate::record_error(const ustring &message)
{
    debug::print("%s", message.c_str());
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[128];
        ERR_error_string_n(e, buf, sizeof buf);
        debug::print("sslcertificate::record_error SSL error:'%s'", buf);
    }
}

ustring sslcertificate::serialtext(const ASN1_INTEGER *serial)
{
    if (!serial || serial->length == 0) return ustring();
    BIO *b = BIO_new(BIO_s_mem());
    i2a_ASN1_INTEGER(b, serial);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, (size_t)n);
    BIO_free(b);
    return ustring(s.c_str());
}

ustring sslcertificate::timetext(const ASN1_TIME *t)
{
    if (!t || t->length == 0) return ustring();
    BIO *b = BIO_new(BIO_s_mem());
    ASN1_TIME_print(b, t);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, (size_t)n);
    BIO_free(b);
    return ustring(s.c_str());
}

int sslcertificate::dialledindex()
{
    static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

void sslcertificate::setdialledname(SSL *ssl, const ustring *name)
{
    SSL_set_ex_data(ssl, dialledindex(), (void *)name);
}

int sslcertificate::verify_callback(int ok, X509_STORE_CTX *store)
{
    if (ok) {
        debug::print("sslcertificate::verify_callback Certificate pre-verification suceeded");
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store);
        debug::print("sslcertificate::verify_callback %d certificates in certificate chain",
                     chain ? sk_X509_num(chain) : 0);
        if (!chain || sk_X509_num(chain) == 0) return 0;
        if (verbose()) {
            for (int i = 0; i < sk_X509_num(chain); i++) {
                X509 *c = sk_X509_value(chain, i);
                debug::print("sslcertificate::verify_callback verify certificate chain");
                debug::print(
                    "verify certificate chain:: Examining certificate %d:\n    Subject:\n    %s\n    Issuer: "
                    "%s\n    Serial: %s\n",
                    i, oneline(X509_get_subject_name(c)).c_str(), oneline(X509_get_issuer_name(c)).c_str(),
                    serialtext(X509_get0_serialNumber(c)).c_str());
            }
        }
        SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
        return verify_certificate_ip(ssl, sk_X509_value(chain, 0));
    }
    X509 *cur = X509_STORE_CTX_get_current_cert(store);
    if (!cur) debug::print("sslcertificate::verify_callback current_cert is NULL");
    int err = X509_STORE_CTX_get_error(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    const char *text = X509_verify_cert_error_string(err);
    debug::print(
        "sslcertificate::verify_callback Oruvel server certificate verification error %d at depth %d: %s",
        err, depth, text);
    switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        debug::error("Certificate usage date is not valid.");
        debug::print("sslcertificate::verify_callback Certificate usage date is no longer valid.");
        if (cur)
            debug::error("Certificate is valid from '%s' to '%s'", timetext(X509_get0_notBefore(cur)).c_str(),
                         timetext(X509_get0_notAfter(cur)).c_str());
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        debug::error("Certificate 'from' date is not yet valid.");
        debug::print("sslcertificate::verify_callback Certificate 'from' date is not yet valid.");
        if (cur)
            debug::error("Certificate is valid from '%s' to '%s'", timetext(X509_get0_notBefore(cur)).c_str(),
                         timetext(X509_get0_notAfter(cur)).c_str());
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: {
        ustring issuer = cur ? oneline(X509_get_issuer_name(cur)) : ustring();
        debug::print("sslcertificate::verify_callback issuer='%s'", issuer.c_str());
        debug::error("Certificate issuer '%s' could not be validated.", issuer.c_str());
        break;
    }
    default:
        debug::print("sslcertificate::verify_callback default err=%d ", err);
        debug::error("Oruvel server certificate verification error %d at depth %d: %s", err, depth, text);
    }
    return 0;
}

int sslcertificate::verify_certificate_ip(SSL *ssl, X509 *cert)
{
    X509_NAME *subject = cert ? X509_get_subject_name(cert) : nullptr;
    if (!subject) {
        debug::print("sslcertificate::verify_certificate_ip Unable to get certificate subject name");
        return 0;
    }
    debug::print(
        "sslcertificate::verify_certificate_ip Examining certificate:\n    Subject:\n    %s\n    Issuer: "
        "%s\n    Serial: %s\n",
        oneline(subject).c_str(), oneline(X509_get_issuer_name(cert)).c_str(),
        serialtext(X509_get0_serialNumber(cert)).c_str());
    const ipaddress *peer =
        ssl ? (const ipaddress *)SSL_get_ex_data(ssl, sslcontext::exdataindex()) : nullptr;
    if (!peer) {
        debug::print("sslcertificate::verify_certificate_ip Error: Unable to extract server address from SSL "
                     "connection data");
        debug::error("Unable to extract server address from SSL connection data");
        return 0;
    }
    const ustring *dialled = (const ustring *)SSL_get_ex_data(ssl, dialledindex());
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        unsigned char *utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (n < 0) continue;
        ustring cn(std::string((char *)utf8, (size_t)n).c_str());
        OPENSSL_free(utf8);
        debug::print("sslcertificate::verify_certificate_ip CN Name='%s'", cn.c_str());
        if (verify_cnname(*peer, cn, dialled ? *dialled : ustring())) {
            debug::print("sslcertificate::verify_certificate_ip Verified Certificate based on CN Name");
            return 1;
        }
    }
    debug::print(
        "sslcertificate::verify_certificate_ip CN Name field did not match Hostname - Checking SA Names");
    bool match = false;
    GENERAL_NAMES *names = (GENERAL_NAMES *)X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr);
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !match; i++) {
            GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
            if (g->type != GEN_IPADD) continue;
            ASN1_OCTET_STRING *ip = g->d.iPAddress;
            int len = ip ? ip->length : 0;
            debug::print("sslcertificate::verify_certificate_ip rawIPAddrLen = %d", len);
            if (!ip || !ip->data || (len != 4 && len != 16)) continue;
            ipaddress a;
            if (len == 4) {
                uint32_t v;
                memcpy(&v, ip->data, 4);
                a.setv4(v, 0);
            } else {
                a.set(ip->data, 0);
            }
            debug::print("sslcertificate::verify_certificate_ip Comparing %s with %s", a.text(true).c_str(),
                         peer->text(true).c_str());
            if (memcmp(a.addr, peer->addr, 16) == 0) {
                debug::print("sslcertificate::verify_certificate_ip Certificate successfully verified");
                match = true;
            }
        }
        debug::print("sslcertificate::verify_certificate_ip sk_GENERAL_NAME_pop_free called");
        GENERAL_NAMES_free(names);
    }
    if (match) return 1;
    if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) debug::error("Certificate could not be verified.");
    return 0;
}

bool sslcertificate::verify_cnname(const ipaddress &address, const ustring &cn, const ustring &dialled)
{
    debug::print("sslcertificate::verify_cnname Performing CN Name validation for %s",
                 address.text(true).c_str());
    std::string c = cn.tostdstring();
    size_t star = c.find('*');
    bool wild = false;
    std::string cnprefix, cnsuffix;
    if (star != std::string::npos) {
        size_t dot1 = c.find('.');
        size_t dot2 = dot1 == std::string::npos ? std::string::npos : c.find('.', dot1 + 1);
        if (dot1 == std::string::npos || star > dot1 || dot1 != star + 1 || dot2 == std::string::npos) {
            debug::print("sslcertificate::verify_cnname Wild-card character in invalid location - ignoring");
            return false;
        }
        debug::print("sslcertificate::verify_cnname CN Name contains valid wild-card");
        wild = true;
        cnprefix = c.substr(0, star);
        cnsuffix = c.substr(star + 1);
    }
    // The name the caller dialled, never one a reverse look-up gives: whoever
    // controls the reverse zone of the peer's address must not pick the name.
    if (dialled.empty()) return false;
    std::string name = dialled.tostdstring();
    debug::print("sslcertificate::verify_cnname Server Name %s", name.c_str());
    if (!wild) {
        if (ustring(name.c_str()).equalnocase(cn)) {
            debug::print("sslcertificate::verify_cnname Server Name %s matches %s", name.c_str(), cn.c_str());
            return true;
        }
        return false;
    }
    size_t ndot = name.find('.');
    if (ndot == std::string::npos || ndot == 0) {
        debug::print("sslcertificate::verify_cnname Hostname %s must resolve to FQDN - ignoring",
                     name.c_str());
        return false;
    }
    std::string nprefix = name.substr(0, std::min(cnprefix.size(), ndot));
    std::string nsuffix = name.substr(ndot);
    if (ustring(cnprefix.c_str()).equalnocase(ustring(nprefix.c_str())) &&
        ustring(cnsuffix.c_str()).equalnocase(ustring(nsuffix.c_str()))) {
        debug::print("sslcertificate::verify_cnname Wild-card match successful");
        return true;
    }
    debug::print("sslcertificate::verify_cnname Wild-card match failed");
    return false;
}
