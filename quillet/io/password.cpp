// Password rules, the digest form and the host-keyed cipher of encoded
// passwords.
//
// Codes of the cipher functions:
//   0 success
//   1 missing or too small output (encoding: 80 bytes or less); encoded text
//     missing or not 80 characters; hash key or encoded text missing or empty
//   2 plain text longer than 38 bytes (encoding); a character that is no
//     hexadecimal digit (decoding)
//   3 the position table is inconsistent (encoding)
//   4 hexadecimal conversion failed (encoding)
//   5 no secret key could be read or made (encoding)
//   10 recorded length of 39 or more; 11 recorded length not below the output size
//   12 to 17 the block's integrity checks failed (wrong key or damaged text):
//      12 a zero byte inside the first copy of the text, 13 its terminating
//      zero missing, 14 the second copy differs, 15 a later copy differs,
//      16 the second terminating zero missing, 17 a later one missing

#include "quillet/io/password.h"

#include "liblocal/kp_path.h"
#include "quillet/base/debug.h"
#include "quillet/base/platerror.h"
#include "quillet/io/munge.h"
#include "quillet/io/netsys.h"
#include "quillet/io/sockimpl.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <openssl/rand.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const size_t MAXPLAIN = 38;
const size_t BLOCK = 40;
const size_t ENCODED = 80;
const unsigned char MIXBYTE = 0x5C;

std::mutex settingslock;
std::string clusterkeytext = "garrisonClustr";
std::string keyfilepath;

uint64_t host_hwaddr(const ustring &ifname)
{
    sockioctl q(ifname);
    return q.hwaddr();
}

ustring host_fqdn()
{
    return gethostfqdn_ustring();
}

password_identity identity = {host_hwaddr, host_fqdn};

void digestof(const void *p, size_t n, unsigned char out[20])
{
    hashcode h = lowhash_digest(p, (uint32_t)n);
    memcpy(out, h.bytes, 20);
}

void clusterkey(unsigned char out[20])
{
    std::string text;
    {
        std::lock_guard<std::mutex> hold(settingslock);
        text = clusterkeytext;
    }
    digestof(text.data(), text.size(), out);
}

std::string keyfile()
{
    std::lock_guard<std::mutex> hold(settingslock);
    if (!keyfilepath.empty()) return keyfilepath;
    const char *res = kp_get_resdir();
    return res ? std::string(res) + "/password.key" : std::string();
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool allhex(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (hexval(p[i]) < 0) return false;
    return true;
}

bool positions_consistent()
{
    bool seen[BLOCK] = {false};
    for (uint8_t j : password_positions) {
        if (j >= BLOCK || seen[j] || j == PASSWORD_LENGTH_BYTE || j == PASSWORD_RANDOM_BYTE) return false;
        seen[j] = true;
    }
    return true;
}

} // namespace

// Spread order of the plain bytes: k*17+5 mod 40 (17 is prime to 40, so
// every byte is visited once), the length and random bytes left out.
const uint8_t password_positions[PASSWORD_SLOTS] = {5,  22, 39, 16, 33, 10, 27, 4, 21, 38, 15, 32, 9,
                                                    26, 3,  20, 14, 31, 8,  25, 2, 19, 36, 13, 30, 7,
                                                    24, 1,  18, 35, 12, 29, 6,  0, 17, 34, 11, 28};

// ---- settings ----

void password_setclusterkey(const ustring &text)
{
    std::lock_guard<std::mutex> hold(settingslock);
    clusterkeytext = text.c_str();
}

void password_setkeyfile(const ustring &path)
{
    std::lock_guard<std::mutex> hold(settingslock);
    keyfilepath = path.c_str();
}

password_identity password_setidentity(const password_identity *source)
{
    std::lock_guard<std::mutex> hold(settingslock);
    password_identity before = identity;
    identity = source ? *source : password_identity{host_hwaddr, host_fqdn};
    return before;
}

