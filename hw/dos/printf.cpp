// Formatted output: the conversions of printf that 32-bit integers and
// strings need; no floating point, no 64-bit integers (the runtime has no
// 64-bit division).
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "hw/dos/stdio_internal.h"

namespace {

// Widths and precisions beyond any console line are cut to this.
constexpr int MAX_FIELD = 10000;

struct Field {
    bool left = false;   // -
    bool plus = false;   // +
    bool blank = false;  // ' '
    bool zero = false;   // 0
    int width = 0;
    int precision = -1;  // none
    int length = 0;      // -2 hh, -1 h, 0 int, 1 l
};

class Output {
public:
    explicit Output(FILE* stream) : stream_(stream) {}
    void put(char c) {
        if (failed_) return;
        if (!PutOutputChar(stream_, c)) failed_ = true;
        else ++count_;
    }
    void repeat(char c, int times) {
        for (; times > 0; --times) put(c);
    }
    void text(const char* s, int length) {
        for (int i = 0; i < length; ++i) put(s[i]);
    }
    int finish() {
        const bool flushed = EndOutputCall(stream_);
        return failed_ || !flushed ? -1 : count_;
    }

private:
    FILE* stream_;
    int count_ = 0;
    bool failed_ = false;
};

// Digits of value in base, least significant first; returns their count.
int Digits(uint32_t value, unsigned base, bool upper, char* out) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int n = 0;
    do {
        out[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    return n;
}

void Number(Output& out, const Field& field, uint32_t magnitude, bool negative, char conversion) {
    const unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
    char digits[12];
    int count = Digits(magnitude, base, conversion == 'X', digits);
    if (field.precision == 0 && magnitude == 0) count = 0;  // C: no digits for zero at precision 0
    const bool is_signed = conversion == 'd' || conversion == 'i';
    const char sign = negative ? '-' : (is_signed && field.plus) ? '+' : (is_signed && field.blank) ? ' ' : '\0';
    const int zeros = field.precision > count ? field.precision - count : 0;
    const int body = (sign ? 1 : 0) + zeros + count;
    const int pad = field.width > body ? field.width - body : 0;
    const bool zero_pad = field.zero && !field.left && field.precision < 0;
    if (!field.left && !zero_pad) out.repeat(' ', pad);
    if (sign) out.put(sign);
    if (zero_pad) out.repeat('0', pad);
    out.repeat('0', zeros);
    while (count > 0) out.put(digits[--count]);
    if (field.left) out.repeat(' ', pad);
}

void Text(Output& out, const Field& field, const char* s) {
    if (s == nullptr) s = "(null)";
    int length = 0;
    while (s[length] != '\0' && (field.precision < 0 || length < field.precision)) ++length;
    const int pad = field.width > length ? field.width - length : 0;
    if (!field.left) out.repeat(' ', pad);
    out.text(s, length);
    if (field.left) out.repeat(' ', pad);
}

int ParseCount(const char*& p) {
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value < MAX_FIELD) value = value * 10 + (*p - '0');
        ++p;
    }
    return value < MAX_FIELD ? value : MAX_FIELD;
}

// The integer argument of a conversion, cut to its length modifier.
uint32_t Unsigned(const Field& field, va_list& args) {
    const uint32_t raw = field.length == 1 ? va_arg(args, unsigned long) : va_arg(args, unsigned);
    if (field.length == -2) return static_cast<uint8_t>(raw);
    if (field.length == -1) return static_cast<uint16_t>(raw);
    return raw;
}

int32_t Signed(const Field& field, va_list& args) {
    const int32_t raw = field.length == 1 ? va_arg(args, long) : va_arg(args, int);
    if (field.length == -2) return static_cast<int8_t>(raw);
    if (field.length == -1) return static_cast<int16_t>(raw);
    return raw;
}

// The size of a field given by "*": its magnitude, at most MAX_FIELD.
int FieldSize(int value) {
    if (value < -MAX_FIELD || value > MAX_FIELD) return MAX_FIELD;
    return value < 0 ? -value : value;
}

bool Reject(const char*& p, const char* start) {
    p = start;
    return false;
}

// One conversion after its "%"; false, with p on the "%", when the
// conversion is not one of ours.
bool Convert(Output& out, const char*& p, va_list& args) {
    const char* start = p;
    Field field;
    for (++p;; ++p) {
        if (*p == '-') field.left = true;
        else if (*p == '+') field.plus = true;
        else if (*p == ' ') field.blank = true;
        else if (*p == '0') field.zero = true;
        else break;
    }
    if (*p == '*') {
        const int width = va_arg(args, int);
        field.left = field.left || width < 0;
        field.width = FieldSize(width);
        ++p;
    } else {
        field.width = ParseCount(p);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            const int precision = va_arg(args, int);
            field.precision = precision < 0 ? -1 : FieldSize(precision);
            ++p;
        } else {
            field.precision = ParseCount(p);
        }
    }
    if (*p == 'h') {
        field.length = -1;
        if (*++p == 'h') {
            field.length = -2;
            ++p;
        }
    } else if (*p == 'l') {
        field.length = 1;
        ++p;
    }
    const char conversion = *p;
    switch (conversion) {
        case 'd':
        case 'i': {
            const int32_t value = Signed(field, args);
            const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
            Number(out, field, magnitude, value < 0, conversion);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': Number(out, field, Unsigned(field, args), false, conversion); break;
        case 'c': {
            if (field.length != 0) return Reject(p, start);
            const int pad = field.width > 1 ? field.width - 1 : 0;
            if (!field.left) out.repeat(' ', pad);
            out.put(static_cast<char>(va_arg(args, int)));
            if (field.left) out.repeat(' ', pad);
            break;
        }
        case 's':
            if (field.length != 0) return Reject(p, start);
            Text(out, field, va_arg(args, const char*));
            break;
        case '%':
            if (p != start + 1) return Reject(p, start);
            out.put('%');
            break;
        default: return Reject(p, start);
    }
    ++p;
    return true;
}

}  // namespace

extern "C" {

int vfprintf(FILE* stream, const char* format, va_list args) {
    Output out(stream);
    va_list ap;
    va_copy(ap, args);
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        if (!Convert(out, p, ap)) {
            // Not ours: this and the rest as they stand, so that no argument is misread.
            while (*p != '\0') out.put(*p++);
        }
    }
    va_end(ap);
    return out.finish();
}

int fprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = vfprintf(stream, format, args);
    va_end(args);
    return result;
}

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = vfprintf(stdout, format, args);
    va_end(args);
    return result;
}

}  // extern "C"
