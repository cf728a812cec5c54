// Whether the tests run under AddressSanitizer.
#ifndef UPDATEMAP_TESTS_SANITIZER_H
#define UPDATEMAP_TESTS_SANITIZER_H

// True in builds with AddressSanitizer, whose allocator and quarantine make memory figures and
// run times meaningless.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#endif // UPDATEMAP_TESTS_SANITIZER_H
