#include "core/poll.h"

#include "common/deadline.h"
#include "common/text_util.h"

#include <exception>

#include <netinet/in.h>

namespace wanlog {

bool beginsWithDigit(const QStringList &lines) {
    const QString text = trimBlanks(joinLines(lines));
    const QChar first = text.isEmpty() ? QChar(u' ') : text.front();
    return first >= u'0' && first <= u'9';
}

IpFamily addressFamilyOf(const QStringList &lines) {
    return addressFamily(trimBlanks(lines.value(0)));
}

bool deliveredBody(const HttpResult &reply) {
    return reply.ok && reply.status >= 200 && reply.status <= 299;
}

SearchResult searchEndpoints(const QStringList &endpoints, const Fetcher &fetch,
                             const std::function<void(const EndpointAttempt &)> &observe, IpFamily family) {
    SearchResult result;
    try {
        for (qsizetype i = 0; i < endpoints.size(); ++i) {
            result.success = false;
            HttpRequest request;
            request.url = endpoints.at(i);
            const auto started = MonotonicClock::now();
            EndpointAttempt attempt;
            attempt.reply = fetch(request);
            attempt.took =
                std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now() - started);
            attempt.index = i;
            result.success = deliveredBody(attempt.reply);
            result.noSocket = attempt.reply.noSocket ? attempt.reply.error : QString();
            if (result.success)
                result.lines = bytesToLines(attempt.reply.body);
            const bool last = i + 1 == endpoints.size();
            if (!result.success) {
                attempt.verdict = attempt.reply.ok ? EndpointAttempt::Verdict::NotSuccess
                                                   : EndpointAttempt::Verdict::Failed;
            } else if (const IpFamily answered = addressFamilyOf(result.lines);
                       family != IpFamily::Any && answered != IpFamily::Any && answered != family) {
                attempt.verdict = EndpointAttempt::Verdict::OtherFamily;
                result.success = false;
                result.lines.clear();
            } else if (beginsWithDigit(result.lines) || last) {
                attempt.verdict = EndpointAttempt::Verdict::Taken;
            } else {
                attempt.verdict = EndpointAttempt::Verdict::NoDigit;
            }
            if (observe)
                observe(attempt);
            if (attempt.verdict == EndpointAttempt::Verdict::Taken)
                break;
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

QString TimeCaptions::last(QDate date, QTime time) {
    if (date != cachedDate_) {
        cachedDate_ = date;
        cachedDateText_ = date.toString(QStringLiteral("dd.MM.yy"));
    }
    if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
        return cachedDateText_;
    return cachedDateText_ + u' ' + time.toString(QStringLiteral("HH:mm:ss"));
}

QString TimeCaptions::next(QTime time) const {
    return time.toString(QStringLiteral("HH:mm:ss"));
}

} // namespace wanlog
