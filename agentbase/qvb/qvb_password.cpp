/*
** Passwords of the module library: the terminal prompt with its
** confirmation, passwords read from parameter lists, and their cipher.
*/
#include "agentbase/qvb/qvb_password.h"

#include "agentbase/qvb/qvb_logger.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/storage/bxrcrypt.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

namespace
{

void wipe_free(char *text)
{
    if (text == nullptr) return;
    OPENSSL_cleanse(text, strlen(text));
    free(text);
}

// Installs the process key of the attribute cipher, derived from the pass
// phrase; with legacy also the key of the legacy obfuscation.
errinfo *install_keys(bool legacy)
{
    const char *phrase = nullptr;
    if (errinfo *e = string_crypt_phrase(&phrase)) return e;
    unsigned char key[STRING_CRYPT_KEY_LEN];
    string_crypt_key_digest(phrase, (int)strlen(phrase), 1000, key);
    rap_set_s_crypt_key(key);
    OPENSSL_cleanse(key, sizeof key);
    if (!legacy) return nullptr;
    char rapkey[KP_RAPKEY_MAX + 1] = {};
    errinfo *e = bxr_rap_crypt_key(rapkey);
    if (e == nullptr) setrapcryptkey(rapkey);
    OPENSSL_cleanse(rapkey, sizeof rapkey);
    return e;
}

errinfo *cipher(qvb_logger_t *logger, const char *fn, const char *text, char **result, bool encrypt)
{
    qvb_logger_entering(logger, fn);
    errinfo *e = nullptr;
    if (text == nullptr) {
        e = encrypt ? msg_create(101960, 53000,
                                 "Internal error. The input parameter str for encryption is NULL.\n")
                    : msg_create(101962, 53000,
                                 "Internal error. The input parameter str for decryption is NULL.\n");
    } else if (result == nullptr) {
        e = encrypt
                ? msg_create(101961, 53000, "Internal error. The input parameter encrypted_str is NULL.\n")
                : msg_create(101963, 53000, "Internal error. The input parameter decrypted_str is NULL.\n");
    }
    if (e == nullptr) {
        wipe_free(*result);
        *result = nullptr;
        e = install_keys(!encrypt);
    }
    if (e == nullptr) {
        vallist list = nullptr;
        vallist_add(&list, text);
        e = encrypt ? rap_s_encrypt(&list) : rap_s_decrypt(list);
        if (e == nullptr) *result = xstrdup(list->text);
        OPENSSL_cleanse(list->text, strlen(list->text));
        vallist_free(list);
    }
    qvb_logger_exiting_errinfo(logger, fn, e);
    return e;
}

// A line read without echo; an empty line counts, bytes above 127 do not.
bool plain_line(const char *line)
{
    return *line == 0 || is_ascii_string(line);
}

} // namespace

errinfo *qvb_encrypt(qvb_logger_t *logger, const char *text, char **result)
{
    return cipher(logger, "qvb_encrypt", text, result, true);
}

errinfo *qvb_decrypt(qvb_logger_t *logger, const char *text, char **result)
{
    return cipher(logger, "qvb_decrypt", text, result, false);
}

errinfo *qvb_get_pwd_from_user(qvb_logger_t *logger, char **result)
{
    const char *fn = "qvb_get_pwd_from_user";
    qvb_logger_entering(logger, fn);
    if (result == nullptr) {
        errinfo *e = msg_create(72464, 2, "The return pointer is NULL.");
        qvb_logger_exiting_errinfo(logger, fn, e);
        return e;
    }
    *result = nullptr;
    char first[QVB_PASSWORD_LINE_SIZE], second[QVB_PASSWORD_LINE_SIZE];
    bool taken = false;
    for (int attempt = 1; attempt <= QVB_PASSWORD_ATTEMPTS && !taken; attempt++) {
        msg_print(52862, 2, MSG_DEST_STDOUT | MSG_DEST_PARTIAL, "Enter password:  ");
        if (read_password_line(first, sizeof first) < 0) first[0] = 0;
        if (!plain_line(first)) {
            msg_print(72465, 2, MSG_DEST_STDERR, "Invalid password parameter entered. Please try again.\n");
            continue;
        }
        msg_print(18534, 2, MSG_DEST_STDOUT | MSG_DEST_PARTIAL, "\nConfirm password:  ");
        if (read_password_line(second, sizeof second) < 0) second[0] = 0;
        msg_print(0, 2, MSG_DEST_STDOUT, "\n");
        if (plain_line(second) && strcmp(first, second) == 0)
            taken = true;
        else if (attempt < QVB_PASSWORD_ATTEMPTS)
            msg_print(82968, 2, MSG_DEST_STDOUT, "Password not confirmed, please try again.\n");
    }
    OPENSSL_cleanse(second, sizeof second);
    errinfo *e = nullptr;
    if (taken && first[0] != 0)
        e = qvb_encrypt(logger, first, result);
    else
        e = msg_create(18535, 2, "Password not confirmed\n");
    OPENSSL_cleanse(first, sizeof first);
    if (e != nullptr && *result != nullptr) {
        free(*result);
        *result = nullptr;
    }
    qvb_logger_exiting_errinfo(logger, fn, e);
    return e;
}

errinfo *qvb_get_pwd_from_parms(qvb_logger_t *logger, qvb_parms_list_t *list, const char *name, char **result)
{
    const char *fn = "qvb_get_pwd_from_parms";
    qvb_logger_entering(logger, fn);
    errinfo *e = nullptr;
    if (list != nullptr && result != nullptr) {
        *result = nullptr;
        char *stored = nullptr;
        qvb_err_t *err = qvb_parms_list_get_string(list, name, &stored);
        if (err != nullptr) {
            e = qvb_err_dup(err);
            // A record without a message (memory ran out) is still a failure.
            if (e == nullptr)
                e = msg_create(0, 2, "The parameter '%s' could not be read.", STX_KIND_TEXT,
                               name ? name : "");
            qvb_err_free(err);
        } else if (stored != nullptr && *stored != 0) {
            e = qvb_decrypt(logger, stored, result);
        }
        free(stored);
    }
    qvb_logger_exiting_errinfo(logger, fn, e);
    return e;
}
