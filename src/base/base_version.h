// The version of Quorlin's programs, written into every recording (as its app
// version) and told by the recorder in its log.
#pragma once

#define QRL_VERSION_MAJOR 0
#define QRL_VERSION_MINOR 15
#define QRL_VERSION_PATCH 0
