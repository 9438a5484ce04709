// The host table: a session per host text with the number of its users; the last user closes it.
#include "host_sessions.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace morvablk {

namespace {

struct HostEntry {
    char *host;
    QuestaSession *session;
    int users;
    HostEntry *next;
};

HostEntry *entries = nullptr;
pthread_mutex_t entriesLock = PTHREAD_MUTEX_INITIALIZER;

class Held {
   public:
    Held() { pthread_mutex_lock(&entriesLock); }
    ~Held() { pthread_mutex_unlock(&entriesLock); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// A new entry with its own session to host, not yet in the table; null when either cannot be had.
HostEntry *newEntry(const char *host, int users) {
    auto *e = static_cast<HostEntry *>(std::calloc(1, sizeof(HostEntry)));
    if (e == nullptr) return nullptr;
    e->host = strdup(host);
    e->session = e->host != nullptr ? questaSessionOpen(host) : nullptr;
    if (e->session == nullptr) {
        std::free(e->host);
        std::free(e);
        return nullptr;
    }
    e->users = users;
    return e;
}

}  // namespace

QuestaSession *takeSession(const char *host) {
    Held hold;
    for (HostEntry *e = entries; e != nullptr; e = e->next) {
        if (e->users > 0 && std::strcmp(e->host, host) == 0) {
            ++e->users;
            return e->session;
        }
    }
    HostEntry *e = newEntry(host, 1);
    if (e == nullptr) return nullptr;
    e->next = entries;
    entries = e;
    return e->session;
}

void releaseSession(QuestaSession *session) {
    if (session == nullptr) return;
    Held hold;
    for (HostEntry **at = &entries; *at != nullptr; at = &(*at)->next) {
        HostEntry *e = *at;
        if (e->session != session) continue;
        if (--e->users > 0) return;
        *at = e->next;
        questaSessionClose(e->session);
        std::free(e->host);
        std::free(e);
        return;
    }
}

QuestaSession *scriptSession(const char *host) {
    {
        Held hold;
        for (HostEntry *e = entries; e != nullptr; e = e->next)
            if (std::strcmp(e->host, host) == 0 && e->users < 0) return e->session;
    }
    // Script calls hold their own entry (users below zero marks it), so that the end of a
    // simulation never closes it and it never closes a simulation's session.
    HostEntry *e = newEntry(host, -1);
    if (e == nullptr) return nullptr;
    Held hold;
    e->next = entries;
    entries = e;
    return e->session;
}

}  // namespace morvablk