bool password_secretkey(unsigned char out[20], bool create)
{
    std::string path = keyfile();
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        unsigned char fresh[20];
        if (RAND_bytes(fresh, sizeof fresh) != 1) return false;
        int w = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (w >= 0) {
            bool ok = write(w, fresh, sizeof fresh) == (ssize_t)sizeof fresh && fsync(w) == 0;
            close(w);
            memset(fresh, 0, sizeof fresh);
            if (!ok) {
                unlink(path.c_str());
                return false;
            }
        }
        // Made here or by a concurrent process: read what the file holds.
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size == 20 && read(fd, out, 20) == 20;
    close(fd);
    if (!ok) {
        memset(out, 0, 20);
        debug::print("password: the secret key file is missing or not the owner's alone");
    }
    return ok;
}

// ---- machine key ----

void machineid(unsigned char out[20], bool clusteraware)
{
    if (clusteraware) {
        clusterkey(out);
        return;
    }
    password_identity source;
    {
        std::lock_guard<std::mutex> hold(settingslock);
        source = identity;
    }
    lowhashguard g;
    try {
        uint64_t address = source.hwaddr("eth0");
        lowhash_update(g.get(), &address, sizeof address);
    } catch (const unix_exception &e) {
        debug::print("%s: invalid macaddr for eth0 (bad NIC?) '%s'", __func__, e.text().c_str());
        ustring name = source.fqdn().tolower();
        lowhash_update(g.get(), name.c_str(), (uint32_t)name.length());
    }
    lowhash_final(g.get(), out);
}

// ---- the block ----

void password_sealblock(const unsigned char block[40], const unsigned char key[20], char out[81])
{
    uint32_t words[BLOCK / 4];
    unsigned char *b = reinterpret_cast<unsigned char *>(words);
    memcpy(b, block, BLOCK);
    for (size_t i = 0; i < 20; i++) {
        b[i] ^= key[i];
        b[20 + i] ^= (unsigned char)(key[i] ^ MIXBYTE);
    }
    munge::encode(key[0], words, BLOCK);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < BLOCK; i++) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    out[ENCODED] = 0;
    memset(words, 0, sizeof words);
}

int password_openblock(const char *encoded, const unsigned char key[20], unsigned char block[40])
{
    if (!encoded || strnlen(encoded, ENCODED + 1) != ENCODED) return 1;
    if (!allhex(encoded, ENCODED)) return 2;
    uint32_t words[BLOCK / 4];
    unsigned char *b = reinterpret_cast<unsigned char *>(words);
    for (size_t i = 0; i < BLOCK; i++)
        b[i] = (unsigned char)(hexval(encoded[2 * i]) << 4 | hexval(encoded[2 * i + 1]));
    munge::decode(key[0], words, BLOCK);
    for (size_t i = 0; i < 20; i++) {
        b[i] ^= key[i];
        b[20 + i] ^= (unsigned char)(key[i] ^ MIXBYTE);
    }
    memcpy(block, b, BLOCK);
    memset(words, 0, sizeof words);
    return 0;
}

int _encodepassword(const char *plain, char *out, size_t outsize, const unsigned char key[20])
{
    if (!out || outsize <= ENCODED) return 1;
    if (!plain) plain = "";
    size_t plen = strnlen(plain, MAXPLAIN + 1);
    if (plen > MAXPLAIN) return 2;
    if (!positions_consistent()) return 3;
    unsigned char random = 0;
    // The random byte makes two encodings of one password differ.
    if (RAND_bytes(&random, 1) != 1) return 4;
    unsigned char block[BLOCK];
    memset(block, 0, sizeof block);
    block[PASSWORD_LENGTH_BYTE] = (unsigned char)plen;
    block[PASSWORD_RANDOM_BYTE] = random;
    for (size_t k = 0; k < PASSWORD_SLOTS; k++) {
        size_t at = k % (plen + 1);
        unsigned char c = at < plen ? (unsigned char)plain[at] : 0;
        block[password_positions[k]] = (unsigned char)(c + random);
    }
    password_sealblock(block, key, out);
    memset(block, 0, sizeof block);
    return strnlen(out, ENCODED + 1) == ENCODED ? 0 : 4;
}

