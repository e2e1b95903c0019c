/*
** Names of the read-only twins of disk devices: a device path whose last
** component is "_AF_readonly" or "_OS_readonly" names the read-only twin of
** the device before it.
*/
#pragma once

/*
** The last separator of path (the last '/', or the last '\' when there is
** none) when the component after it is exactly "_AF_readonly" or
** "_OS_readonly"; path is cut there unless keep is set. Null (path
** unchanged) for any other path, a path without a separator, or null.
*/
char *strip_readonly_suffix(char *path, int keep);
