// DwFilter: the filtering service, or its console run, install and control.
#include "DwFilterService.h"

#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP

int main() {
    return static_cast<int>(DwFilterMain());
}
