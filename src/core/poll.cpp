#include "core/poll.h"

#include "common/text_util.h"

#include <exception>

namespace wanlog {

bool beginsWithDigit(const QStringList &lines) {
    const QString text = trimBlanks(joinLines(lines));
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
            result.success = reply.ok;
            result.noSocket = reply.noSocket ? reply.error : QString();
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
    text.replace(QStringLiteral("<br>"), QStringLiteral("\r\n"));
    return trimBlanks(text);
}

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

TimeCaptions::TimeCaptions(const QLocale &locale)
    : locale_(locale), dateFormat_(locale.dateFormat(QLocale::ShortFormat)),
      timeFormat_(longTimeFormat(locale)) {}

QString TimeCaptions::last(QDate date, QTime time) {
    if (date != cachedDate_) {
        cachedDate_ = date;
        cachedDateText_ = locale_.toString(date, dateFormat_);
    }
    if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
        return cachedDateText_;
    return cachedDateText_ + u' ' + locale_.toString(time, timeFormat_);
}

QString TimeCaptions::next(QTime time) const {
    return locale_.toString(time, timeFormat_);
}

} // namespace wanlog
