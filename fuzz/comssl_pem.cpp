// The OpenSSL wrapper's readers of PEM texts and of the DER inside them, as a
// peer or a file hands them over. The first byte picks the reader:
// 0 certificate (with its information record, written back and read again),
// 1 private key, 2 signing request, 3 a chain of up to twenty certificates;
// 4, 5 and 6 take the rest as raw DER of a certificate, key or request,
// wrapped in PEM armour here so that the DER decoders see the bytes directly.
#include "fuzz/fuzzinput.h"
#include "rpc/lib/comssl.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string.h>
#include <string>

namespace
{

std::string armour(const char *label, const std::string &der)
{
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock((unsigned char *)&b64[0], (const unsigned char *)der.data(), (int)der.size());
    b64.resize(n > 0 ? (size_t)n : 0);
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

void certificate(const std::string &pem)
{
    comssl_cert *cert = nullptr;
    errinfo *e = comssl_pem_to_cert(pem.c_str(), &cert);
    if (e != nullptr) {
        kpfuzz::check(cert == nullptr, "no certificate after a failure");
        err_free(e);
        return;
    }
    comssl_certinfo *info = nullptr;
    e = comssl_cert_info(cert, &info);
    if (e == nullptr) {
        kpfuzz::check(memchr(info->subject, 0, sizeof info->subject) != nullptr, "subject text terminated");
        kpfuzz::check(info->fingerprint_len == 20, "SHA-1 fingerprint");
        free(info);
    }
    err_free(e);
    int bits = 0;
    err_free(comssl_cert_key_bits_of(cert, &bits));
    char *again = nullptr;
    e = comssl_cert_to_pem(cert, &again);
    if (e == nullptr) {
        comssl_cert *back = nullptr;
        errinfo *b = comssl_pem_to_cert(again, &back);
        kpfuzz::check(b == nullptr, "a written certificate reads back");
        kpfuzz::check(X509_cmp(cert->cert, back->cert) == 0, "and is the same");
        comssl_cert_free(back);
        free(again);
    }
    err_free(e);
    comssl_cert_free(cert);
}

void key(const std::string &pem)
{
    comssl_evp *key = nullptr;
    errinfo *e = comssl_pem_to_key(pem.c_str(), &key);
    if (e == nullptr) {
        char *again = nullptr;
        err_free(comssl_key_to_pem(key, &again));
        free(again);
        comssl_evp_free(key);
    }
    err_free(e);
}

void request(const std::string &pem)
{
    comssl_req *req = nullptr;
    errinfo *e = comssl_pem_to_req(pem.c_str(), &req);
    if (e == nullptr) {
        char text[256];
        err_free(comssl_req_subject_text(req, text, sizeof text));
        comssl_evp *pub = nullptr;
        if (comssl_req_get_pubkey(req, &pub) == nullptr) comssl_evp_free(pub);
        char *again = nullptr;
        err_free(comssl_req_to_pem(req, &again));
        free(again);
        comssl_req_free(req);
    }
    err_free(e);
}

void chain(const std::string &pem)
{
    comssl_chain store;
    memset(&store, 0, sizeof store);
    errinfo *e = comssl_chain_parse(pem.c_str(), &store);
    kpfuzz::check(store.count >= 0 && store.count <= COMSSL_CHAIN_MAX, "chain count in range");
    if (e != nullptr) kpfuzz::check(store.count == 0, "a failed parse leaves the store empty");
    for (int i = 0; i < store.count; i++)
        kpfuzz::check(store.certs[i] != nullptr && store.info[i] != nullptr, "every depth recorded");
    err_free(e);
    comssl_chain_free(&store);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        errinfo *e = comssl_init();
        err_free(e);
        return e == nullptr;
    }();
    kpfuzz::check(ready, "library initialised");
    kpfuzz::input in(data, size);
    int kind = in.byte() % 7;
    std::string rest = in.rest();
    // The readers take NUL-terminated texts: a NUL ends the text as it would for a caller.
    std::string text = rest.substr(0, rest.find('\0'));
    switch (kind) {
    case 0:
        certificate(text);
        break;
    case 1:
        key(text);
        break;
    case 2:
        request(text);
        break;
    case 3:
        chain(text);
        break;
    case 4:
        certificate(armour("CERTIFICATE", rest));
        break;
    case 5:
        key(armour("PRIVATE KEY", rest));
        break;
    default:
        request(armour("CERTIFICATE REQUEST", rest));
        break;
    }
    return 0;
}
