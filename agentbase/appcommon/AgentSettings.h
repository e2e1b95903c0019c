// The agent settings readers: each switch the managing service sets for the
// whole host has its own reader of the agent settings file
// "global_config.json" (object "settings"), and falls back to its default
// whenever the file, its object or a value is missing or of another JSON
// type; beside it the older key=value settings file. No reader throws,
// caches or changes a file: every call reads afresh, from any thread.
#pragma once

#include "liblocal/kp_errinfo.h"

#include <map>
#include <string>

namespace libappcommon
{

// The agent settings file: "agentsvc/AddOns/global_config.json" beside the
// database agent's home folder.
void getAgentSettingsPath(std::string &path);

// "agentService"/"enableMsgV2" (default false); an error object (caller frees) or null.
errinfo *readDealerprotocolSettings(bool &enableMsgV2);
// "clusterSettings"/"disableClusterDiscovery" (default false).
bool readLinuxClusterSettings();
// Where readLinuxClusterSettings says the file is missing (a MSG_DEST_* value;
// standard output unless set): a program whose standard output is its answer
// sends it elsewhere.
void setAgentSettingsNotes(int destination);
// "backupPromotionSettings"/"disableLogBackupPromotion" (default false); an error object or null.
errinfo *readBackupPromotionSettings(bool &disableLogBackupPromotion);
// "manifestFileSettings"/"disableFileGeneration" (default false); true when the file was there.
bool checkManifestFileSettings(bool &disableFileGeneration);
// As checkManifestFileSettings, reporting by error object (or null).
errinfo *readManifestFileSettings(bool &disableFileGeneration);
// "quoralinkEncryptionSettings": overTheWire (default false) and level, a
// new text the caller frees when not empty (the caller's earlier text is
// freed first; null by default). An error object or null.
errinfo *readEncryptionSettings(bool &overTheWire, char *&level);
// "throttling"/"cpu", a decimal text; 100 unless it gives a number other than 0.
void readCpuThrottleSettings(int &value);
// "quoralinkAuthMode"/"TESSALINE_NEW_AUTH_ENABLE": "TESSALINE_NEW_AUTH_ENABLE=True"
// when exactly "True", else empty.
void readNewAuthSettings(std::string &entry);

// The key=value settings file fileName (default ".kelsave.filewardconfig")
// of the file-system agent's settings folder: one entry per line holding an
// equals sign, nothing trimmed, a later key replacing an earlier one. 0 when
// read, 1 (map unchanged) when the file cannot be opened.
int readKeyValueSettingsFile(std::map<std::string, std::string> &values, const char *fileName = nullptr);

} // namespace libappcommon
