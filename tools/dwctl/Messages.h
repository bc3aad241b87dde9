// What dwctl says when a request fails: the Windows error with its text, and the
// machine it was asked on.
#pragma once

#include <windows.h>

#include <string>

// "error 1060: The specified service does not exist as an installed service.";
// the number alone for an error without a text here.
std::string ErrorText(DWORD error);
// "the machine at ROOT": whichever root the request went to.
std::string MachineText();
