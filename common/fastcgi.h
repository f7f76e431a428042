// SPDX-License-Identifier: ISC
// FastCGI mode: a program started with a listening socket as standard input answers the
// requests of that socket one after the other, each through the same request path as in CGI mode.
#pragma once

#include "exchange.h"

namespace fsm {

// True when standard input is a listening socket: the web server or a
// spawner started this program as a FastCGI responder.
bool fastcgi_listening();

// Accepts requests on standard input until told to stop, and answers each by
// calling answer with its exchange. Whatever the answer leaves unread of a
// body is read and dropped before the reply is finished, so the server
// always gets the whole reply. SIGTERM, SIGINT, SIGHUP and SIGUSR1 are held
// while a request is in hand and end the loop once it is answered; any other
// interruption of the wait (a pause by SIGSTOP and SIGCONT) resumes it. Returns
// the exit status: 0 when told to stop, 1 when the socket failed.
int fastcgi_serve(void (*answer)(const Exchange& request));

}  // namespace fsm