int _decodepassword(const char *encoded, char *out, size_t outsize, const unsigned char key[20])
{
    if (!encoded || !out) return 1;
    unsigned char block[BLOCK];
    int rc = password_openblock(encoded, key, block);
    if (rc) return rc;
    size_t plen = block[PASSWORD_LENGTH_BYTE];
    if (plen > MAXPLAIN) {
        debug::print("_decodepassword plen=%d", (int)plen);
        memset(block, 0, sizeof block);
        return 10;
    }
    if (plen >= outsize) {
        memset(block, 0, sizeof block);
        return 11;
    }
    unsigned char random = block[PASSWORD_RANDOM_BYTE];
    unsigned char plain[MAXPLAIN + 1];
    memset(plain, 0, sizeof plain);
    rc = 0;
    for (size_t k = 0; k < PASSWORD_SLOTS && rc == 0; k++) {
        unsigned char c = (unsigned char)(block[password_positions[k]] - random);
        size_t at = k % (plen + 1);
        if (k <= plen) {
            // First copy of the text and its terminating zero.
            if (at < plen && c == 0)
                rc = 12;
            else if (at == plen && c != 0)
                rc = 13;
            else
                plain[at] = c;
        } else if (at < plen && c != plain[at]) {
            rc = k < 2 * (plen + 1) ? 14 : 15;
        } else if (at == plen && c != 0) {
            rc = k < 2 * (plen + 1) ? 16 : 17;
        }
    }
    if (rc == 0) {
        memcpy(out, plain, plen);
        out[plen] = 0;
    }
    memset(plain, 0, sizeof plain);
    memset(block, 0, sizeof block);
    return rc;
}

int encodepassword(const char *plain, char *out, size_t outsize, bool clusteraware)
{
    if (!out || outsize <= ENCODED) return 1;
    unsigned char key[20];
    if (clusteraware) {
        machineid(key, true);
    } else if (!password_secretkey(key, true)) {
        debug::print("%s: no secret key available", __func__);
        return 5;
    }
    int rc = _encodepassword(plain, out, outsize, key);
    memset(key, 0, sizeof key);
    return rc;
}

int encodepasswordwithhash(const char *plain, const char *hashkey, char *out, size_t outsize)
{
    if (!out || outsize <= ENCODED) return 1;
    if (!hashkey || !*hashkey) return 1;
    unsigned char key[20];
    digestof(hashkey, strlen(hashkey), key);
    int rc = _encodepassword(plain, out, outsize, key);
    memset(key, 0, sizeof key);
    return rc;
}

int decodepassword(const char *encoded, char *out, size_t outsize, bool clusterfirst)
{
    unsigned char key[20];
    int rc = 0;
    if (clusterfirst) {
        debug::print("%s: trying to decode password with cluster-aware hash", __func__);
        machineid(key, true);
        rc = _decodepassword(encoded, out, outsize, key);
        memset(key, 0, sizeof key);
        if (rc == 0) return 0;
        debug::print("%s: decoding password with cluster-aware hash failed with err code %d", __func__, rc);
    }
    if (password_secretkey(key, false)) {
        rc = _decodepassword(encoded, out, outsize, key);
        memset(key, 0, sizeof key);
        if (rc == 0) return 0;
        debug::print("%s: decoding password with the secret key failed with err code %d", __func__, rc);
    }
    debug::print("%s: trying to decode password with NON-cluster-aware hash", __func__);
    machineid(key, false);
    rc = _decodepassword(encoded, out, outsize, key);
    memset(key, 0, sizeof key);
    if (rc)
        debug::print("%s: decoding password with NON-cluster-aware hash failed with err code %d", __func__,
                     rc);
    return rc;
}

int decodepasswordwithhash(const char *encoded, const char *hashkey, char *out, size_t outsize)
{
    if (!encoded || !*encoded) {
        debug::print("%s: Encrypted password is NULL or empty", __func__);
        return 1;
    }
    if (!hashkey || !*hashkey) {
        debug::print("%s: Hashkey is NULL or empty", __func__);
        return 1;
    }
    unsigned char key[20];
    digestof(hashkey, strlen(hashkey), key);
    int rc = _decodepassword(encoded, out, outsize, key);
    memset(key, 0, sizeof key);
    return rc;
}

