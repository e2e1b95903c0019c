/*
** Volume queries and updates of the media-database client: volumes created,
** fetched (by id, name, pool, family, barcode, location, selection or
** attributes), changed whole or by numbered update operations (applied by
** the client itself when the server lacks the procedures), deleted, and a
** per-thread cache of records by id.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

/* Volume update operation codes (see do_update_vol_op). */
#define VOL_OP_NONE 0
#define VOL_OP_USECOUNT 1
#define VOL_OP_FLAGS_AMOUNT 2
#define VOL_OP_MARK_FULL 3
#define VOL_OP_TOUCH 4
#define VOL_OP_LOCATION_FLAGS 5
#define VOL_OP_TEXT6 6
#define VOL_OP_LOCATION 7
#define VOL_OP_LOCFLAGS 8
#define VOL_OP_LOCATION_ALL 9
#define VOL_OP_ADD_AMOUNT 10

/* The records of a new volume with id (first record; caller frees with vol_free), or null. */
vol_t *new_volume(const volid_t *id);
/* Checked, retried new_volume into *out. */
errinfo *new_volume_with_retry(const volid_t *id, vol_t **out, int limit);
/* Stores v whole; on the appliance connection MMDB_NOT_IN_MODE_CODE. */
errinfo *update_volume(vol_t *v);
/* Applies update code from src to dst; 4152 for an unknown code. */
errinfo *do_update_vol_op(uint32_t code, const vol_t *src, vol_t *dst);
/* 1 for codes 0 to 9. */
int is_valid_update_vol_opcode(uint32_t code);
/* The server applies code from v; a server without the procedure gets update_vol_op_local. */
errinfo *update_vol_op(vol_t *v, uint32_t code, bool_t flag, int limit);
/* Fetches the stored record of v, applies code from v and stores it whole. */
errinfo *update_vol_op_local(uint32_t code, const vol_t *v, int limit);
/* update_vol_op for a list; *failed (caller frees with volid_list_free) the volumes not updated. */
errinfo *update_volumes_op(vol_lst *vols, uint32_t code, bool_t flag, int limit, volid_list **failed);

/* Raw queries: the records (caller frees with vol_lst_free / vol_free) or null, the reason in
 * mmdb_get_error(). */
vol_lst *select_vol(select_vol_info *info, bool_t flag, int32_t *more);
vol_lst *fetchvol_ids(const volid_t *id, bool_t flag);
vol_t *fetchvol_id(const volid_t *id, bool_t flag);
vol_lst *fetchvol_family(const char *text1, const char *text2, uint32_t word1, uint32_t word2, bool_t flag);
vol_lst *fetchvol_pool(const char *pool, uint32_t word1, uint32_t word2, bool_t flag);
vol_lst *fetchvol_name(const char *name, bool_t flag);
vol_lst *fetchvol_barcode(const char *barcode, bool_t flag);
vol_lst *fetchvol_location(const char *location, bool_t flag);

/* Checked, retried fetchvol_id into *out; not found 86898 (85005). */
errinfo *get_volume(const volid_t *id, vol_t **out, bool_t flag, int limit);
/* Checked, retried fetchvol_name into *out; not found 86901 (85005). */
errinfo *get_volumes_byname(const char *name, vol_lst **out, bool_t flag, int limit);
/* The first volume of the name into *out (4148 printed when more share it). */
errinfo *get_volume_byname(const char *name, vol_t **out, bool_t flag, int limit);

/* Deletes a volume (delete_volume6 with its v_word); no retry. */
errinfo *delete_volume(const volid_t *id);
/* delete_volume for a volume that may hold de-duplication backups. */
errinfo *delete_volume_ex(const volid_t *id);
errinfo *delete_volume_common(const volid_t *id, int dedup);

/* Every volume location, an array ended by null (caller frees the texts and the array), or null. */
char **enum_all_locations(void);
/* Removes from *place the records with the zero or the not-an-id volume id. */
void filter_special_vols(vol_lst **place);
/* *out = the volumes matching attrs (caller frees). */
errinfo *mmdb_get_volumes_by_attrs(attrlist attrs, bool_t flag, vol_lst **out);
/* Cached lookup by id; the record belongs to the thread's cache. */
vol_t *find_vol(const volid_t *id);
