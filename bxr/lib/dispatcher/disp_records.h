/*
** The dispatcher's records (written by bxr/lib/dispatcher/gen_disp_records.py): the
** request envelope's parts, the parameter and reply records of every
** opcode and the records nested in them, each with its field table and its
** XDR routines for one record and for a list. Members the wire leaves
** unnamed are m1, m2, ... by their place after the record's prefix.
*/
#pragma once

#include "bxr/lib/dispatcher/disp_xdr.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/resource.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the in-memory records that travel between the dispatcher and its peers, so that a
   handler fills or reads a plain struct while the XDR routine beside it moves that struct to or
   from the stream. Small status, text and summary records come first; the per-opcode records then
   point to them or chain them through next. A params record goes with a request and a ret record
   carries the answer, with an errinfo pointer for failures. XDR data carries no member names or
   type tags, so both ends must agree on the order and width of the members, and a struct, its
   field table and its routines have to change together. */
typedef struct disp_id {
    int64_t value;
    /* On the usual 64-bit ABIs the two members fill 12 bytes but the struct takes 16, the last 4
       being padding with no defined content. Compare two ids member by member rather than with
       memcmp. */
    uint32_t part2;
} disp_id;
extern const disp_desc disp_id_desc;
/* By the XDR convention one routine serves encoding, decoding and freeing: the operation set in
   the stream handle selects which, so the caller sets it up before the call. The bool_t result
   reports success and has to be checked, because a stream that fails part way leaves the record
   only partly handled. */
bool_t xdr_disp_id(XDR *xdrs, disp_id *rec);

/* Five members of one type have nothing but their position to tell them apart. Swapping two of
   them still compiles, yet it changes the meaning for a peer that reads them in the old order. */
typedef struct disp_status_ints {
    int32_t m1;
    int32_t m2;
    int32_t m3;
    int32_t m4;
    int32_t m5;
} disp_status_ints;
extern const disp_desc disp_status_ints_desc;
bool_t xdr_disp_status_ints(XDR *xdrs, disp_status_ints *rec);

/* Element of a singly linked list whose link is the last member. With 8-byte pointers and the
   usual alignment next sits at offset 48, while in disp_text_kind_item it sits at 0 and in the
   opcode records at 8, so a walker cannot assume one fixed place for the link. */
typedef struct disp_status_item {
    char *m1;
    enum_t m2;
    /* bool_t is the RPC library's int-sized boolean, not the one-byte C++ bool. Replacing it with
       bool would move the members behind it in memory. */
    bool_t m3;
    bool_t m4;
    bool_t m5;
    int64_t m6;
    int64_t m7;
    int64_t m8;
    /* The link takes no part in the numbering: the members before it run from m1 to m8, just as
       they would if next stood first. */
    struct disp_status_item *next;
} disp_status_item;
extern const disp_desc disp_status_item_desc;
bool_t xdr_disp_status_item(XDR *xdrs, disp_status_item *rec);
/* Takes the first record itself and not the address of a list head. The caller therefore needs a
   record to pass, and the routine has no way to hand back a different head through this argument;
   an empty list has to be dealt with before the call. */
bool_t xdr_disp_status_item_list(XDR *xdrs, disp_status_item *first);

/* Gathers a status code, two optional-by-pointer parts, an id, flags, 64-bit values, an error and
   attributes. Named members still use up a number: status, ints, items, id and timed_out hold
   places 1 to 5, which is why the first unnamed one is m6. */
typedef struct disp_full_status {
    enum_t status;
    /* A single block of five integers, since disp_status_ints has no link. The items member below
       points instead to a record that can be chained. */
    struct disp_status_ints *ints;
    struct disp_status_item *items;
    /* Held by value, so disp_id must be completely defined earlier in the header; the pointer
       members around it need only a declared tag. It also means the id is present in every
       disp_full_status and cannot be marked absent with a null pointer. */
    struct disp_id id;
    bool_t timed_out;
    bool_t m6;
    bool_t m7;
    int64_t m8;
    int64_t m9;
    int64_t m10;
    errinfo *err;
    attrlist attrs;
} disp_full_status;
extern const disp_desc disp_full_status_desc;
bool_t xdr_disp_full_status(XDR *xdrs, disp_full_status *rec);

/* Has neither the header word nor a link, unlike the opcode records, so a service request stands
   alone and cannot be chained or handled by code that expects the opcode prefix. */
typedef struct disp_service_req {
    enum_t type;
    attrlist attrs;
} disp_service_req;
extern const disp_desc disp_service_req_desc;
bool_t xdr_disp_service_req(XDR *xdrs, disp_service_req *rec);

/* Begins with the same enum_t type member as disp_service_req, but text and err come before attrs
   here. The two structs therefore share only their first member's place, and a pointer to one must
   not be read as the other. */
typedef struct disp_service_ret {
    enum_t type;
    char *text;
    errinfo *err;
    attrlist attrs;
} disp_service_ret;
extern const disp_desc disp_service_ret_desc;
bool_t xdr_disp_service_ret(XDR *xdrs, disp_service_ret *rec);

/* Wraps a lone error pointer in a struct of its own, which gives an error-only reply a field table
   and an XDR routine with the same calling form as the larger records. */
typedef struct disp_err_ret {
    errinfo *err;
} disp_err_ret;
extern const disp_desc disp_err_ret_desc;
bool_t xdr_disp_err_ret(XDR *xdrs, disp_err_ret *rec);

/* Has no link and no list routine: disp_op1_ret points to one such record through its m1. */
typedef struct disp_text3 {
    char *m1;
    char *m2;
    char *m3;
} disp_text3;
extern const disp_desc disp_text3_desc;
bool_t xdr_disp_text3(XDR *xdrs, disp_text3 *rec);

/* Shared list element: op4 uses it in both directions and op8 in its reply. A change to its
   members therefore alters the data of three opcode records at once. */
typedef struct disp_text_kind_item {
    /* With the link first, numbering starts behind it, so m1 is the second member of the struct
       and not the first. */
    struct disp_text_kind_item *next;
    char *m1;
    char *m2;
    enum_t m3;
    char *m4;
} disp_text_kind_item;
extern const disp_desc disp_text_kind_item_desc;
bool_t xdr_disp_text_kind_item(XDR *xdrs, disp_text_kind_item *rec);
bool_t xdr_disp_text_kind_item_list(XDR *xdrs, disp_text_kind_item *first);

/* Differs from disp_text_kind_item in having four strings ahead of the enum_t instead of two ahead
   and one behind. In the shorter record the enum is m3, here it is m5, so code copied from one to
   the other has to be renumbered. */
