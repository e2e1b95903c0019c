// zqr_config_flags: the third option table of the chain (flags_account <-
// zqr_config_flags <- utar_flags_info_nonuser). It registers the options of the
// engine's access to the Dovrel storage appliance: server, storage unit,
// credentials and certificate authentication, queue and pool sizes, replication
// tuning, fibre-channel transport, parallel restore by cloning, trace targets
// and virtual synthesis. None has a help entry, so the sectioned help never
// lists them; the value of zqr-password is secret.
//
// Thread safety: built and parsed by one thread during start-up.
#pragma once

#include "quillet/options/flags_account.h"

#include <stdint.h>

class zqr_config_flags : public flags_account
{
  public:
    // Trace destinations (tracetargets).
    static constexpr uint32_t trace_appliance = 1;
    static constexpr uint32_t trace_local = 2;

    // The account table, then the appliance options in their order.
    zqr_config_flags();
    ~zqr_config_flags() override;

    // Where traces go, from zqr-trace-target: "zq" the appliance, "local" a
    // local file, "none" nowhere (any letter case; other words are ignored).
    // The appliance when the option names nothing usable or was not given;
    // nowhere when it was given empty.
    uint32_t tracetargets() const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // ---- options, in registration order ----
    ustring zqr_tag;                       // zqr-tag
    ustring app_id;                        // App-Id
    ustring version_number;                // "Version number"
    ustring zqr_server;                    // zqr-server (alias zqraddr)
    ustring zqr_storageunit;               // zqr-storageunit
    int32_t zqr_port;                      // zqr-port
    ustring zqr_user_name;                 // zqr-user-name
    ustring zqr_password;                  // zqr-password (secret)
    bool zqr_quoralink;                    // zqr-quoralink
    int32_t zqr_queue_size;                // zqr-queue-size
    int32_t zqr_pool_size_mb;              // zqr-pool-size-mb
    int32_t zqr_delta_timestamp;           // zqr-delta-timestamp
    ustring zqr_peld2zq;                   // zqr-peld2zq
    int32_t zqr_repl_max_parallel_streams; // zqr-repl-max-parallel-streams
    int32_t zqr_repl_slicesize_factor;     // zqr-repl-slicesize-factor
    int32_t zqr_repl_slicing_factor;       // zqr-repl-slicing-factor
    int32_t zqr_repl_optimization_factor;  // zqr-repl-optimization-factor
    int32_t zqr_repl_method_control;       // zqr-repl-method-control
    bool zqr_fc_transport;                 // zqr-fc-transport
    ustring zqr_fc_hostname;               // zqr-fc-hostname
    bool zqr_compressed_restore;           // zqr-compressed-restore
    int32_t zqr_auth_mode;                 // zqr-auth-mode
    ustring zqr_client_cert;               // zqr-client-cert
    ustring zqr_client_key;                // zqr-client-key
    ustring zqr_server_cert;               // zqr-server-cert
    ustring zqr_client_chain;              // zqr-client-chain
    bool zqr_auth_enabled;                 // zqr-auth-enabled
    ustring zqr_encrypt_strength;          // zqr-encrypt-strength
    bool zqr_parallel_restore_enable;      // zqr-parallel-restore-enable
    bool zqr_parallel_restore_optimize;    // zqr-parallel-restore-optimize
    bool zqr_parallel_restore_multitask;   // zqr-parallel-restore-multitask
    stringlist zqr_trace_target;           // zqr-trace-target
    int32_t zqr_vm_segmentation_mode;      // zqr-vm-segmentation-mode
    int32_t zqr_connection_time_watermark; // zqr-connection-time-watermark
    bool zqr_use_copy_fwd;                 // zqr-use-copy-fwd
};
