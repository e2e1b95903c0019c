// The engine's built-in network check (option ping): the socket library is
// prepared from the encryption options and the server option must name at
// least one server. No connection is attempted.
#pragma once

class utar_flags_info;

// 0 when the settings are usable, -1 (after a line on the error channel when
// the server option is empty) otherwise.
int validateNetwork(utar_flags_info &flags);