// ---- rules, digest form, use ----

namespace password
{

bool isundefined(const ustring &text)
{
    return text.empty();
}

bool tooshort(const ustring &text)
{
    return text.length() < 6;
}

bool toolong(const ustring &text)
{
    return text.length() >= 32;
}

bool hasdigit(const ustring &text)
{
    for (int i = 0; i < text.length(); i++)
        if (text.c_str()[i] >= '0' && text.c_str()[i] <= '9') return true;
    return false;
}

bool hasalpha(const ustring &text)
{
    for (int i = 0; i < text.length(); i++) {
        char c = text.c_str()[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    }
    return false;
}

bool isascii(const ustring &text)
{
    for (int i = 0; i < text.length(); i++)
        if ((unsigned char)text.c_str()[i] >= 128) return false;
    return true;
}

bool hasinvalidchar(const ustring &text)
{
    for (int i = 0; i < text.length(); i++) {
        unsigned char c = (unsigned char)text.c_str()[i];
        if (c <= 44 || c == 0x2F || (c >= 58 && c <= 64) || (c >= 91 && c <= 94) || c == 0x60 ||
            (c >= 123 && c <= 127))
            return true;
    }
    return false;
}

ustring storeddigest(const ustring &text)
{
    const char *t = text.c_str();
    if (strncmp(t, "enc{", 4) != 0) return text;
    if (text.length() == 45 && t[44] == '}' && allhex(t + 4, 40))
        return ustring(std::string(t + 4, 40).c_str());
    return ustring();
}

bool isencoded(const ustring &text)
{
    ustring d = storeddigest(text);
    return !d.empty() && strcmp(d.c_str(), text.c_str()) != 0;
}

hashcode todigest(const ustring &text)
{
    ustring d = storeddigest(text);
    if (d.length() == 40 && allhex(d.c_str(), 40)) return hashcode::fromhex(d);
    return hashcode();
}

bool isacceptable(const ustring &text)
{
    if (isencoded(text)) return true;
    if (isundefined(text) || tooshort(text) || toolong(text) || (isascii(text) && !hasalpha(text)))
        return false;
    return !hasinvalidchar(text);
}

ustring checkmessage(const ustring &text)
{
    if (isundefined(text)) return "Password is undefined";
    if (tooshort(text)) return "Password must be at least 6 characters (or 6 bytes if UTF-8)";
    bool digestform = isencoded(text);
    if (strncmp(text.c_str(), "enc{", 4) == 0 && !digestform)
        return "Hashcode encoding of password is invalid  (Use \"enc{HASHCODE}\" where HASHCODE is 20 bytes)";
    if (digestform) return "Password is valid";
    if (toolong(text)) return "Password is too long";
    if (isascii(text) && !hasalpha(text))
        return "Password must contain at least one alphabetic character [a-zA-Z]\n";
    if (hasinvalidchar(text)) return "Password contains an invalid character (![a-zA-Z0-9._-] or !UTF-8)\n";
    return "Password is valid";
}

void decodeinplace(ustring &text)
{
    if (text.length() != (int)ENCODED) return;
    char buf[256];
    memset(buf, 0, sizeof buf);
    if (decodepassword(text.c_str(), buf, sizeof buf, true) != 0) return;
    size_t n = strnlen(buf, sizeof buf);
    if (n <= 31) {
        text = ustring(buf);
    } else if (n == MAXPLAIN) {
        // 38 bytes from the cluster key may be a chance fit: the host's own keys decide.
        memset(buf, 0, sizeof buf);
        if (decodepassword(text.c_str(), buf, sizeof buf, false) == 0 && strnlen(buf, sizeof buf) <= 31)
            text = ustring(buf);
    }
    memset(buf, 0, sizeof buf);
}

ustring get(const ustring &text, bool keepdigest)
{
    ustring copy = text;
    decodeinplace(copy);
    if (!keepdigest && isencoded(copy)) {
        debug::print("Improper use of encoded password detected - Deleted!");
        return ustring();
    }
    return copy;
}

} // namespace password
