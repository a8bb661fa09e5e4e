#pragma once
// The account commands of the command line: --login (QR code in the
// terminal), --cookie-file (import), --logout and --login-status. Each runs,
// prints the login status and ends the program; none of them starts the
// servers.
#include <string>

#include "live/qr_login.h"

namespace lumora::app {

struct CommandLine;

// True when the command line asks for one of the account commands.
bool is_login_command(const CommandLine& line);

// The platform addresses and browser identity for the account requests.
live::LoginRequestOptions login_request_options(const CommandLine& line);

// Runs the account commands the line asks for (logout, then import, then
// login, then the status) with the credential file in home; returns the
// process exit code. Messages go to standard output and errors to standard
// error, in UTF-8; no cookie value is ever among them.
int run_login_command(const CommandLine& line, const std::string& home);

}  // namespace lumora::app
