// The line of complete requests and the turns in which they run.
#include "turns.h"

// Hands out queued requests while left_ lasts; a connection continuing its pipeline re-enters at
// the front and lengthens the turn by one.
void Turns::add(Connection *c) {
    if (goesOn(c)) {
        line_.push_front(c);
        ++left_;
        return;
    }
    line_.push_back(c);
}

void Turns::begin() {
    left_ = line_.size();
    last_ = nullptr;
    inRow_ = 0;
}

Connection *Turns::next() {
    if (left_ == 0 || line_.empty()) return nullptr;
    Connection *c = line_.front();
    line_.pop_front();
    --left_;
    // After eight in a row goesOn fails, so c's ninth joins the back.
    inRow_ = c == last_ ? inRow_ + 1 : 1;
    last_ = c;
    return c;
}

void Turns::end() {
    left_ = 0;
    last_ = nullptr;
    inRow_ = 0;
}

bool Turns::goesOn(const Connection *c) const { return c == last_ && inRow_ < kRequestsPerTurn; }
