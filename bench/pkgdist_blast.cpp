// The physical limit of multicast on this host, for the distribution
// benchmark: a sender that hands datagrams to its socket as fast as the socket
// takes them, and receivers that only count the bytes they get.
//
//   pkgdist_blast send <group> <interface ip> <port> <bytes> [<datagram size>]
//   pkgdist_blast count <group> <own ip> <port>
//
// The sender sends <bytes> in datagrams of <datagram size> (default 1472, the
// size of a distribution packet), then end marks (one-byte datagrams), spaced
// so that a receiver whose buffer was full still gets one. A receiver ends on
// the first end mark, or after 5 s without a datagram, and prints
// "count <bytes> end=<0|1>".
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kBuffer = 4 << 20;
constexpr int kEndMarks = 50;

in_addr parse_ip(const char *s)
{
    in_addr a{};
    if (inet_pton(AF_INET, s, &a) != 1) {
        fprintf(stderr, "bad address %s\n", s);
        exit(2);
    }
    return a;
}

int udp_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        exit(1);
    }
    return fd;
}

int blast(in_addr group, in_addr iface, uint16_t port, uint64_t bytes, size_t dgram)
{
    int fd = udp_socket();
    unsigned char ttl = 1, loop = 1;
    int buf = kBuffer;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
        perror("IP_MULTICAST_IF");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = group;
    std::vector<unsigned char> pkt(dgram, 0x5a);
    for (uint64_t sent = 0; sent < bytes;) {
        const size_t n = bytes - sent < dgram ? static_cast<size_t>(bytes - sent) : dgram;
        if (sendto(fd, pkt.data(), n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0) {
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)
                continue;
            perror("sendto");
            return 1;
        }
        sent += n;
    }
    const unsigned char end = 'E';
    for (int i = 0; i < kEndMarks; ++i) {
        sendto(fd, &end, 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        const timespec gap{0, 2000000};
        nanosleep(&gap, nullptr);
    }
    close(fd);
    return 0;
}

int count(in_addr group, in_addr own, uint16_t port)
{
    int fd = udp_socket();
    int on = 1, buf = kBuffer;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    timeval idle{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr = group;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        perror("bind");
        return 1;
    }
    ip_mreq m{};
    m.imr_multiaddr = group;
    m.imr_interface = own;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        perror("IP_ADD_MEMBERSHIP");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::vector<unsigned char> pkt(65536);
    uint64_t got = 0;
    bool end = false;
    for (;;) {
        ssize_t n = recv(fd, pkt.data(), pkt.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 1 && pkt[0] == 'E') {
            end = true;
            break;
        }
        got += static_cast<uint64_t>(n);
    }
    printf("count %llu end=%d\n", static_cast<unsigned long long>(got), end ? 1 : 0);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 6 && strcmp(argv[1], "send") == 0)
        return blast(parse_ip(argv[2]), parse_ip(argv[3]), static_cast<uint16_t>(atoi(argv[4])),
                     strtoull(argv[5], nullptr, 0), argc > 6 ? strtoul(argv[6], nullptr, 0) : 1472);
    if (argc == 5 && strcmp(argv[1], "count") == 0)
        return count(parse_ip(argv[2]), parse_ip(argv[3]), static_cast<uint16_t>(atoi(argv[4])));
    fprintf(stderr, "usage: %s send <group> <ip> <port> <bytes> [<size>] | count <group> <ip> <port>\n", argv[0]);
    return 2;
}
