// A library built without the OpenSSL wrapper, as the virtual-disk library
// is: it only declares the wrapper's functions, which bind to the exports of
// the program that loads it. Its one entry runs a digest, a one-call AES round
// trip, an HMAC and random bytes through them; 0 when all came out right.
#include "rpc/lib/comssl.h"

#include <stdio.h>
#include <string.h>

extern "C" __attribute__((visibility("default"))) int comssl_client_probe_run(void)
{
    int failed = 0;
    if (comssl_init() != nullptr) return 1;
    // SHA-256 of "abc".
    static const unsigned char abc256[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                             0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                             0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    comssl_digest_evp *d = nullptr;
    unsigned char md[64];
    unsigned int mdlen = 0;
    if (comssl_digest_evp_new(&d) != nullptr || comssl_digest_evp_init(d, "SHA256") != nullptr ||
        comssl_digest_evp_update(d, "abc", 3) != nullptr ||
        comssl_digest_evp_final(d, md, &mdlen) != nullptr || mdlen != 32 || memcmp(md, abc256, 32) != 0)
        failed |= 2;
    comssl_digest_evp_free(d);

    comssl_encrypt_key *key = nullptr;
    unsigned char k[32], iv[16] = {0}, iv2[16] = {0}, in[20], out[32], back[32];
    int outlen = sizeof out, backlen = sizeof back;
    if (comssl_rand_bytes(k, sizeof k) != nullptr || comssl_rand_pseudo_bytes(in, sizeof in) != nullptr)
        failed |= 4;
    if (comssl_encrypt_key_new(&key) != nullptr || comssl_set_encrypt_key(k, 32, 256, key) != nullptr ||
        comssl_encrypt_data(in, 20, iv, 16, out, &outlen, key) != nullptr || outlen != 32 ||
        comssl_set_decrypt_key(k, 32, 256, key) != nullptr ||
        comssl_decrypt_data(out, 32, iv2, 16, back, &backlen, key) != nullptr || memcmp(back, in, 20) != 0)
        failed |= 8;
    comssl_encrypt_key_free(key);

    comssl_hmac *h = nullptr;
    unsigned int maclen = 0;
    if (comssl_hmac_new(&h) != nullptr || comssl_hmac_ctx_init(h) != nullptr ||
        comssl_hmac_init(h, k, 20) != nullptr || comssl_hmac_update(h, in, 20) != nullptr ||
        comssl_hmac_final(h, md, &maclen) != nullptr || maclen != 20)
        failed |= 16;
    comssl_hmac_free(h);
    if (comssl_get_evp_max_mdsize() != 64 || comssl_remove_err_state() != 0) failed |= 32;
    comssl_cleanup();
    comssl_set_unloaded();
    if (failed) fprintf(stderr, "comssl client probe failed: %d\n", failed);
    return failed;
}
