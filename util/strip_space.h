/* In-place space stripping for programs that link the leading-space and trailing-space object
 * modules. C ABI; usable from C and C++. */
#ifndef STRIP_SPACE_H
#define STRIP_SPACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Removes every space (0x20) from the first len characters of s, wherever it stands, and ends
 * the text after what is left of those len characters. Tabs and other white space stay. s must
 * be NUL-terminated; a len of 0 or less leaves the empty text. When the scratch copy cannot be
 * allocated the text is left unchanged. */
void stripBegSpace(char *s, int len);

/* Ends s at its first white-space character (space, \t, \n, \v, \f, \r) that follows a
 * character other than a space; position 0 is never examined, so leading spaces stay. len is
 * the position of the terminator (the text's length); a len of 0 or less changes nothing. */
void stripEndSpace(char *s, int len);

#ifdef __cplusplus
}
#endif

#endif /* STRIP_SPACE_H */
