/*
** Creating credential stores and looking after their file pairs.
*/
#include "agentbase/keycoffer/kcstore.h"

#include "agentbase/keycoffer/kcops.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/errfailure.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define KC_TRACE(...)                                                                                        \
    do {                                                                                                     \
        if (KP_DEBUG_ON(3)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

namespace
{

const int k_store_exists = -51; // the library refused to create over an existing store

// The store's failures, thrown as errfailure.
void fail(int msgid, const char *form)
{
    errfailure::raise(msg_create(msgid, KC_ERROR_CODE, form));
}

void fail1(int msgid, const char *form, const char *a)
{
    errfailure::raise(msg_create(msgid, KC_ERROR_CODE, form, STX_KIND_TEXT, a));
}

void fail2(int msgid, const char *form, const char *a, const char *b)
{
    errfailure::raise(msg_create(msgid, KC_ERROR_CODE, form, STX_KIND_TEXT, a, STX_KIND_TEXT, b));
}

void fail_system(int msgid, const char *form, const char *a)
{
    int code = 15000 + errno;
    errfailure::raise(a != nullptr ? msg_create(msgid, code, form, STX_KIND_TEXT, a)
                                   : msg_create(msgid, code, form));
}

// folder + "/" + name (+ suffix) into buf; false when it does not fit.
bool store_path(char *buf, const char *folder, const char *name, const char *suffix = "")
{
    int n = snprintf(buf, KC_PATH_SIZE, "%s/%s%s", folder, name, suffix);
    return n >= 0 && n < KC_PATH_SIZE;
}

bool regular_file(const char *path)
{
    struct stat st {
    };
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Throws the permissions' failure on path, traced.
void fail_permissions(const char *fn, const char *path, gid_t gid)
{
    try {
        errfailure::raise(
            msg_create(126685, KC_ERROR_CODE,
                       "Error encountered while changing the permissions of the keycoffer file '%s' "
                       "with group ownership %d.\n",
                       STX_KIND_TEXT, path, STX_KIND_INT, std::to_string(gid).c_str()));
    } catch (const errfailure &x) {
        KC_TRACE("%s: %s.\n", fn, x.info()->text != nullptr ? x.info()->text : "");
        throw;
    }
}

// The pass phrases of one creation, zeroed (and the revealed one freed) however it ends.
struct Phrases {
    char generated[KC_PASSPHRASE_LENGTH + 1] = {};
    char *revealed = nullptr;
    Phrases() = default;
    Phrases(const Phrases &) = delete;
    Phrases &operator=(const Phrases &) = delete;
    void wipe()
    {
        explicit_bzero(generated, sizeof generated);
        if (revealed != nullptr) explicit_bzero(revealed, strlen(revealed));
    }
    ~Phrases()
    {
        wipe();
        free(revealed);
    }
};

unsigned draw()
{
    unsigned value = 0;
    while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        if (errno != EINTR) abort();
    return value;
}

// The store made or opened as libzq_create_keycoffer_store_passphrase says; throws errfailure.
void create_store(keycoffer_init_param *param, void **cell, const char *folder, const char *name,
                  const char *obscured)
{
    static const char fn[] = "libzq_create_keycoffer_store_passphrase";
    Phrases phrases;
    char path[KC_PATH_SIZE];
    struct stat st {
    };
    bool valid = param != nullptr && cell != nullptr;
    if (!valid || folder == nullptr || *folder == '\0' || name == nullptr || *name == '\0') {
        KC_TRACE("%s: Keycoffer handle is %s, keycoffer directory is %s, keycoffer name is %s.\n", fn,
                 valid ? "valid" : "not valid", folder != nullptr && *folder ? "valid" : "not valid",
                 name != nullptr && *name ? "valid" : "not valid");
        return fail_system(168526, "Keycoffer could not be created.\n", nullptr);
    }
    if (stat(folder, &st) != 0) {
        KC_TRACE("%s: Creating the directory '%s'.\n", fn, folder);
        // The store's folder is its owner's alone, whatever the umask (and without
        // changing the umask, which every thread shares).
        int made = kp_mkdirpath(folder, 0700);
        if (made && chmod(folder, 0700) != 0) made = 0;
        if (!made) return fail_system(102071, "Cannot create the directory '%s'.\n", folder);
    } else if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return fail_system(102070, "'%s' is not a directory.\n", folder);
    }
    if (!store_path(path, folder, name)) {
        errno = ENAMETOOLONG;
        return fail_system(168526, "Keycoffer could not be created.\n", nullptr);
    }
    for (int attempt = 1; attempt <= 3; attempt++) {
        const char *phrase;
        if (obscured != nullptr) {
            KC_TRACE("%s: Using the provided passphrase for the keycoffer.\n", fn);
            if (phrases.revealed == nullptr) phrases.revealed = rapdecrypt(obscured, rap_default_key());
            if (phrases.revealed == nullptr || *phrases.revealed == '\0')
                return fail(168527,
                            "Keycoffer creation was not successful because the passphrase could not be "
                            "decrypted.\n");
            phrase = phrases.revealed;
        } else {
            KC_TRACE("%s: A passphrase was not provided for the keycoffer.\n", fn);
            keycoffer_generate_passphrase(phrases.generated);
            phrase = phrases.generated;
        }
        // Private from the first byte, and never over a store another process made meanwhile.
        mode_t mask = umask(077);
        KC_TRACE("%s: Trying to create a keycoffer.\n", fn);
        int status = libzq_keycoffer_create(param, path, phrase, 0, cell);
        umask(mask);
        if (status == k_store_exists) {
            KC_TRACE("%s: Keycoffer '%s' was created meanwhile; opening it.\n", fn, path);
            *cell = nullptr;
            status = libzq_keycoffer_open(param, path, nullptr, cell);
            if (status == 0) return;
            *cell = nullptr;
            return fail2(102072, "Error encountered while creating the keycoffer in the directory '%s': %s\n",
                         folder, libzq_keycoffer_status_text(param, status).c_str());
        }
        if (status == 0) {
            KC_TRACE("%s: Keycoffer '%s' has been created.\n", fn, path);
            libzq_keycoffer_create_item(param, cell, KC_PHRASE_ITEM, phrase);
            phrases.wipe();
            libzq_keycoffer_set_mode(param, cell, 0);
            libzq_keycoffer_set_SSV_threshold(param, cell, 3);
            libzq_backup_keycoffer(param, cell);
            KC_TRACE("%s: Keycoffer has been successfully created in the directory '%s'.\n", fn, folder);
            return;
        }
        *cell = nullptr;
        if (attempt == 3)
            return fail2(102072, "Error encountered while creating the keycoffer in the directory '%s': %s\n",
                         folder, libzq_keycoffer_status_text(param, status).c_str());
        KC_TRACE("%s: Keycoffer could not be created. Retrying in a while.\n", fn);
        struct timespec wait = {static_cast<time_t>(draw() % 3), 0};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
}

} // namespace

extern "C" {

void keycoffer_generate_passphrase(char out[KC_PASSPHRASE_LENGTH + 1])
{
    bool upper = false, lower = false, digit = false, other = false;
    for (int i = 0; i < KC_PASSPHRASE_LENGTH; i++) {
        unsigned r = draw() % 90;
        out[i] = static_cast<char>(r + 33);
        if (r >= 32 && r <= 57)
            upper = true;
        else if (r >= 64 && r <= 89)
            lower = true;
        else if (r >= 15 && r <= 24)
            digit = true;
        else
            other = true;
    }
    if (!lower || !upper || !digit || !other) {
        out[1] = static_cast<char>(65 + draw() % 26);
        out[3] = static_cast<char>(97 + draw() % 26);
        out[6] = static_cast<char>(33 + draw() % 15);
        out[7] = static_cast<char>(48 + draw() % 10);
    }
    out[KC_PASSPHRASE_LENGTH] = '\0';
}

} // extern "C"

void libzq_create_keycoffer_store_passphrase(keycoffer_init_param *param, void **cell, const char *folder,
                                             const char *name, const char *obscured)
{
    try {
        create_store(param, cell, folder, name, obscured);
    } catch (const errfailure &x) {
        KC_TRACE("%s: Keycoffer could not be created in the directory '%s'. Error: %s\n",
                 "libzq_create_keycoffer_store_passphrase", folder != nullptr ? folder : "",
                 x.info()->text != nullptr ? x.info()->text : "Unknown.");
        throw;
    }
}

void operate_on_keycoffer(const char *folder, const char *name, const char *new_name, int operation)
{
    static const char fn[] = "operate_on_keycoffer";
    if (folder == nullptr || *folder == '\0')
        return fail(168517, "Cannot operate on keycoffer files because keycoffer directory is not valid.\n");
    if (name == nullptr || *name == '\0')
        return fail(168518, "Cannot operate on keycoffer files because source file name is not valid.\n");
    char from[2][KC_PATH_SIZE];
    if (!store_path(from[0], folder, name) || !store_path(from[1], folder, name, KC_COMPANION))
        return fail1(168519, "Keycoffer file '%s' does not exist.\n", name);
    for (const char *f : from) {
        if (!regular_file(f)) return fail1(168519, "Keycoffer file '%s' does not exist.\n", f);
        KC_TRACE("%s: The keycoffer file '%s' exists.\n", fn, f);
    }
    if (operation == KC_OP_COPY || operation == KC_OP_RENAME) {
        bool copy = operation == KC_OP_COPY;
        KC_TRACE(copy ? "%s: Copying keycoffer files from '%s' to '%s' in the directory '%s'.\n"
                      : "%s: Renaming keycoffer files from '%s' to '%s' in the directory '%s'.\n",
                 fn, name, new_name != nullptr ? new_name : "", folder);
        if (new_name == nullptr || *new_name == '\0')
            return fail(168520, "Cannot copy keycoffer files because destination file name is not valid.\n");
        char to[2][KC_PATH_SIZE];
        if (!store_path(to[0], folder, new_name) || !store_path(to[1], folder, new_name, KC_COMPANION))
            return fail2(copy ? 168521 : 168522,
                         copy ? "Keycoffer file '%s' could not be copied to '%s'.\n"
                              : "Keycoffer file '%s' could not be renamed to '%s'.\n",
                         from[0], new_name);
        for (int i = 0; i < 2; i++) {
            int rc = copy ? kp_copyfile(from[i], to[i], 0) : rename(from[i], to[i]);
            if (rc != 0)
                return fail2(copy ? 168521 : 168522,
                             copy ? "Keycoffer file '%s' could not be copied to '%s'.\n"
                                  : "Keycoffer file '%s' could not be renamed to '%s'.\n",
                             from[i], to[i]);
            KC_TRACE(copy ? "%s: File copy is successful from '%s' to '%s'.\n"
                          : "%s: File rename operation is successful from '%s' to '%s'.\n",
                     fn, from[i], to[i]);
        }
    } else if (operation == KC_OP_DELETE) {
        KC_TRACE("%s: Deleting keycoffer files '%s' in the directory '%s'.\n", fn, name, folder);
        for (const char *f : from) {
            if (unlink(f) != 0) return fail1(168523, "Keycoffer file '%s' could not be deleted.\n", f);
            KC_TRACE("%s: File delete operation is successful for '%s'.\n", fn, f);
        }
    }
}

std::string get_keycoffer_file_version(const char *folder, const char *name)
{
    static const char fn[] = "get_keycoffer_file_version";
    char path[KC_PATH_SIZE];
    if (folder == nullptr || *folder == '\0' || name == nullptr || *name == '\0' ||
        !store_path(path, folder, name))
        fail(168506, "Keycoffer version could not be determined because the keycoffer directory or "
                     "keycoffer name is invalid.\n");
    KC_TRACE("%s: Trying to read the keycoffer '%s'.\n", fn, path);
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        fail2(182246,
              "Keycoffer version could not be determined because the file '%s' could not be opened for "
              "reading: %s.\n",
              path, strerror(errno));
    char buf[4] = {};
    size_t n = fread(buf, 1, 3, f);
    fclose(f);
    if (n == 0) fail(168509, "Keycoffer version could not be determined.\n");
    KC_TRACE("%s: The version of the keycoffer '%s' is %s.\n", fn, path, buf);
    return buf; // up to the first zero byte, as the store's readers always took it
}

std::string find_keycoffer_name(const char *folder)
{
    static const char fn[] = "find_keycoffer_name";
    if (folder == nullptr || *folder == '\0') fail(168510, "Keycoffer directory is invalid.\n");
    for (const char *known : {KC_STORE_NAME, KC_STORE_NAME_ADMIN}) {
        char path[KC_PATH_SIZE];
        if (store_path(path, folder, known) && regular_file(path)) {
            KC_TRACE("%s: The keycoffer '%s' exists.\n", fn, path);
            return known;
        }
    }
    fail1(168511, "A known keycoffer was not found in the keycoffer directory '%s'.\n", folder);
    return "";
}

void update_keycoffer_permissions(const char *folder, const char *name, gid_t gid, int private_modes)
{
    static const char fn[] = "update_keycoffer_permissions";
    KC_TRACE("%s: Updating the keycoffer permissions in the directory '%s' with group ownership %d.\n", fn,
             folder != nullptr ? folder : "", static_cast<int>(gid));
    char files[2][KC_PATH_SIZE];
    if (folder == nullptr || name == nullptr || !store_path(files[0], folder, name) ||
        !store_path(files[1], folder, name, KC_COMPANION))
        return errfailure::raise(msg_create(
            126685, KC_ERROR_CODE,
            "Error encountered while changing the permissions of the keycoffer file '%s' with group "
            "ownership %d.\n",
            STX_KIND_TEXT, name != nullptr ? name : "", STX_KIND_INT, std::to_string(gid).c_str()));
    // The open form is for the group: others get nothing.
    mode_t file_mode = private_modes ? 0600 : 0660;
    for (const char *f : files) {
        if (chown(f, static_cast<uid_t>(-1), gid) != 0) return fail_permissions(fn, f, gid);
        chmod(f, file_mode);
    }
    // Without others' search right the group must own the folder to reach the store.
    if (!private_modes && chown(folder, static_cast<uid_t>(-1), gid) != 0)
        return fail_permissions(fn, folder, gid);
    chmod(folder, private_modes ? 0700 : 0770);
    KC_TRACE("%s: Successfully updated the keycoffer permissions in the directory '%s'.\n", fn, folder);
}
