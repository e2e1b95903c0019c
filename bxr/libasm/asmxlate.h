/*
** The calling thread's path-translation list: prefix and replacement pairs
** that save paths are mapped through (hard-link targets among them).
*/
#pragma once

/* Appends the pair (copies both); 1, or 0 when memory ran out. */
int asm_translate_add(const char *prefix, const char *replacement);
/*
** path with the first matching prefix replaced (a prefix matches a whole
** leading part ending at a separator or the end), else path itself. A
** replaced path lives in the thread's buffer until the next call.
*/
const char *asm_translate_path(const char *path);
/* Pairs in the calling thread's list (a snapshot save has some). */
int asm_translate_count(void);
/* Frees the calling thread's whole list. */
void asm_translate_free(void);
