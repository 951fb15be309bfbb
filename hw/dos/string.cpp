// The string functions of the runtime. The block moves are the 386's string
// instructions with 32-bit counts and addresses (ES = DS throughout), so the
// compiler cannot turn them back into calls to themselves.
#include <cstring>

extern "C" {

void* memcpy(void* destination, const void* source, size_t bytes) {
    void* d = destination;
    asm volatile("addr32 rep movsb" : "+D"(d), "+S"(source), "+c"(bytes) : : "memory");
    return destination;
}

void* memmove(void* destination, const void* source, size_t bytes) {
    auto* d = static_cast<unsigned char*>(destination);
    auto* s = static_cast<const unsigned char*>(source);
    if (d <= s || d >= s + bytes) return memcpy(destination, source, bytes);
    // Overlapping with the destination above: copy from the top down.
    d += bytes - 1;
    s += bytes - 1;
    asm volatile("std\n\taddr32 rep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(bytes) : : "memory");
    return destination;
}

void* memset(void* destination, int value, size_t bytes) {
    void* d = destination;
    asm volatile("addr32 rep stosb" : "+D"(d), "+c"(bytes) : "a"(value) : "memory");
    return destination;
}

int memcmp(const void* a, const void* b, size_t bytes) {
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < bytes; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

size_t strlen(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

char* strcpy(char* destination, const char* source) {
    char* d = destination;
    while ((*d++ = *source++) != '\0') {}
    return destination;
}

int strcmp(const char* a, const char* b) {
    auto* x = reinterpret_cast<const unsigned char*>(a);
    auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != '\0' && *x == *y) {
        ++x;
        ++y;
    }
    return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

char* strchr(const char* text, int c) {
    const char wanted = static_cast<char>(c);
    for (;; ++text) {
        if (*text == wanted) return const_cast<char*>(text);
        if (*text == '\0') return nullptr;
    }
}

char* strstr(const char* text, const char* part) {
    const size_t length = strlen(part);
    for (; *text != '\0' || length == 0; ++text) {
        if (memcmp(text, part, length) == 0) return const_cast<char*>(text);
    }
    return nullptr;
}

size_t strcspn(const char* text, const char* stops) {
    size_t length = 0;
    while (text[length] != '\0' && strchr(stops, text[length]) == nullptr) ++length;
    return length;
}

}  // extern "C"
