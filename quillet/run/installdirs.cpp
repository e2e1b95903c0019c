// Installation folders of the file-system agent.
#include "quillet/run/installdirs.h"

#include <limits.h>
#include <stdlib.h>

ustring find_fwdquoralinkdir()
{
    const char *root = "/opt/quenapps/fileward";
    char resolved[PATH_MAX];
    // realpath fails when the folder does not exist; the unresolved path is returned then, so
    // callers get a usable text either way.
    if (realpath(root, resolved) != nullptr) return ustring(resolved);
    return ustring(root);
}

// Resolves the root anew on each call; "bin" gives "/opt/quenapps/fileward/bin" when no link is
// involved.
static ustring below(const char *leaf)
{
    return ustring::sprintf("%s/%s", find_fwdquoralinkdir().c_str(), leaf);
}

ustring find_fwdquoralinkbindir()
{
    return below("bin");
}
ustring find_fwdquoralinklibs()
{
    return below("lib");
}
ustring find_fwdquoralinklogsdir()
{
    return below("logs");
}
ustring find_fwdquoralinktmpdir()
{
    return below("tmp");
}
ustring find_fwdquoralinkconfigdir()
{
    return below("config");
}
ustring find_fwdquoralinksettingsdir()
{
    return below("settings");
}
ustring find_fwdquoralinkkeycofferdir()
{
    return below("keycoffer");
}

ustring find_bxrlogsdir()
{
    const char *env = getenv("BXR_DIR_PATH");
    // An empty variable counts as unset. A value of "/data" gives "/data/logs", with links left
    // unresolved and existence unchecked.
    if (env != nullptr && *env != 0) return ustring::sprintf("%s/logs", env);
    return find_fwdquoralinklogsdir();
}
