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

// libosip2 names its header-name texts with bare macros (WARNING, PRIORITY,
// SERVER, TO, ...) that would replace identifiers of the same name in every
// file that includes it: the log priority WARNING (dbgstream.h), enums of
// other classes. Its own headers do not use them, so they go.
#undef ACCEPT
#undef ACCEPT_ENCODING
#undef ACCEPT_LANGUAGE
#undef ALERT_INFO
#undef ALLOW
#undef AUTHENTICATION_INFO
#undef AUTHORIZATION
#undef CALL_ID
#undef CALL_ID_SHORT
#undef CALL_INFO
#undef CONTACT
#undef CONTACT_SHORT
#undef CONTENT_DISPOSITION
#undef CONTENT_ENCODING_SHORT
#undef CONTENT_ENCODING
#undef CONTENT_LANGUAGE
#undef CONTENT_LENGTH_SHORT
#undef CONTENT_LENGTH
#undef CONTENT_TYPE_SHORT
#undef CONTENT_TYPE
#undef CSEQ
#undef SIPDATE
#undef ERROR_INFO
#undef EXPIRES
#undef FROM
#undef FROM_SHORT
#undef IN_REPLY_TO
#undef MAX_FORWARDS
#undef MIME_VERSION
#undef MIN_EXPIRES
#undef ORGANIZATION
#undef PRIORITY
#undef PROXY_AUTHENTICATE
#undef PROXY_AUTHENTICATION_INFO
#undef PROXY_AUTHORIZATION
#undef PROXY_REQUIRE
#undef RECORD_ROUTE
#undef REPLY_TO
#undef REQUIRE
#undef RETRY_AFTER
#undef ROUTE
#undef SERVER
#undef SUBJECT
#undef SUBJECT_SHORT
#undef SUPPORTED
#undef TIMESTAMP
#undef TO
#undef TO_SHORT
#undef UNSUPPORTED
#undef USER_AGENT
#undef VIA
#undef VIA_SHORT
#undef WARNING
#undef WWW_AUTHENTICATE

// libosip2's tag getters hand the literal "tag" to a char* parameter, which
// C++ forbids (clang warns). The same lookups with a name that is writable;
// the library only compares it.
inline int qvOsipTagOf(osip_list_t* params, osip_generic_param_t** dest)
{
    static char name[] = "tag";
    return osip_generic_param_get_byname(params, name, dest);
}
#undef osip_to_get_tag
#define osip_to_get_tag(header, dest) qvOsipTagOf(&(header)->gen_params, dest)
#undef osip_from_get_tag
#define osip_from_get_tag(header, dest) qvOsipTagOf(&(header)->gen_params, dest)