typedef struct disp_text4_kind_item {
    struct disp_text4_kind_item *next;
    char *m1;
    char *m2;
    char *m3;
    char *m4;
    enum_t m5;
} disp_text4_kind_item;
extern const disp_desc disp_text4_kind_item_desc;
bool_t xdr_disp_text4_kind_item(XDR *xdrs, disp_text4_kind_item *rec);
bool_t xdr_disp_text4_kind_item_list(XDR *xdrs, disp_text4_kind_item *first);

/* Mixes flags, strings, signed 64-bit values and unsigned longs, and stands alone without a link.
   disp_summary_rec points to two of these. */
typedef struct disp_detail_rec {
    bool_t m1;
    char *m2;
    bool_t m3;
    int64_t m4;
    int64_t m5;
    bool_t m6;
    char *m7;
    /* unsigned long follows the platform: 64 bits on LP64 systems, 32 bits on 64-bit Windows. The
       int64_t members beside it keep their width, so code that stores a large value here must
       allow for the narrower case. */
    unsigned long m8;
    int64_t m9;
    int64_t m10;
    int64_t m11;
    unsigned long m12;
    unsigned long m13;
    bool_t m14;
    unsigned long m15;
    unsigned long m16;
    unsigned long m17;
} disp_detail_rec;
extern const disp_desc disp_detail_rec_desc;
bool_t xdr_disp_detail_rec(XDR *xdrs, disp_detail_rec *rec);

/* List element that carries a vallist between its strings. It is reached through m9 of
   disp_summary_rec. */
typedef struct disp_text_values_item {
    struct disp_text_values_item *next;
    char *m1;
    char *m2;
    vallist m3;
    char *m4;
    char *m5;
} disp_text_values_item;
extern const disp_desc disp_text_values_item_desc;
bool_t xdr_disp_text_values_item(XDR *xdrs, disp_text_values_item *rec);
bool_t xdr_disp_text_values_item_list(XDR *xdrs, disp_text_values_item *first);

/* The body shared by two replies: disp_op9_ret holds it in m1 and disp_op10_ret in m5. It is the
   root of a small tree, with two detail records and a chain of text and value items below it, so
   freeing or copying it has to follow those pointers too. */
typedef struct disp_summary_rec {
    char *m1;
    double m2;
    double m3;
    char *m4;
    unsigned long m5;
    /* m6 and m7 point to the same record type, so the compiler will not notice if they are
       exchanged; only their order keeps them apart. */
    struct disp_detail_rec *m6;
    struct disp_detail_rec *m7;
    vallist m8;
    /* Start of a chain that continues through next inside the items, in contrast to m6 and m7,
       whose record type has no link. */
    struct disp_text_values_item *m9;
    double m10;
    char *m11;
} disp_summary_rec;
extern const disp_desc disp_summary_rec_desc;
bool_t xdr_disp_summary_rec(XDR *xdrs, disp_summary_rec *rec);

/* Pairs a string with its own errinfo, which lets a list report a separate error for each element.
   disp_op12_ret uses it this way next to the error for the reply as a whole. */
typedef struct disp_text_error_item {
    struct disp_text_error_item *next;
    char *m1;
    errinfo *m2;
} disp_text_error_item;
extern const disp_desc disp_text_error_item_desc;
bool_t xdr_disp_text_error_item(XDR *xdrs, disp_text_error_item *rec);
bool_t xdr_disp_text_error_item_list(XDR *xdrs, disp_text_error_item *first);

/* A single record without a link, attached to disp_entry_item through its m16. It opens with the
   same two member types as that item's m1 and m2, an int64_t and an attrlist, but at other
   offsets, because the item puts its link first. */
typedef struct disp_tagged_text {
    int64_t m1;
    attrlist m2;
    char *m3;
} disp_tagged_text;
extern const disp_desc disp_tagged_text_desc;
bool_t xdr_disp_tagged_text(XDR *xdrs, disp_tagged_text *rec);

/* The list element returned by op30. Its 32-bit members stand between pointers and wider values,
   so on 64-bit systems the struct contains padding; clear the whole record before filling it if
   its bytes are ever compared or dumped. */
typedef struct disp_entry_item {
    struct disp_entry_item *next;
    int64_t m1;
    attrlist m2;
    int32_t m3;
    char *m4;
    char *m5;
    char *m6;
    int32_t m7;
    /* Directly follows another int32_t, so m7 and m8 together fill one 8-byte slot on a 64-bit
       system, while the lone m3 and m15 are each followed by 4 bytes of padding before the next
       pointer. */
    int32_t m8;
    vallist m9;
    vallist m10;
    char *m11;
    char *m12;
    char *m13;
    char *m14;
    int32_t m15;
    /* Points to one nested record and not to a chain, as disp_tagged_text has no link. */
    struct disp_tagged_text *m16;
} disp_entry_item;
extern const disp_desc disp_entry_item_desc;
bool_t xdr_disp_entry_item(XDR *xdrs, disp_entry_item *rec);
bool_t xdr_disp_entry_item_list(XDR *xdrs, disp_entry_item *first);

/* Another list element with its link at the end: with 8-byte pointers and the usual alignment the
   fourteen data members take 104 bytes and next follows at offset 104. */
typedef struct disp_series_item {
    enum_t m1;
    char *m2;
    int32_t m3;
    int32_t m4;
    int64_t m5;
    int64_t m6;
    double m7;
    double m8;
    double m9;
    int64_t m10;
    int64_t m11;
    double m12;
    double m13;
    double m14;
    struct disp_series_item *next;
} disp_series_item;
extern const disp_desc disp_series_item_desc;
bool_t xdr_disp_series_item(XDR *xdrs, disp_series_item *rec);
bool_t xdr_disp_series_item_list(XDR *xdrs, disp_series_item *first);

/* Head record for a run of disp_series_item elements: the members m1 to m4 apply once, and the
   chain starts at m5. disp_op36_ret points to it. */
typedef struct disp_series_rec {
    char *m1;
    char *m2;
    int64_t m3;
    bool_t m4;
    /* The chain must end in a null next for a walk to stop, since no count is stored beside it. */
    struct disp_series_item *m5;
} disp_series_rec;
extern const disp_desc disp_series_rec_desc;
bool_t xdr_disp_series_rec(XDR *xdrs, disp_series_rec *rec);

/* Sets the prefix that most parameter records follow: header, next, label, attrs. With 8-byte
   pointers these start at offsets 0, 8, 16 and 24, and the numbering m1, m2 and so on begins only
   after attrs. */
typedef struct disp_op1_params {
    uint64_t header;
    struct disp_op1_params *next;
    char *label;
    attrlist attrs;
    char *m1;
} disp_op1_params;
extern const disp_desc disp_op1_params_desc;
bool_t xdr_disp_op1_params(XDR *xdrs, disp_op1_params *rec);
bool_t xdr_disp_op1_params_list(XDR *xdrs, disp_op1_params *first);

