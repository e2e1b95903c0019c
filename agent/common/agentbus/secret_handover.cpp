// The secret hand-over file between a parent program and its child.
#include "agent/common/agentbus/secret_handover.h"

#include "bxr/lib/storage/bxrcrypt.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Bytes read from the file at most: the hexadecimal text of a secret that
// fits the buffer.
const size_t read_limit = SECRET_HANDOVER_BUFFER + 1;

void critical(const char *form, const std::string &path)
{
    msg_print(0, 2, MSG_DEST_STDERR, form, STX_KIND_TEXT, path.c_str());
}

void critical_errno(const char *form, const std::string &path, int err)
{
    msg_print(0, 2, MSG_DEST_STDERR, form, STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, strerror(err));
}

// The cipher's inputs from the key text: a derived 32-byte digest gives the
// AES key (its first 16 bytes) and the IV text (the hexadecimal form of the
// next 8 bytes). The reader forms the same inputs from the same key text.
struct cipher_inputs {
    unsigned char digest[STRING_CRYPT_KEY_LEN];
    char iv[17];
    explicit cipher_inputs(const char *key)
    {
        string_crypt_key_digest(key, (int)strlen(key), 1000, digest);
        static const char hex[] = "0123456789abcdef";
        for (int i = 0; i < 8; i++) {
            iv[2 * i] = hex[digest[16 + i] >> 4];
            iv[2 * i + 1] = hex[digest[16 + i] & 15];
        }
        iv[16] = 0;
    }
    ~cipher_inputs()
    {
        explicit_bzero(digest, sizeof digest);
        explicit_bzero(iv, sizeof iv);
    }
    cipher_inputs(const cipher_inputs &) = delete;
    cipher_inputs &operator=(const cipher_inputs &) = delete;
};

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
    char *enc = nullptr;
    int n = -1;
    if (key != nullptr && *key != 0) {
        cipher_inputs in(key);
        n = crypt_string(secret, (int)strlen(secret), &enc, in.digest, 16, in.iv, 1);
    } else {
        n = 0;
    }
    char *hex = n > 0 ? bin_to_hex_alloc((const unsigned char *)enc, n) : nullptr;
    free(enc);
    if (hex == nullptr) {
        critical_errno("Critical error: Failed to set mode 1 for %s : %s\n", path, errno);
        return n > 0 ? -1 : n;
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
    std::string text(read_limit, '\0');
    size_t got = 0;
    while (got < read_limit) {
        ssize_t r = read(fd, &text[got], read_limit - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) got = 0; // a failed read counts as empty text
        if (r <= 0) break;
        got += (size_t)r;
    }
    text.resize(got);
    close(fd);

    unsigned char *bytes = nullptr;
    int nbytes = hex_to_bin_alloc(text.c_str(), &bytes);
    char *clear = nullptr;
    int n = 0;
    if (key == nullptr || *key == 0) {
        n = 0;
    } else if (nbytes <= 0) {
        n = -1;
    } else {
        cipher_inputs in(key);
        n = crypt_string((const char *)bytes, nbytes, &clear, in.digest, 16, in.iv, 0);
    }
    free(bytes);
    int result = 1;
    if (n < 0 || clear == nullptr || (size_t)n >= SECRET_HANDOVER_BUFFER) {
        critical_errno("Critical error: Failed to set mode 0 for %s : %s\n", path, errno);
        result = n > 0 ? -1 : n;
    } else {
        memcpy(secret, clear, (size_t)n + 1);
    }
    if (clear != nullptr) {
        explicit_bzero(clear, n > 0 ? (size_t)n : 0);
        free(clear);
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
