// The words of a DOS command tail. DOS has already taken the redirections
// out; words are separated by blanks and tabs, and since DOS file names hold
// neither, there is no quoting.
#pragma once

inline bool IsTailBlank(char c) { return c == ' ' || c == '\t'; }

// Splits the NUL-terminated tail in place (each blank becomes a NUL) and
// stores pointers to at most maxWords words; returns their count.
inline int SplitCommandTail(char* tail, char** words, int maxWords) {
    int count = 0;
    for (char* p = tail; *p != '\0' && count < maxWords;) {
        while (IsTailBlank(*p)) *p++ = '\0';
        if (*p == '\0') break;
        words[count++] = p;
        while (*p != '\0' && !IsTailBlank(*p)) ++p;
        if (*p != '\0') *p++ = '\0';  // the word ends here even when it is the last one kept
    }
    return count;
}