/* A reply inserts err between label and attrs. With 8-byte pointers err takes offset 24, where a
   params record has attrs, and attrs moves to 32; code shared by both kinds can therefore rely on
   nothing past label. */
typedef struct disp_op1_ret {
    uint64_t header;
    struct disp_op1_ret *next;
    char *label;
    /* Separate from the result in m1. A handler that reads the reply should look at err first,
       since a pointer such as m1 may be null when there is no result to carry. */
    errinfo *err;
    attrlist attrs;
    struct disp_text3 *m1;
} disp_op1_ret;
extern const disp_desc disp_op1_ret_desc;
bool_t xdr_disp_op1_ret(XDR *xdrs, disp_op1_ret *rec);
bool_t xdr_disp_op1_ret_list(XDR *xdrs, disp_op1_ret *first);

/* Also used as a nested record, by disp_op6_params, disp_op7_params and disp_op7_ret. Adding a
   member here changes those three as well as op2 itself. */
typedef struct disp_op2_params {
    uint64_t header;
    struct disp_op2_params *next;
    char *label;
    attrlist attrs;
    char *m1;
    char *m2;
    enum_t m3;
    enum_t m4;
} disp_op2_params;
extern const disp_desc disp_op2_params_desc;
bool_t xdr_disp_op2_params(XDR *xdrs, disp_op2_params *rec);
bool_t xdr_disp_op2_params_list(XDR *xdrs, disp_op2_params *first);

/* Consists of the reply prefix alone, so the outcome of op2 can be told only through err and
   attrs. */
typedef struct disp_op2_ret {
    uint64_t header;
    struct disp_op2_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
} disp_op2_ret;
extern const disp_desc disp_op2_ret_desc;
bool_t xdr_disp_op2_ret(XDR *xdrs, disp_op2_ret *rec);
bool_t xdr_disp_op2_ret_list(XDR *xdrs, disp_op2_ret *first);

/* Same members as disp_op1_params but a distinct type, and disp_op6_params points to this one.
   Each has its own field table and routines, so they should not be cast to one another merely
   because they look alike. */
typedef struct disp_op3_params {
    uint64_t header;
    struct disp_op3_params *next;
    char *label;
    attrlist attrs;
    char *m1;
} disp_op3_params;
extern const disp_desc disp_op3_params_desc;
bool_t xdr_disp_op3_params(XDR *xdrs, disp_op3_params *rec);
bool_t xdr_disp_op3_params_list(XDR *xdrs, disp_op3_params *first);

typedef struct disp_op3_ret {
    uint64_t header;
    struct disp_op3_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
} disp_op3_ret;
extern const disp_desc disp_op3_ret_desc;
bool_t xdr_disp_op3_ret(XDR *xdrs, disp_op3_ret *rec);
bool_t xdr_disp_op3_ret_list(XDR *xdrs, disp_op3_ret *first);

typedef struct disp_op4_params {
    uint64_t header;
    struct disp_op4_params *next;
    char *label;
    attrlist attrs;
    /* Request and reply both carry this item type as m1, so a list can go out and come back in one
       form, though its offset differs because the reply has err ahead of attrs. */
    struct disp_text_kind_item *m1;
} disp_op4_params;
extern const disp_desc disp_op4_params_desc;
bool_t xdr_disp_op4_params(XDR *xdrs, disp_op4_params *rec);
bool_t xdr_disp_op4_params_list(XDR *xdrs, disp_op4_params *first);

typedef struct disp_op4_ret {
    uint64_t header;
    struct disp_op4_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    struct disp_text_kind_item *m1;
} disp_op4_ret;
extern const disp_desc disp_op4_ret_desc;
bool_t xdr_disp_op4_ret(XDR *xdrs, disp_op4_ret *rec);
bool_t xdr_disp_op4_ret_list(XDR *xdrs, disp_op4_ret *first);

typedef struct disp_op5_params {
    uint64_t header;
    struct disp_op5_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
} disp_op5_params;
extern const disp_desc disp_op5_params_desc;
bool_t xdr_disp_op5_params(XDR *xdrs, disp_op5_params *rec);
bool_t xdr_disp_op5_params_list(XDR *xdrs, disp_op5_params *first);

/* Returns one int32_t of the same type as the request's m1. As the value is a plain integer and
   cannot be null, err is what separates a failed call from a result of 0. */
typedef struct disp_op5_ret {
    uint64_t header;
    struct disp_op5_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
} disp_op5_ret;
extern const disp_desc disp_op5_ret_desc;
bool_t xdr_disp_op5_ret(XDR *xdrs, disp_op5_ret *rec);
bool_t xdr_disp_op5_ret_list(XDR *xdrs, disp_op5_ret *first);

typedef struct disp_op8_params {
    uint64_t header;
    struct disp_op8_params *next;
    char *label;
    attrlist attrs;
    char *m1;
    char *m2;
} disp_op8_params;
extern const disp_desc disp_op8_params_desc;
bool_t xdr_disp_op8_params(XDR *xdrs, disp_op8_params *rec);
bool_t xdr_disp_op8_params_list(XDR *xdrs, disp_op8_params *first);

/* Adds an unsigned 32-bit value behind the list that op4 also returns. Code written for the op4
   reply can walk m1 in the same way, but would overlook m2. */
typedef struct disp_op8_ret {
    uint64_t header;
    struct disp_op8_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    struct disp_text_kind_item *m1;
    uint32_t m2;
} disp_op8_ret;
extern const disp_desc disp_op8_ret_desc;
bool_t xdr_disp_op8_ret(XDR *xdrs, disp_op8_ret *rec);
bool_t xdr_disp_op8_ret_list(XDR *xdrs, disp_op8_ret *first);

/* Has nothing after the prefix, so any selection must come through label or attrs.
   disp_op10_params nests this record in its m5. */
typedef struct disp_op9_params {
    uint64_t header;
    struct disp_op9_params *next;
    char *label;
    attrlist attrs;
} disp_op9_params;
extern const disp_desc disp_op9_params_desc;
bool_t xdr_disp_op9_params(XDR *xdrs, disp_op9_params *rec);
bool_t xdr_disp_op9_params_list(XDR *xdrs, disp_op9_params *first);

typedef struct disp_op9_ret {
    uint64_t header;
    struct disp_op9_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    struct disp_summary_rec *m1;
} disp_op9_ret;
extern const disp_desc disp_op9_ret_desc;
bool_t xdr_disp_op9_ret(XDR *xdrs, disp_op9_ret *rec);
bool_t xdr_disp_op9_ret_list(XDR *xdrs, disp_op9_ret *first);

