#pragma once

// Whether this build runs under AddressSanitizer, where the host's work
// costs many times as much: a test that floods the host sizes its flood by
// it. GCC and clang tell such a build apart differently.

namespace vesk::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif
#else
inline constexpr bool underAddressSanitizer = false;
#endif

} // namespace vesk::testing
