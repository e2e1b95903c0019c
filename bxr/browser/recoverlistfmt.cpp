/*
** The recognizer of tagged recover lists.
*/
#include "bxr/browser/recoverlistfmt.h"

#include <strings.h>

// Classifies one line of a recover list from its text and the state returned for the line before,
// which the caller keeps and passes back. From RLIST_PLAIN, the lines "<xml>", "<recoverpath>",
// "/a" and "</recoverpath>" give 1, 4, 5 and 1.
int recover_list_state(const char *line, int state)
{
    if (line == nullptr) return state == RLIST_PLAIN ? RLIST_PLAIN : RLIST_IGNORED;
    switch (state) {
    case RLIST_PLAIN:
    case RLIST_XML_END:
        return strcasecmp(line, "<xml>") == 0 ? RLIST_IN_XML : RLIST_PLAIN;
    case RLIST_IN_XML:
    case RLIST_IGNORED:
        if (strcasecmp(line, "<recoverpath>") == 0) return RLIST_PATHS;
        if (strcasecmp(line, "<browsetime>") == 0) return RLIST_TIMES;
        if (strcasecmp(line, "<excludepath>") == 0) return RLIST_EXCLUDES;
        if (strcasecmp(line, "</xml>") == 0) return RLIST_XML_END;
        return RLIST_IGNORED;
    // Inside a block only its own closing tag counts; another line, even "</xml>", is returned as
    // content.
    case RLIST_PATHS:
    case RLIST_PATH:
        return strcasecmp(line, "</recoverpath>") == 0 ? RLIST_IN_XML : RLIST_PATH;
    case RLIST_TIMES:
    case RLIST_TIME:
        return strcasecmp(line, "</browsetime>") == 0 ? RLIST_IN_XML : RLIST_TIME;
    case RLIST_EXCLUDES:
    case RLIST_EXCLUDE:
        return strcasecmp(line, "</excludepath>") == 0 ? RLIST_IN_XML : RLIST_EXCLUDE;
    default:
        return RLIST_IGNORED;
    }
}