/* Places an enum_t behind the list, which the reply leaves out: m1 and m2 match in type between
   disp_op14_params and disp_op14_ret, and m3 exists only in the request. */
typedef struct disp_op14_params {
    uint64_t header;
    struct disp_op14_params *next;
    char *label;
    attrlist attrs;
    char *m1;
    struct disp_text4_kind_item *m2;
    enum_t m3;
} disp_op14_params;
extern const disp_desc disp_op14_params_desc;
bool_t xdr_disp_op14_params(XDR *xdrs, disp_op14_params *rec);
bool_t xdr_disp_op14_params_list(XDR *xdrs, disp_op14_params *first);

typedef struct disp_op14_ret {
    uint64_t header;
    struct disp_op14_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    char *m1;
    struct disp_text4_kind_item *m2;
} disp_op14_ret;
extern const disp_desc disp_op14_ret_desc;
bool_t xdr_disp_op14_ret(XDR *xdrs, disp_op14_ret *rec);
bool_t xdr_disp_op14_ret_list(XDR *xdrs, disp_op14_ret *first);

/* Used for op16 directly and nested as m5 in disp_op15_params, so a change here reaches both
   opcodes. */
typedef struct disp_op16_params {
    uint64_t header;
    struct disp_op16_params *next;
    char *label;
    attrlist attrs;
    enum_t m1;
    enum_t m2;
} disp_op16_params;
extern const disp_desc disp_op16_params_desc;
bool_t xdr_disp_op16_params(XDR *xdrs, disp_op16_params *rec);
bool_t xdr_disp_op16_params_list(XDR *xdrs, disp_op16_params *first);

typedef struct disp_op16_ret {
    uint64_t header;
    struct disp_op16_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
} disp_op16_ret;
extern const disp_desc disp_op16_ret_desc;
bool_t xdr_disp_op16_ret(XDR *xdrs, disp_op16_ret *rec);
bool_t xdr_disp_op16_ret_list(XDR *xdrs, disp_op16_ret *first);

typedef struct disp_op27_params {
    uint64_t header;
    struct disp_op27_params *next;
    char *label;
    attrlist attrs;
    char *m1;
} disp_op27_params;
extern const disp_desc disp_op27_params_desc;
bool_t xdr_disp_op27_params(XDR *xdrs, disp_op27_params *rec);
bool_t xdr_disp_op27_params_list(XDR *xdrs, disp_op27_params *first);

/* Has the same body as disp_op14_ret, a string and a list of disp_text4_kind_item, although the
   op27 request sends only a string and no list. */
typedef struct disp_op27_ret {
    uint64_t header;
    struct disp_op27_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    char *m1;
    struct disp_text4_kind_item *m2;
} disp_op27_ret;
extern const disp_desc disp_op27_ret_desc;
bool_t xdr_disp_op27_ret(XDR *xdrs, disp_op27_ret *rec);
bool_t xdr_disp_op27_ret_list(XDR *xdrs, disp_op27_ret *first);

/* A composite request: besides its own members it can point to parameter records of ops 2, 3 and
   14. Note when looking a record up that declarations do not follow the opcode numbers, as 14, 16
   and 27 come before 6. */
typedef struct disp_op6_params {
    uint64_t header;
    struct disp_op6_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    char *m2;
    enum_t m3;
    /* m4 and m5 are attribute lists of the body and distinct from attrs in the prefix. Several
       later records have such a pair, so take care which of the three a value is put in. */
    attrlist m4;
    attrlist m5;
    /* The nested record is a full parameter record with its own header, next, label and attrs. Its
       link belongs to the nested record's chain and is unrelated to the link of this op6 record. */
    struct disp_op2_params *m6;
    struct disp_op3_params *m7;
    struct disp_op14_params *m8;
} disp_op6_params;
extern const disp_desc disp_op6_params_desc;
bool_t xdr_disp_op6_params(XDR *xdrs, disp_op6_params *rec);
bool_t xdr_disp_op6_params_list(XDR *xdrs, disp_op6_params *first);

/* Returns values and attributes directly and does not nest replies of ops 2, 3 or 14, although the
   request nests their parameters. */
typedef struct disp_op6_ret {
    uint64_t header;
    struct disp_op6_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    enum_t m2;
    char *m3;
    char *m4;
    /* Three neighbours of the same type, followed by two of attrlist; the compiler cannot catch an
       exchange within either group. */
    vallist m5;
    vallist m6;
    vallist m7;
    attrlist m8;
    attrlist m9;
} disp_op6_ret;
extern const disp_desc disp_op6_ret_desc;
bool_t xdr_disp_op6_ret(XDR *xdrs, disp_op6_ret *rec);
bool_t xdr_disp_op6_ret_list(XDR *xdrs, disp_op6_ret *first);

typedef struct disp_op7_params {
    uint64_t header;
    struct disp_op7_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    struct disp_op2_params *m2;
    int32_t m3;
} disp_op7_params;
extern const disp_desc disp_op7_params_desc;
bool_t xdr_disp_op7_params(XDR *xdrs, disp_op7_params *rec);
bool_t xdr_disp_op7_params_list(XDR *xdrs, disp_op7_params *first);

typedef struct disp_op7_ret {
    uint64_t header;
    struct disp_op7_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    /* This is the op2 parameter record and not disp_op2_ret: request and reply of op7 have the
       same three body members, and only the err pointer in the prefix sets their layouts apart. */
    struct disp_op2_params *m2;
    int32_t m3;
} disp_op7_ret;
extern const disp_desc disp_op7_ret_desc;
bool_t xdr_disp_op7_ret(XDR *xdrs, disp_op7_ret *rec);
bool_t xdr_disp_op7_ret_list(XDR *xdrs, disp_op7_ret *first);

typedef struct disp_op10_params {
    uint64_t header;
    struct disp_op10_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    char *m2;
    attrlist m3;
    attrlist m4;
    /* Nests the op9 request, while the reply carries the op9 result in the same place: m5 of
       disp_op10_ret is the disp_summary_rec that disp_op9_ret holds in m1, without an op9 reply
       prefix around it. */
    struct disp_op9_params *m5;
} disp_op10_params;
extern const disp_desc disp_op10_params_desc;
bool_t xdr_disp_op10_params(XDR *xdrs, disp_op10_params *rec);
bool_t xdr_disp_op10_params_list(XDR *xdrs, disp_op10_params *first);

typedef struct disp_op10_ret {
    uint64_t header;
    struct disp_op10_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    char *m2;
    attrlist m3;
    attrlist m4;
    struct disp_summary_rec *m5;
} disp_op10_ret;
extern const disp_desc disp_op10_ret_desc;
bool_t xdr_disp_op10_ret(XDR *xdrs, disp_op10_ret *rec);
bool_t xdr_disp_op10_ret_list(XDR *xdrs, disp_op10_ret *first);

