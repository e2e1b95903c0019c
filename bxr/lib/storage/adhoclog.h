/*
** The log of an ad-hoc job: standard output and error teed into a temporary
** file that is moved, when the process ends, to the job's own log under the
** ad-hoc log folder.
*/
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/*
** Opens the ad-hoc job log: registers adhoc_log_exit_handler, makes
** "adhoc-job-XXXXXX" in folder (null: find_bxrtempadhoclogdir, made with mode
** 01777 when missing) and opens the message log on it with standard output
** and error teed into it. With BXR_MAST set and force 0 nothing is opened.
** 0 when the log is open, -1 otherwise (messages 107993 to 107995 printed).
*/
int open_adhoc_log(const char *folder, int force);

/*
** Records the final path of the open ad-hoc log: the ad-hoc log folder, the
** program name as a subfolder (made with mode 01777), and the thread's job id
** followed by ".log". Without an open log (messages 108000, except with
** BXR_MAST set and force 0, when the log was left closed on purpose) or job id
** (107999) nothing is recorded and -1 is returned; 0 otherwise.
*/
int set_adhoc_output_path(int force);

/*
** Exit handler of the ad-hoc log: closes the message log and moves the
** temporary file to the recorded final path (message 107992 when it cannot).
** Does nothing when no ad-hoc log is open.
*/
void adhoc_log_exit_handler(void);

#ifdef __cplusplus
}
#endif
