/*
** The maker's crypto module (libObscurel-OpenSSL.so, with its FIPS module
** libcorvcrypt.so beside it): the classes the credential store calls and the
** byte string that crosses between the two. The store opens the module by path
** and creates its provider through the factory loadObject; every object and
** every status comes from the module, every SecureArray's storage from the C
** heap on either side. Our build carries its own module over libcrypto:
**   - encode is base64 without line breaks (never "$", "|", "," or a line
**     break); decode refuses anything that is not such an encoding;
**   - cipher mode 1 is AES-256-GCM with a 12-byte vector and a 16-byte tag;
**     mode 2, the older mode without a tag, is AES-256-CBC with a 16-byte vector;
**   - digest code 3 is SHA-256; derivation kind 1 is PBKDF2 with HMAC-SHA-256;
**   - random-generator codes 2048, 4096 and 8192 are accepted (all draw from
**     libcrypto's generator); any other code fails initialise;
**   - fault switch OBSCURELSTUB_FAULT=initialise makes initialise fail with
**     code 12, =random-lead-zero makes every random draw begin with a zero
**     byte; the test-only build libObscurel-NoFactory.so lacks loadObject.
** The module overwrites its copies of keys and passphrases before it frees them.
*/
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#define OBSCUREL_API __attribute__((visibility("default")))

namespace CSE
{
namespace COMMON
{

/*
** A byte string with C-heap storage, zeroed before it is released. Whoever
** fills one allocates data with calloc; the destructor frees it.
*/
class OBSCUREL_API SecureArray
{
  public:
    SecureArray() = default;
    SecureArray(const SecureArray &) = delete;
    SecureArray &operator=(const SecureArray &) = delete;
    virtual ~SecureArray()
    {
        if (data) {
            volatile unsigned char *p = data;
            for (uint64_t i = 0; i < length; i++)
                p[i] = 0;
            free(data);
        }
        data = nullptr;
        length = 0;
    }

    unsigned char *data = nullptr; /* length bytes (calloc'd), or null */
    uint64_t length = 0;           /* bytes held */
};

/* The outcome of one module operation; shared, dropped when the caller is done. */
class OBSCUREL_API Status
{
  public:
    virtual ~Status() = default;
    virtual bool isSuccess() const = 0;      /* true on success */
    virtual int code() const = 0;            /* 0 on success, else the module's error number */
    virtual std::string message() const = 0; /* what failed */
};
typedef std::shared_ptr<Status> StatusPtr;

/* An object made by the module's factory; destroyed by its own release function. */
class OBSCUREL_API DynamicObject
{
  public:
    virtual ~DynamicObject() = default;
    void (*release)(DynamicObject *self) = nullptr; /* frees the object inside the module */
};

} // namespace COMMON

namespace OBSCUREL
{
namespace V34
{

using COMMON::SecureArray;
using COMMON::StatusPtr;

/* A running digest inside the module. */
class OBSCUREL_API DigestContext
{
  public:
    virtual ~DigestContext() = default;
};

/* A service a provider hands out; the caller destroys it by delete. */
class OBSCUREL_API ObscurelCrypto
{
  public:
    virtual ~ObscurelCrypto() = default;
};

/*
** Hashing, random bytes, text encoding and ciphers. Not safe to share between
** threads without a lock of the caller's.
*/
class OBSCUREL_API CryptoService : public ObscurelCrypto
{
  public:
    /* Printable text of bytes (see the file's opening). */
    virtual StatusPtr encode(const SecureArray &bytes, std::string &text) = 0;
    /* The bytes that encode turned into text; fails for any other text. */
    virtual StatusPtr decode(const std::string &text, SecureArray &bytes) = 0;
    /* Mode 1 (AES-GCM): fills tag and ciphertext; no additional data. */
    virtual StatusPtr encrypt(int mode, const SecureArray &key, const SecureArray &iv,
                              const SecureArray &plaintext, SecureArray &tag, SecureArray &ciphertext) = 0;
    /* Mode 1 fails when the tag does not authenticate; mode 2 takes an empty tag. */
    virtual StatusPtr decrypt(int mode, const SecureArray &iv, const SecureArray &tag, const SecureArray &key,
                              const SecureArray &ciphertext, SecureArray &plaintext) = 0;
    /* Exactly count bytes from the generator chosen at initialisation. */
    virtual StatusPtr randomBytes(uint64_t count, SecureArray &bytes) = 0;
    /* Releases *context and nulls the cell. */
    virtual StatusPtr destroyDigest(DigestContext *&context) = 0;
    /* Code 3: SHA-256. */
    virtual StatusPtr createDigest(int algorithm, DigestContext *&context) = 0;
    virtual StatusPtr updateDigest(DigestContext *context, const SecureArray &bytes) = 0;
    /* The digest of all bytes since creation or the last final; the context starts anew. */
    virtual StatusPtr finalDigest(DigestContext *context, SecureArray &digest) = 0;
};

/* Key derivation. */
class OBSCUREL_API KeyService : public ObscurelCrypto
{
  public:
    /* Kind 1: PBKDF2 giving keyBits / 8 bytes. */
    virtual StatusPtr deriveKey(int kind, uint32_t keyBits, uint32_t iterations, const SecureArray &salt,
                                const std::string &passphrase, SecureArray &key) = 0;
};

/* The provider the factory makes; initialise before anything else. */
class OBSCUREL_API ObscurelProvider : public COMMON::DynamicObject
{
  public:
    virtual StatusPtr initialise(bool fips, const std::string &fipsModuleLocation, int randomGenerator) = 0;
    /* A new service the caller deletes. */
    virtual StatusPtr createCryptoService(CryptoService *&service) = 0;
    virtual StatusPtr createKeyService(KeyService *&service) = 0;
};

} // namespace V34
} // namespace OBSCUREL
} // namespace CSE

/* The factory the store resolves by name: a provider of that class name, or null. */
typedef CSE::COMMON::DynamicObject *(*obscurel_loadObject_fn)(const char *name, void *unused1, void *unused2);
