// The bounded printf-style formatter, the one place that reaches the platform's vsnprintf.
#include "text/bounded_format.h"

#include <cstdio>

#if defined(__unix__) || defined(__APPLE__)
#include <locale.h>
#define USTRING_HAVE_USELOCALE 1
#endif

int boundedFormat(char *buffer, std::size_t size, const char *format, va_list args) {
#ifdef USTRING_HAVE_USELOCALE
    // The thread's locale is switched to "C" for the call only, so "%f" keeps "." as decimal
    // point even when the program has set a locale that uses ",".
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t previous = classic != nullptr ? uselocale(classic) : nullptr;
#endif
    const int result = std::vsnprintf(buffer, size, format, args);
#ifdef USTRING_HAVE_USELOCALE
    if (previous != nullptr) {
        uselocale(previous);
    }
#endif
    if (result < 0) {
        buffer[0] = '\0'; // an encoding error leaves no partial text behind
    }
    return result;
}
