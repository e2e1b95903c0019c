/*
** Device and volume information asked of the media daemon, and the
** server-independent builder that describes the device without a daemon.
** All return null for success or an errinfo. The device password stays in
** its enciphered form: it is deciphered only where it is used.
*/
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_rec.h"

/* Appliance and file device numbers written by the builder (numbers 1, 2 and 5). */
#define MMD_SI_ZQ_BLOCK 262144
#define MMD_SI_FILE_BLOCK 131072
#define MMD_SI_MAX_SIZE 2097152000
#define MMD_SI_LAST 131072

/* Procedure 68 into *out; in server-independent mode the builder (a handle is still required). */
errinfo *mm_get_device_info(mm_handle *h, attrlist attrs, mm_device_info *out, ssid_t ssid);
/* Procedure 71 into *out; server-independent: success, *out untouched. */
errinfo *mm_get_device_info_v2(mm_handle *h, attrlist attrs, mm_device_info_v2 *out, ssid_t ssid);
/* Procedure 73 into the caller's reply (its array the caller's on success); server-independent: nothing sent.
 */
errinfo *mm_get_device_info_v3(mm_handle *h, attrlist attrs, mm_device_info_reply_v3 *reply, ssid_lst *first);
/* Procedure 31: the three texts (heap) into the slots; server-independent: slots untouched. */
errinfo *mm_get_device_and_host(mm_handle *h, char **s1, char **device_path, char **s3);
/* Procedure 63 into *out; server-independent: *out untouched. */
errinfo *mm_get_vol_info(mm_handle *h, int flag, mm_vol_info *out);
/* Procedure 48; server-independent: nothing sent. */
errinfo *mm_load_backup_image(mm_handle *h, volid_t volid, int32_t value);
/*
** Reads the setting "Disable DFA-ZQ" of attrs as a yes/no setting, ignoring
** case: "Yes" or "True" sets *disabled to 1, "No" or "False" to 0, a missing
** attribute to absent. Any other value is an errinfo naming the setting and
** its value, with *disabled set to 1 so that nothing goes on as if direct
** access were asked for.
*/
errinfo *mm_dfa_zq_disabled(attrlist attrs, int absent, int *disabled);
/* The server-independent builder of mm_get_device_info. */
errinfo *mm_si_device_info(attrlist attrs, mm_device_info *out, const ssid_t *ssid);
