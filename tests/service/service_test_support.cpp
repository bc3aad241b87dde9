// The logging library's storage for the service test programs.
#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP
