/*
** The save-file hooks of a save session and the cut-off check.
*/
#include "bxr/libasm/savefile.h"

#include "bxr/lib/bxr_varp.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <string.h>

int sf_start(sfhead *hdr)
{
    bxr_sc *sc = bxr_getsc();
    if (hdr != &sc->sfhead) {
        sfhead_free(&sc->sfhead);
        sfhead_copy(&sc->sfhead, hdr);
    }
    sc->ss_files++;
    return 1;
}

int sf_end(void)
{
    bxr_sc *sc = bxr_getsc();
    uint64_t start = sc->sf_file_start;
    uint64_t length = sc->ss_size >= start ? sc->ss_size - start : 0;
    sc->sfhead.sf_saverec.sr_id = start;
    sc->sfhead.sf_saverec.sr_size = length;
    if (Debug > 1)
        debugprintf("off %llu len %llu file #%llu %s\n", (unsigned long long)start,
                    (unsigned long long)length, (unsigned long long)sc->ss_files,
                    sc->sfhead.sf_saverec.sr_filename != nullptr ? sc->sfhead.sf_saverec.sr_filename : "");
    sc->since_mark += length;
    return 1;
}

bool_t check_ss_cutoff(XDR *xdrs)
{
    (void)xdrs;
    bxr_sc *sc = bxr_getsc();
    if (sc->sc_error) return 0;
    if (sc->savetime == 0 || sc->ss_cutoff == 0 || sc->ss_size < sc->ss_cutoff) return 1;
    sc->sc_error = 1;
    msg_print(72829, 55000, MSG_DEST_STDERR, "Failed to continue save set: %s", STX_KIND_ERRTEXT,
              "save-set continuation is not available");
    return 0;
}
