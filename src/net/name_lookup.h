#pragma once

#include "common/deadline.h"

#include <QString>

#include <chrono>
#include <functional>
#include <vector>

#include <sys/socket.h>

namespace wanlog {

// A name to look up as getaddrinfo() takes it: the host, the service (a port number) and the hints.
struct NameQuery {
    QString host;
    QString service;
    int family = AF_UNSPEC;
    int socktype = SOCK_STREAM;
};

struct LookedUpAddress {
    int family = AF_UNSPEC;
    int socktype = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

struct NameLookupResult {
    bool ok = false;
    std::vector<LookedUpAddress> addresses; // in the resolver's order; at least one when ok
    // Why not, naming the name: "could not look up broker.example within 1 s", "stopped while looking up
    // broker.example", "cannot look up broker.example: Name or service not known".
    QString error;
    bool timedOut = false; // no answer before the deadline
    bool stopped = false;  // the stop came first
};

// Looks a name up as the rest of the system does (the hosts file, the name service switch, the resolver's
// servers), but gives up when the deadline passes or `stopped` says so, within a twentieth of a second. A
// numeric address is taken as it is, with no lookup. A lookup given up that the resolver still works on is
// left to it and freed by a later lookup once the resolver is done with it.
// `shownLimit` is the limit the error names; the deadline may have been set earlier, for a whole call.
NameLookupResult lookUpName(const NameQuery &query, Deadline deadline, std::chrono::milliseconds shownLimit,
                            const std::function<bool()> &stopped = {});
NameLookupResult lookUpName(const NameQuery &query, std::chrono::milliseconds limit,
                            const std::function<bool()> &stopped = {});

// "10 s", or "1500 ms" where the limit is no whole number of seconds: how a message names a limit.
QString limitText(std::chrono::milliseconds limit);

// How many lookups that were given up the resolver still works on, in the whole process.
int lookupsLeftToTheResolver();

} // namespace wanlog
