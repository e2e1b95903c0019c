// The installation folders of the file-system agent that a backup run needs:
// its root (the resolved "/opt/quenapps/fileward") with the bin, lib, logs,
// tmp, config, settings and keycoffer folders below it, and the logs folder
// of the run's log file, which BXR_DIR_PATH moves.
//
// Thread safety: every call works its answer out afresh; any thread.
#pragma once

#include "quillet/base/ustring.h"

// The agent root: the real path of "/opt/quenapps/fileward", or that text
// when it cannot be resolved.
ustring find_fwdquoralinkdir();
ustring find_fwdquoralinkbindir();
ustring find_fwdquoralinklibs();
ustring find_fwdquoralinklogsdir();
ustring find_fwdquoralinktmpdir();
ustring find_fwdquoralinkconfigdir();
ustring find_fwdquoralinksettingsdir();
ustring find_fwdquoralinkkeycofferdir();
// "$BXR_DIR_PATH/logs" when the variable is set (read on every call), else
// the agent's logs folder.
ustring find_bxrlogsdir();
