/*
** The tagged form of a recover list: "<xml>" documents of "<recoverpath>",
** "<browsetime>" and "<excludepath>" blocks, recognised one line at a time.
*/
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Line states of the recognizer. */
#define RLIST_PLAIN 0    /* a line outside any document: a plain list line */
#define RLIST_IN_XML 1   /* "<xml>" or the end of a block */
#define RLIST_XML_END 2  /* "</xml>" */
#define RLIST_IGNORED 3  /* another line inside a document, or the end of a tagged list */
#define RLIST_PATHS 4    /* "<recoverpath>" */
#define RLIST_PATH 5     /* a path to recover */
#define RLIST_TIMES 6    /* "<browsetime>" */
#define RLIST_TIME 7     /* a browse time */
#define RLIST_EXCLUDES 8 /* "<excludepath>" */
#define RLIST_EXCLUDE 9  /* an exclusion pattern */

/*
** The state after line (null: end of input), given the state after the
** previous line (RLIST_PLAIN at the start). Tags are whole lines compared
** without regard to case.
*/
int recover_list_state(const char *line, int state);

#ifdef __cplusplus
}
#endif
