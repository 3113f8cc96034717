/*
 * Reads and prints numbers under one shared "C" locale object. The parsers pass that object
 * straight to the _l functions, while the printers switch the calling thread's locale for the
 * length of the call. If the object could not be created, both carry on in the locale already in
 * force.
 */
#include "base/number_text.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace {

locale_t cLocale() {
    // Created on the first call and kept for the life of the process; null if newlocale fails.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// uselocale is per thread, so switching for one call is safe on any thread.
class CLocaleScope {
  public:
    // A null previous_ means nothing was switched, so the destructor leaves the thread's locale
    // alone.
    CLocaleScope() : previous_(cLocale() ? uselocale(cLocale()) : nullptr) {}
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t previous_;
};

} // namespace

double cStrtod(const char* text, char** end) {
    if (locale_t loc = cLocale()) return strtod_l(text, end, loc);
    return std::strtod(text, end);
}

long cStrtol(const char* text, char** end, int base) {
    if (locale_t loc = cLocale()) return strtol_l(text, end, base, loc);
    return std::strtol(text, end, base);
}

int cSnprintf(char* out, size_t size, const char* format, ...) {
    CLocaleScope scope;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    return n;
}

std::string cFormat(const char* format, ...) {
    CLocaleScope scope;
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string result;
    if (n < 0) {
        va_end(copy);
        return result;
    }
    // n leaves out the terminating NUL: 255 characters fit in small, 256 take the second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        result.assign(small, static_cast<size_t>(n));
    } else {
        result.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(result.data(), result.size(), format, copy);
        result.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    return result;
}
