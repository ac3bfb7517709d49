// The libosip2 headers in the order they compile in C++: <osip2/osip.h> uses
// struct timeval and time_t without including their headers, and osip_free()
// expands to free(). Every file of the SIP stack that uses libosip2 includes
// this header instead of the library's own.
#pragma once

#include <sys/time.h>
#include <ctime>
#include <cstdlib>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/osip_md5.h>
#include <osipparser2/osip_parser.h>

// libosip2 names its header-name texts with bare macros; WARNING would
// replace the log priority of the same name (dbgstream.h) in every file that
// includes both.
#undef WARNING
