#pragma once

#include <QString>

namespace wanlog {

// The system's text for an error number in English, whatever the locale: every line around it is English,
// and a reason in another language in the middle of one reads as two messages.
QString systemErrorText(int error);

// Why a file operation on `path` failed, in the system's English words. `error` is errno taken right after
// the failure, 0 when none is known; `fallback` (Qt's text) is used only then. A folder where the file
// should be is named as such. When `creating`, so is a folder that exists but takes no new file (the kernel
// says "No such file or directory" when a file is created in /proc, which sends the user looking for the
// folder).
QString fileFailureReason(const QString &path, int error, const QString &fallback, bool creating = false);

} // namespace wanlog
