// The administration plane's endpoint, from the router configuration.
#pragma once

#include "msgchan.h"
#include "platform.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <string>

namespace tolv
{

// Reads "[router] admin_endpoint = a.b.c.d:port" afresh; false when it is
// absent or not an IPv4 address with a port 1-65535.
inline bool admin_endpoint(msgchan_endpoint_t &ep)
{
    const char *text = platform_get_admin_endpoint();
    std::string s = text ? text : "";
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon + 1 >= s.size() || s.size() - colon > 6)
        return false;
    in_addr a{};
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a) != 1)
        return false;
    char *end = nullptr;
    unsigned long port = strtoul(s.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535 || s[colon + 1] < '0' || s[colon + 1] > '9')
        return false;
    ep.presence = MSGCHAN_EP_IPV4 | MSGCHAN_EP_PORT;
    ep.ipv4 = ntohl(a.s_addr);
    ep.port = static_cast<uint32_t>(port);
    return true;
}

} // namespace tolv
