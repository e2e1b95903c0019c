/*
** The built-in module registry: module prototypes, section wrapper
** descriptors, recover entries and directives, four constant lists never
** changed at run time (every thread reads them without locking), and the
** merge of a module's behaviour words into a file's effective settings.
*/
#pragma once

#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmdirective.h"
#include "bxr/libasm/asmsv.h"

#include <stdint.h>
#include <vector>

/* Behaviour words of one module prototype. */
#define ASM_WORDS 12

/* Stream filter over one chunk of the pre-section data format, with its 32-bit parameter; 1 on success. */
typedef int (*asm_stream_filter)(asmfile *f, char **chunk, uint32_t *length, uint32_t param);
/* Data handler: writes the file's data through the module in place of the plain data copy. */
typedef void (*asm_data_routine)(asm_sv *sv, uca *u, asmfile *f);
/* Attribute handler: fills the client attributes from the status record (as fill_unix_attrs). */
typedef int (*asm_attr_routine)(void *walk, void *st, void *cattr);
struct asm_rcv_ctx;
struct sfhead;
/*
** Recover and verify routines of a recover entry: (recover context, the
** file's header, its client attributes) -> the file's status; the routine
** consumes the file's data.
*/
typedef int (*af_recover_func)(struct asm_rcv_ctx *c, struct sfhead *h, uca *u);
/* Directive routine: the directive entry, the folder's rule list, re-application; 1 done. */
typedef int (*asm_directive_routine)(asm_dirent *entry, struct asm_dirgroup *rules, int again);

/* The section wrapper descriptor is the save side's wrapper template (asdf.h). */
typedef asdf_wrapper asdf_wrapper_desc;

/* One module prototype: what the module does on save. A null handler means the default module's. */
typedef struct asmproto {
    const struct asmproto *next;        /* following prototype, null after the last */
    const char *name;                   /* module name as written in a folder rule */
    int (*query)(asm_sv *sv, void *st); /* query handler, or null */
    asm_attr_routine attributes;        /* attribute handler, or null */
    asm_file_routine save;              /* save handler, or null */
    asm_file_routine count;             /* count routine run instead of save while estimating, or null */
    asm_data_routine data;              /* data handler, or null */
    asm_stream_filter filter;           /* stream filter, or null */
    uint32_t filter_param;              /* the filter's parameter (0 without filter) */
    asm_read_routine read;              /* reads file data in place of the ordinary read, or null */
    const asdf_wrapper_desc *wrapper;   /* section wrapper descriptor, or null */
    int32_t w[ASM_WORDS];               /* behaviour words w1 to w12: -1, 0 or 1 */
} asmproto;

/* One recover entry: module name to recover routine. */
typedef struct asm_recover_entry {
    const struct asm_recover_entry *next; /* following entry, or null */
    const char *name;                     /* module name */
    af_recover_func recover;              /* recover routine, or null while the module has none here */
    af_recover_func verify;               /* verify routine, or null */
    asm_stream_filter filter;             /* stream filter used on recover, or null */
} asm_recover_entry;

/* One directive entry. */
typedef struct asm_directive {
    const struct asm_directive *next; /* following entry, or null */
    const char *name;                 /* directive name */
    asm_directive_routine routine;    /* the directive routine */
} asm_directive;

/* Module of a wrapped section's type word (type * 256 + version). */
typedef struct asm_section_module {
    uint32_t typevers; /* the section's type word */
    const char *name;  /* module that unwraps it */
} asm_section_module;

/* Heads and tail of the lists (process-wide constants). */
extern const asmproto *const Asm_protos;
extern const asmproto *const Asm_protos_tail;
extern const asdf_wrapper_desc *const Asm_wrappers;
extern const asm_recover_entry *const Asm_recovers;
extern const asm_directive *const Asm_directives;

/*
** Lookups by exact, case-sensitive name from the list's head; the first
** match, or null when name (or a null name) stands in no list.
*/
const asmproto *asm_find_proto(const char *name);
const asdf_wrapper_desc *asm_find_wrapper(const char *name);
const asm_recover_entry *asm_find_recover(const char *name);
const asm_directive *asm_find_directive(const char *name);
/* The module that unwraps a section of type word typevers, or null for an unwrapped type. */
const char *asm_section_module_name(uint32_t typevers);
/* True when a wrapper of descriptor d wraps a section of length bytes (length at least its minimum). */
int asm_wrapper_applies(const asdf_wrapper_desc *d, uint32_t length);

/*
** The default count routine: adds the file's estimated save-stream size to
** sv's estimate counters without writing (asm_estimate_file), one 8192-byte
** block more for a regular file while the growing flag is in force. 3, or
** the result of a failed record.
*/
int default_count(asm_sv *sv, uca *u, void *st);

/* A prototype's handlers with the default module's in place of the missing ones. */
int (*asm_proto_query(const asmproto *p))(asm_sv *sv, void *st);
asm_attr_routine asm_proto_attributes(const asmproto *p);
asm_file_routine asm_proto_save(const asmproto *p);

/*
** Merges the behaviour words w of one module into the effective settings eff
** (index 0 for w1): w1, w2 copied; w3 = 1 clears eff[2], -1 sets it to
** default3; w4 = 1 adds one to eff[3], -1 resets it to 0; w5 to w8, w10 and
** w11 set 1 for 1 and 0 for -1; 0 leaves a setting; w9 and w12 not merged.
*/
void asm_merge_words(int eff[ASM_WORDS], const int32_t w[ASM_WORDS], int default3);

/*
** The section wrappers of sv's vector as a chain for asdf_output_section1
** (names without a wrapper descriptor are passed over; a wrapper routine
** given with the vector replaces the descriptor's). False, with a message
** naming the file name, when a wrapper has no routine: its sections must
** not go out unwrapped.
*/
bool asm_wrapper_chain(const asm_sv *sv, std::vector<asdf_wrapper> &chain, const char *name);

/*
** The value of the first "-S" argument of module name in sv's identifier
** list in force ("-S3", or "-S" followed by the value): the arguments are
** the entries after the module's name up to the next module's name. Points
** into the list; null when there is none (or "-S" is the last entry).
*/
const char *asm_module_size_arg(const asm_sv *sv, const char *name);
/*
** Parses a "-S" value: an amount (bxr_parse_amount), a bare number counting
** kilobytes ("3" as "3K"). 1 with *kb set, or 0 for a value it refuses.
*/
int asm_module_size_kb(const char *value, uint64_t *kb);
