// Files that the server opens by name for every use, kept open while nothing has changed them.
#pragma once

// A file opened by name for each use: "log.txt" for every reply, "debug.txt" for every executed
// request. Between uses its descriptor is kept open for as long as a change watch on the working
// directory and on the file shows that opening the name again would give the same file in the
// same state; after any such change, and wherever the watch cannot see every change (another
// kind of file system, a symbolic link, no watch available), the next use opens the name again.
struct KeptFile {
    const char *name;
    int flags;             // open flags; O_CLOEXEC and O_NONBLOCK are added
    bool emptied;          // truncated to nothing for every use
    int fd = -1;           // the descriptor of the current use, or the one kept from the last
    bool valid = false;    // fd may serve the next use as it is
    bool reused = false;   // the current use got the kept descriptor
    int wd = -1;           // watch on the file's inode
    bool registered = false;  // listed with the change watch
};

// errno of a name that leads to something other than a regular file (a FIFO, a device, a
// directory): such a file is never used, since opening or writing it could block the server.
constexpr int kNotRegularFile = 4095;

// The file as opening it now would give it: the kept descriptor when nothing changed it,
// otherwise the name opened again (and emptied, for an emptied file). -1 with errno when the
// name cannot be opened or emptied, or is not a regular file.
int keptOpen(KeptFile &file);

// Ends a use: the descriptor is kept when the watch covers the file, closed otherwise.
void keptClose(KeptFile &file);

// Whether the descriptor of the current use stays open after keptClose.
bool keptStays(const KeptFile &file);

// Closes the descriptor for good, after it failed, so that the next use opens the name.
void keptForget(KeptFile &file);

// Changes seen so far are taken into account at the next keptOpen: called when a request starts
// and after a child process ran, so that whatever happened before is seen.
void keptFilesExpire();

// keptFilesExpire for a request that starts: nothing to do when the watch has announced no
// event since it was last read.
void keptFilesExpireForRequest();

// No kept descriptor serves its next use: each file is opened by name again.
void keptFilesDistrust();
