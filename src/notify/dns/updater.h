#pragma once

#include "notify/dns/outcome.h"

#include <QString>

namespace wanlog {

// One protocol's way of making a DNS name hold an address. A call blocks for at most the limits the
// updater was made with and gives up within a tenth of a second once its stop flag is set; every ending is
// an outcome, never an exception. The DNS channel calls it on a worker thread, one call at a time.
class DnsUpdater {
public:
    DnsUpdater() = default;
    virtual ~DnsUpdater() = default;
    DnsUpdater(const DnsUpdater &) = delete;
    DnsUpdater &operator=(const DnsUpdater &) = delete;

    virtual DnsUpdateOutcome update(const QString &name, const QString &address) = 0;

    // Hands back a memo that an earlier outcome for the name carried (kept in the state file under the same
    // settings), before the first update. An updater that keeps nothing, or cannot read it, ignores it.
    virtual void recall(const QString &name, const QString &memo) {
        (void)name;
        (void)memo;
    }
};

} // namespace wanlog
