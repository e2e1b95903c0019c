// The module library's prompt, application-name lists, save-time
// conversion and text shredder.
#include "agent/controller/ModuleUtils.h"

#include "bxr/lib/media/mmdb_ids.h"
#include "liblocal/kp_msgprint.h"
#include "quillet/base/errfailure.h"

#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const int errorCode = 53000;
const int infoCode = 50000;

// The end marker is "unknown" with its terminator; strcmp, unlike a fixed
// eight-byte compare, never reads past a shorter name.
bool isEndMarker(const char *entry)
{
    return entry == nullptr || strcmp(entry, "unknown") == 0;
}

} // namespace

int get_user_confirmation(qvb_logger_t *logger)
{
    static const char fn[] = "get_user_confirmation";
    qvb_logger_entering(logger, fn);
    int answer = 0;
    for (int unrecognised = 0;;) {
        int c = getchar();
        if (c == EOF) break; // nobody left to answer: no
        int first = c;
        while (c != '\n' && c != EOF)
            c = getchar();
        if (first == 'y' || first == 'Y') {
            answer = 1;
            break;
        }
        if (first == 'n' || first == 'N') break;
        if (c == EOF) break;
        if (++unrecognised > 3) {
            fputc('\n', stdout);
            fflush(stdout);
            break;
        }
        msg_print(124474, infoCode, 1,
                  "Cannot recognize the character provided. Type the character 'y' or 'n':");
        fflush(stdout);
    }
    qvb_logger_exiting(logger, fn, nullptr);
    return answer;
}

int zqam_names_equal(const char *piece, size_t len, const char *name)
{
    return piece != nullptr && name != nullptr && strlen(name) == len && memcmp(piece, name, len) == 0;
}

int zqam_name_in_list(const char *name, const char *const *list)
{
    if (name == nullptr || list == nullptr) return 0;
    for (; !isEndMarker(*list); list++)
        if (zqam_names_equal(*list, strlen(*list), name)) return 1;
    return 0;
}

void zqam_join_app_names(char **joined, const char *const *list)
{
    *joined = nullptr;
    char buf[ZQAM_APP_NAMES_MAX + 1];
    size_t used = 0;
    buf[0] = '\0';
    for (; list != nullptr && !isEndMarker(*list); list++) {
        for (const char *piece : {*list, ", "}) {
            size_t n = strlen(piece);
            if (used + n > ZQAM_APP_NAMES_MAX)
                errfailure::raise(
                    msg_create(149509, errorCode, "Have exceeded the maximum size for application names."));
            memcpy(buf + used, piece, n + 1);
            used += n;
        }
    }
    if (used > 2) buf[used - 2] = '\0';
    *joined = strdup(buf);
}

time64_t zqam_savetime_offset_to_absolute(uint32_t offset, time64_t base)
{
    if (offset > 1000000000u) return 2147483647;
    return sstime_offset_to_absolute(offset, base);
}

void zqam_shred_string(char *text)
{
    if (text == nullptr || *text == '\0') return;
    // explicit_bzero is not dropped as a dead store before a free
    explicit_bzero(text, strlen(text));
}

int zqam_update_xml(qvb_logger_t *logger, ...)
{
    static const char fn[] = "zqam_update_xml";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
    return 0;
}
