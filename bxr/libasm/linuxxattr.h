/*
** Extended attributes of a saved file: the run-time binding of libattr, the
** size estimate and the writing of the file's 0x3A00 section (names, values;
** the two ACL names are left to the ACL sections).
*/
#pragma once

#include "bxr/libasm/asmfile.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct asm_sv;
struct uca;
struct asm_rcvfile;

/* Section type of extended attributes (type 0x3A, version 0). */
#define ASDF_XATTR_TYPEVERS 0x3A00u

/* 1 when libattr is usable (bound once per process), else 0. */
int xattr_avail(void);
/*
** Grows *buf (heap, may be null) to hold need bytes: the new capacity *cap
** is twice the old one or need, whichever is larger. false with the system
** error printed ("remalloc", or "malloc" for a first allocation) when memory
** runs out; *buf and *cap are then unchanged.
*/
bool xattr_grow_buffer(char **buf, size_t *cap, size_t need);
/*
** The names of fd (or of path, not following a link, when fd is -1) into a
** heap list *names (null when empty; the caller frees it) of *size bytes.
** 0 listed, -1 error (reported), -2 not supported here.
*/
int xattr_list_names(int fd, const char *path, char **names, ssize_t *size);
/* Reads the value of name into *buf (heap, grown to *cap as needed; the caller frees it); its length, or -1.
 */
ssize_t xattr_get_value(int fd, const char *path, const char *name, char **buf, size_t *cap);
/* Adds the estimate of the file's attribute section to the walk state's data total. */
void metadata_linux_count(struct asm_sv *sv, struct uca *u, asmfile *f);
/* Writes the file's attribute section; f's status 4 when attributes could not be read, 5 when writing failed.
 */
void metadata_linux_save(struct asm_sv *sv, struct uca *u, asmfile *f);
/*
** The handler of section 0x3A00: sets each attribute on rf's target (its
** descriptor, else its path, not following a link); "security.capability" is
** also kept in rf for apply_pending_capability. Failures raise rf's status to 4.
*/
void recover_xattr_section(struct asm_rcvfile *rf, const char *body, uint32_t length);
/* Sets the held-back file capability of rf (after owner and mode), then clears it. */
void apply_pending_capability(struct asm_rcvfile *rf);
/* Copies the extended attributes of source onto target (not ACLs); 1 on success or when unsupported, else 0.
 */
int set_file_attributes(const char *source, const char *target);
/* As set_file_attributes, onto the open file or folder fd (not O_PATH): the entry itself, by no name. */
int set_file_attributes_fd(const char *source, int fd);
