#pragma once

#include "net/http_client.h"

#include <QDateTime>
#include <QStringList>

#include <chrono>
#include <functional>

namespace wanlog {

using Fetcher = std::function<HttpResult(const HttpRequest &)>;

struct SearchResult {
    bool success = false; // the endpoint that ended the search delivered a body
    QStringList lines;    // that body's lines
    // Why that endpoint could not even be asked (no socket could be opened); empty when it was asked.
    QString noSocket;
};

// What became of one endpoint that was asked.
struct EndpointAttempt {
    enum class Verdict {
        Failed,     // no body: a transfer error or an empty answer
        NotSuccess, // a status other than 2xx, whatever its body says: an error page is no address
        NoDigit,    // a body that does not begin with a digit, and another endpoint follows
        // Under a set family, a body whose first line is an address of the other family: the endpoint
        // reached the line over one family and saw another, so its answer says nothing of this one.
        OtherFamily,
        Taken, // the body that the poll goes on with
    };
    qsizetype index = 0; // in the endpoint list
    HttpResult reply;
    std::chrono::milliseconds took{0};
    Verdict verdict = Verdict::Failed;
};

// Whether a reply counts as an answer at all: a body that came with a 2xx status.
bool deliveredBody(const HttpResult &reply);

// Asks the endpoints in order until one delivers a body that begins with a digit; past the last one, the
// last endpoint's outcome stands. A reply whose status is not 2xx counts as a failed endpoint, and so does,
// under a `family` of V4 or V6, one whose first line is an address of the other family. Anything thrown
// while asking ends the search as a failure. `observe`, when set, hears of every endpoint asked.
SearchResult searchEndpoints(const QStringList &endpoints, const Fetcher &fetch,
                             const std::function<void(const EndpointAttempt &)> &observe = {},
                             IpFamily family = IpFamily::Any);

// The family of the address that the first line is, trimmed, or Any when it is no address.
IpFamily addressFamilyOf(const QStringList &lines);

// Whether the trimmed, joined text of the lines begins with an ASCII digit.
bool beginsWithDigit(const QStringList &lines);

// The lines with a trailing blank line already dropped: joined with CR LF, "<br>" made a line break, trimmed.
QString answerText(const QStringList &lines);

// The captions of the two time labels, which also begin the activity line and the daily line of a change:
// the German short date and 24-hour time whatever the environment's locale, as the interface is German and
// the daily file is a record that scripts read, which must not change its format between a desktop run and
// a cron job. The date text is kept for the day: formatting it costs more than a poll's own work.
class TimeCaptions {
public:
    // "15.12.26 10:20:30"; the date alone at exactly midnight.
    QString last(QDate date, QTime time);
    // "10:21:30"
    QString next(QTime time) const;

private:
    QDate cachedDate_;
    QString cachedDateText_;
};

} // namespace wanlog