typedef struct disp_op11_params {
    uint64_t header;
    struct disp_op11_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    /* This flag shifts the numbering against the reply: the string is m3 here but m2 in
       disp_op11_ret, and the two attribute lists are m4 and m5 here but m3 and m4 there. */
    bool_t m2;
    char *m3;
    attrlist m4;
    attrlist m5;
} disp_op11_params;
extern const disp_desc disp_op11_params_desc;
bool_t xdr_disp_op11_params(XDR *xdrs, disp_op11_params *rec);
bool_t xdr_disp_op11_params_list(XDR *xdrs, disp_op11_params *first);

typedef struct disp_op11_ret {
    uint64_t header;
    struct disp_op11_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    char *m2;
    attrlist m3;
    attrlist m4;
} disp_op11_ret;
extern const disp_desc disp_op11_ret_desc;
bool_t xdr_disp_op11_ret(XDR *xdrs, disp_op11_ret *rec);
bool_t xdr_disp_op11_ret_list(XDR *xdrs, disp_op11_ret *first);

typedef struct disp_op12_params {
    uint64_t header;
    struct disp_op12_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    char *m2;
    attrlist m3;
} disp_op12_params;
extern const disp_desc disp_op12_params_desc;
bool_t xdr_disp_op12_params(XDR *xdrs, disp_op12_params *rec);
bool_t xdr_disp_op12_params_list(XDR *xdrs, disp_op12_params *first);

typedef struct disp_op12_ret {
    uint64_t header;
    struct disp_op12_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    char *m2;
    /* Errors per element, each with its own errinfo, in addition to err for the whole reply. A
       null err therefore does not by itself show that the list holds no errors; both places need
       to be read. */
    struct disp_text_error_item *m3;
    char *m4;
    attrlist m5;
} disp_op12_ret;
extern const disp_desc disp_op12_ret_desc;
bool_t xdr_disp_op12_ret(XDR *xdrs, disp_op12_ret *rec);
bool_t xdr_disp_op12_ret_list(XDR *xdrs, disp_op12_ret *first);

/* Carries two strings where the reply has one, so the attribute lists are m4 and m5 in the request
   and m3 and m4 in the reply. */
typedef struct disp_op13_params {
    uint64_t header;
    struct disp_op13_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    char *m2;
    char *m3;
    attrlist m4;
    attrlist m5;
} disp_op13_params;
extern const disp_desc disp_op13_params_desc;
bool_t xdr_disp_op13_params(XDR *xdrs, disp_op13_params *rec);
bool_t xdr_disp_op13_params_list(XDR *xdrs, disp_op13_params *first);

typedef struct disp_op13_ret {
    uint64_t header;
    struct disp_op13_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    char *m2;
    attrlist m3;
    attrlist m4;
} disp_op13_ret;
extern const disp_desc disp_op13_ret_desc;
bool_t xdr_disp_op13_ret(XDR *xdrs, disp_op13_ret *rec);
bool_t xdr_disp_op13_ret_list(XDR *xdrs, disp_op13_ret *first);

typedef struct disp_op15_params {
    uint64_t header;
    struct disp_op15_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    char *m2;
    attrlist m3;
    attrlist m4;
    /* Nests the op16 request with its two enum_t members. The reply has no op16 record in return
       and carries a single enum_t, m3, in its body. */
    struct disp_op16_params *m5;
} disp_op15_params;
extern const disp_desc disp_op15_params_desc;
bool_t xdr_disp_op15_params(XDR *xdrs, disp_op15_params *rec);
bool_t xdr_disp_op15_params_list(XDR *xdrs, disp_op15_params *first);

typedef struct disp_op15_ret {
    uint64_t header;
    struct disp_op15_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    char *m2;
    enum_t m3;
    attrlist m4;
    attrlist m5;
} disp_op15_ret;
extern const disp_desc disp_op15_ret_desc;
bool_t xdr_disp_op15_ret(XDR *xdrs, disp_op15_ret *rec);
bool_t xdr_disp_op15_ret_list(XDR *xdrs, disp_op15_ret *first);

typedef struct disp_op17_params {
    uint64_t header;
    struct disp_op17_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    char *m2;
    attrlist m3;
    attrlist m4;
} disp_op17_params;
extern const disp_desc disp_op17_params_desc;
bool_t xdr_disp_op17_params(XDR *xdrs, disp_op17_params *rec);
bool_t xdr_disp_op17_params_list(XDR *xdrs, disp_op17_params *first);

typedef struct disp_op17_ret {
    uint64_t header;
    struct disp_op17_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    char *m2;
    /* Signed 64-bit value that the op17 request has no counterpart for. It moves the attribute
       lists to m4 and m5, against m3 and m4 in the request. */
    int64_t m3;
    attrlist m4;
    attrlist m5;
} disp_op17_ret;
extern const disp_desc disp_op17_ret_desc;
bool_t xdr_disp_op17_ret(XDR *xdrs, disp_op17_ret *rec);
bool_t xdr_disp_op17_ret_list(XDR *xdrs, disp_op17_ret *first);

typedef struct disp_op18_params {
    uint64_t header;
    struct disp_op18_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    attrlist m3;
    attrlist m4;
    /* Divides the body attribute lists into two pairs, m3 with m4 before it and m6 with m7 after
       it. Together with attrs the record thus holds five lists, told apart only by position. */
    int32_t m5;
    attrlist m6;
    attrlist m7;
} disp_op18_params;
extern const disp_desc disp_op18_params_desc;
bool_t xdr_disp_op18_params(XDR *xdrs, disp_op18_params *rec);
bool_t xdr_disp_op18_params_list(XDR *xdrs, disp_op18_params *first);

typedef struct disp_op18_ret {
    uint64_t header;
    struct disp_op18_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    /* Comes from the shared resource types, as does the same member in disp_op24_ret, so one
       reader can serve both replies: their members agree in type and order. */
    reslist *m2;
    attrlist m3;
    attrlist m4;
} disp_op18_ret;
extern const disp_desc disp_op18_ret_desc;
bool_t xdr_disp_op18_ret(XDR *xdrs, disp_op18_ret *rec);
bool_t xdr_disp_op18_ret_list(XDR *xdrs, disp_op18_ret *first);

typedef struct disp_op19_params {
    uint64_t header;
    struct disp_op19_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    attrlist m3;
    attrlist m4;
} disp_op19_params;
extern const disp_desc disp_op19_params_desc;
bool_t xdr_disp_op19_params(XDR *xdrs, disp_op19_params *rec);
bool_t xdr_disp_op19_params_list(XDR *xdrs, disp_op19_params *first);

