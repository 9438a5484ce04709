// Tokeniser: splits a request into the parameter list and applies the acceptance rules.
#pragma once

// The token count (3 to lim) when the request is accepted, or -1 (fewer than three tokens),
// -2 (the first token is not "GET"), -3 (the function name lacks "comedi_").
int parser(char *buffer, int lim, char **par);

// The console line of a rejected request's result (-1, -2 or -3).
void rejectRequest(int tokensFound);

// That line's text, without its line end.
const char *rejectionText(int tokensFound);

// The HTTP code that refuses it: 404 for a name that is no function (-3), else 400.
int rejectionCode(int tokensFound);
