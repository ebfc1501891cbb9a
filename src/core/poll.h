#pragma once

#include "net/http_client.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <functional>

namespace wanlog {

using Fetcher = std::function<HttpResult(const HttpRequest &)>;

struct SearchResult {
    bool success = false; // the endpoint that ended the search delivered a body
    QStringList lines;    // that body's lines
    // Why that endpoint could not even be asked (no socket could be opened); empty when it was asked.
    QString noSocket;
};

// Asks the endpoints in order until one's text begins with a digit; past the last one, the last endpoint's
// outcome stands. Anything thrown while asking ends the search as a failure.
SearchResult searchEndpoints(const QStringList &endpoints, const Fetcher &fetch);

// Whether the trimmed, joined text of the lines begins with an ASCII digit.
bool beginsWithDigit(const QStringList &lines);

// The lines with a trailing blank line already dropped: joined with CR LF, "<br>" made a line break, trimmed.
QString answerText(const QStringList &lines);

// The captions of the two time labels in the locale's short date and long time. The formats are looked up
// once and the date text is kept for the day: both cost more than a poll's own work.
class TimeCaptions {
public:
    explicit TimeCaptions(const QLocale &locale);
    // "15.12.26 10:20:30"; the date alone at exactly midnight.
    QString last(QDate date, QTime time);
    // "10:21:30"
    QString next(QTime time) const;

private:
    QLocale locale_;
    QString dateFormat_;
    QString timeFormat_;
    QDate cachedDate_;
    QString cachedDateText_;
};

// The locale's long time format without its time-zone name, which a log line has no use for.
QString longTimeFormat(const QLocale &locale);

} // namespace wanlog
