#include "tests/support/record_server.h"

#include <ldns/ldns.h>

#include <QByteArray>

#include <cstdlib>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog::test {

RecordServer::RecordServer(Records records) : records_(std::move(records)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RecordServer::~RecordServer() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

QString RecordServer::server() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

void RecordServer::serve() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        ldns_pkt *query = nullptr;
        if (got <= 0 ||
            ldns_wire2pkt(&query, reinterpret_cast<const uint8_t *>(buffer), size_t(got)) != LDNS_STATUS_OK)
            continue;
        ++queries_;
        const ldns_rr *asked = ldns_rr_list_rr(ldns_pkt_question(query), 0);
        ldns_pkt *answer = ldns_pkt_new();
        ldns_pkt_set_id(answer, ldns_pkt_id(query));
        ldns_pkt_set_qr(answer, true);
        ldns_pkt_set_aa(answer, true);
        if (asked) {
            ldns_pkt_push_rr(answer, LDNS_SECTION_QUESTION, ldns_rr_clone(asked));
            char *owner = ldns_rdf2str(ldns_rr_owner(asked));
            QString name = QString::fromUtf8(owner).toLower();
            ::free(owner);
            if (name.endsWith(u'.'))
                name.chop(1);
            const ldns_rr_type type = ldns_rr_get_type(asked);
            const QStringList four = records_(name, QStringLiteral("A"));
            const QStringList six = records_(name, QStringLiteral("AAAA"));
            const QStringList &addresses = type == LDNS_RR_TYPE_AAAA ? six : four;
            if (four.isEmpty() && six.isEmpty())
                ldns_pkt_set_rcode(answer, LDNS_RCODE_NXDOMAIN);
            if (type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA) {
                for (const QString &address : addresses) {
                    const QByteArray line = name.toUtf8() + ". 60 IN " +
                                            (type == LDNS_RR_TYPE_AAAA ? "AAAA " : "A ") + address.toUtf8();
                    ldns_rr *record = nullptr;
                    if (ldns_rr_new_frm_str(&record, line.constData(), 0, nullptr, nullptr) == LDNS_STATUS_OK)
                        ldns_pkt_push_rr(answer, LDNS_SECTION_ANSWER, record);
                }
            }
        }
        uint8_t *wire = nullptr;
        size_t size = 0;
        if (ldns_pkt2wire(&wire, answer, &size) == LDNS_STATUS_OK)
            ::sendto(fd_, wire, size, 0, reinterpret_cast<sockaddr *>(&from), length);
        ::free(wire);
        ldns_pkt_free(answer);
        ldns_pkt_free(query);
    }
}

} // namespace wanlog::test
