// The logging library's storage for the engine test program.
#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP
