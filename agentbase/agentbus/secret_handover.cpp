// The secret hand-over file between a parent program and its child.
#include "agentbase/agentbus/secret_handover.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/bxrcrypt.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

void critical(const char *form, const std::string &path)
{
    msg_print(0, 2, MSG_DEST_STDERR, form, STX_KIND_TEXT, path.c_str());
}

void critical_errno(const char *form, const std::string &path, int err)
{
    msg_print(0, 2, MSG_DEST_STDERR, form, STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, strerror(err));
}

// The sealed form: a format byte, a fresh 12-byte nonce, the secret under
// AES-256-GCM and its 16-byte tag. The tag covers the format byte too, so a
// file changed or cut anywhere is refused, not read as another secret.
const unsigned char seal_format = 2;
const size_t nonce_bytes = 12;
const size_t tag_bytes = 16;
const size_t seal_overhead = 1 + nonce_bytes + tag_bytes;

// Bytes read from the file at most: the hexadecimal text of the sealed form
// of the longest secret the buffer holds. A longer file is refused.
const size_t read_limit = 2 * (seal_overhead + SECRET_HANDOVER_BUFFER);

// The 32-byte AES key from the key text; the reader forms the same key from
// the same text.
struct seal_key {
    unsigned char bytes[STRING_CRYPT_KEY_LEN];
    explicit seal_key(const char *key) { string_crypt_key_digest(key, (int)strlen(key), 1000, bytes); }
    ~seal_key() { explicit_bzero(bytes, sizeof bytes); }
    seal_key(const seal_key &) = delete;
    seal_key &operator=(const seal_key &) = delete;
};
static_assert(STRING_CRYPT_KEY_LEN == 32, "an AES-256 key");

// The sealed form of n bytes of clear text; empty when sealing failed.
std::string seal(const char *key, const char *clear, size_t n)
{
    std::string out(seal_overhead + n, '\0');
    unsigned char *o = (unsigned char *)&out[0];
    o[0] = seal_format;
    if (RAND_bytes(o + 1, (int)nonce_bytes) != 1) return std::string();
    seal_key k(key);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)nonce_bytes, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, k.bytes, o + 1) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, o, 1) == 1 &&
              (n == 0 || EVP_EncryptUpdate(ctx, o + 1 + nonce_bytes, &len, (const unsigned char *)clear,
                                           (int)n) == 1) &&
              EVP_EncryptFinal_ex(ctx, o + 1 + nonce_bytes + (n == 0 ? 0 : len), &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, (int)tag_bytes, o + 1 + nonce_bytes + n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : std::string();
}

// Opens a sealed form into clear (n + 1 bytes with a NUL); false when the
// form is not ours, was changed or cut, or was sealed under another key.
bool unseal(const char *key, const unsigned char *in, size_t n, std::string &clear)
{
    if (n < seal_overhead || in[0] != seal_format || n - seal_overhead >= SECRET_HANDOVER_BUFFER)
        return false;
    size_t body = n - seal_overhead;
    clear.assign(body + 1, '\0');
    seal_key k(key);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    unsigned char tag[tag_bytes];
    memcpy(tag, in + 1 + nonce_bytes + body, tag_bytes);
    unsigned char *c = (unsigned char *)&clear[0];
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)nonce_bytes, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, k.bytes, in + 1) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, in, 1) == 1 &&
              (body == 0 || EVP_DecryptUpdate(ctx, c, &len, in + 1 + nonce_bytes, (int)body) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, (int)tag_bytes, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, c + (body == 0 ? 0 : len), &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Nothing of a form that did not open is handed on.
    if (!ok || memchr(c, 0, body) != nullptr) {
        explicit_bzero(&clear[0], clear.size());
        clear.clear();
        return false;
    }
    return true;
}

// A folder where nobody but its owner (root or this user) can make or swap files.
bool private_folder(const std::string &folder)
{
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A plain file of this user or root that nobody else may read or write.
bool private_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    return (st.st_mode & 077) == 0;
}

bool write_all(int fd, const char *text, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        text += w;
        n -= (size_t)w;
    }
    return true;
}

