// morva: serves a data-acquisition board to remote clients, one request per connection.
#include "console.h"
#include "device.h"
#include "event_loop.h"
#include "options.h"
#include "settings.h"

int main(int argc, char *argv[]) {
    switch (parseCommandLine(argc, argv, settings)) {
        case CommandLine::ExitSuccess: return 0;
        case CommandLine::ExitUsage: return 2;
        case CommandLine::Serve: break;
    }
    consoleSetUp(settings.quiet);
    boardSelect(settings.simulate);
    return serve();
}
