// fieldtrace: a field engineer's trace that is on only while the marker file
// /data01/oruveldebug exists; each call appends one line to that file.
//
// Thread safety: callable from any thread; lines are appended whole.
#pragma once

// Appends "[time pid] text" to the marker file; once the file is found missing
// or unopenable the trace stays off for the rest of the process.
void fieldtrace(const char *text);
