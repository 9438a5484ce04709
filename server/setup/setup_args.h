// The request checks that keep root-run set-up programs from being steered by request text or
// by the driver table, and the composition of their reply texts.
#pragma once

// True for an option token that only changes verbosity, dry-run, removal or listing: a cluster
// of the letters v, r, n, q, c, s, D, or one of the matching long options written in full.
bool modprobeOptionAllowed(const char *token);

// True for one to eight decimal digits.
bool deviceNumberValid(const char *token);

// True for a comma-separated list of integers (decimal, 0x hex, 0 octal) whose first entry
// carries no sign, so the text can never be taken for an option.
bool configOptionsValid(const char *token);

// True for a module or model name from the driver table that reaches a program as the one
// argument it is meant to be: not empty, no leading '-' (an option), no blank and no control
// character.
bool tableNameAllowed(const char *name);

// Writes head, name and tail into buf (size bytes, cleared first); name is shortened so that
// the tail always fits.
void composeText(char *buf, int size, const char *head, const char *name, const char *tail);
