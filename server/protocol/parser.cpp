// Tokeniser: splits a request into the parameter list and applies the acceptance rules.
#include "parser.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "http_reply.h"

// Cuts a request in place into tokens that par points to, and reduces the outcome to a count or a
// negative code; the functions after it turn that code into console text and an HTTP code.
int parser(char *buffer, int lim, char **par) {
    static const char delimiters[] = " /";
    int tokenCount = 0;
    char *token = strtok(buffer, delimiters);
    while (token != nullptr && tokenCount < lim) {
        // "HTTP/1.1" is cut at its slash, so the version shows up as this token; neither it nor
        // what follows counts as a parameter.
        if (strcmp(token, "HTTP") == 0) break;
        par[tokenCount] = token;
        trace("token [%d] = '%s'\n", tokenCount, token);
        tokenCount++;
        token = strtok(nullptr, delimiters);
    }
    if (tokenCount <= 2) return -1;
    if (strcmp(par[0], "GET") != 0) return -2;
    // Matches anywhere in the name, not just at its start.
    if (strstr(par[1], "comedi_") == nullptr) return -3;
    trace("Number of tokens: %d\n", tokenCount);
    return tokenCount;
}

const char *rejectionText(int tokensFound) {
    switch (tokensFound) {
        case -1:
            return "morva: invalid string. Try '<IP>/comedi_function/par1/par2/par3...'";
        case -2:
            return "morva: first argument of sent message must be GET";
        default:
            return "morva: there must be a valid comedi function";
    }
}

void rejectRequest(int tokensFound) {
    printf("%s\n", rejectionText(tokensFound));
}

int rejectionCode(int tokensFound) {
    return tokensFound == -3 ? kHttpNotFound : kHttpBadRequest;
}
