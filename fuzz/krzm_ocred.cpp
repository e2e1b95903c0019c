// An old-style credential as the authentication service sends it: decoded
// with the client key, its checksum checked, and the server that issued it
// read back, as the authentication client does with every reply.
#include "bxr/lib/rap/bxr_auth.h"
#include "rpc/lib/authkrzm.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string cred(reinterpret_cast<const char *>(data), size);
    krzm_decode_ocred(&cred[0], (unsigned int)cred.size(), nullptr);
    if (krzm_ocred_checksum_check(cred.data(), (unsigned int)cred.size()) >= 0) {
        char server[AUTHKRZM_SERVER_MAX + 1];
        authkrzm_get_server(cred.data(), (unsigned int)cred.size(), server);
    }
    return 0;
}
