// Decimal text of an int, written in place.
#pragma once

// Decimal text of n into s (12 bytes always suffice).
void itoa(int n, char *s);
// Reverses s in place.
void reverse(char *s);