/* Body of one int32_t and two attribute lists. The replies of ops 21, 22 and 23 repeat this form,
   each as its own type with its own routines. */
typedef struct disp_op19_ret {
    uint64_t header;
    struct disp_op19_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    attrlist m2;
    attrlist m3;
} disp_op19_ret;
extern const disp_desc disp_op19_ret_desc;
bool_t xdr_disp_op19_ret(XDR *xdrs, disp_op19_ret *rec);
bool_t xdr_disp_op19_ret_list(XDR *xdrs, disp_op19_ret *first);

typedef struct disp_op20_params {
    uint64_t header;
    struct disp_op20_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    ssid_lst *m2;
    attrlist m3;
    attrlist m4;
} disp_op20_params;
extern const disp_desc disp_op20_params_desc;
bool_t xdr_disp_op20_params(XDR *xdrs, disp_op20_params *rec);
bool_t xdr_disp_op20_params_list(XDR *xdrs, disp_op20_params *first);

typedef struct disp_op20_ret {
    uint64_t header;
    struct disp_op20_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    /* A second errinfo besides err in the prefix. The two pointers are independent, so code that
       releases or reports errors must handle both and should not take one for the other. */
    errinfo *m2;
    attrlist m3;
    attrlist m4;
} disp_op20_ret;
extern const disp_desc disp_op20_ret_desc;
bool_t xdr_disp_op20_ret(XDR *xdrs, disp_op20_ret *rec);
bool_t xdr_disp_op20_ret_list(XDR *xdrs, disp_op20_ret *first);

/* Ops 21, 22, 23 and 26 send members of the same types in the same order, so a wrong record type
   is easy to pick and hard to notice from the data alone. The routine chosen for the opcode must
   be the one for its own record. */
typedef struct disp_op21_params {
    uint64_t header;
    struct disp_op21_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    resource *m3;
    attrlist m4;
    attrlist m5;
} disp_op21_params;
extern const disp_desc disp_op21_params_desc;
bool_t xdr_disp_op21_params(XDR *xdrs, disp_op21_params *rec);
bool_t xdr_disp_op21_params_list(XDR *xdrs, disp_op21_params *first);

typedef struct disp_op21_ret {
    uint64_t header;
    struct disp_op21_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    attrlist m2;
    attrlist m3;
} disp_op21_ret;
extern const disp_desc disp_op21_ret_desc;
bool_t xdr_disp_op21_ret(XDR *xdrs, disp_op21_ret *rec);
bool_t xdr_disp_op21_ret_list(XDR *xdrs, disp_op21_ret *first);

typedef struct disp_op22_params {
    uint64_t header;
    struct disp_op22_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    /* Held by pointer, so the resource can be shared with other code in memory; whoever frees the
       record must know whether the resource belongs to it. */
    resource *m3;
    attrlist m4;
    attrlist m5;
} disp_op22_params;
extern const disp_desc disp_op22_params_desc;
bool_t xdr_disp_op22_params(XDR *xdrs, disp_op22_params *rec);
bool_t xdr_disp_op22_params_list(XDR *xdrs, disp_op22_params *first);

typedef struct disp_op22_ret {
    uint64_t header;
    struct disp_op22_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    attrlist m2;
    attrlist m3;
} disp_op22_ret;
extern const disp_desc disp_op22_ret_desc;
bool_t xdr_disp_op22_ret(XDR *xdrs, disp_op22_ret *rec);
bool_t xdr_disp_op22_ret_list(XDR *xdrs, disp_op22_ret *first);

typedef struct disp_op23_params {
    uint64_t header;
    struct disp_op23_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    resource *m3;
    attrlist m4;
    attrlist m5;
} disp_op23_params;
extern const disp_desc disp_op23_params_desc;
bool_t xdr_disp_op23_params(XDR *xdrs, disp_op23_params *rec);
bool_t xdr_disp_op23_params_list(XDR *xdrs, disp_op23_params *first);

typedef struct disp_op23_ret {
    uint64_t header;
    struct disp_op23_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    attrlist m2;
    attrlist m3;
} disp_op23_ret;
extern const disp_desc disp_op23_ret_desc;
bool_t xdr_disp_op23_ret(XDR *xdrs, disp_op23_ret *rec);
bool_t xdr_disp_op23_ret_list(XDR *xdrs, disp_op23_ret *first);

typedef struct disp_op24_params {
    uint64_t header;
    struct disp_op24_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    attrlist m3;
    /* A list of resource ids goes out, and the reply brings back a reslist in m2. */
    residlist *m4;
    attrlist m5;
    attrlist m6;
} disp_op24_params;
extern const disp_desc disp_op24_params_desc;
bool_t xdr_disp_op24_params(XDR *xdrs, disp_op24_params *rec);
bool_t xdr_disp_op24_params_list(XDR *xdrs, disp_op24_params *first);

typedef struct disp_op24_ret {
    uint64_t header;
    struct disp_op24_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    reslist *m2;
    attrlist m3;
    attrlist m4;
} disp_op24_ret;
extern const disp_desc disp_op24_ret_desc;
bool_t xdr_disp_op24_ret(XDR *xdrs, disp_op24_ret *rec);
bool_t xdr_disp_op24_ret_list(XDR *xdrs, disp_op24_ret *first);

/* Shows how named members count in the numbering: m1 is place 1, jobid, policy and action_seq take
   2 to 4, then come m5, action in place 6, and m7. */
typedef struct disp_op25_params {
    uint64_t header;
    struct disp_op25_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    uint32_t jobid;
    char *policy;
    char *action_seq;
    char *m5;
    /* Separated from action_seq by m5 here, whereas in disp_op25_ret the two are adjacent. Copying
       the shared strings between the records must be done by name and not as one block. */
    char *action;
    attrlist m7;
    attrlist m8;
} disp_op25_params;
extern const disp_desc disp_op25_params_desc;
bool_t xdr_disp_op25_params(XDR *xdrs, disp_op25_params *rec);
bool_t xdr_disp_op25_params_list(XDR *xdrs, disp_op25_params *first);

/* Repeats policy, action_seq and action from the request and adds group, pool and two 64-bit
   values. The named members fill places 2 to 6 and 8 to 9, leaving m1, m7, m10 and m11 as the
   numbered ones. */
typedef struct disp_op25_ret {
    uint64_t header;
    struct disp_op25_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    char *policy;
    char *action_seq;
    char *action;
    char *group;
    char *pool;
    char *m7;
    /* browse and retention are neighbours of the same signed type, so exchanging them would go
       unnoticed by the compiler. */
    int64_t browse;
    int64_t retention;
    attrlist m10;
    attrlist m11;
} disp_op25_ret;
extern const disp_desc disp_op25_ret_desc;
bool_t xdr_disp_op25_ret(XDR *xdrs, disp_op25_ret *rec);
bool_t xdr_disp_op25_ret_list(XDR *xdrs, disp_op25_ret *first);

