#pragma once

#include <algorithm>
#include <vector>

namespace wanlog::bench {

// The middle value, or the mean of the two middle ones; `values` must not be empty.
template <class T> double median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? double(values[n / 2]) : (double(values[n / 2 - 1]) + double(values[n / 2])) / 2;
}

} // namespace wanlog::bench
