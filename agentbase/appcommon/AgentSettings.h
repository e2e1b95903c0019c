// The agent settings readers: each switch the managing service sets for the
// whole host has its own reader of the agent settings file
// "global_config.json" (object "settings"), and falls back to its default
// whenever the file, its object or a value is missing or of another JSON
// type; beside it the older key=value settings file. A reader whose switch
// is the caller's to judge throws errfailure (its message number and code as
// said below) after setting its defaults; the others never throw. None caches
// or changes a file: every call reads afresh, from any thread.
#pragma once

#include <map>
#include <string>

namespace libappcommon
{

// The agent settings file: "agentsvc/AddOns/global_config.json" beside the
// database agent's home folder.
void getAgentSettingsPath(std::string &path);

// "agentService"/"enableMsgV2" (default false); throws errfailure 203519 (code 353000)
// without the file, 202777 or 202778 when it cannot be read.
void readDealerprotocolSettings(bool &enableMsgV2);
// "clusterSettings"/"disableClusterDiscovery" (default false).
bool readLinuxClusterSettings();
// Where readLinuxClusterSettings says the file is missing (a MSG_DEST_* value;
// standard output unless set): a program whose standard output is its answer
// sends it elsewhere.
void setAgentSettingsNotes(int destination);
// "backupPromotionSettings"/"disableLogBackupPromotion" (default false); throws errfailure
// 3 (code 53000) without the file or when it cannot be read.
void readBackupPromotionSettings(bool &disableLogBackupPromotion);
// "manifestFileSettings"/"disableFileGeneration" (default false); true when the file was there.
bool checkManifestFileSettings(bool &disableFileGeneration);
// As checkManifestFileSettings, throwing errfailure 3 (code 53000) without the file or
// when it cannot be read.
void readManifestFileSettings(bool &disableFileGeneration);
// "quoralinkEncryptionSettings": overTheWire (default false) and level, a
// new text the caller frees when not empty (the caller's earlier text is
// freed first; null by default). Throws errfailure as readDealerprotocolSettings does.
void readEncryptionSettings(bool &overTheWire, char *&level);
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