typedef struct disp_op26_params {
    uint64_t header;
    struct disp_op26_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    resource *m3;
    attrlist m4;
    attrlist m5;
} disp_op26_params;
extern const disp_desc disp_op26_params_desc;
bool_t xdr_disp_op26_params(XDR *xdrs, disp_op26_params *rec);
bool_t xdr_disp_op26_params_list(XDR *xdrs, disp_op26_params *first);

typedef struct disp_op26_ret {
    uint64_t header;
    struct disp_op26_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    /* Returns a resource where the replies of ops 21, 22 and 23 go straight on to the attribute
       lists; these are therefore m3 and m4 here, not m2 and m3. */
    resource *m2;
    attrlist m3;
    attrlist m4;
} disp_op26_ret;
extern const disp_desc disp_op26_ret_desc;
bool_t xdr_disp_op26_ret(XDR *xdrs, disp_op26_ret *rec);
bool_t xdr_disp_op26_ret_list(XDR *xdrs, disp_op26_ret *first);

typedef struct disp_op28_params {
    uint64_t header;
    struct disp_op28_params *next;
    char *label;
    attrlist attrs;
    /* Comes before the four strings, so the first string of the body is m2. */
    enum_t m1;
    char *m2;
    char *m3;
    char *m4;
    char *m5;
} disp_op28_params;
extern const disp_desc disp_op28_params_desc;
bool_t xdr_disp_op28_params(XDR *xdrs, disp_op28_params *rec);
bool_t xdr_disp_op28_params_list(XDR *xdrs, disp_op28_params *first);

typedef struct disp_op28_ret {
    uint64_t header;
    struct disp_op25_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    attrlist m1;
} disp_op28_ret;
extern const disp_desc disp_op28_ret_desc;
bool_t xdr_disp_op28_ret(XDR *xdrs, disp_op28_ret *rec);
bool_t xdr_disp_op28_ret_list(XDR *xdrs, disp_op28_ret *first);

typedef struct disp_op29_params {
    uint64_t header;
    struct disp_op29_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    attrlist m3;
    /* The only difference in member types from disp_op24_params. It moves the residlist from m4 to
       m5 and the closing attribute lists to m6 and m7. */
    int32_t m4;
    residlist *m5;
    attrlist m6;
    attrlist m7;
} disp_op29_params;
extern const disp_desc disp_op29_params_desc;
bool_t xdr_disp_op29_params(XDR *xdrs, disp_op29_params *rec);
bool_t xdr_disp_op29_params_list(XDR *xdrs, disp_op29_params *first);

typedef struct disp_op29_ret {
    uint64_t header;
    struct disp_op29_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    /* Resource ids only, where ops 18 and 24 return a reslist in this place. */
    residlist *m2;
    attrlist m3;
    attrlist m4;
} disp_op29_ret;
extern const disp_desc disp_op29_ret_desc;
bool_t xdr_disp_op29_ret(XDR *xdrs, disp_op29_ret *rec);
bool_t xdr_disp_op29_ret_list(XDR *xdrs, disp_op29_ret *first);

/* Matches disp_op31_params member for member; the opcodes differ in their replies, as op30 returns
   a chain of disp_entry_item and op31 an additional attribute list. */
typedef struct disp_op30_params {
    uint64_t header;
    struct disp_op30_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    attrlist m3;
    attrlist m4;
    attrlist m5;
} disp_op30_params;
extern const disp_desc disp_op30_params_desc;
bool_t xdr_disp_op30_params(XDR *xdrs, disp_op30_params *rec);
bool_t xdr_disp_op30_params_list(XDR *xdrs, disp_op30_params *first);

typedef struct disp_op30_ret {
    uint64_t header;
    struct disp_op30_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    struct disp_entry_item *m2;
    attrlist m3;
    attrlist m4;
} disp_op30_ret;
extern const disp_desc disp_op30_ret_desc;
bool_t xdr_disp_op30_ret(XDR *xdrs, disp_op30_ret *rec);
bool_t xdr_disp_op30_ret_list(XDR *xdrs, disp_op30_ret *first);

typedef struct disp_op31_params {
    uint64_t header;
    struct disp_op31_params *next;
    char *label;
    attrlist attrs;
    int32_t m1;
    int64_t m2;
    attrlist m3;
    attrlist m4;
    attrlist m5;
} disp_op31_params;
extern const disp_desc disp_op31_params_desc;
bool_t xdr_disp_op31_params(XDR *xdrs, disp_op31_params *rec);
bool_t xdr_disp_op31_params_list(XDR *xdrs, disp_op31_params *first);

typedef struct disp_op31_ret {
    uint64_t header;
    struct disp_op31_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    attrlist m2;
    attrlist m3;
    attrlist m4;
} disp_op31_ret;
extern const disp_desc disp_op31_ret_desc;
bool_t xdr_disp_op31_ret(XDR *xdrs, disp_op31_ret *rec);
bool_t xdr_disp_op31_ret_list(XDR *xdrs, disp_op31_ret *first);

/* Ten strings in a row without anything between them to mark a slip: leaving one out when filling
   by position moves the later ones by one place without a compile error. */
typedef struct disp_op32_params {
    uint64_t header;
    struct disp_op32_params *next;
    char *label;
    attrlist attrs;
    char *m1;
    char *m2;
    char *m3;
    char *m4;
    char *m5;
    char *m6;
    char *m7;
    char *m8;
    char *m9;
    char *m10;
} disp_op32_params;
extern const disp_desc disp_op32_params_desc;
bool_t xdr_disp_op32_params(XDR *xdrs, disp_op32_params *rec);
bool_t xdr_disp_op32_params_list(XDR *xdrs, disp_op32_params *first);

typedef struct disp_op32_ret {
    uint64_t header;
    struct disp_op32_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
} disp_op32_ret;
extern const disp_desc disp_op32_ret_desc;
bool_t xdr_disp_op32_ret(XDR *xdrs, disp_op32_ret *rec);
bool_t xdr_disp_op32_ret_list(XDR *xdrs, disp_op32_ret *first);

typedef struct disp_op33_ret {
    uint64_t header;
    struct disp_op33_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    char *m1;
    int32_t m2;
    int32_t m3;
    char *m4;
    /* An attribute list between two strings, apart from attrs in the prefix, so a reader going
       through the strings must step over it to reach m6. */
    attrlist m5;
    char *m6;
} disp_op33_ret;
extern const disp_desc disp_op33_ret_desc;
bool_t xdr_disp_op33_ret(XDR *xdrs, disp_op33_ret *rec);
bool_t xdr_disp_op33_ret_list(XDR *xdrs, disp_op33_ret *first);

