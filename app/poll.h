#pragma once

#include "app/http_client.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <functional>

namespace wanlog {

using Fetcher = std::function<HttpResult(const HttpRequest &)>;

struct SearchResult {
    bool success = false; // the endpoint that ended the search delivered a body
    QStringList lines;    // that body's lines
};

// Asks the endpoints in order until one's text begins with a digit; past the last one, the last endpoint's
// outcome stands. Anything thrown while asking ends the search as a failure.
SearchResult searchEndpoints(const QStringList &endpoints, const Fetcher &fetch);

// Whether the trimmed, joined text of the lines begins with an ASCII digit.
bool beginsWithDigit(const QStringList &lines);

// The lines with a trailing blank line already dropped: joined with CR LF, "<br>" made a line break, trimmed.
QString answerText(const QStringList &lines);

// The locale's short date and long time formats, looked up once: asking the system locale is dearer than
// the formatting itself.
struct TimeFormats {
    explicit TimeFormats(const QLocale &locale);
    QLocale locale;
    QString date;
    QString time;
};

// "dd.MM.yy HH:mm:ss" in the locale's short date and long time; the date alone at exactly midnight.
QString lastTimeCaption(const QDateTime &when, const TimeFormats &formats);
QString nextTimeCaption(const QDateTime &when, const TimeFormats &formats);

// The locale's long time format without its time-zone name, which a log line has no use for.
QString longTimeFormat(const QLocale &locale);

} // namespace wanlog
