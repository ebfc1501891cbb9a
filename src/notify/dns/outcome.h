#pragma once

#include <QString>

#include <chrono>

namespace wanlog {

// How one update of one name ended, as the retry policy needs it.
enum class DnsUpdateResult {
    Confirmed, // the server holds the address now
    Passing,   // it may work later without anyone changing anything: try again
    Final,     // it will fail the same way until the settings change: stop trying that name
};

struct DnsUpdateOutcome {
    DnsUpdateResult result = DnsUpdateResult::Passing;
    // Why, in plain English, for the activity log and the status line; never a password or key secret.
    QString reason;
    // The server's own answer in short ("NOERROR", "SERVFAIL", "nochg 192.0.2.7", "HTTP 503"), empty when
    // none came; for the one line per request of a verbose run.
    QString answer;
    // The least the protocol asks before the next try (dyndns2's 911 and dnserr: 30 minutes); zero leaves it
    // to the retry policy.
    std::chrono::seconds rest{0};
    // What the updater learnt that spares requests the next time (Cloudflare's zone and record ids), one word
    // without blanks, for the state file to keep with the name and hand back through DnsUpdater::recall()
    // after a restart; empty when it has nothing to keep.
    QString memo{};
    // DNS is not meant to answer the address for the name: a Cloudflare record that Cloudflare's proxy
    // stands in front of is answered with the proxy's addresses. The read-back leaves such a name alone.
    bool proxied = false;
};

} // namespace wanlog
