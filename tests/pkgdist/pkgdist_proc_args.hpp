// Addresses on the command lines and in the output of the package
// distribution helper processes the tests start.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pdproc
{

// A dotted address as a host-order number; exits with 2 on a bad one.
inline uint32_t parse_ip(const char *s)
{
    in_addr a{};
    if (inet_pton(AF_INET, s, &a) != 1) {
        fprintf(stderr, "bad address %s\n", s);
        exit(2);
    }
    return ntohl(a.s_addr);
}

inline std::string ip_text(uint32_t ip)
{
    char b[INET_ADDRSTRLEN] = "";
    in_addr a{htonl(ip)};
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

} // namespace pdproc
