// zqr_params: the parameters of one data-target connection. The backup run
// fills it; the session manager and every session instance keep their own
// copy, so changing the caller's record later affects nothing already made.
//
// Thread safety: a plain value; copies are independent.
#pragma once
#include "quillet/base/ustring.h"

#include <stdint.h>

// Bits of the flag word that the session layer reads.
enum : uint32_t {
    ZQR_FLAG_LIBRARY_LOG = 0x4,             // write the library's log file
    ZQR_FLAG_SNAPSHOT_VERBOSE = 0x8,        // list snapshots in the engine log
    ZQR_FLAG_MANAGER_DETAIL = 0x10,         // detail lines of the session manager
    ZQR_FLAG_INSTANCE_DETAIL = 0x20,        // detail lines of the session instances
    ZQR_FLAG_SINGLE_QUEUE = 0x80,           // every stream on its primary, through the manager
    ZQR_FLAG_READ_STREAM = 0x100,           // read by the read streams
    ZQR_FLAG_READ_OPEN_OPTION = 0x10000,    // open option of read streams
    ZQR_FLAG_SKIP_SECURITY = 0x20000,       // "x27=2": skip certificates and encryption
    ZQR_FLAG_NO_CONNECT_TIMEOUT = 0x40000,  // 0 instead of 30 in the connect record
    ZQR_FLAG_RESTORE_CLONE_OFF = 0x80000,   // parallel restore: first switch off
    ZQR_FLAG_RESTORE_SECOND_OFF = 0x100000, // parallel restore: second switch off
    ZQR_FLAG_RESTORE_THIRD_ON = 0x200000,   // parallel restore: third switch on
    ZQR_FLAG_SYNTH_OPTION = 0x400000,       // read by the synthesis calls
    ZQR_FLAG_REPLICATION_KIND = 0x2000000,  // replication kind
};

struct zqr_params {
    int32_t libraryMemorySize = 0;  // size setting of the library instance (0: default)
    int32_t queueCapacity = 0;      // bound of every call queue (0: default)
    int32_t reserved = 0;           // not read by the session layer
    int32_t streamBufferSize = 0;   // stream buffer size (0: default)
    uint32_t flags = 0;             // ZQR_FLAG_* bits
    int32_t zqpInstance = 0;        // an already created library instance, 0 = none
    ustring applicationName;        // client name given to the library
    ustring logDirectory;           // folder of the library's log file
    uint64_t bandwidthCap = 0;      // bytes per second per worker, 0 = none
    ustring encryptionStrength;     // "NONE", "LOW", "MEDIUM", "HIGH"
    int32_t authMode = 0;           // 1 and 2 select certificate authentication
    uint8_t secureConnection = 0;   // encryption requested
    ustring clientCertPath;         // client certificate
    ustring clientKeyPath;          // client key
    ustring serverCertPath;         // server certificate
    ustring chainCertPath;          // chain certificate (may be empty)
    int32_t setting1 = 0;           // passed on
    int32_t setting2 = 0;           // passed on
    int32_t slowConnectSeconds = 0; // a connect slower than this is warned about, 0 = never
};
