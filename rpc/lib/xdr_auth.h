/*
** Wire forms of the records of the authentication layers: the gsskrzmv1
** mechanism's names, credentials, tokens and session data, RPCSEC_GSS, the
** local authentication daemon's program and the session-channel records.
** The records and their routines come from auth_records.x (rpcgen).
**
** Every routine takes the stream and a pointer to the record and returns 1
** or 0. Decoding wants a zeroed record (or one an earlier decode filled) and
** allocates the texts, blocks, arrays and optional records it meets; the
** free direction releases them and nulls the pointers. After a failure the
** caller releases the partly decoded record with the same routine in the
** free direction. A union discriminant with no arm fails.
*/
#pragma once

#include "rpc/lib/auth_records.h"
