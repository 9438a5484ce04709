// Tokeniser: splits a request into the parameter list and applies the acceptance rules.
#include <cstdio>
#include <cstring>

#include "morva.h"

// Cuts buffer in place at blanks and slashes with strtok, so the entries of par point into buffer
// and last no longer than it does; then returns the token count or a negative code for the first
// rule broken.
int parser(char *buffer, int lim, char **par) {
    static const char delimiters[] = " /";
    int tokenCount = 0;
    char *token = strtok(buffer, delimiters);
    while (token != nullptr && tokenCount < lim) {
        if (strcmp(token, "HTTP") == 0) break;
        par[tokenCount] = token;
        printf("token [%d] = '%s'\n", tokenCount, token);
        tokenCount++;
        token = strtok(nullptr, delimiters);
    }
    if (tokenCount <= 2) return -1;
    if (strcmp(par[0], "GET") != 0) return -2;
    if (strstr(par[1], "comedi_") == nullptr) return -3;
    printf("Number of tokens: %d\n", tokenCount);
    return tokenCount;
}
