// Decimal text of an int, written in place.
#include <cstring>

#include "itoa.h"

void reverse(char *s) {
    int i = 0;
    int j = static_cast<int>(strlen(s)) - 1;
    while (i < j) {
        char c = s[i];
        s[i++] = s[j];
        s[j--] = c;
    }
}

void itoa(int n, char *s) {
    bool sign = n < 0;
    // The magnitude as unsigned, so that INT_MIN needs no special case.
    unsigned magnitude = sign ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    int i = 0;
    do {
        s[i++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (sign) s[i++] = '-';
    s[i] = '\0';
    reverse(s);
}
