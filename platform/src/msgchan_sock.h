// Unix stream sockets of message channels: an endpoint (IPv4 address and port)
// names the socket "<run dir>/msgchan/<a.b.c.d>_<port>".
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace swd::msgchan_sock
{

// The node's own internal address (0 when the platform cannot tell).
uint32_t own_address();

// The socket path of an endpoint, or "" with errno set.
std::string socket_path(uint32_t ipv4, uint32_t port);

struct Listener {
    int fd = -1;
    uint32_t port = 0;
    std::string path;
    ino_t ino = 0; // to unlink only our own socket file
};

// A non-blocking listening socket for the address and port (0: the first free
// port from a random start). A socket file left by an ended process is taken
// over. false with errno set (EADDRINUSE when the endpoint is in use).
bool listen_on(uint32_t ipv4, uint32_t port, Listener &out);
// Closes the socket and removes its file when it is still ours.
void close_listener(Listener &l);

// A connected non-blocking socket to the endpoint, or -1 with errno set.
int connect_to(uint32_t ipv4, uint32_t port);

} // namespace swd::msgchan_sock
