/*
** An in-memory stand-in of the write-tracking driver for machines without
** it: a control device answering its version, and tracked devices (known by
** the device and inode of a descriptor) with a tracking switch, a last backup
** time, a UUID and a list of changed sector ranges. Its open, request and
** close have the shape of the driver methods the agent installs.
**
** With the environment variable WTDRIVER_STATE naming a file, the state is
** read from that file before every call and written back after it, so that
** the programs of one test (the backup program and wtdriverctl) share one
** driver. The shared build (libwtdriver.so) is what a program loads by path
** in place of the kernel driver.
*/
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every device and the version; the control device is present. */
void wtdriver_reset(void);
/* The version the control device answers. */
void wtdriver_set_version(uint32_t major, uint32_t minor, uint32_t patch, const char *text);
/* 0: opening the control device fails with ENOENT. */
void wtdriver_set_control_present(int present);
/* How many times the control device was opened. */
int wtdriver_control_opens(void);
/* Tracks the file or device at path with uuid (16 bytes); 0, or -1 when it cannot be stat'ed. */
int wtdriver_track(const char *path, const uint8_t uuid[16]);
/* Records a write of length sectors at start on the tracked path; 0, or -1 when not tracked. */
int wtdriver_add_change(const char *path, uint64_t start, uint64_t length);
/* 1 when tracking is on for path. */
int wtdriver_tracking(const char *path);
/* How many bitmap switches path has seen. */
int wtdriver_switches(const char *path);
/* Makes the next request of this number fail with err (0: none). */
void wtdriver_fail_request(unsigned long request, int err);

/* The methods: open (control device only), the requests, close. */
int wtdriver_open(const char *path, int flags);
int wtdriver_request(int fd, unsigned long request, void *arg);
int wtdriver_close(int fd);

#ifdef __cplusplus
}
#endif
