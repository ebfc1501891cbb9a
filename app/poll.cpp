/*
 * Finds an endpoint that answers with a number-like text and prepares that answer and the poll
 * times for display. The search takes its fetch function from the caller, so it does no network
 * work itself. The remaining functions are pure text and time formatting.
 */
#include "app/poll.h"

#include "app/text_util.h"

#include <exception>

namespace wanlog {

bool beginsWithDigit(const QStringList &lines) {
    const QString text = trimLow(joinLines(lines));
    // The blank stands in for empty text, where front() must not be called, and fails the digit
    // test.
    const QChar first = text.isEmpty() ? QChar(u' ') : text.front();
    return first >= u'0' && first <= u'9';
}

SearchResult searchEndpoints(const QStringList &endpoints, const Fetcher &fetch) {
    SearchResult result;
    try {
        for (const QString &url : endpoints) {
            result.success = false;
            HttpRequest request;
            request.url = url;
            const HttpResult reply = fetch(request);
            // A later failure leaves earlier lines in place: if the first endpoint sends "<html>"
            // and the last one fails, success is false but lines still hold "<html>". Read them
            // only on success.
            result.success = reply.ok;
            if (result.success) {
                result.lines = bytesToLines(reply.body);
                if (beginsWithDigit(result.lines))
                    break;
            }
        }
    } catch (const std::exception &) {
        result.success = false;
    }
    return result;
}

QString answerText(const QStringList &lines) {
    QString text = joinLines(lines);
    // Replaced before trimming, so the trim also sees the break left by a trailing "<br>". The
    // match is case-sensitive.
    text.replace(QStringLiteral("<br>"), QStringLiteral("\r\n"));
    return trimLow(text);
}

// Drops each "t" outside quotes, then the blank it leaves: "HH:mm:ss t" becomes "HH:mm:ss". Quoted
// literal text keeps its letters, and a doubled quote toggles twice, leaving the state unchanged.
QString longTimeFormat(const QLocale &locale) {
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString out;
    bool quoted = false;
    for (const QChar c : format) {
        if (c == u'\'')
            quoted = !quoted;
        if (!quoted && c == u't')
            continue;
        out += c;
    }
    return out.trimmed();
}

TimeFormats::TimeFormats(const QLocale &locale)
    : locale(locale), date(locale.dateFormat(QLocale::ShortFormat)), time(longTimeFormat(locale)) {}

QString lastTimeCaption(const QDateTime &when, const TimeFormats &formats) {
    const QString date = formats.locale.toString(when.date(), formats.date);
    const QTime time = when.time();
    // Milliseconds are ignored, so 00:00:00.500 still shows the date alone.
    if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
        return date;
    return date + u' ' + formats.locale.toString(time, formats.time);
}

QString nextTimeCaption(const QDateTime &when, const TimeFormats &formats) {
    return formats.locale.toString(when.time(), formats.time);
}

} // namespace wanlog
