// The line of complete requests and the turns in which they run. A turn runs the requests that
// were complete when it began, in the order in which they became complete; a session whose next
// pipelined request is already there goes on with it at once, up to kRequestsPerTurn requests in
// a row. Anything else that becomes complete meanwhile waits for the next turn, and between two
// turns the loop reads and accepts again: no connection keeps the loop, whatever it sends.
#pragma once

#include <cstddef>
#include <deque>

struct Connection;

// A pipeline's requests that run in a row before the others get their turn: enough for the
// pipelined channels of one simulation step, few enough that a plain client waits for little.
constexpr int kRequestsPerTurn = 8;

class Turns {
   public:
    // A request of c has become complete.
    void add(Connection *c);
    // Starts a turn with the requests complete now.
    void begin();
    // The next request of the turn, or null once the turn is over.
    Connection *next();
    // Ends the turn (also when a program that a request started interrupts it).
    void end();
    // Whether c's next pipelined request, already there, runs in this turn: a reply held for it
    // must otherwise leave now.
    bool goesOn(const Connection *c) const;
    bool empty() const { return line_.empty(); }

   private:
    std::deque<Connection *> line_;
    std::size_t left_ = 0;                // requests of this turn not yet handed out
    const Connection *last_ = nullptr;    // the connection whose request was handed out last
    int inRow_ = 0;                       // its requests handed out in a row
};
