#pragma once

namespace wanlog {

// What a line on standard output or standard error means to someone who filters the journal by priority.
enum class LineLevel { Info, Warning, Error };

} // namespace wanlog
