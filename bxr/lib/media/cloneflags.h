/*
** The clone flag bits (ssc_flag) and volume bits (v_flags, v_locflags) that
** clone choice, the mirror rules and the clone lookups test.
*/
#pragma once

#define SSI_ENDED 0x4u          /* with SSI_INCOMPLETE: the clone was aborted */
#define SSI_ABORTED 0x200u      /* aborted */
#define SSI_EXPIRED 0x1000u     /* expired */
#define SSI_INCOMPLETE 0x10000u /* not finished */
#define SSI_SUSPECT 0x20000u    /* a read of it failed */
#define SSI_MIRROR 0x40000u     /* read-only mirror companion of a disk volume */
#define SSI_UNUSABLE 0x31200u   /* SSI_INCOMPLETE|SSI_ELIGIBLE|SSI_SUSPECT|SSI_PURGED of the traces */

#define SSF_CHECKPOINT_RESTART 0x800u /* ss_flags: checkpoint restart enabled */
#define SSF_CONTINUED_PIECE 0x800000u /* ss_flags: continued by a later piece */

#define VF_SCORE_LAST 0x400u /* v_flags: state score -60 */
#define VLF_SCORE_30A 0x1u   /* v_locflags: state score 30 */
#define VLF_SCORE_30B 0x2u   /* v_locflags: state score 30 */
#define VLF_SCORE_20 0x4u    /* v_locflags: state score 20 */