int write_secret(const char *key, const char *secret, const std::string &path, const std::string &folder)
{
    size_t n = strlen(secret);
    std::string sealed;
    // A secret the reader's buffer cannot hold is never written.
    if (key != nullptr && *key != 0 && n < SECRET_HANDOVER_BUFFER) sealed = seal(key, secret, n);
    char *hex = !sealed.empty() ? bin_to_hex_alloc((const unsigned char *)sealed.data(), (int)sealed.size())
                                : nullptr;
    if (!sealed.empty()) explicit_bzero(&sealed[0], sealed.size());
    if (hex == nullptr) {
        critical_errno("Critical error: Failed to set mode 1 for %s : %s\n", path,
                       errno != 0 ? errno : EINVAL);
        return key != nullptr && *key != 0 && n < SECRET_HANDOVER_BUFFER ? -1 : 0;
    }
    // A stale file or a planted link of the same name goes first; the new
    // file is then made afresh and never followed through a link.
    int fd = -1;
    if (private_folder(folder)) {
        unlink(path.c_str());
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    bool ok = fd >= 0 && write_all(fd, hex, strlen(hex)) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    free(hex);
    if (!ok) {
        if (fd >= 0) unlink(path.c_str());
        critical("Critical error: Failed to write  into file %s\n", path);
        return -1;
    }
    return 1;
}

int read_secret(const char *key, char *secret, const std::string &path, const std::string &folder)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        critical("Critical error: file is not present %s\n", path);
        return -1;
    }
    int fd = private_folder(folder) ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd >= 0 && !private_file(fd)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        critical("Critical error: Failed to read file %s\n", path);
        unlink(path.c_str());
        return -1;
    }
    // One byte more than the longest sealed form tells a file that is too long.
    std::string text(read_limit + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t r = read(fd, &text[got], text.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) got = 0; // a failed read counts as empty text
        if (r <= 0) break;
        got += (size_t)r;
    }
    text.resize(got);
    close(fd);

    unsigned char *bytes = nullptr;
    int nbytes = got <= read_limit ? hex_to_bin_alloc(text.c_str(), &bytes) : -1;
    std::string clear;
    bool opened = key != nullptr && *key != 0 && nbytes > 0 && unseal(key, bytes, (size_t)nbytes, clear);
    if (bytes != nullptr) explicit_bzero(bytes, nbytes > 0 ? (size_t)nbytes : 0);
    free(bytes);
    int result = 1;
    if (!opened) {
        msg_print(0, 2, MSG_DEST_STDERR, "Critical error: Failed to set mode 0 for %s : %s\n", STX_KIND_TEXT,
                  path.c_str(), STX_KIND_TEXT,
                  key == nullptr || *key == 0 ? "no key was given"
                                              : "the file was changed, cut or sealed under another key");
        result = 0;
    } else {
        memcpy(secret, clear.c_str(), clear.size());
        explicit_bzero(&clear[0], clear.size());
    }
    unlink(path.c_str());
    return result;
}

} // namespace

int secret_handover_file(const char *key, char *secret, const char *name, int mode, const char *folder)
{
    if (mode != 0 && mode != 1) {
        msg_print(0, 2, MSG_DEST_STDERR, "Critical error: Invalid mode\n");
        return -1;
    }
    const char *dir = folder != nullptr ? folder : find_bxrtmpdir();
    if (secret == nullptr || name == nullptr || *name == 0 || strchr(name, '/') != nullptr || dir == nullptr)
        return -1;
    std::string path = std::string(dir) + "/" + name;
    return mode == 1 ? write_secret(key, secret, path, dir) : read_secret(key, secret, path, dir);
}

int secret_handover_tmpfile(const char *key, char *secret, const char *name, int mode)
{
    return secret_handover_file(key, secret, name, mode, nullptr);
}

bool secret_handover_new_key(char *out, size_t size)
{
    unsigned char bytes[32];
    if (out == nullptr || size < 2 * sizeof bytes + 1 || RAND_bytes(bytes, sizeof bytes) != 1) return false;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof bytes; i++) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    out[2 * sizeof bytes] = 0;
    explicit_bzero(bytes, sizeof bytes);
    return true;
}

bool secret_handover_take_env_key(char *out, size_t size)
{
    const char *v = getenv(SECRET_HANDOVER_KEY_ENV);
    bool ok = out != nullptr && v != nullptr && *v != 0 && strlen(v) < size;
    if (ok) memcpy(out, v, strlen(v) + 1);
    unsetenv(SECRET_HANDOVER_KEY_ENV);
    return ok;
}
