// The installation folders a backup run needs: the agent root (the resolved
// "/opt/quenapps/fileward") with its bin, lib, logs, tmp, config, settings
// and keycoffer folders, and find_bxrlogsdir, the logs folder of the run's
// log file, which BXR_DIR_PATH moves. The engine takes them from the storage
// layer's folder family, so every program of the suite agrees on them.
//
// Results are library-owned texts (never freed); set the installation kind
// and ask for the folders from the main thread before starting workers.
#pragma once

#include "bxr/lib/bxrdirs.h"
