/*
** Portable error codes: the small unsigned codes that the thread, lock, list,
** file and socket functions return, their mapping to and from errno values
** and name-resolution results, and each thread's last-error record.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Source kinds of a recorded error. */
#define KP_ERROR_KIND_ERRNO   1u  /* an errno value */
#define KP_ERROR_KIND_GAI     2u  /* a getaddrinfo result (EAI_*) */
#define KP_ERROR_KIND_WIN32   3u  /* a Windows system error code (no text here) */
#define KP_ERROR_KIND_WINSOCK 4u  /* a Windows sockets error code (no text here) */

/* Portable codes with a meaning of their own. */
#define KP_ERROR_SUCCESS   0u   /* success */
#define KP_ERROR_UNKNOWN   1u   /* an error with no portable counterpart */
#define KP_ERROR_REFUSED   2u   /* null handle or argument; every Windows-kind error */
#define KP_ERROR_REMOTE    85u  /* EREMOTE; maps back to no errno value */

/* Marks a kp_strerror argument as a Windows system error code. */
#define KP_STRERROR_WIN32_BIT 0x10000000

/* Size of the text buffer kept in each thread's last-error record. */
#define KP_ERROR_TEXT_SIZE 1024

/* The calling thread's last error; lives in the thread's registry block (kp_list.h). */
typedef struct kp_error_record kp_error_record;

/*
** Records (value, kind) as the calling thread's last error, making the
** thread's record on first use. For kind 1 errno is also set to value.
** Returns the portable code of the pair, even when no record could be made.
*/
unsigned int kp_error_set_last(int value, unsigned int kind);

/* Portable code of the calling thread's recorded error; 0 when it has none. */
unsigned int kp_error_get_last(void);

/*
** Writes the text of the calling thread's last error into buf (size bytes),
** converted to UTF-8 and cut to fit; always terminated. Errors of kinds
** without a text give "Unknown error". A null buf or size 0 leaves buf
** untouched. Returns buf.
*/
char *kp_error_get_message(char *buf, size_t size);

/* Portable code of an errno value; 0 for 0, 1 for values with no counterpart. */
unsigned int kp_error_from_errno(unsigned int value);

/* errno value of a portable code; 0 for codes below 3, above 84, or without one. */
int kp_error_to_errno(unsigned int code);

/* Portable code of a getaddrinfo result; 1 for anything outside EAI_* (-12..-1). */
unsigned int kp_error_from_gai(int result);

/* Portable code of a Windows system error code: always 2 on this platform. */
unsigned int kp_error_from_win32(unsigned int value);

/* Portable code of a Windows sockets error code: always 2 on this platform. */
unsigned int kp_error_from_winsock(int value);

/*
** Text of an errno value, or of a Windows code when KP_STRERROR_WIN32_BIT is
** set in value ("Unknown error"), in UTF-8. Neither errno nor the thread's
** last error changes. The text lives in the thread's record and stays valid
** until the same thread's next kp_strerror; the caller must not free it.
*/
char *kp_strerror(int value);

/*
** Writes text into buf (size bytes) the way kp_error_get_message renders a
** message: through the calling thread's converter from the locale's code set
** to UTF-8 ("?" for bytes it cannot convert), cut to fit and terminated.
** text may be null (gives ""). A null buf or size 0 leaves buf untouched.
** Returns buf.
*/
char *_kp_error_render(const char *text, char *buf, size_t size);

/* Frees a last-error record and closes its converter; null is ignored. For the registry block. */
void _kp_error_record_free(kp_error_record *record);
