// Bodies of ACS requests for the tests' CWMP scripts (acs_server.py
// "sessions"): the parameter and attribute RPCs, the object RPCs and the
// device-control RPCs, with the names and values given as they should
// appear (no escaping).
#pragma once

#include "AcsServer.h"

#include <string>
#include <utility>
#include <vector>

namespace qvtest {
namespace requests {

// The count in arrayType comes from names.size(), so it agrees with the elements that follow: two
// names declare "xsd:string[2]", and an empty list declares "[0]" with no elements. The type
// argument changes only that attribute; the elements are <string> whatever it says.
inline std::string string_list(const std::vector<std::string>& names, const std::string& type = "xsd:string")
{
    std::string s = "<ParameterNames soap-enc:arrayType=\"" + type + "[" + std::to_string(names.size()) + "]\">";
    for (const auto& n : names)
        s += "<string>" + n + "</string>";
    return s + "</ParameterNames>";
}

inline std::string gpv(const std::vector<std::string>& names)
{
    return "<cwmp:GetParameterValues>" + string_list(names) + "</cwmp:GetParameterValues>";
}

inline std::string gpa(const std::vector<std::string>& names)
{
    return "<cwmp:GetParameterAttributes>" + string_list(names) + "</cwmp:GetParameterAttributes>";
}

// The flag travels as the word "true" or "false", unlike the 1/0 flags that spa writes. An empty
// path still yields a ParameterPath element, with nothing in it.
inline std::string gpn(const std::string& path, bool next)
{
    return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" +
           (next ? "true" : "false") + "</NextLevel></cwmp:GetParameterNames>";
}

struct Value {
    std::string name;
    std::string type; // the xsi:type attribute, "" for none
    std::string value;
};

// A null key leaves the ParameterKey element out altogether, while "" sends it empty, so a test
// can tell the two cases apart. The values keep the order of the vector, and duplicate names are
// sent as given.
inline std::string spv(const std::vector<Value>& values, const char* key)
{
    std::string s = "<cwmp:SetParameterValues><ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[" +
                    std::to_string(values.size()) + "]\">";
    for (const auto& v : values) {
        s += "<ParameterValueStruct><Name>" + v.name + "</Name><Value";
        if (!v.type.empty())
            s += " xsi:type=\"" + v.type + "\"";
        s += ">" + v.value + "</Value></ParameterValueStruct>";
    }
    s += "</ParameterList>";
    if (key)
        s += std::string("<ParameterKey>") + key + "</ParameterKey>";
    return s + "</cwmp:SetParameterValues>";
}

// Each pair is a parameter name and its notification number, which is written without a range
// check. The change flag applies to the whole request, so entries that need different flags go in
// separate calls. AccessListChange is fixed at 0 with an empty list.
inline std::string spa(const std::vector<std::pair<std::string, int>>& attributes, bool change = true)
{
    std::string s = "<cwmp:SetParameterAttributes><ParameterList soap-enc:arrayType=\"cwmp:SetParameterAttributesStruct[" +
                    std::to_string(attributes.size()) + "]\">";
    for (const auto& a : attributes)
        s += "<SetParameterAttributesStruct><Name>" + a.first + "</Name><NotificationChange>" +
             (change ? "1" : "0") + "</NotificationChange><Notification>" + std::to_string(a.second) +
             "</Notification><AccessListChange>0</AccessListChange><AccessList "
             "soap-enc:arrayType=\"xsd:string[0]\"></AccessList></SetParameterAttributesStruct>";
    return s + "</ParameterList></cwmp:SetParameterAttributes>";
}

// The method text forms both the opening and the closing tag, so pass the bare RPC name without
// "cwmp:". A null key omits ParameterKey, as in spv.
inline std::string object_request(const char* method, const std::string& name, const char* key)
{
    std::string s = std::string("<cwmp:") + method + "><ObjectName>" + name + "</ObjectName>";
    if (key)
        s += std::string("<ParameterKey>") + key + "</ParameterKey>";
    return s + "</cwmp:" + method + ">";
}

// The device-control requests (the CommandKey given escaped as it should
// travel).
inline std::string reboot(const std::string& command_key)
{
    return "<cwmp:Reboot><CommandKey>" + command_key + "</CommandKey></cwmp:Reboot>";
}

inline std::string factory_reset() { return "<cwmp:FactoryReset></cwmp:FactoryReset>"; }

// The delay is text and is inserted unchanged, so a value that is not a number can be sent too.
inline std::string schedule_inform(const std::string& delay, const std::string& command_key)
{
    return "<cwmp:ScheduleInform><DelaySeconds>" + delay + "</DelaySeconds><CommandKey>" + command_key +
           "</CommandKey></cwmp:ScheduleInform>";
}

// The sessions script: one list of request bodies per session.
inline std::string script(const std::vector<std::vector<std::string>>& sessions)
{
    std::string s = "{\"sessions\": [";
    for (size_t i = 0; i < sessions.size(); ++i) {
        // Separators go before every item but the first, so no trailing comma appears: sessions of
        // two bodies and one body give [[a, b], [c]]. A session without bodies becomes [].
        s += i ? ", [" : "[";
        for (size_t j = 0; j < sessions[i].size(); ++j)
            s += (j ? ", " : "") + qvtest::quote(sessions[i][j]);
        s += "]";
    }
    return s + "]}";
}

} // namespace requests
} // namespace qvtest