typedef struct disp_op36_params {
    uint64_t header;
    struct disp_op36_params *next;
    char *label;
    attrlist attrs;
    char *m1;
    int64_t m2;
} disp_op36_params;
extern const disp_desc disp_op36_params_desc;
bool_t xdr_disp_op36_params(XDR *xdrs, disp_op36_params *rec);
bool_t xdr_disp_op36_params_list(XDR *xdrs, disp_op36_params *first);

typedef struct disp_op36_ret {
    uint64_t header;
    struct disp_op36_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    /* Two levels lead to the data: this pointer gives the disp_series_rec, whose m5 starts the
       chain of items. Either pointer may be null and should be tested before it is followed. */
    struct disp_series_rec *m1;
} disp_op36_ret;
extern const disp_desc disp_op36_ret_desc;
bool_t xdr_disp_op36_ret(XDR *xdrs, disp_op36_ret *rec);
bool_t xdr_disp_op36_ret_list(XDR *xdrs, disp_op36_ret *first);

/* Six strings after the common prefix, the same form as disp_op41_params, but answered by a reply
   that has only err and attrs. */
typedef struct disp_op37_params {
    uint64_t header;
    struct disp_op37_params *next;
    char *label;
    attrlist attrs;
    char *m1;
    char *m2;
    char *m3;
    char *m4;
    char *m5;
    char *m6;
} disp_op37_params;
extern const disp_desc disp_op37_params_desc;
bool_t xdr_disp_op37_params(XDR *xdrs, disp_op37_params *rec);
bool_t xdr_disp_op37_params_list(XDR *xdrs, disp_op37_params *first);

typedef struct disp_op37_ret {
    uint64_t header;
    struct disp_op37_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
} disp_op37_ret;
extern const disp_desc disp_op37_ret_desc;
bool_t xdr_disp_op37_ret(XDR *xdrs, disp_op37_ret *rec);
bool_t xdr_disp_op37_ret_list(XDR *xdrs, disp_op37_ret *first);

/* Departs from the usual parameter prefix: there is no label and no attrs, and m1 follows next
   directly. With 8-byte pointers m1 is at offset 16, where the other parameter records have label,
   so generic code must not read label or attrs from an op38 record. */
typedef struct disp_op38_params {
    uint64_t header;
    struct disp_op38_params *next;
    char *m1;
    char *m2;
    int64_t m3;
    uint32_t m4;
    enum_t m5;
} disp_op38_params;
extern const disp_desc disp_op38_params_desc;
bool_t xdr_disp_op38_params(XDR *xdrs, disp_op38_params *rec);
bool_t xdr_disp_op38_params_list(XDR *xdrs, disp_op38_params *first);

typedef struct disp_op38_ret {
    uint64_t header;
    struct disp_op38_ret *next;
    char *m1;
    int64_t m2;
    enum_t m3;
    /* Stands last and not in the prefix. With 8-byte pointers and the usual alignment it is at
       offset 40, while the other opcode replies have err at 24, which is where this record keeps
       m2. */
    errinfo *err;
} disp_op38_ret;
extern const disp_desc disp_op38_ret_desc;
bool_t xdr_disp_op38_ret(XDR *xdrs, disp_op38_ret *rec);
bool_t xdr_disp_op38_ret_list(XDR *xdrs, disp_op38_ret *first);

typedef struct disp_op40_params {
    uint64_t header;
    struct disp_op40_params *next;
    char *label;
    attrlist attrs;
    char *m1;
    char *m2;
} disp_op40_params;
extern const disp_desc disp_op40_params_desc;
bool_t xdr_disp_op40_params(XDR *xdrs, disp_op40_params *rec);
bool_t xdr_disp_op40_params_list(XDR *xdrs, disp_op40_params *first);

typedef struct disp_op40_ret {
    uint64_t header;
    struct disp_op40_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    char *m1;
} disp_op40_ret;
extern const disp_desc disp_op40_ret_desc;
bool_t xdr_disp_op40_ret(XDR *xdrs, disp_op40_ret *rec);
bool_t xdr_disp_op40_ret_list(XDR *xdrs, disp_op40_ret *first);

typedef struct disp_op41_params {
    uint64_t header;
    struct disp_op41_params *next;
    char *label;
    attrlist attrs;
    char *m1;
    char *m2;
    char *m3;
    char *m4;
    char *m5;
    char *m6;
} disp_op41_params;
extern const disp_desc disp_op41_params_desc;
bool_t xdr_disp_op41_params(XDR *xdrs, disp_op41_params *rec);
bool_t xdr_disp_op41_params_list(XDR *xdrs, disp_op41_params *first);

/* Unsigned 64-bit results cannot hold a negative marker for failure, so a caller has to learn of a
   failed call through err. */
typedef struct disp_op41_ret {
    uint64_t header;
    struct disp_op41_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
    int32_t m1;
    int32_t m2;
    uint64_t m3;
    uint64_t m4;
} disp_op41_ret;
extern const disp_desc disp_op41_ret_desc;
bool_t xdr_disp_op41_ret(XDR *xdrs, disp_op41_ret *rec);
bool_t xdr_disp_op41_ret_list(XDR *xdrs, disp_op41_ret *first);

/* Joins the two op41 records: m1 to m6 are the six strings of disp_op41_params, and m7 to m10 have
   the types of m1 to m4 in disp_op41_ret, in the same order. A value read from m3 of that reply
   thus corresponds in position to m9 here. */
typedef struct disp_op42_params {
    uint64_t header;
    struct disp_op42_params *next;
    char *label;
    attrlist attrs;
    char *m1;
    char *m2;
    char *m3;
    char *m4;
    char *m5;
    char *m6;
    int32_t m7;
    int32_t m8;
    uint64_t m9;
    uint64_t m10;
} disp_op42_params;
extern const disp_desc disp_op42_params_desc;
bool_t xdr_disp_op42_params(XDR *xdrs, disp_op42_params *rec);
bool_t xdr_disp_op42_params_list(XDR *xdrs, disp_op42_params *first);

/* Carries no values back, so confirmation of op42 rests on err and attrs alone. */
typedef struct disp_op42_ret {
    uint64_t header;
    struct disp_op42_ret *next;
    char *label;
    errinfo *err;
    attrlist attrs;
} disp_op42_ret;
extern const disp_desc disp_op42_ret_desc;
bool_t xdr_disp_op42_ret(XDR *xdrs, disp_op42_ret *rec);
bool_t xdr_disp_op42_ret_list(XDR *xdrs, disp_op42_ret *first);

#ifdef __cplusplus
}
#endif
