// Leaving root: the user the network-facing process runs as (--user), the identity its files are
// opened with, and the drop of every privilege before the first request is read.
#pragma once

#include <string>

// True when name is a user of the system other than root; why says what is wrong otherwise.
bool userUsable(const std::string &name, std::string &why);

// From now on files are opened and created with the user's ids and groups (the file system ids;
// the process keeps root otherwise), so that what the server opens at start-up belongs to the
// user and fails now if the user could not open it later. False after its message on standard
// error.
bool filesAsUser(const std::string &name);

// Undoes filesAsUser in a process that keeps root (the set-up helper): root's own groups and
// file system ids again.
void filesAsRoot();

// For good, after filesAsUser: the user's user and group ids (real, effective, saved) and
// supplementary groups, no capability left in any set, and no gaining of privileges through
// exec. False after its message when any step fails or the result is not exactly that.
bool dropToUser();

// "user NAME (uid U, gid G)", for the console line that says where the server runs.
std::string userDescription();
