// The length of the listen queue the server asks for.
#pragma once

// The system's largest listen queue (net.core.somaxconn), so that bursts of connections wait
// rather than have their SYNs dropped; SOMAXCONN where it cannot be read.
int systemListenBacklog();
