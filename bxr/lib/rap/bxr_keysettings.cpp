/*
** The coding keys' settings file: read once per process under a lock of its
** own, checked for its owner and mode before a byte of it is used, its values
** kept as hex text until a key of known length is asked for.
*/
#include "bxr/lib/rap/bxr_keysettings.h"

#include "liblocal/kp_numtext.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_structext.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The names a file may set; any other is refused, so a misspelt name cannot
// leave a built-in key in use unnoticed.
const char *const KNOWN[] = {"RAP_CLIENT_KEY",      "RAP_SERVICE_KEY",           "RAP_SRV_KEY",
                             "RAP_AES_FIXED_KEY",   "RAP_AES_FIXED_IV",          "DATAZONE_KEY_CODING_KEY",
                             "RECOVER_SERVICE_KEY", "RETRIEVE_SERVICE_KEY",      "SAVE_SERVICE_KEY",
                             "RAP_CRYPT_KEY",       BXR_STRING_CRYPT_PHRASE_NAME};

const size_t MAX_FILE = 64 * 1024;

struct loaded {
    bool done = false;                        /* the file was looked at */
    std::string refused;                      /* why the file is refused, or empty */
    std::string path;                         /* the file looked at */
    std::map<std::string, std::string> hexes; /* name to hex text */
};

std::mutex lock;
loaded state;
std::atomic<bxr_keys_config_dir_fn> config_dir_fn{nullptr};

void wipe(std::string &s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

void forget()
{
    for (auto &kv : state.hexes)
        wipe(kv.second);
    state.hexes.clear();
    state.refused.clear();
    state.path.clear();
    state.done = false;
}

bool known(const std::string &name)
{
    for (const char *k : KNOWN)
        if (name == k) return true;
    return false;
}

bool all_hex(const std::string &v)
{
    if (v.empty() || v.size() % 2 != 0) return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The lines of text into state.hexes; false with state.refused set on the first bad line.
bool parse(const std::string &text)
{
    size_t pos = 0;
    int lineno = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        lineno++;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        std::string name = eq == std::string::npos ? line : trim(line.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : trim(line.substr(eq + 1));
        bool ok = eq != std::string::npos && known(name) && all_hex(value) && state.hexes.count(name) == 0;
        if (!ok) {
            wipe(value);
            wipe(line);
            // The line number only: the line may hold a key.
            state.refused =
                "line " + std::to_string(lineno) + " is not one setting NAME=hex digits of a known key";
            return false;
        }
        state.hexes[name] = value;
        wipe(value);
        wipe(line);
    }
    return true;
}

void load()
{
    state.done = true;
    char *p = bxr_keys_file_path();
    state.path = p ? p : "";
    free(p);
    int fd = open(state.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // No file: the built-in keys. Any other failure to open is a refusal.
        if (errno != ENOENT) state.refused = std::string("it cannot be opened: ") + strerror(errno);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        state.refused = std::string("it cannot be examined: ") + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        state.refused = "it is not a regular file";
    else if (st.st_uid != 0)
        state.refused = "it is not owned by root";
    else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        state.refused = "its group or others have access to it (it must be mode 0600 or 0400)";
    else if ((size_t)st.st_size > MAX_FILE)
        state.refused = "it is too large";
    if (!state.refused.empty()) {
        close(fd);
        return;
    }
    std::string text((size_t)st.st_size, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got != text.size())
        state.refused = "it could not be read whole";
    else if (!parse(text))
        state.hexes.clear();
    wipe(text);
}

errinfo *refusal(const std::string &path, const std::string &why)
{
    return msg_create(0, 5000 + EACCES, "The settings file %s of the coding keys is refused: %s",
                      STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, why.c_str());
}

} // namespace

void bxr_register_keys_config_dir(bxr_keys_config_dir_fn fn)
{
    config_dir_fn.store(fn);
}

char *bxr_keys_file_path(void)
{
    const char *v = getenv(BXR_KEYS_FILE_ENV);
    if (v != nullptr && *v != '\0') return strdup(v);
    bxr_keys_config_dir_fn fn = config_dir_fn.load();
    const char *dir = fn ? fn() : nullptr;
    std::string p = std::string(dir ? dir : BXR_KEYS_DEFAULT_CONFIG_DIR) + "/" + BXR_KEYS_FILE_NAME;
    return strdup(p.c_str());
}

errinfo *bxr_key_setting(const char *name, const unsigned char *builtin, unsigned char *out, size_t len)
{
    memset(out, 0, len);
    std::lock_guard<std::mutex> g(lock);
    if (!state.done) load();
    if (!state.refused.empty()) return refusal(state.path, state.refused);
    auto it = state.hexes.find(name ? name : "");
    if (it == state.hexes.end()) {
        memcpy(out, builtin, len);
        return nullptr;
    }
    if (it->second.size() != 2 * len || kp_hex2bin(it->second.c_str(), out, len) != (ssize_t)len) {
        OPENSSL_cleanse(out, len);
        return refusal(state.path, std::string("the value of ") + name + " is not " +
                                       std::to_string(2 * len) + " hex digits");
    }
    return nullptr;
}

errinfo *bxr_rap_crypt_key(char *out)
{
    unsigned char builtin[KP_RAPKEY_MAX] = {};
    const char *fallback = rap_default_key();
    memcpy(builtin, fallback, strnlen(fallback, KP_RAPKEY_MAX));
    errinfo *e = bxr_key_setting("RAP_CRYPT_KEY", builtin, (unsigned char *)out, KP_RAPKEY_MAX);
    out[KP_RAPKEY_MAX] = 0;
    OPENSSL_cleanse(builtin, sizeof builtin);
    return e;
}

errinfo *bxr_export_rap_crypt_key(void)
{
    char key[KP_RAPKEY_MAX + 1] = {};
    errinfo *e = bxr_rap_crypt_key(key);
    if (e == nullptr && key[0] != 0) setenv("RAP_CRYPT_KEY", key, 1);
    OPENSSL_cleanse(key, sizeof key);
    return e;
}

errinfo *bxr_string_crypt_phrase(const char *builtin, char *out)
{
    out[0] = 0;
    std::lock_guard<std::mutex> g(lock);
    if (!state.done) load();
    if (!state.refused.empty()) return refusal(state.path, state.refused);
    auto it = state.hexes.find(BXR_STRING_CRYPT_PHRASE_NAME);
    if (it == state.hexes.end()) {
        size_t n = builtin != nullptr ? strnlen(builtin, BXR_STRING_CRYPT_PHRASE_MAX) : 0;
        memcpy(out, builtin, n);
        out[n] = 0;
        return nullptr;
    }
    size_t n = it->second.size() / 2;
    // A zero byte would cut the phrase short of what the file says.
    bool ok = n <= BXR_STRING_CRYPT_PHRASE_MAX &&
              kp_hex2bin(it->second.c_str(), (unsigned char *)out, n) == (ssize_t)n &&
              memchr(out, 0, n) == nullptr;
    if (!ok) {
        OPENSSL_cleanse(out, BXR_STRING_CRYPT_PHRASE_MAX + 1);
        out[0] = 0;
        return refusal(state.path, std::string("the value of ") + BXR_STRING_CRYPT_PHRASE_NAME +
                                       " is not 1 to " + std::to_string(BXR_STRING_CRYPT_PHRASE_MAX) +
                                       " bytes without a zero byte in hex digits");
    }
    out[n] = 0;
    return nullptr;
}

void bxr_key_settings_reset(void)
{
    std::lock_guard<std::mutex> g(lock);
    forget();
}
