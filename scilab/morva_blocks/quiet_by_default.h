// The block family and the script functions print none of the client library's progress lines
// unless QUESTA_QUIET asks for them ("0"): while one of their calls runs, an unset or empty
// QUESTA_QUIET reads as "1". The variable is put back as it was afterwards, so that the specified
// block (libtarnel), called between them, keeps its lines.
#pragma once

#include <cstdlib>

namespace morvablk {

class QuietByDefault {
   public:
    QuietByDefault() {
        const char *asked = std::getenv("QUESTA_QUIET");
        if (asked != nullptr && *asked != '\0') return;
        wasEmpty_ = asked != nullptr;
        changed_ = setenv("QUESTA_QUIET", "1", 1) == 0;
    }
    ~QuietByDefault() {
        if (!changed_) return;
        if (wasEmpty_)
            setenv("QUESTA_QUIET", "", 1);
        else
            unsetenv("QUESTA_QUIET");
    }
    QuietByDefault(const QuietByDefault &) = delete;
    QuietByDefault &operator=(const QuietByDefault &) = delete;

   private:
    bool changed_ = false;
    bool wasEmpty_ = false;
};

}  // namespace morvablk
