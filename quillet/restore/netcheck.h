// The engine's built-in network checks. pingtest (option ping) connects to
// every server of the server option with the configured socket kind and logs
// each result; validateNetwork only checks the settings and attempts no
// connection.
//
// Thread safety: both prepare the process-wide socket library; call them
// from one thread before any other socket work.
#pragma once

class utar_flags_info;

// 0 when every server of the server option answered a connection of the
// kind the encryption option names; 1 when the option names no server or any
// server was not reached (each server is still tried); 167 when the socket
// library cannot be prepared from the encryption settings.
int pingtest(utar_flags_info &flags);

// 0 when the settings are usable, -1 (after a line on the error channel when
// the server option is empty) otherwise.
int validateNetwork(utar_flags_info &flags);
