// Store names, store paths and the fsm file format: the password line and how it is read back.
#include "store.h"

#include <string.h>

namespace fsm {

void clean_store_name(char (&name)[kLineBuffer]) {
    for (char& c : name) {
        signed char b = static_cast<signed char>(c);
        if (b == '\n') {
            c = '\0';
        } else if ((b > 0 && b < '0') || (b > 'Z' && b < 'a') || b > 'z') {
            c = '_';
        }
    }
}

StorePath store_path(const char* prefix, const char* store_name) {
    StorePath path = {};
    size_t n = 0;
    for (const char* p = prefix; *p && n < 40; ++p)
        path.text[n++] = *p;
    for (size_t i = 0; store_name[i] && i < kLineBuffer - 1; ++i)
        path.text[n++] = store_name[i];
    for (const char* p = kSuffix; *p; ++p)
        path.text[n++] = *p;
    return path;
}

Stored read_stored_password(Input& file, char (&buffer)[kLineBuffer]) {
    memset(buffer, 0, sizeof buffer);
    Line line = read_line_head(buffer, sizeof buffer, file);
    cut_at_newline(buffer);
    return line == Line::kTruncated ? Stored::kTooLong : Stored::kPassword;
}

bool passwords_match(const char* stored, const char* submitted) {
    // The same work whatever the texts hold: every position of a line
    // buffer is compared, and a text that has ended stays on its NUL, so the
    // time tells nothing of where the first difference is.
    unsigned diff = 0;
    const unsigned char* a = reinterpret_cast<const unsigned char*>(stored);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(submitted);
    for (size_t i = 0; i < kLineBuffer; ++i) {
        unsigned char ca = *a, cb = *b;
        diff |= static_cast<unsigned>(ca ^ cb);
        a += ca != 0;
        b += cb != 0;
    }
    return diff == 0;
}

}  // namespace fsm
