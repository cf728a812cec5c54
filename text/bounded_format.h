// The bounded printf-style formatter the string class builds on, so that the platform's own
// (vsnprintf here) is reached in one place.
#ifndef UPDATEMAP_TEXT_BOUNDED_FORMAT_H
#define UPDATEMAP_TEXT_BOUNDED_FORMAT_H

#include <cstdarg>
#include <cstddef>

// Formats into buffer, keeping at most size - 1 characters and always ending with a zero byte;
// numbers use the "C" locale whatever locale the program has set. size must be at least 1.
// Returns the formatter's own result, which callers need not look at.
int boundedFormat(char *buffer, std::size_t size, const char *format, va_list args);

#endif // UPDATEMAP_TEXT_BOUNDED_FORMAT_H
