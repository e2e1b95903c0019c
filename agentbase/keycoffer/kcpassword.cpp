// The data target's password of a program run by hand, and the message of a run without one.
#include "agentbase/keycoffer/kcpassword.h"

#include "liblocal/kp_msgprint.h"
#include "quillet/base/errfailure.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <unistd.h>

int kc_password_from_environment(std::string &clear, std::string &why)
{
    clear.clear();
    if (const char *fd = getenv(KC_PASSWORD_FD_ENV)) {
        std::string text = fd;
        unsetenv(KC_PASSWORD_FD_ENV);
        char *end = nullptr;
        errno = 0;
        long n = text.empty() ? -1 : strtol(text.c_str(), &end, 10);
        if (errno != 0 || end == nullptr || *end != '\0' || n < 0 || n > INT_MAX) {
            why = std::string("Invalid descriptor in ") + KC_PASSWORD_FD_ENV + ".";
            return -1;
        }
        char c = 0;
        ssize_t r;
        for (;;) {
            r = read((int)n, &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r != 1 || c == '\n') break;
            clear.push_back(c);
        }
        close((int)n);
        c = 0;
        if (r < 0) {
            explicit_bzero(&clear[0], clear.size());
            clear.clear();
            why = std::string("Unable to read the password from ") + KC_PASSWORD_FD_ENV + ".";
            return -1;
        }
        // Neither source may stay for a child to inherit.
        if (const char *pw = getenv(KC_PASSWORD_ENV)) explicit_bzero(const_cast<char *>(pw), strlen(pw));
        unsetenv(KC_PASSWORD_ENV);
        return 1;
    }
    if (const char *pw = getenv(KC_PASSWORD_ENV)) {
        clear = pw;
        explicit_bzero(const_cast<char *>(pw), strlen(pw));
        unsetenv(KC_PASSWORD_ENV);
        return 1;
    }
    return 0;
}

void kc_password_missing(int msgnum, const char *run, const char *pairs)
{
    // The remedies a user has, safest first; a password on the command line is readable by other users.
    errfailure::raise(msg_create(
        msgnum, 55000,
        "The data target's password was not found in the credential store, or it is not valid, "
        "when performing a server-independent %s. Store it with '%s', or give it in the "
        "environment variable %s, or as %s=n to read its first line from the open descriptor n; "
        "'%s %s=the_keycoffer_path' names a credential store other than the default one.\n",
        STX_KIND_TEXT, run, STX_KIND_TEXT, "keladmin keycoffer -set -d=<host> -u=<user> -s=/<unit>",
        STX_KIND_TEXT, KC_PASSWORD_ENV, STX_KIND_TEXT, KC_PASSWORD_FD_ENV, STX_KIND_TEXT, pairs,
        STX_KIND_TEXT, "DFA_SI_ZQ_KEYCOFFER_PATH"));
}
