/*
** The small services around client-direct save and recover: the process-wide
** recover-session list, the server-independent attributes handed on to the
** media daemon, the cloud gateway's mount options, and the descriptions of
** open client-direct files that block-based capture writes or reads itself.
*/
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/media/objrec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the recover-session list ---- */

/*
** Adds an entry for recover-session id with copies of rlist (may be null)
** and attrs, in front of any older entry of the id. Does nothing when the
** application disabled client-direct recover.
*/
void dfa_set_rs_info(uint64_t id, const rlist_t *rlist, attrlist attrs);
/* The attribute list of the newest entry of id (the entry's, not a copy), or null. */
attrlist dfa_get_rs_attrs(uint64_t id);
/* The chunk list of the newest entry of id (the entry's), or null. */
rlist_t *dfa_get_rs_rlist(uint64_t id);
/* Removes and frees the newest entry of id; none: nothing. */
void dfa_remove_rs_info(uint64_t id);
/* Sets attribute name to value in the newest entry of id; no entry: error 102126. */
errinfo *dfa_set_rs_attr(uint64_t id, const char *name, const char *value);

/* Makes the list's lock (once, from the recover initialisation); 1 when it exists. */
int dfa_rs_list_init(void);
/* Empties the list and destroys its lock (process exit). */
void dfa_rs_list_fini(void);

/* ---- attributes ---- */

/*
** In server-independent mode copies the server-independent attributes of
** source that have a non-empty first value into *target (first value under
** the same name). Outside that mode nothing.
*/
void dfa_get_si_attrs(attrlist source, attrlist *target);

/*
** The cloud gateway's mount options: *out (set to null first) becomes a copy
** of the "Nimbrel tallow set options" of the "BXR Nimbrel" resource of host
** in the session server's resource database; no such resource or attribute
** leaves it null. The database's error otherwise.
*/
errinfo *retrieve_setoptions_from_resdb(vallist *out, const char *host);

/* ---- client-direct file descriptions ---- */

/* 1 when the session t (may be null: 0) has a client-direct save, recover. */
int is_dfa_save(const bxr_t *t);
int is_dfa_recover(const bxr_t *t);

/*
** *out (must be null) becomes a new description of t's client-direct save:
** 1. 0 when arguments are wrong (message 96049 printed) or the save is not
** client-direct. Free with dfa_free_save_info.
*/
int dfa_get_save_info(bxr_t *t, dfa_file_desc **out);
/* The same for the client-direct recover stream rs (message 96050). */
int dfa_get_recover_info(bxr_t *t, XDR *rs, dfa_file_desc **out);

/*
** Closes the save file of t described by d (descriptors must agree: else
** error 96054 and nothing is closed); both descriptors become -1.
*/
errinfo *dfa_save_close_file(bxr_t *t, dfa_file_desc *d);
/* Closes the recover file of rs described by d; a mismatch (100717) still closes the record's file. */
errinfo *dfa_recover_close_file(bxr_t *t, XDR *rs, dfa_file_desc *d);

/*
** Ends t's client-direct save after its file was closed: frees the save
** record. 1 when done; 0 with message 97542 while the file is open, 96057
** for wrong arguments.
*/
int dfa_save_exit(bxr_t *t);
/* The same for the recover stream rs (messages 97543, 96058); its record is freed. */
int dfa_recover_exit(XDR *rs, bxr_t *t);

/* Frees *d (user, password wiped, path, appliance copy, attributes) and sets it null; else message 96051. */
void dfa_free_save_info(bxr_t *t, dfa_file_desc **d);

#ifdef __cplusplus
}
#endif
